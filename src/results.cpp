// The host's state set aside around the layer's own draws and reads, and the read of a rectangle
// through a framebuffer of the layer's; see internal.h.
//
// Every piece is read with one query and put back with one call, rather than with
// glPushAttrib(): the attribute stack is a host's too (it may be near its depth), it leaves out
// rasterizer discard, the bindings and the clamps, and a few dozen queries, answered by Mesa from
// its context, cost a microsecond beside passes that read whole textures.

#include "internal.h"


namespace {

// Capabilities that would change what a draw of the layer's writes: tests that drop fragments,
// blending and logic ops that change them, primitives that never reach the rasteriser or only in
// part (culling, discard, stipple, user clip planes a vertex shader of ours does not write), and
// coverage that changes alpha. Program point size is off so that a histogram's points say theirs.
constexpr GLenum caps[] = {
    GL_BLEND,
    GL_CULL_FACE,
    GL_SCISSOR_TEST,
    GL_DEPTH_TEST,
    GL_STENCIL_TEST,
    GL_RASTERIZER_DISCARD,
    GL_ALPHA_TEST,
    GL_COLOR_LOGIC_OP,
    GL_POLYGON_SMOOTH,
    GL_POLYGON_STIPPLE,
    GL_POINT_SMOOTH,
    GL_PROGRAM_POINT_SIZE,
    GL_SAMPLE_ALPHA_TO_COVERAGE,
    GL_SAMPLE_COVERAGE,
    GL_FRAMEBUFFER_SRGB,
    GL_MULTISAMPLE,
    GL_CLIP_DISTANCE0,
    GL_CLIP_DISTANCE1,
    GL_CLIP_DISTANCE2,
    GL_CLIP_DISTANCE3,
    GL_CLIP_DISTANCE4,
    GL_CLIP_DISTANCE5,
};


}  // namespace

static_assert(sizeof caps / sizeof caps[0] == 22, "PassSetAside::capCount is the number of caps");

gpgpu::PassSetAside::PassSetAside(const GlOffers& gl)
    : paused_(gl),
      samplerObjects_(GLEW_VERSION_3_3 || GLEW_ARB_sampler_objects),
      clampColor_(gl.clampColor),
      pack_(packStore, gl.packInvert, 1),
      unpack_(unpackStore, false, 1),
      transfer_(gl.pixelTransfer) {
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer_);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer_);
  glGetIntegerv(GL_VIEWPORT, viewport_);
  glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray_);
  glGetIntegerv(GL_POLYGON_MODE, polygonMode_);
  if (clampColor_ != nullptr) {
    glGetIntegerv(GL_CLAMP_FRAGMENT_COLOR, &clampFragment_);
    glGetIntegerv(GL_CLAMP_READ_COLOR, &clampRead_);
  }
  glGetIntegerv(GL_BLEND_SRC_RGB, &blend_[0]);
  glGetIntegerv(GL_BLEND_DST_RGB, &blend_[1]);
  glGetIntegerv(GL_BLEND_SRC_ALPHA, &blend_[2]);
  glGetIntegerv(GL_BLEND_DST_ALPHA, &blend_[3]);
  glGetIntegerv(GL_BLEND_EQUATION_RGB, &blend_[4]);
  glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &blend_[5]);
  glGetBooleanv(GL_COLOR_WRITEMASK, colorMask_);
  for (int i = 0; i < capCount; ++i) {
    caps_[i] = glIsEnabled(caps[i]);
    if (caps_[i]) glDisable(caps[i]);
  }
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  if (clampColor_ != nullptr) {
    clampColor_(GL_CLAMP_FRAGMENT_COLOR, GL_FALSE);
    clampColor_(GL_CLAMP_READ_COLOR, GL_FALSE);
  }
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

  glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit_);
  for (int unit = 1; unit >= 0; --unit) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &textures_[unit]);
    if (samplerObjects_) {
      // A sampler object of the host's would override the texture's own filter, and a mipmapped
      // filter makes a texture of one level incomplete, which texelFetch() reads as zeros.
      glGetIntegerv(GL_SAMPLER_BINDING, &samplers_[unit]);
      if (samplers_[unit] != 0) glBindSampler(static_cast<GLuint>(unit), 0);
    }
  }

}

gpgpu::PassSetAside::~PassSetAside() {
  for (int unit = 1; unit >= 0; --unit) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(textures_[unit]));
    if (samplerObjects_ && samplers_[unit] != 0) {
      glBindSampler(static_cast<GLuint>(unit), static_cast<GLuint>(samplers_[unit]));
    }
  }
  glActiveTexture(static_cast<GLenum>(activeUnit_));
  for (int i = 0; i < capCount; ++i) {
    if (caps_[i]) {
      glEnable(caps[i]);
    } else {
      glDisable(caps[i]);
    }
  }
  glPolygonMode(GL_FRONT, static_cast<GLenum>(polygonMode_[0]));
  glPolygonMode(GL_BACK, static_cast<GLenum>(polygonMode_[1]));
  if (clampColor_ != nullptr) {
    clampColor_(GL_CLAMP_FRAGMENT_COLOR, static_cast<GLenum>(clampFragment_));
    clampColor_(GL_CLAMP_READ_COLOR, static_cast<GLenum>(clampRead_));
  }
  glColorMask(colorMask_[0], colorMask_[1], colorMask_[2], colorMask_[3]);
  glBlendFuncSeparate(static_cast<GLenum>(blend_[0]), static_cast<GLenum>(blend_[1]),
                      static_cast<GLenum>(blend_[2]), static_cast<GLenum>(blend_[3]));
  glBlendEquationSeparate(static_cast<GLenum>(blend_[4]), static_cast<GLenum>(blend_[5]));
  glBindVertexArray(static_cast<GLuint>(vertexArray_));
  glUseProgram(static_cast<GLuint>(program_));
  glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer_));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFramebuffer_));
}

bool gpgpu::readRectangle(const char* function, GLuint texture, int x, int y, int width, int height,
                          const gpgpuFormatInfo& format, void* pixels) {
  // Made at the first read of a context (LayerState), and gone with it.
  GLuint& readFramebuffer = layer().resultsReadFramebuffer;
  if (readFramebuffer == 0) glGenFramebuffers(1, &readFramebuffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  const GLenum status = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER);
  // The PassSetAside's pack alignment of 1 suits rows of any length: those of one or two channels of
  // bytes or halves need not be a multiple of 4 bytes long.
  if (status == GL_FRAMEBUFFER_COMPLETE) {
    glReadPixels(x, y, width, height, format.transferFormat, format.transferType, pixels);
  }
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    glGetError();  // what the attempt recorded is told by the framebuffer's status
    return fail("%s: texture %u cannot be read through a framebuffer: %s", function, texture,
                framebufferStatusWords(status));
  }
  return true;
}
