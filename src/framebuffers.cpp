// The layer's framebuffers: the one runs draw into, with what it holds and the detaching of a
// texture about to be deleted; the one a rectangle of a texture is read through; and the probe of
// whether a context renders to a format.

#include "internal.h"

namespace {

// The draw buffers of a run, GL_COLOR_ATTACHMENT0 up: as many as any GL of today has outputs.
using gpgpu::outputLimit;
constexpr GLenum attachments[outputLimit] = {
    GL_COLOR_ATTACHMENT0,      GL_COLOR_ATTACHMENT0 + 1,  GL_COLOR_ATTACHMENT0 + 2,
    GL_COLOR_ATTACHMENT0 + 3,  GL_COLOR_ATTACHMENT0 + 4,  GL_COLOR_ATTACHMENT0 + 5,
    GL_COLOR_ATTACHMENT0 + 6,  GL_COLOR_ATTACHMENT0 + 7,  GL_COLOR_ATTACHMENT0 + 8,
    GL_COLOR_ATTACHMENT0 + 9,  GL_COLOR_ATTACHMENT0 + 10, GL_COLOR_ATTACHMENT0 + 11,
    GL_COLOR_ATTACHMENT0 + 12, GL_COLOR_ATTACHMENT0 + 13, GL_COLOR_ATTACHMENT0 + 14,
    GL_COLOR_ATTACHMENT0 + 15, GL_COLOR_ATTACHMENT0 + 16, GL_COLOR_ATTACHMENT0 + 17,
    GL_COLOR_ATTACHMENT0 + 18, GL_COLOR_ATTACHMENT0 + 19, GL_COLOR_ATTACHMENT0 + 20,
    GL_COLOR_ATTACHMENT0 + 21, GL_COLOR_ATTACHMENT0 + 22, GL_COLOR_ATTACHMENT0 + 23,
    GL_COLOR_ATTACHMENT0 + 24, GL_COLOR_ATTACHMENT0 + 25, GL_COLOR_ATTACHMENT0 + 26,
    GL_COLOR_ATTACHMENT0 + 27, GL_COLOR_ATTACHMENT0 + 28, GL_COLOR_ATTACHMENT0 + 29,
    GL_COLOR_ATTACHMENT0 + 30, GL_COLOR_ATTACHMENT0 + 31,
};

// The framebuffers of a context, made at their first use.
struct FramebufferState {
  static constexpr gpgpu::Part part = gpgpu::Part::framebuffers;
  // The framebuffer runs draw into, and what each colour attachment holds, by name; the draw
  // buffers set, 0 to drawBufferCount - 1.
  GLuint run = 0;
  GLuint attached[outputLimit] = {};
  int drawBufferCount = 0;
  // On an owned context: the attachments are known to be attached[], as no host touches them,
  // and the framebuffer's status with them, so an unchanged output is not attached again.
  // Dropped wherever the layer deletes a name or gives one new storage (forgetAttachments()).
  bool known = false;
  GLenum knownStatus = 0;
  // The framebuffer a rectangle is read through.
  GLuint read = 0;
};

}  // namespace

// The framebuffer runs draw into: the layer's own, not the library's, which stays as glInit()
// left it, with no attachments. Its outputs stay attached after a run, because any change of the
// attachments, a detach included, is a change of framebuffer that makes llvmpipe rasterise all it
// has queued at once (measured: a 1 x 1 run took 6 us with its output left attached, 250 us when
// detached after each run). The outputs are attached again at every run, by name, so that a name
// the host deleted and made again is attached as the new texture: the GL cannot tell whether the
// object attached is still the one of that name. That is not free in Mesa, which tests the
// framebuffer's completeness afresh after it, but it is a few per cent of a 1 x 1 run (measured:
// 2200 instructions of 66 000, the status check included). Each context has its own
// (FramebufferState::run).

// Binds the run framebuffer for drawing with the outputs as its draw buffers, and gives its status.
GLenum gpgpu::attachOutputs(const GlOffers& gl, const GLuint* outputs, int outputCount) {
  FramebufferState& run = layerPart<FramebufferState>();
  GLuint& runFramebuffer = run.run;
  GLuint* attached = run.attached;
  int& drawBufferCount = run.drawBufferCount;
  // What a dispatch wrote to an output is drawn over in order, and blended with where a host's
  // blending reads it.
  GLbitfield barrier = 0;
  for (int i = 0; i < outputCount; ++i) {
    barrier |= barrierNeeded(outputs[i], true, GL_FRAMEBUFFER_BARRIER_BIT);
  }
  placeBarrier(barrier);
  if (runFramebuffer == 0) glGenFramebuffers(1, &runFramebuffer);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, runFramebuffer);
  const bool owned = layer().owned;
  if (owned && run.known && outputCount == drawBufferCount) {
    bool same = true;
    for (int i = 0; i < outputCount && same; ++i) same = attached[i] == outputs[i];
    if (same) return run.knownStatus;
  }
  // Attachments beyond the outputs are emptied: a texture there would be drawn into by a kernel
  // that writes more outputs than it was given, and its storage would outlive its deletion.
  const int used = outputCount > drawBufferCount ? outputCount : drawBufferCount;
  for (int i = 0; i < used; ++i) {
    const GLuint texture = i < outputCount ? outputs[i] : 0;
    if (gl.directStateAccess) {
      glNamedFramebufferTexture(runFramebuffer, attachments[i], texture, 0);
    } else {
      glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, attachments[i], GL_TEXTURE_2D, texture, 0);
    }
    attached[i] = texture;
  }
  if (drawBufferCount != outputCount) {
    glDrawBuffers(outputCount, attachments);
    drawBufferCount = outputCount;
  }
  const GLenum status = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
  run.known = owned;
  run.knownStatus = status;
  return status;
}

void gpgpu::forgetAttachments() {
  if (LayerState* state = currentContext()->layer) {
    const int index = static_cast<int>(Part::framebuffers);
    if (state->parts[index] != nullptr) static_cast<FramebufferState*>(state->parts[index])->known = false;
  }
}

void gpgpu::detachFromRuns(const GlOffers& gl, GLuint texture) {
  FramebufferState& run = layerPart<FramebufferState>();
  const GLuint runFramebuffer = run.run;
  GLuint* attached = run.attached;
  const int drawBufferCount = run.drawBufferCount;
  if (runFramebuffer == 0) return;
  run.known = false;
  for (int i = 0; i < drawBufferCount; ++i) {
    if (attached[i] != texture) continue;
    if (gl.directStateAccess) {
      glNamedFramebufferTexture(runFramebuffer, attachments[i], 0, 0);
    } else {
      GLint previous = 0;
      glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, runFramebuffer);
      glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, attachments[i], GL_TEXTURE_2D, 0, 0);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(previous));
    }
    attached[i] = 0;
  }
}


bool gpgpu::readThroughFramebuffer(const char* function, const GlOffers& gl, GLuint texture, int x,
                                   int y, int width, int height, const gpgpuFormatInfo& format,
                                   void* pixels) {
  GLuint& readFramebuffer = layerPart<FramebufferState>().read;
  // glReadPixels reads the texture as a framebuffer attachment.
  beforeTextureUse(texture, GL_FRAMEBUFFER_BARRIER_BIT);
  if (readFramebuffer == 0) glGenFramebuffers(1, &readFramebuffer);
  GLint previous = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  const GLenum status = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER);
  if (status == GL_FRAMEBUFFER_COMPLETE) {
    const ColourClampSetAside clamp(gl, GL_CLAMP_READ_COLOR, GL_FIXED_ONLY);
    const PixelTransferSetAside transfer(gl.pixelTransfer);
    glReadPixels(x, y, width, height, format.transferFormat, format.transferType, pixels);
  }
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous));
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    glGetError();  // what the attempt recorded is told by the framebuffer's status
    return fail("%s: texture %u cannot be read through a framebuffer: %s", function, texture,
                framebufferStatusWords(status));
  }
  return true;
}

// The status of a framebuffer with texture, just made, as its one attachment; the host's draw
// framebuffer is put back. Asked only at the first texture of a format in a context.
GLenum gpgpu::renderStatus(GLuint texture) {
  GLint previous = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
  GLuint probe = 0;
  glGenFramebuffers(1, &probe);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, probe);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  const GLenum status = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(previous));
  glDeleteFramebuffers(1, &probe);
  return status;
}

