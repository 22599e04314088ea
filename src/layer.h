// What the gpgpu... functions of textures.cpp and kernel.cpp share: what this context's GL offers,
// the checks of a texture name, and the GL's words for its errors and framebuffer states.
//
// The GL is asked what it offers once per context, at the first gpgpu... call after a bring-up,
// so that the checks every call makes stay a handful of cheap queries and never a string search.
#ifndef GPGPU_LAYER_H
#define GPGPU_LAYER_H

#include <GL/glew.h>

#include <cstddef>

#include "kernel.h"

namespace gpgpu {

// This context's GL, read once after each bring-up.
struct Gl {
  bool directStateAccess;   // GL 4.5 or ARB_direct_state_access: no binding is touched
  bool getTextureSubImage;  // GL 4.5 or ARB_get_texture_sub_image: a part read alone
  bool multiBind;           // GL 4.4 or ARB_multi_bind: a kernel's inputs bound in one call
  bool clearTexture;        // GL 4.4 or ARB_clear_texture: a new texture zeroed without a buffer
  bool timerQuery;          // GL 3.3 or ARB_timer_query
  bool packInvert;          // MESA_pack_invert, one more pack setting that turns a readback over
  // glClampColor (GL 3.0) or glClampColorARB (ARB_color_buffer_float), whichever GLEW loaded;
  // null with neither, where colours are never clamped for float buffers.
  void(GLAPIENTRY* clampColor)(GLenum, GLenum);
  GLint maxTextureSize;
  GLint maxViewport[2];
  GLint maxOutputs;        // the smaller of GL_MAX_DRAW_BUFFERS and GL_MAX_COLOR_ATTACHMENTS
  GLint textureUnits;      // GL_MAX_TEXTURE_IMAGE_UNITS, for a fragment shader's samplers
  bool framebufferObject;  // GL 3.0 or ARB_framebuffer_object: draw and read bindings apart
  bool programInterfaceQuery;  // GL 4.3 or ARB_program_interface_query: a kernel's output types
};

// For every gpgpu... function that touches the GL: the context is up and this thread's (see
// requireContext in state.h), and what its GL offers; null, with the error set, otherwise.
const Gl* enter(const char* function);

// The row of the layer's table of formats (textures.cpp) for an internal format, or null.
const gpgpuFormatInfo* findFormat(GLenum internalFormat);

// Level 0 of a texture the gpgpu... functions accept.
struct TextureShape {
  GLint width;
  GLint height;
  const gpgpuFormatInfo* format;
};

// Whether name is a 2D texture of one of the layer's formats with a level 0; its size and format
// go to shape. Otherwise
// sets the error "<function>: <role> <name> is ..." saying what it is instead. Asks the GL a few
// questions; the texture unit's GL_TEXTURE_2D binding is as it was afterwards. The GL error state
// must be clear when it is called (see noPendingError), as a failed bind is told by its error.
bool checkTexture(const char* function, const char* role, GLuint name, TextureShape* shape);

// Notes that name was just made a 2D texture by the layer in the current context, so that
// checkTexture() asks it fewer questions. Allocates only at a name larger than any before.
void rememberTexture(GLuint name);

// Whether no GL error is pending; otherwise reads it (it is told, so not lost) and fails with
// "<function>: an earlier GL call left <name> unread; nothing was done". A call that then does GL
// work can tell its own errors from the host's.
bool noPendingError(const char* function);

// Gives texture name, bound to GL_TEXTURE_2D, a level 0 of width x height texels of format:
// data, tightly packed in the format's element type, or zeros where data is null (with
// glClearTexImage where canClear says the GL has it, else from a buffer of zeros). The host's
// unpack state (a bound GL_PIXEL_UNPACK_BUFFER, row length, skips, alignment) is set aside for
// it. The GL's error of it, GL_NO_ERROR when the storage was made; the GL error state must be
// clear before.
GLenum allocateTexels(GLuint name, const gpgpuFormatInfo& format, int width, int height,
                      const void* data, bool canClear);

// The same for GL_RGBA32F, the original interface's format.
GLenum allocateFloatTexels(GLuint name, int width, int height, const float* data, bool canClear);

// Whether the current GL clears a texture with glClearTexImage: GL 4.4 or ARB_clear_texture, and
// the entry point loaded (GLEW loads it only where the extension is listed).
inline bool canClearTextures() {
  return (GLEW_VERSION_4_4 || GLEW_ARB_clear_texture) && glClearTexImage != nullptr;
}

// The GL's name for an error code, such as "GL_INVALID_OPERATION"; hex for an unknown one, in a
// buffer of the calling thread's.
const char* glErrorName(GLenum error);

// checkFramebufferStatus()'s line for a status (util.cpp holds the table), or null for a status
// it has none for.
const char* framebufferStatusText(GLenum status);

// The same words for an incomplete status, and "status 0x...." for one the table has none for, in
// a buffer of the calling thread's: what a refusal says of a framebuffer.
const char* framebufferStatusWords(GLenum status);

// The library's framebuffer object, which glInit() and gpgpuInit() bind (util.cpp).
GLuint libraryFramebuffer();

// Takes a texture about to be deleted off the framebuffer kernels draw into (kernel.cpp), where
// it would otherwise live on, storage and all, until the next run.
void detachFromRuns(const Gl& gl, GLuint texture);

// The pixel-store settings that change where a tightly packed copy reads or writes; the image
// settings do not, as a 2D copy ignores them.
struct PixelStore {
  GLenum alignment, rowLength, skipRows, skipPixels, swapBytes, buffer, bufferBinding;
};

inline constexpr PixelStore unpackStore = {GL_UNPACK_ALIGNMENT,   GL_UNPACK_ROW_LENGTH,
                                    GL_UNPACK_SKIP_ROWS,   GL_UNPACK_SKIP_PIXELS,
                                    GL_UNPACK_SWAP_BYTES,  GL_PIXEL_UNPACK_BUFFER,
                                    GL_PIXEL_UNPACK_BUFFER_BINDING};
inline constexpr PixelStore packStore = {GL_PACK_ALIGNMENT,   GL_PACK_ROW_LENGTH,
                                  GL_PACK_SKIP_ROWS,   GL_PACK_SKIP_PIXELS,
                                  GL_PACK_SWAP_BYTES,  GL_PIXEL_PACK_BUFFER,
                                  GL_PIXEL_PACK_BUFFER_BINDING};

// For the length of a copy of rows of rowBytes bytes: each of the host's settings that would
// change it set to what a tightly packed copy needs, and put back after. Each is read and set by
// itself, never through glPushClientAttrib: the host's client attribute stack may be full, and a
// push that fails leaves nothing to pop. Only a setting that is not the GL's default costs more
// than its query; an alignment is left as it is where it divides the rows.
class DefaultPixelStore {
 public:
  DefaultPixelStore(const PixelStore& store, bool packInvert, size_t rowBytes)
      : store_(store) {
    glGetIntegerv(store.bufferBinding, &saved_[0]);
    glGetIntegerv(store.rowLength, &saved_[1]);
    glGetIntegerv(store.skipRows, &saved_[2]);
    glGetIntegerv(store.skipPixels, &saved_[3]);
    glGetIntegerv(store.swapBytes, &saved_[4]);
    glGetIntegerv(store.alignment, &saved_[5]);
    if (packInvert) glGetIntegerv(GL_PACK_INVERT_MESA, &saved_[6]);
    alignmentChanged_ = saved_[5] > 1 && rowBytes % static_cast<size_t>(saved_[5]) != 0;
    if (saved_[0] != 0) glBindBuffer(store.buffer, 0);
    if (saved_[1] != 0) glPixelStorei(store.rowLength, 0);
    if (saved_[2] != 0) glPixelStorei(store.skipRows, 0);
    if (saved_[3] != 0) glPixelStorei(store.skipPixels, 0);
    if (saved_[4] != 0) glPixelStorei(store.swapBytes, GL_FALSE);
    if (alignmentChanged_) glPixelStorei(store.alignment, 1);
    if (saved_[6] != 0) glPixelStorei(GL_PACK_INVERT_MESA, GL_FALSE);
  }
  ~DefaultPixelStore() {
    if (saved_[0] != 0) glBindBuffer(store_.buffer, static_cast<GLuint>(saved_[0]));
    if (saved_[1] != 0) glPixelStorei(store_.rowLength, saved_[1]);
    if (saved_[2] != 0) glPixelStorei(store_.skipRows, saved_[2]);
    if (saved_[3] != 0) glPixelStorei(store_.skipPixels, saved_[3]);
    if (saved_[4] != 0) glPixelStorei(store_.swapBytes, saved_[4]);
    if (alignmentChanged_) glPixelStorei(store_.alignment, saved_[5]);
    if (saved_[6] != 0) glPixelStorei(GL_PACK_INVERT_MESA, saved_[6]);
  }
  DefaultPixelStore(const DefaultPixelStore&) = delete;
  DefaultPixelStore& operator=(const DefaultPixelStore&) = delete;

 private:
  const PixelStore& store_;
  bool alignmentChanged_ = false;
  GLint saved_[7] = {};  // binding, row length, skip rows, skip pixels, swap, alignment, invert
};

}  // namespace gpgpu

#endif
