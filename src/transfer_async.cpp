// Downloads that do not block, and a wait for the GL.
//
// A download is queued as glReadPixels into a pixel buffer of its own, followed by a fence: the
// GL copies the texels in command order, so a run queued after the call cannot change what the
// transfer holds, and the host learns from the fence when the copy is done without waiting for
// it. The buffer is read into the host's array only at gpgpuTransferFinish(), mapped once the
// fence has said the copy is done. (Drawing the copy into a texture instead, so that llvmpipe
// would queue it with the runs, was tried: llvmpipe waits for a queued run before anything reads
// what it wrote, a draw as much as a read, and the drawn copy cost a pass more.) A transfer
// remembers the context it was made in, and after that context is released only freeing it is
// possible: its buffer and fence went with the context, and no GL call is made on them.

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "gpgpu.h"
#include "internal.h"

struct gpgpuTransfer {
  unsigned serial;      // the context the transfer belongs to
  GLuint buffer;        // the pixel buffer the texels go to
  GLsync fence;         // signalled once the copy into it is done
  size_t bytes;         // what the buffer holds: the rectangle's texels, tightly packed
  int texelBytes;       // the bytes of one texel of the texture's format
  bool done;            // the fence was seen signalled
};

namespace {

bool haveSync(const char* function) {
  if (GLEW_VERSION_3_2 || GLEW_ARB_sync) return true;
  return gpgpu::fail("%s: needs fences, GL 3.2 or GL_ARB_sync, and this GL has neither", function);
}

// The transfer exists and its context is the one up now, on this thread.
const gpgpu::GlOffers* requireTransfer(const char* function, const gpgpuTransfer* transfer) {
  if (transfer == nullptr) {
    gpgpu::fail("%s: transfer is NULL", function);
    return nullptr;
  }
  if (transfer->serial != gpgpu::currentSerial()) {
    if (gpgpu::ofAnotherThread(function, "transfer", transfer->serial)) return nullptr;
    gpgpu::fail(
        "%s: the transfer was started in a context that has been released since; "
        "gpgpuTransferCancel() frees it",
        function);
    return nullptr;
  }
  return gpgpu::requireGl(function);
}

// A pixel buffer a download finished with, kept for the next of its size.
struct Spare {
  GLuint buffer;
  size_t bytes;
};

// Pixel buffers finished with, kept for the next transfers of their size: a loop of downloads
// asks for the same size again and again, and new storage costs the GL its allocation and the
// first touch of every page. Most recently finished last.
struct SpareState {
  static constexpr gpgpu::Part part = gpgpu::Part::transfers;
  std::vector<Spare> spares;
};
constexpr size_t spareLimit = 4;

std::vector<Spare>& currentSpares() { return gpgpu::layerPart<SpareState>().spares; }

// A pixel buffer of bytes bound to GL_PIXEL_PACK_BUFFER: a spare one, or new; 0 with the GL's
// error in error when it will not allocate one.
GLuint packBuffer(size_t bytes, GLenum* error) {
  std::vector<Spare>& list = currentSpares();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].bytes != bytes) continue;
    const GLuint buffer = list[i].buffer;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    return buffer;
  }
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
  *error = glGetError();
  if (*error == GL_NO_ERROR) return buffer;
  glDeleteBuffers(1, &buffer);
  return 0;
}

// The GL objects of a transfer, given back on the context's thread.
void release(gpgpuTransfer* transfer) {
  if (transfer->fence != nullptr) glDeleteSync(transfer->fence);
  if (transfer->buffer == 0) return;
  std::vector<Spare>& list = currentSpares();
  if (list.size() < spareLimit) {
    list.push_back({transfer->buffer, transfer->bytes});
  } else {
    glDeleteBuffers(1, &transfer->buffer);
  }
}

}  // namespace

gpgpuTransfer* gpgpuDownloadAsync(GLuint texture, int x, int y, int width, int height) {
  static const char function[] = "gpgpuDownloadAsync";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !haveSync(function) || !gpgpu::noPendingError(function)) return nullptr;
  if (!g->framebufferObject) {
    gpgpu::fail("%s: needs GL 3.0 or GL_ARB_framebuffer_object, and this GL has neither", function);
    return nullptr;
  }
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkTexture(function, "texture", texture, &shape)) return nullptr;
  if (!gpgpu::checkRectangle(function, texture, shape, x, y, width, height)) return nullptr;
  const int texelBytes = shape.format->channels * shape.format->elementBytes;
  const uint64_t bytes = static_cast<uint64_t>(texelBytes) * static_cast<uint64_t>(width) *
                         static_cast<uint64_t>(height);
  if (bytes > SIZE_MAX) {
    gpgpu::fail("%s: %d x %d x %d bytes are more than a size_t counts", function, texelBytes,
                width, height);
    return nullptr;
  }
  gpgpuTransfer* transfer = new (std::nothrow) gpgpuTransfer{
      gpgpu::currentSerial(), 0, nullptr, static_cast<size_t>(bytes), texelBytes, false};
  if (transfer == nullptr) {
    gpgpu::fail("%s: no memory for the transfer", function);
    return nullptr;
  }
  bool started = false;
  {
    gpgpu::PassSetAside aside(*g);
    GLenum error = GL_NO_ERROR;
    transfer->buffer = packBuffer(transfer->bytes, &error);
    if (transfer->buffer == 0) {
      gpgpu::fail("%s: the GL did not allocate a pixel buffer of %llu bytes: %s", function,
                  static_cast<unsigned long long>(bytes), gpgpu::glErrorName(error));
    } else {
      started =
          gpgpu::readThroughFramebuffer(function, *g, texture, x, y, width, height, *shape.format,
                                        nullptr);
    }
    // Taken off the binding point before the PassSetAside puts the host's buffer back: a host that
    // had none has none after, and its own reads go to its memory, not into the layer's buffer.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  }
  if (started) {
    transfer->fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // Sent to the GL now, so that the copy runs while the host goes on.
    glFlush();
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
      started =
          gpgpu::fail("%s: starting the copy failed with %s", function, gpgpu::glErrorName(error));
    }
  }
  if (!started) {
    release(transfer);
    delete transfer;
    return nullptr;
  }
  gpgpu::clearError();
  return transfer;
}

int gpgpuTransferReady(gpgpuTransfer* transfer) {
  static const char function[] = "gpgpuTransferReady";
  if (requireTransfer(function, transfer) == nullptr) return -1;
  if (!transfer->done) {
    // Flushed, so that a fence the GL has not been sent yet is not waited for in vain.
    const GLenum status = glClientWaitSync(transfer->fence, GL_SYNC_FLUSH_COMMANDS_BIT, 0);
    if (status == GL_WAIT_FAILED) {
      gpgpu::fail("%s: the GL could not tell the transfer's state: %s", function,
                  gpgpu::glErrorName(glGetError()));
      return -1;
    }
    transfer->done = status != GL_TIMEOUT_EXPIRED;
  }
  gpgpu::clearError();
  return transfer->done ? 1 : 0;
}

int gpgpuTransferFinish(gpgpuTransfer* transfer, void* data, size_t bytes) {
  static const char function[] = "gpgpuTransferFinish";
  if (transfer == nullptr) return gpgpu::fail("%s: transfer is NULL", function);
  // The transfer is freed whatever happens, so that a caller never has to ask whether it still
  // owns it; what cannot be done is said, as gpgpuTransferCancel() would free it unread.
  bool copied = false;
  if (transfer->serial != gpgpu::currentSerial()) {
    // Of another thread's context: freed, its buffer left to go with that context.
    if (!gpgpu::ofAnotherThread(function, "transfer", transfer->serial)) {
      gpgpu::fail(
          "%s: the transfer was started in a context that has been released since; it is "
          "freed unread",
          function);
    }
  } else if (gpgpu::requireGl(function) == nullptr) {
    // No GL call from here: the buffer is left to go with the context, as for a cancel.
    delete transfer;
    return 0;
  } else if (data == nullptr) {
    gpgpu::fail("%s: data is NULL; the transfer is freed unread", function);
  } else if (bytes < transfer->bytes) {
    gpgpu::fail("%s: bytes %zu is below the transfer's %zu (%d a texel); it is freed unread",
                function, bytes, transfer->bytes, transfer->texelBytes);
  } else if (gpgpu::noPendingError(function)) {
    copied = true;
    while (copied && !transfer->done) {
      const GLenum status =
          glClientWaitSync(transfer->fence, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000000u);
      copied = status != GL_WAIT_FAILED;
      transfer->done = status != GL_TIMEOUT_EXPIRED;
    }
    if (copied) {
      GLint previous = 0;
      glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &previous);
      glBindBuffer(GL_PIXEL_PACK_BUFFER, transfer->buffer);
      const void* mapped = glMapBufferRange(
          GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(transfer->bytes), GL_MAP_READ_BIT);
      if (mapped != nullptr) {
        std::memcpy(data, mapped, transfer->bytes);
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
      }
      copied = mapped != nullptr;
      glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(previous));
    }
    const GLenum error = glGetError();
    if (!copied || error != GL_NO_ERROR) {
      copied = gpgpu::fail("%s: reading the transfer failed with %s; it is freed", function,
                           gpgpu::glErrorName(error != GL_NO_ERROR ? error : GL_INVALID_OPERATION));
    }
  }
  if (transfer->serial == gpgpu::currentSerial()) release(transfer);
  delete transfer;
  if (!copied) return 0;
  gpgpu::clearError();
  return 1;
}

void gpgpuTransferCancel(gpgpuTransfer* transfer) {
  if (transfer == nullptr) {
    gpgpu::clearError();
    return;
  }
  // Of a context released since, the GL objects went with it; from another thread, they are left
  // to go with the context, as no GL call may be made there.
  const bool ours = gpgpu::contextIsUp() && transfer->serial == gpgpu::currentSerial();
  if (!ours && gpgpu::ofAnotherThread("gpgpuTransferCancel", "transfer", transfer->serial)) {
    delete transfer;
    return;
  }
  if (ours && gpgpu::requireGl("gpgpuTransferCancel") != nullptr) {
    release(transfer);
    gpgpu::clearError();
  } else if (!ours) {
    gpgpu::clearError();
  }
  delete transfer;
}

int gpgpuFinish(void) {
  static const char function[] = "gpgpuFinish";
  if (gpgpu::requireGl(function) == nullptr) return 0;
  glFinish();
  gpgpu::clearError();
  return 1;
}
