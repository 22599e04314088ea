// The set-aside guards: the host's state that the layer's own work would change or be changed by,
// read, set to what the work needs, and put back at the end of a scope; see internal.h.
//
// Every piece is read with one query and put back with one call, rather than with glPushAttrib():
// the attribute stack is a host's too (it may be near its depth), it leaves out rasterizer
// discard, the bindings and the clamps, and a few dozen queries, answered by Mesa from its
// context, cost a microsecond beside passes that read whole textures.

#include "internal.h"

#include <initializer_list>

namespace {

// The colour settings of glPixelTransfer: the red, green, blue and alpha scales, then the biases,
// and their values at the GL's defaults.
constexpr GLenum colourTransfers[8] = {GL_RED_SCALE,  GL_GREEN_SCALE, GL_BLUE_SCALE, GL_ALPHA_SCALE,
                                       GL_RED_BIAS,   GL_GREEN_BIAS, GL_BLUE_BIAS,  GL_ALPHA_BIAS};
float plainTransfer(int i) { return i < 4 ? 1.0f : 0.0f; }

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
      clampFragment_(gl, GL_CLAMP_FRAGMENT_COLOR, GL_FALSE),
      clampRead_(gl, GL_CLAMP_READ_COLOR, GL_FALSE),
      pack_(packStore, gl.packInvert, 1),
      unpack_(unpackStore, false, 1),
      transfer_(gl.pixelTransfer),
      owned_(stateOwned()) {
  if (owned_) {
    // Nothing is read: the capabilities, modes, masks, clamps, pixel store and sampler objects
    // are as gpgpuOwnState() set them, and the rest is in the layer's own record.
    LayerState& state = layer();
    if (state.ownActiveUnit != GL_TEXTURE0) glActiveTexture(GL_TEXTURE0);
    state.ownActiveUnit = GL_TEXTURE0;
    return;
  }
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer_);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer_);
  glGetIntegerv(GL_VIEWPORT, viewport_);
  glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray_);
  glGetIntegerv(GL_POLYGON_MODE, polygonMode_);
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
  if (owned_) {
    // What the passes may have changed of what the layer keeps as it is between its calls, set
    // back from its record without asking: the program and viewport a run left (a run of the
    // same kernel over the same size then sets neither), unit 0 active and no vertex array of
    // the passes' bound. The bindings of units 0 and 1 and the framebuffers are left as the
    // passes left them: a run binds its own.
    const LayerState& state = layer();
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(0);
    glUseProgram(state.ownProgram);
    glViewport(state.ownViewport[0], state.ownViewport[1], state.ownViewport[2],
               state.ownViewport[3]);
    return;
  }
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


gpgpu::TransformFeedbackPaused::TransformFeedbackPaused(const GlOffers& gl) {
  if (!gl.pauseTransformFeedback || stateOwned()) return;
  GLint active = GL_FALSE, paused = GL_FALSE;
  glGetIntegerv(GL_TRANSFORM_FEEDBACK_BUFFER_ACTIVE, &active);
  if (active) glGetIntegerv(GL_TRANSFORM_FEEDBACK_BUFFER_PAUSED, &paused);
  if (active && !paused) {
    glPauseTransformFeedback();
    paused_ = true;
  }
}

gpgpu::TransformFeedbackPaused::~TransformFeedbackPaused() {
  if (paused_) glResumeTransformFeedback();
}

gpgpu::BoundTexture::BoundTexture(GLuint texture) {
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous_);
  glBindTexture(GL_TEXTURE_2D, texture);
}

gpgpu::BoundTexture::~BoundTexture() {
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous_));
}

gpgpu::ImageUnitBinding gpgpu::ImageUnitBinding::of(GLuint unit) {
  ImageUnitBinding b;
  glGetIntegeri_v(GL_IMAGE_BINDING_NAME, unit, &b.name);
  glGetIntegeri_v(GL_IMAGE_BINDING_LEVEL, unit, &b.level);
  glGetBooleani_v(GL_IMAGE_BINDING_LAYERED, unit, &b.layered);
  glGetIntegeri_v(GL_IMAGE_BINDING_LAYER, unit, &b.layer);
  glGetIntegeri_v(GL_IMAGE_BINDING_ACCESS, unit, &b.access);
  glGetIntegeri_v(GL_IMAGE_BINDING_FORMAT, unit, &b.format);
  return b;
}

void gpgpu::ImageUnitBinding::putBack(GLuint unit) const {
  glBindImageTexture(unit, static_cast<GLuint>(name), level, layered, layer,
                     static_cast<GLenum>(access), static_cast<GLenum>(format));
}

gpgpu::BufferRangeBinding gpgpu::BufferRangeBinding::of(GLenum target, GLuint index) {
  const bool storage = target == GL_SHADER_STORAGE_BUFFER;
  BufferRangeBinding b;
  glGetIntegeri_v(storage ? GL_SHADER_STORAGE_BUFFER_BINDING : GL_UNIFORM_BUFFER_BINDING, index,
                  &b.buffer);
  glGetInteger64i_v(storage ? GL_SHADER_STORAGE_BUFFER_START : GL_UNIFORM_BUFFER_START, index,
                    &b.start);
  glGetInteger64i_v(storage ? GL_SHADER_STORAGE_BUFFER_SIZE : GL_UNIFORM_BUFFER_SIZE, index,
                    &b.size);
  return b;
}

void gpgpu::BufferRangeBinding::putBack(GLenum target, GLuint index) const {
  if (buffer == 0 || size == 0) {
    glBindBufferBase(target, index, static_cast<GLuint>(buffer));
  } else {
    glBindBufferRange(target, index, static_cast<GLuint>(buffer), static_cast<GLintptr>(start),
                      static_cast<GLsizeiptr>(size));
  }
}

gpgpu::StorageBufferSetAside::StorageBufferSetAside(GLuint first, int count, OnOwned onOwned)
    : skip_(onOwned == OnOwned::leave && stateOwned()), first_(first), count_(count) {
  if (skip_) return;
  glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &generic_);
  for (int i = 0; i < count_; ++i) {
    indexed_[i] = BufferRangeBinding::of(GL_SHADER_STORAGE_BUFFER, first_ + static_cast<GLuint>(i));
  }
}

gpgpu::StorageBufferSetAside::~StorageBufferSetAside() {
  if (skip_) return;
  for (int i = 0; i < count_; ++i) {
    indexed_[i].putBack(GL_SHADER_STORAGE_BUFFER, first_ + static_cast<GLuint>(i));
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, static_cast<GLuint>(generic_));
}

gpgpu::ImageUnitsSetAside::ImageUnitsSetAside(int count) : count_(count) {
  for (int i = 0; i < count_; ++i) units_[i] = ImageUnitBinding::of(static_cast<GLuint>(i));
}

gpgpu::ImageUnitsSetAside::~ImageUnitsSetAside() {
  for (int i = 0; i < count_; ++i) units_[i].putBack(static_cast<GLuint>(i));
}

gpgpu::ColourClampSetAside::ColourClampSetAside(const GlOffers& gl, GLenum target, GLenum plain)
    : clampColor_(gl.clampColor), target_(target) {
  if (clampColor_ == nullptr || stateOwned()) return;
  glGetIntegerv(target, &host_);
  if (host_ == GL_TRUE) clampColor_(target, plain);
}

gpgpu::ColourClampSetAside::~ColourClampSetAside() {
  if (host_ == GL_TRUE) clampColor_(target_, GL_TRUE);
}

gpgpu::PixelTransferSetAside::PixelTransferSetAside(bool compatibility)
    : compatibility_(compatibility && !stateOwned()) {
  if (!compatibility_) return;
  for (int i = 0; i < 8; ++i) {
    glGetFloatv(colourTransfers[i], &saved_[i]);
    if (saved_[i] != plainTransfer(i)) glPixelTransferf(colourTransfers[i], plainTransfer(i));
  }
  glGetBooleanv(GL_MAP_COLOR, &map_);
  if (map_) glPixelTransferi(GL_MAP_COLOR, GL_FALSE);
}

gpgpu::PixelTransferSetAside::~PixelTransferSetAside() {
  if (!compatibility_) return;
  for (int i = 0; i < 8; ++i) {
    if (saved_[i] != plainTransfer(i)) glPixelTransferf(colourTransfers[i], saved_[i]);
  }
  if (map_) glPixelTransferi(GL_MAP_COLOR, GL_TRUE);
}

gpgpu::PixelStoreSetAside::PixelStoreSetAside(const PixelStore& store, bool packInvert,
                                              size_t rowBytes)
    : store_(store) {
  if (stateOwned()) {
    // The store is at the GL's defaults (gpgpuOwnState() set it so), where only the alignment of
    // 4 may not divide the rows.
    saved_[5] = 4;
    alignmentChanged_ = rowBytes % 4 != 0;
    if (alignmentChanged_) glPixelStorei(store.alignment, 1);
    return;
  }
  glGetIntegerv(store.bufferBinding, &saved_[0]);
  glGetIntegerv(store.rowLength, &saved_[1]);
  glGetIntegerv(store.skipRows, &saved_[2]);
  glGetIntegerv(store.skipPixels, &saved_[3]);
  glGetIntegerv(store.swapBytes, &saved_[4]);
  // 8 is the largest alignment the GL takes, so rows of a multiple of 8 bytes fit the host's,
  // whatever it is, and it is not asked.
  if (rowBytes % 8 != 0) {
    glGetIntegerv(store.alignment, &saved_[5]);
    alignmentChanged_ = saved_[5] > 1 && rowBytes % static_cast<size_t>(saved_[5]) != 0;
  }
  if (packInvert) glGetIntegerv(GL_PACK_INVERT_MESA, &saved_[6]);
  if (saved_[0] != 0) glBindBuffer(store.buffer, 0);
  if (saved_[1] != 0) glPixelStorei(store.rowLength, 0);
  if (saved_[2] != 0) glPixelStorei(store.skipRows, 0);
  if (saved_[3] != 0) glPixelStorei(store.skipPixels, 0);
  if (saved_[4] != 0) glPixelStorei(store.swapBytes, GL_FALSE);
  if (alignmentChanged_) glPixelStorei(store.alignment, 1);
  if (saved_[6] != 0) glPixelStorei(GL_PACK_INVERT_MESA, GL_FALSE);
}

gpgpu::PixelStoreSetAside::~PixelStoreSetAside() {
  if (saved_[0] != 0) glBindBuffer(store_.buffer, static_cast<GLuint>(saved_[0]));
  if (saved_[1] != 0) glPixelStorei(store_.rowLength, saved_[1]);
  if (saved_[2] != 0) glPixelStorei(store_.skipRows, saved_[2]);
  if (saved_[3] != 0) glPixelStorei(store_.skipPixels, saved_[3]);
  if (saved_[4] != 0) glPixelStorei(store_.swapBytes, saved_[4]);
  if (alignmentChanged_) glPixelStorei(store_.alignment, saved_[5]);
  if (saved_[6] != 0) glPixelStorei(GL_PACK_INVERT_MESA, saved_[6]);
}

gpgpu::RasterisationSetAside::RasterisationSetAside(const GlOffers& gl,
                                                    const GLenum* capabilities, int count)
    : capabilities_(capabilities), clamp_(gl, GL_CLAMP_FRAGMENT_COLOR, GL_FALSE) {
  if (stateOwned()) return;
  for (int i = 0; i < count; ++i) {
    if (glIsEnabled(capabilities[i])) {
      glDisable(capabilities[i]);
      turnedOff_ |= uint64_t{1} << i;
    }
  }
  glGetIntegerv(GL_POLYGON_MODE, polygonMode_);
  filled_ = polygonMode_[0] != GL_FILL || polygonMode_[1] != GL_FILL;
  if (filled_) glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
}

gpgpu::RasterisationSetAside::~RasterisationSetAside() {
  if (filled_) {
    glPolygonMode(GL_FRONT, static_cast<GLenum>(polygonMode_[0]));
    glPolygonMode(GL_BACK, static_cast<GLenum>(polygonMode_[1]));
  }
  for (int i = 0; turnedOff_ != 0; ++i, turnedOff_ >>= 1) {
    if (turnedOff_ & 1) glEnable(capabilities_[i]);
  }
}

bool gpgpu::stateOwned() {
  const Context* context = currentContext();
  return context != nullptr && context->layer != nullptr && context->layer->owned;
}

int gpgpuOwnState(int owned) {
  static const char function[] = "gpgpuOwnState";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr) return 0;
  gpgpu::LayerState& state = gpgpu::layer();
  // Back to careful makes no GL call, so a host's error left pending is no reason to refuse it.
  if (!owned) {
    state.owned = false;
    gpgpu::clearError();
    return 1;
  }
  if (state.owned) {
    gpgpu::clearError();
    return 1;
  }
  if (!gpgpu::noPendingError(function)) return 0;
  // From here the state is the layer's: what a run or a transfer needs is set once, so that the
  // guards, which read nothing on an owned context, find it so. A capability this profile does
  // not know records an error, read below with the others of this setting.
  for (GLenum cap : caps) glDisable(cap);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  if (g->clampColor != nullptr) {
    g->clampColor(GL_CLAMP_FRAGMENT_COLOR, GL_FALSE);
    g->clampColor(GL_CLAMP_READ_COLOR, GL_FIXED_ONLY);
  }
  for (const gpgpu::PixelStore* store : {&gpgpu::packStore, &gpgpu::unpackStore}) {
    glBindBuffer(store->buffer, 0);
    glPixelStorei(store->rowLength, 0);
    glPixelStorei(store->skipRows, 0);
    glPixelStorei(store->skipPixels, 0);
    glPixelStorei(store->swapBytes, GL_FALSE);
    glPixelStorei(store->alignment, 4);
  }
  if (g->packInvert) glPixelStorei(GL_PACK_INVERT_MESA, GL_FALSE);
  if (g->pixelTransfer) {
    for (int i = 0; i < 8; ++i) glPixelTransferf(colourTransfers[i], plainTransfer(i));
    glPixelTransferi(GL_MAP_COLOR, GL_FALSE);
  }
  if (GLEW_VERSION_3_3 || GLEW_ARB_sampler_objects) {
    for (GLuint unit = 0; unit < 2; ++unit) glBindSampler(unit, 0);
  }
  GLint program = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_VIEWPORT, state.ownViewport);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &state.ownActiveUnit);
  state.ownProgram = static_cast<GLuint>(program);
  while (glGetError() != GL_NO_ERROR) {
  }
  gpgpu::forgetAttachments();
  ++state.ownedSince;  // what was asked before, while a host could change it, is asked again
  state.owned = true;
  gpgpu::clearError();
  return 1;
}
