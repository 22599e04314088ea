// Storage buffers: GL buffer objects the layer makes for compute kernels' storage blocks, and
// checked copies of a byte range in and out of them.
//
// A buffer is known by the context that made it: GL names are per context, so a name is taken
// only where this context's record says the layer made it, and a name another context made is
// told apart, by a process-wide list, only on the way to a refusal. The size is the one the buffer
// was made with; where the GL has immutable storage (GL 4.4, GL_ARB_buffer_storage) no call of
// the host's can change it. A copy is checked against it before the GL is asked, so a range past
// the end is a refusal and never a partial copy. The copies use direct state access where the GL
// has it, and bind-and-restore elsewhere: a buffer copy takes no pixel-store setting, so only the
// one binding it uses is the host's to put back.

#include "internal.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace {

// What the buffers keep of a context: the size of each buffer the layer made there, by name (GL
// names are small numbers handed out from 1), 0 for a name it did not make.
struct BufferState {
  static constexpr gpgpu::Part part = gpgpu::Part::buffers;
  unsigned serial = gpgpu::currentSerial();
  std::vector<size_t> sizes;
  ~BufferState();
};

// The buffers made in every context of the process, by context: read only to tell a name of
// another context's from one that is no buffer at all, on the way to a refusal.
struct MadeBuffer {
  unsigned serial;
  GLuint name;
};

std::mutex& madeLock() {
  static std::mutex lock;
  return lock;
}

std::vector<MadeBuffer>& madeAnywhere() {
  static std::vector<MadeBuffer> made;
  return made;
}

void noteMade(unsigned serial, GLuint name, bool made) {
  const std::lock_guard<std::mutex> hold(madeLock());
  std::vector<MadeBuffer>& list = madeAnywhere();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].serial == serial && list[i].name == name) {
      if (!made) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  if (made) list.push_back({serial, name});
}

// The serial of another context than this one that made a buffer of that name, or 0.
unsigned madeElsewhere(unsigned serial, GLuint name) {
  const std::lock_guard<std::mutex> hold(madeLock());
  for (const MadeBuffer& made : madeAnywhere()) {
    if (made.name == name && made.serial != serial) return made.serial;
  }
  return 0;
}

// The context's buffers go with it, and so do their entries in the process's list.
BufferState::~BufferState() {
  const std::lock_guard<std::mutex> hold(madeLock());
  std::vector<MadeBuffer>& list = madeAnywhere();
  size_t kept = 0;
  for (const MadeBuffer& made : list) {
    if (made.serial != serial) list[kept++] = made;
  }
  list.resize(kept);
}

BufferState& bufferState() { return gpgpu::layerPart<BufferState>(); }

// Whether the buffer calls may use the named entry points of GL 4.5: no binding is touched.
bool directBuffers(const gpgpu::GlOffers& gl) {
  return gl.directStateAccess && glCreateBuffers != nullptr && glNamedBufferSubData != nullptr &&
         glGetNamedBufferSubData != nullptr;
}

// The binding point a copy without direct state access binds the buffer to: the one GL 3.1 made
// for copies, which no draw reads, or the array buffer on an older GL.
GLenum copyTarget() {
  return GLEW_VERSION_3_1 || GLEW_ARB_copy_buffer ? GL_COPY_WRITE_BUFFER : GL_ARRAY_BUFFER;
}

GLenum copyBinding(GLenum target) {
  return target == GL_COPY_WRITE_BUFFER ? GL_COPY_WRITE_BUFFER_BINDING : GL_ARRAY_BUFFER_BINDING;
}

// For the length of a scope without direct state access: the buffer bound to the copy target,
// and the host's put back after on a careful context. On an owned one the binding is the layer's
// and is left.
class BoundBuffer {
 public:
  explicit BoundBuffer(GLuint buffer) : target_(copyTarget()), owned_(gpgpu::stateOwned()) {
    if (!owned_) glGetIntegerv(copyBinding(target_), &previous_);
    glBindBuffer(target_, buffer);
  }
  ~BoundBuffer() {
    if (!owned_) glBindBuffer(target_, static_cast<GLuint>(previous_));
  }
  BoundBuffer(const BoundBuffer&) = delete;
  BoundBuffer& operator=(const BoundBuffer&) = delete;
  GLenum target() const { return target_; }

 private:
  GLenum target_;
  bool owned_;
  GLint previous_ = 0;
};

// Zeros for a buffer on a GL without glClearBufferData, a block at a time.
void uploadZeros(GLenum target, size_t bytes) {
  static const std::vector<unsigned char> zeros(size_t{1} << 20, 0);
  for (size_t done = 0; done < bytes; done += zeros.size()) {
    const size_t part = bytes - done < zeros.size() ? bytes - done : zeros.size();
    glBufferSubData(target, static_cast<GLintptr>(done), static_cast<GLsizeiptr>(part),
                    zeros.data());
  }
}

// The buffer's storage, zero-filled, on a buffer bound to target; the GL's error of it.
GLenum allocateBound(GLenum target, size_t bytes) {
  const GLsizeiptr size = static_cast<GLsizeiptr>(bytes);
  if ((GLEW_VERSION_4_4 || GLEW_ARB_buffer_storage) && glBufferStorage != nullptr) {
    glBufferStorage(target, size, nullptr, GL_DYNAMIC_STORAGE_BIT);
  } else {
    glBufferData(target, size, nullptr, GL_DYNAMIC_DRAW);
  }
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) return error;
  // The GL leaves new storage undefined.
  if ((GLEW_VERSION_4_3 || GLEW_ARB_clear_buffer_object) && glClearBufferData != nullptr) {
    glClearBufferData(target, GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, nullptr);
  } else {
    uploadZeros(target, bytes);
  }
  return glGetError();
}

// A range of bytes at offset inside a buffer of size bytes, with no overflow of size_t.
bool checkRange(const char* function, GLuint buffer, size_t size, size_t offset, size_t bytes) {
  if (offset > size || bytes > size - offset) {
    return gpgpu::fail(
        "%s: the range of %zu bytes at offset %zu is not inside buffer %u, %zu bytes; nothing was "
        "copied",
        function, bytes, offset, buffer, size);
  }
  return true;
}

// What both copies check before the GL copies; the GL's offers, or null with the error set.
const gpgpu::GlOffers* checkCopy(const char* function, GLuint buffer, size_t offset,
                                 const void* data, size_t bytes) {
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !gpgpu::noPendingError(function)) return nullptr;
  size_t size = 0;
  if (!gpgpu::checkBuffer(function, "buffer", buffer, &size)) return nullptr;
  if (!checkRange(function, buffer, size, offset, bytes)) return nullptr;
  if (data == nullptr && bytes > 0) {
    gpgpu::fail("%s: data is NULL", function);
    return nullptr;
  }
  return g;
}

enum class Way { toBuffer, toHost };

// Both copies: the checks, then bytes from data into the buffer at offset, or the other way; 1, or
// 0 with the error set. Where bytes is 0, the checks alone.
int copy(const char* function, Way way, GLuint buffer, size_t offset, void* data, size_t bytes) {
  const gpgpu::GlOffers* g = checkCopy(function, buffer, offset, data, bytes);
  if (g == nullptr) return 0;
  if (bytes > 0) {
    gpgpu::beforeBufferUse(buffer, GL_BUFFER_UPDATE_BARRIER_BIT);
    const GLintptr at = static_cast<GLintptr>(offset);
    const GLsizeiptr size = static_cast<GLsizeiptr>(bytes);
    const bool up = way == Way::toBuffer;
    if (directBuffers(*g)) {
      if (up) {
        glNamedBufferSubData(buffer, at, size, data);
      } else {
        glGetNamedBufferSubData(buffer, at, size, data);
      }
    } else {
      const BoundBuffer bound(buffer);
      if (up) {
        glBufferSubData(bound.target(), at, size, data);
      } else {
        glGetBufferSubData(bound.target(), at, size, data);
      }
    }
    if (!gpgpu::noErrorFrom(function, "the copy")) return 0;
  }
  gpgpu::clearError();
  return 1;
}

}  // namespace

bool gpgpu::checkBuffer(const char* function, const char* role, GLuint buffer, size_t* bytes) {
  if (buffer == 0) return fail("%s: %s 0 is no buffer (0 names none)", function, role);
  std::vector<size_t>& sizes = bufferState().sizes;
  if (buffer < sizes.size() && sizes[buffer] != 0) {
    // A host may have deleted it with its own glDeleteBuffers; on an owned context none does.
    if (stateOwned() || glIsBuffer(buffer)) {
      *bytes = sizes[buffer];
      return true;
    }
    sizes[buffer] = 0;
    noteMade(currentSerial(), buffer, false);
    return fail("%s: %s %u is no buffer (deleted with glDeleteBuffers(), not gpgpuDeleteBuffer())",
                function, role, buffer);
  }
  const unsigned other = madeElsewhere(currentSerial(), buffer);
  if (other != 0) {
    return fail("%s: %s %u was made in %s, whose buffers are its own", function, role, buffer,
                contextAlive(other) ? "the context of another thread" : "a context released since");
  }
  if (glIsBuffer(buffer)) {
    return fail(
        "%s: %s %u is a GL buffer the layer did not make; gpgpuCreateBuffer() makes the buffers it "
        "takes",
        function, role, buffer);
  }
  return fail("%s: %s %u is no buffer (never made, or deleted)", function, role, buffer);
}

int gpgpuCreateBuffer(size_t bytes, GLuint* buffer) {
  static const char function[] = "gpgpuCreateBuffer";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr) return 0;
  if (buffer == nullptr) return gpgpu::fail("%s: buffer is NULL", function);
  if (bytes == 0) {
    return gpgpu::fail("%s: bytes 0 is below 1; a buffer holds a byte at least", function);
  }
  if (bytes > static_cast<uint64_t>(PTRDIFF_MAX)) {
    return gpgpu::fail("%s: bytes %zu is beyond what a GLsizeiptr holds, %lld", function, bytes,
                       static_cast<long long>(PTRDIFF_MAX));
  }
  if (!gpgpu::noPendingError(function)) return 0;
  GLuint name = 0;
  GLenum error = GL_NO_ERROR;
  if (directBuffers(*g) && glNamedBufferStorage != nullptr && glClearNamedBufferData != nullptr) {
    glCreateBuffers(1, &name);
    glNamedBufferStorage(name, static_cast<GLsizeiptr>(bytes), nullptr, GL_DYNAMIC_STORAGE_BIT);
    error = glGetError();
    if (error == GL_NO_ERROR) {
      glClearNamedBufferData(name, GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, nullptr);
      error = glGetError();
    }
  } else {
    glGenBuffers(1, &name);
    const BoundBuffer bound(name);
    error = allocateBound(bound.target(), bytes);
  }
  if (error != GL_NO_ERROR) {
    glDeleteBuffers(1, &name);
    return gpgpu::fail("%s: the GL did not allocate a buffer of %zu bytes: %s", function, bytes,
                       gpgpu::glErrorName(error));
  }
  std::vector<size_t>& sizes = bufferState().sizes;
  if (name >= sizes.size()) sizes.resize(name + 1, 0);
  sizes[name] = bytes;
  noteMade(gpgpu::currentSerial(), name, true);
  gpgpu::forgetWrites(name, false);
  *buffer = name;
  gpgpu::clearError();
  return 1;
}

int gpgpuUploadBuffer(GLuint buffer, size_t offset, const void* data, size_t bytes) {
  // Only read: glNamedBufferSubData() and glBufferSubData() take it as const.
  return copy("gpgpuUploadBuffer", Way::toBuffer, buffer, offset, const_cast<void*>(data), bytes);
}

int gpgpuDownloadBuffer(GLuint buffer, size_t offset, void* data, size_t bytes) {
  return copy("gpgpuDownloadBuffer", Way::toHost, buffer, offset, data, bytes);
}

int gpgpuBufferSize(GLuint buffer, size_t* bytes) {
  static const char function[] = "gpgpuBufferSize";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !gpgpu::noPendingError(function)) return 0;
  if (bytes == nullptr) return gpgpu::fail("%s: bytes is NULL", function);
  size_t size = 0;
  if (!gpgpu::checkBuffer(function, "buffer", buffer, &size)) return 0;
  *bytes = size;
  gpgpu::clearError();
  return 1;
}

int gpgpuDeleteBuffer(GLuint buffer) {
  static const char function[] = "gpgpuDeleteBuffer";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !gpgpu::noPendingError(function)) return 0;
  size_t size = 0;
  if (!gpgpu::checkBuffer(function, "buffer", buffer, &size)) return 0;
  glDeleteBuffers(1, &buffer);
  bufferState().sizes[buffer] = 0;
  noteMade(gpgpu::currentSerial(), buffer, false);
  gpgpu::forgetWrites(buffer, false);
  gpgpu::clearError();
  return 1;
}
