// Float RGBA textures and checked transfers of a rectangle, for the gpgpu... interface.
//
// Every check runs before the GL is asked to copy, so a wrong size is a refusal and never an
// overrun, and costs a few state queries, which Mesa answers from its context in nanoseconds
// (none waits for the GPU): on llvmpipe about 0.15 us a transfer, all told. A texture is told a 2D
// one by binding it (see checkTexture), and the host's binding is put back; the copies use direct
// state access where the GL has it, and bind-and-restore elsewhere. The host's pixel-store
// settings are read, and only when one would change the copy is the state saved, set and
// restored around it.

#include "kernel.h"
#include "layer.h"
#include "state.h"
#include "util.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

// What enter() read of the GL, and the context it belongs to.
gpgpu::Gl gl{};
unsigned glGeneration = 0;

void readGl() {
  gl.directStateAccess = GLEW_VERSION_4_5 || GLEW_ARB_direct_state_access;
  gl.getTextureSubImage = GLEW_VERSION_4_5 || GLEW_ARB_get_texture_sub_image;
  gl.multiBind = GLEW_VERSION_4_4 || GLEW_ARB_multi_bind;
  gl.clearTexture = GLEW_VERSION_4_4 || GLEW_ARB_clear_texture;
  gl.timerQuery = GLEW_VERSION_3_3 || GLEW_ARB_timer_query;
  gl.packInvert = GLEW_MESA_pack_invert;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &gl.maxTextureSize);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, gl.maxViewport);
  GLint drawBuffers = 1, attachments = 1;
  glGetIntegerv(GL_MAX_DRAW_BUFFERS, &drawBuffers);
  glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &attachments);
  gl.maxOutputs = drawBuffers < attachments ? drawBuffers : attachments;
  glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &gl.textureUnits);
  gl.framebufferObject = GLEW_VERSION_3_0 || GLEW_ARB_framebuffer_object;
}

struct EnumName {
  GLenum value;
  const char* name;
};

constexpr EnumName errorNames[] = {
    {GL_INVALID_ENUM, "GL_INVALID_ENUM"},
    {GL_INVALID_VALUE, "GL_INVALID_VALUE"},
    {GL_INVALID_OPERATION, "GL_INVALID_OPERATION"},
    {GL_STACK_OVERFLOW, "GL_STACK_OVERFLOW"},
    {GL_STACK_UNDERFLOW, "GL_STACK_UNDERFLOW"},
    {GL_OUT_OF_MEMORY, "GL_OUT_OF_MEMORY"},
    {GL_INVALID_FRAMEBUFFER_OPERATION, "GL_INVALID_FRAMEBUFFER_OPERATION"},
    {GL_CONTEXT_LOST, "GL_CONTEXT_LOST"},
};

// The targets and formats a refused texture may have, so that the refusal says what it is.
constexpr EnumName targetNames[] = {
    {GL_TEXTURE_1D, "GL_TEXTURE_1D"},
    {GL_TEXTURE_2D, "GL_TEXTURE_2D"},
    {GL_TEXTURE_3D, "GL_TEXTURE_3D"},
    {GL_TEXTURE_1D_ARRAY, "GL_TEXTURE_1D_ARRAY"},
    {GL_TEXTURE_2D_ARRAY, "GL_TEXTURE_2D_ARRAY"},
    {GL_TEXTURE_RECTANGLE, "GL_TEXTURE_RECTANGLE"},
    {GL_TEXTURE_CUBE_MAP, "GL_TEXTURE_CUBE_MAP"},
    {GL_TEXTURE_CUBE_MAP_ARRAY, "GL_TEXTURE_CUBE_MAP_ARRAY"},
    {GL_TEXTURE_BUFFER, "GL_TEXTURE_BUFFER"},
    {GL_TEXTURE_2D_MULTISAMPLE, "GL_TEXTURE_2D_MULTISAMPLE"},
    {GL_TEXTURE_2D_MULTISAMPLE_ARRAY, "GL_TEXTURE_2D_MULTISAMPLE_ARRAY"},
};

constexpr EnumName formatNames[] = {
    {GL_RGBA, "GL_RGBA"},
    {GL_RGB, "GL_RGB"},
    {GL_RGBA8, "GL_RGBA8"},
    {GL_RGB8, "GL_RGB8"},
    {GL_RGBA16F, "GL_RGBA16F"},
    {GL_RGB32F, "GL_RGB32F"},
    {GL_RGB16F, "GL_RGB16F"},
    {GL_RG32F, "GL_RG32F"},
    {GL_R32F, "GL_R32F"},
    {GL_RGBA32I, "GL_RGBA32I"},
    {GL_RGBA32UI, "GL_RGBA32UI"},
    {GL_RGBA16, "GL_RGBA16"},
    {GL_LUMINANCE, "GL_LUMINANCE"},
    {GL_ALPHA, "GL_ALPHA"},
    {GL_DEPTH_COMPONENT, "GL_DEPTH_COMPONENT"},
    {GL_DEPTH_COMPONENT24, "GL_DEPTH_COMPONENT24"},
    {GL_DEPTH_COMPONENT32F, "GL_DEPTH_COMPONENT32F"},
};

thread_local char unknownName[32];

template <size_t count>
const char* nameOf(const EnumName (&names)[count], GLenum value, const char* kind) {
  for (const EnumName& known : names) {
    if (known.value == value) return known.name;
  }
  snprintf(unknownName, sizeof unknownName, "%s 0x%04X", kind, value);
  return unknownName;
}

// What target a texture that refused GL_TEXTURE_2D has, for the refusal. A compatibility profile
// answers no GL_TEXTURE_TARGET query (Mesa gives GL_INVALID_ENUM), so each target is tried in
// turn, its binding put back; this runs only on the way to a refusal.
const char* otherTarget(GLuint name) {
  struct Probe {
    GLenum target, binding;
  };
  static const Probe probes[] = {
      {GL_TEXTURE_1D, GL_TEXTURE_BINDING_1D},
      {GL_TEXTURE_3D, GL_TEXTURE_BINDING_3D},
      {GL_TEXTURE_1D_ARRAY, GL_TEXTURE_BINDING_1D_ARRAY},
      {GL_TEXTURE_2D_ARRAY, GL_TEXTURE_BINDING_2D_ARRAY},
      {GL_TEXTURE_RECTANGLE, GL_TEXTURE_BINDING_RECTANGLE},
      {GL_TEXTURE_CUBE_MAP, GL_TEXTURE_BINDING_CUBE_MAP},
      {GL_TEXTURE_CUBE_MAP_ARRAY, GL_TEXTURE_BINDING_CUBE_MAP_ARRAY},
      {GL_TEXTURE_BUFFER, GL_TEXTURE_BINDING_BUFFER},
      {GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_BINDING_2D_MULTISAMPLE},
      {GL_TEXTURE_2D_MULTISAMPLE_ARRAY, GL_TEXTURE_BINDING_2D_MULTISAMPLE_ARRAY},
  };
  for (const Probe& probe : probes) {
    GLint previous = 0;
    glGetIntegerv(probe.binding, &previous);
    if (glGetError() != GL_NO_ERROR) continue;  // a target this GL does not have
    glBindTexture(probe.target, name);
    const bool fits = glGetError() == GL_NO_ERROR;
    glBindTexture(probe.target, static_cast<GLuint>(previous));
    if (fits) return nameOf(targetNames, probe.target, "target");
  }
  return "another target's";
}

bool checkLevel(const char* function, const char* role, GLuint name, GLint format, GLint width,
                GLint height, gpgpu::TextureShape* shape) {
  if (width <= 0 || height <= 0) {
    return gpgpu::fail("%s: %s %u has no level 0 image (no storage was ever given it)", function,
                       role, name);
  }
  if (format != GL_RGBA32F) {
    return gpgpu::fail("%s: %s %u has internal format %s, not GL_RGBA32F", function, role, name,
                       nameOf(formatNames, static_cast<GLenum>(format), "format"));
  }
  shape->width = width;
  shape->height = height;
  return true;
}

// A rectangle inside the texture, and room for it in the host's array: checked with 64-bit
// arithmetic, where no sum of two ints and no product of the rectangle's sides overflows.
bool checkRectangle(const char* function, GLuint texture, const gpgpu::TextureShape& shape, int x,
                    int y, int width, int height, const void* data, size_t count) {
  if (data == nullptr) return gpgpu::fail("%s: data is NULL", function);
  if (width < 1 || height < 1) {
    return gpgpu::fail("%s: the rectangle's size %d x %d is empty; width and height are at least 1",
                       function, width, height);
  }
  if (x < 0 || y < 0 || static_cast<int64_t>(x) + width > shape.width ||
      static_cast<int64_t>(y) + height > shape.height) {
    return gpgpu::fail("%s: the rectangle %d x %d at (%d, %d) is not inside texture %u, %d x %d",
                       function, width, height, x, y, texture, shape.width, shape.height);
  }
  // Both sides are at most GL_MAX_TEXTURE_SIZE here, but size_t may be 32 bits wide.
  const uint64_t needed = 4ull * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (needed > SIZE_MAX) {
    return gpgpu::fail("%s: 4 x %d x %d floats are more than a size_t counts", function, width,
                       height);
  }
  if (count < needed) {
    return gpgpu::fail("%s: count %zu is below the %llu floats (4 x %d x %d) of the rectangle",
                       function, count, static_cast<unsigned long long>(needed), width, height);
  }
  return true;
}

// What both transfers check before the GL copies: a context on this thread, no GL error left
// pending, a texture they accept, and a rectangle inside it with an array long enough for it. The
// GL's entry points and the texture's shape on success; null, with the error set, otherwise.
const gpgpu::Gl* enterTransfer(const char* function, GLuint texture, int x, int y, int width,
                               int height, const void* data, size_t count,
                               gpgpu::TextureShape* shape) {
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !gpgpu::noPendingError(function) ||
      !gpgpu::checkTexture(function, "texture", texture, shape) ||
      !checkRectangle(function, texture, *shape, x, y, width, height, data, count)) {
    return nullptr;
  }
  return g;
}

// The pixel-store settings that change where a tightly packed copy reads or writes. The alignment
// does not: a texel of four floats is 16 bytes, so every row is aligned for any alignment the GL
// allows; nor do the image settings, which a 2D copy ignores.
struct PixelStore {
  GLenum rowLength, skipRows, skipPixels, swapBytes, buffer, bufferBinding;
};

constexpr PixelStore unpackStore = {GL_UNPACK_ROW_LENGTH,   GL_UNPACK_SKIP_ROWS,
                                    GL_UNPACK_SKIP_PIXELS,  GL_UNPACK_SWAP_BYTES,
                                    GL_PIXEL_UNPACK_BUFFER, GL_PIXEL_UNPACK_BUFFER_BINDING};
constexpr PixelStore packStore = {GL_PACK_ROW_LENGTH,   GL_PACK_SKIP_ROWS,
                                  GL_PACK_SKIP_PIXELS,  GL_PACK_SWAP_BYTES,
                                  GL_PIXEL_PACK_BUFFER, GL_PIXEL_PACK_BUFFER_BINDING};

// Whether any of the host's settings would change the copy. Read one by one: five queries cost
// less than saving and restoring the whole client pixel-store group on every transfer, and the
// save is then made only where a setting is not the GL's default.
bool pixelStoreIsDefault(const PixelStore& store, bool packInvert) {
  GLint value[6] = {};
  glGetIntegerv(store.bufferBinding, &value[0]);
  glGetIntegerv(store.rowLength, &value[1]);
  glGetIntegerv(store.skipRows, &value[2]);
  glGetIntegerv(store.skipPixels, &value[3]);
  glGetIntegerv(store.swapBytes, &value[4]);
  if (packInvert) glGetIntegerv(GL_PACK_INVERT_MESA, &value[5]);
  return (value[0] | value[1] | value[2] | value[3] | value[4] | value[5]) == 0;
}

// For the length of a copy: the GL's default pixel-store settings, and the host's put back after.
// GL_CLIENT_PIXEL_STORE_BIT covers the pack and unpack buffer bindings too (so the GL says, and
// Mesa does).
class DefaultPixelStore {
 public:
  DefaultPixelStore(const PixelStore& store, bool packInvert)
      : saved_(!pixelStoreIsDefault(store, packInvert)) {
    if (!saved_) return;
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glBindBuffer(store.buffer, 0);
    glPixelStorei(store.rowLength, 0);
    glPixelStorei(store.skipRows, 0);
    glPixelStorei(store.skipPixels, 0);
    glPixelStorei(store.swapBytes, GL_FALSE);
    if (packInvert) glPixelStorei(GL_PACK_INVERT_MESA, GL_FALSE);
  }
  ~DefaultPixelStore() {
    if (saved_) glPopClientAttrib();
  }
  DefaultPixelStore(const DefaultPixelStore&) = delete;
  DefaultPixelStore& operator=(const DefaultPixelStore&) = delete;

 private:
  bool saved_;
};

// Without direct state access: the texture bound to GL_TEXTURE_2D of the active unit for the
// length of a scope, and the host's put back after.
class BoundTexture {
 public:
  explicit BoundTexture(GLuint texture) {
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous_);
    glBindTexture(GL_TEXTURE_2D, texture);
  }
  ~BoundTexture() { glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous_)); }
  BoundTexture(const BoundTexture&) = delete;
  BoundTexture& operator=(const BoundTexture&) = delete;

 private:
  GLint previous_ = 0;
};

// The read of a part where the GL has no glGetTextureSubImage: the texture as the one attachment
// of a framebuffer of this layer's own, read with glReadPixels; the host's read framebuffer is
// put back. Made at the first such read of a context, and gone with it.
GLuint readFramebuffer = 0;
unsigned readFramebufferGeneration = 0;

bool readThroughFramebuffer(GLuint texture, int x, int y, int width, int height, float* data) {
  if (!gl.framebufferObject) {
    return gpgpu::fail(
        "gpgpuDownload: reading a part of a texture needs GL 4.5, "
        "GL_ARB_get_texture_sub_image, GL 3.0 or GL_ARB_framebuffer_object, and "
        "this GL has none of them");
  }
  if (readFramebufferGeneration != gpgpu::contextGeneration()) {
    glGenFramebuffers(1, &readFramebuffer);
    readFramebufferGeneration = gpgpu::contextGeneration();
  }
  GLint previous = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  const GLenum status = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER);
  if (status == GL_FRAMEBUFFER_COMPLETE) {
    glReadPixels(x, y, width, height, GL_RGBA, GL_FLOAT, data);
  }
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous));
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    return gpgpu::fail("gpgpuDownload: texture %u cannot be read through a framebuffer: %s",
                       texture, gpgpu::framebufferStatusWords(status));
  }
  return true;
}

// The GL error of a copy or a change, if any: read once, as the state was clear before it.
bool noErrorFrom(const char* function, const char* what) {
  const GLenum error = glGetError();
  if (error == GL_NO_ERROR) return true;
  return gpgpu::fail("%s: %s failed with %s", function, what, gpgpu::glErrorName(error));
}

bool validFilter(GLenum filter) { return filter == GL_NEAREST || filter == GL_LINEAR; }

bool validWrap(GLenum wrap) {
  return wrap == GL_CLAMP_TO_EDGE || wrap == GL_CLAMP || wrap == GL_REPEAT ||
         wrap == GL_MIRRORED_REPEAT;
}

void setSampling(GLuint texture, GLenum filter, GLenum wrap) {
  const GLint f = static_cast<GLint>(filter), w = static_cast<GLint>(wrap);
  if (gl.directStateAccess) {
    glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, f);
    glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, f);
    glTextureParameteri(texture, GL_TEXTURE_WRAP_S, w);
    glTextureParameteri(texture, GL_TEXTURE_WRAP_T, w);
  } else {
    BoundTexture bound(texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, w);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, w);
  }
}

}  // namespace

const gpgpu::Gl* gpgpu::enter(const char* function) {
  if (!requireContext(function)) return nullptr;
  const unsigned generation = contextGeneration();
  if (generation != glGeneration) {
    readGl();
    glGeneration = generation;
  }
  return &gl;
}

const char* gpgpu::glErrorName(GLenum error) { return nameOf(errorNames, error, "GL error"); }

const char* gpgpu::framebufferStatusWords(GLenum status) {
  if (const char* text = framebufferStatusText(status)) return text;
  snprintf(unknownName, sizeof unknownName, "status 0x%04X", status);
  return unknownName;
}

bool gpgpu::noPendingError(const char* function) {
  const GLenum error = glGetError();
  if (error == GL_NO_ERROR) return true;
  return fail("%s: an earlier GL call left %s unread; nothing was done", function,
              glErrorName(error));
}

bool gpgpu::checkTexture(const char* function, const char* role, GLuint name, TextureShape* shape) {
  if (name == 0) return fail("%s: %s 0 is no texture (0 names none)", function, role);
  // A compatibility profile has no query of a texture's target, but the GL_TEXTURE_2D binding
  // point takes only 2D textures: one bound there already is one, and any other is bound there for
  // the questions and the host's put back. Questions about the bound texture cost a third of
  // their direct-state-access twins, which look the name up each time.
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  const bool bindHere = static_cast<GLuint>(bound) != name;
  if (bindHere) {
    // Binding a name that was generated but never bound would make it a 2D texture.
    if (!glIsTexture(name)) {
      return fail("%s: %s %u is no texture (never made, or deleted)", function, role, name);
    }
    glBindTexture(GL_TEXTURE_2D, name);
    if (glGetError() != GL_NO_ERROR) {
      return fail("%s: %s %u is a %s texture, not a GL_TEXTURE_2D one", function, role, name,
                  otherTarget(name));
    }
  }
  GLint format = 0, width = 0, height = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  if (bindHere) glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  return checkLevel(function, role, name, format, width, height, shape);
}

GLenum gpgpu::allocateFloatTexels(GLuint name, int width, int height, const float* data,
                                  bool canClear) {
  const bool clear = data == nullptr && canClear;
  std::vector<float> zeros;
  if (data == nullptr && !clear) {
    // The GL leaves new storage undefined; without glClearTexImage, zeros come from here.
    zeros.assign(4 * static_cast<size_t>(width) * static_cast<size_t>(height), 0.0f);
    data = zeros.data();
  }
  // Mutable storage, as setupTexture() gives: a host may reallocate it with its own calls.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, height, 0, GL_RGBA, GL_FLOAT, data);
  GLenum error = glGetError();
  if (error == GL_NO_ERROR && clear) {
    static const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    glClearTexImage(name, 0, GL_RGBA, GL_FLOAT, zero);
    error = glGetError();
  }
  return error;
}

int gpgpuCreateTexture(int width, int height, GLuint* texture) {
  static const char function[] = "gpgpuCreateTexture";
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr) return 0;
  if (texture == nullptr) return gpgpu::fail("%s: texture is NULL", function);
  for (const auto& side : {std::make_pair("width", width), std::make_pair("height", height)}) {
    if (side.second < 1) {
      return gpgpu::fail("%s: %s %d is below 1", function, side.first, side.second);
    }
    if (side.second > g->maxTextureSize) {
      return gpgpu::fail("%s: %s %d is beyond this GL's GL_MAX_TEXTURE_SIZE, %d", function,
                         side.first, side.second, g->maxTextureSize);
    }
  }
  if (!gpgpu::noPendingError(function)) return 0;

  GLuint name = 0;
  glGenTextures(1, &name);
  GLenum error = GL_NO_ERROR;
  {
    BoundTexture bound(name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    error = gpgpu::allocateFloatTexels(name, width, height, nullptr, g->clearTexture);
  }
  if (error != GL_NO_ERROR) {
    glDeleteTextures(1, &name);
    return gpgpu::fail("%s: the GL did not allocate a %d x %d GL_RGBA32F texture: %s", function,
                       width, height, gpgpu::glErrorName(error));
  }
  *texture = name;
  gpgpu::clearError();
  return 1;
}

int gpgpuDeleteTexture(GLuint texture) {
  static const char function[] = "gpgpuDeleteTexture";
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !gpgpu::noPendingError(function)) return 0;
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkTexture(function, "texture", texture, &shape)) return 0;
  if (texture == yTexID) {
    return gpgpu::fail(
        "%s: texture %u is yTexID, the library's input texture, which glDeInit() "
        "releases",
        function, texture);
  }
  gpgpu::detachFromRuns(*g, texture);
  glDeleteTextures(1, &texture);
  gpgpu::clearError();
  return 1;
}

int gpgpuSetSampling(GLuint texture, GLenum filter, GLenum wrap) {
  static const char function[] = "gpgpuSetSampling";
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !gpgpu::noPendingError(function)) return 0;
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkTexture(function, "texture", texture, &shape)) return 0;
  if (!validFilter(filter)) {
    return gpgpu::fail("%s: filter 0x%04X is neither GL_NEAREST (0x%04X) nor GL_LINEAR (0x%04X)",
                       function, filter, GL_NEAREST, GL_LINEAR);
  }
  if (!validWrap(wrap)) {
    return gpgpu::fail(
        "%s: wrap 0x%04X is none of GL_CLAMP_TO_EDGE (0x%04X), GL_CLAMP (0x%04X), "
        "GL_REPEAT (0x%04X), GL_MIRRORED_REPEAT (0x%04X)",
        function, wrap, GL_CLAMP_TO_EDGE, GL_CLAMP, GL_REPEAT, GL_MIRRORED_REPEAT);
  }
  setSampling(texture, filter, wrap);
  if (!noErrorFrom(function, "setting the sampling")) return 0;
  gpgpu::clearError();
  return 1;
}

int gpgpuTextureSize(GLuint texture, int* width, int* height) {
  static const char function[] = "gpgpuTextureSize";
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !gpgpu::noPendingError(function)) return 0;
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkTexture(function, "texture", texture, &shape)) return 0;
  if (width != nullptr) *width = shape.width;
  if (height != nullptr) *height = shape.height;
  gpgpu::clearError();
  return 1;
}

int gpgpuUpload(GLuint texture, int x, int y, int width, int height, const float* data,
                size_t count) {
  static const char function[] = "gpgpuUpload";
  gpgpu::TextureShape shape{};
  const gpgpu::Gl* g = enterTransfer(function, texture, x, y, width, height, data, count, &shape);
  if (g == nullptr) return 0;
  {
    DefaultPixelStore store(unpackStore, false);
    if (g->directStateAccess) {
      glTextureSubImage2D(texture, 0, x, y, width, height, GL_RGBA, GL_FLOAT, data);
    } else {
      BoundTexture bound(texture);
      glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, GL_RGBA, GL_FLOAT, data);
    }
  }
  if (!noErrorFrom(function, "the copy")) return 0;
  gpgpu::clearError();
  return 1;
}

int gpgpuDownload(GLuint texture, int x, int y, int width, int height, float* data, size_t count) {
  static const char function[] = "gpgpuDownload";
  gpgpu::TextureShape shape{};
  const gpgpu::Gl* g = enterTransfer(function, texture, x, y, width, height, data, count, &shape);
  if (g == nullptr) return 0;
  const bool whole = x == 0 && y == 0 && width == shape.width && height == shape.height;
  // The direct calls take the size of the host's array, as a GLsizei, and write no byte past it.
  const uint64_t bytes = 16ull * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  const bool direct = bytes <= static_cast<uint64_t>(INT32_MAX);
  const GLsizei bufSize = static_cast<GLsizei>(bytes);
  {
    DefaultPixelStore store(packStore, g->packInvert);
    if (whole && direct && g->directStateAccess) {
      glGetTextureImage(texture, 0, GL_RGBA, GL_FLOAT, bufSize, data);
    } else if (whole) {
      BoundTexture bound(texture);
      glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, data);
    } else if (direct && g->getTextureSubImage) {
      glGetTextureSubImage(texture, 0, x, y, 0, width, height, 1, GL_RGBA, GL_FLOAT, bufSize, data);
    } else if (!readThroughFramebuffer(texture, x, y, width, height, data)) {
      glGetError();  // whatever the attempt recorded is told by the framebuffer's status
      return 0;
    }
  }
  if (!noErrorFrom(function, "the copy")) return 0;
  gpgpu::clearError();
  return 1;
}
