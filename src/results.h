// What the results off the GPU (reduce.cpp: reductions and histograms; transfer_async.cpp:
// downloads that do not block) share: the host's state they set aside for the length of a call,
// and the reads of a rectangle through a framebuffer of their own.
//
// These calls draw with programs of their own and read with glReadPixels, so every piece of the
// host's state that would change a draw or a read is set aside and put back, rather than trusted
// to be glInit()'s: a host that left culling, a polygon mode, rasterizer discard, colour clamping,
// blending, a scissor, a colour mask or a pixel-store setting on gets the same results, and its
// state back.
#ifndef GPGPU_RESULTS_H
#define GPGPU_RESULTS_H

#include <GL/glew.h>

#include "layer.h"

namespace gpgpu {

// For the length of a scope: the host's bindings, viewport and per-fragment state set aside, and
// the GL's defaults for a plain draw of one program into a framebuffer of this layer's: no test,
// no blending, no culling, filled polygons, every channel written, colours and reads unclamped.
// The pack and unpack pixel-store state is the GL's default too (no buffer bound), and so are the
// colour scales, biases and map of glPixelTransfer; the host's transform feedback is paused. Texture units 0
// and 1 are free to bind (their bindings and sampler objects come back); unit 0 is active.
class SetAside {
 public:
  explicit SetAside(const Gl& gl);
  ~SetAside();
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;

 private:
  // First, so that the host's transform feedback, paused, is resumed after its program is back.
  TransformFeedbackPaused paused_;
  static constexpr int capCount = 22;
  GLint drawFramebuffer_ = 0, readFramebuffer_ = 0, viewport_[4] = {}, program_ = 0;
  GLint vertexArray_ = 0, activeUnit_ = 0, textures_[2] = {}, samplers_[2] = {};
  GLint polygonMode_[2] = {}, clampFragment_ = 0, clampRead_ = 0;
  GLint blend_[6] = {};  // source and destination factors, RGB and alpha; the two equations
  GLboolean colorMask_[4] = {};
  GLboolean caps_[capCount] = {};
  bool samplerObjects_;
  void(GLAPIENTRY* clampColor_)(GLenum, GLenum);
  // Rows of one byte: any alignment the host set is taken back to 1, which suits every row.
  DefaultPixelStore pack_, unpack_;
  DefaultPixelTransfer transfer_;
};

// The rectangle of texture read with glReadPixels in the transfer format and type of its format
// (the layer's table), tightly packed, through a read framebuffer of this layer's, into pixels: a
// host pointer, or an offset into the GL_PIXEL_PACK_BUFFER bound now. The texture is taken off
// the framebuffer again afterwards, so that the framebuffer keeps no deleted texture's storage
// alive. Needs GL 3.0 or ARB_framebuffer_object, and a SetAside alive. False with the error set
// for an incomplete framebuffer.
bool readRectangle(const char* function, GLuint texture, int x, int y, int width, int height,
                   const gpgpuFormatInfo& format, void* pixels);

}  // namespace gpgpu

#endif
