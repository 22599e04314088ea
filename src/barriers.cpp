// What dispatches wrote, and the memory barriers the layer places before their next use.
//
// Image stores, storage-block writes and atomics are incoherent: a later command of the GL sees
// them only after a glMemoryBarrier() with the bit of that command's kind of access. A host of
// the layer never issues one: each dispatch records the textures and buffers it may have written
// (images bound with write access, buffers bound to blocks not declared readonly), and each call
// that uses one of them asks here first, with the bit its use needs. A bit issued covers every
// write made before it, so it is taken off every entry of the record at once, and an entry with
// no bits left needing goes. The record is a short list: a dispatch writes a handful of objects,
// and a barrier empties most of it.

#include "internal.h"

#include <vector>

namespace {

// The bits the layer's later uses of a texture or a buffer may need, all of them, as a write
// leaves them: an entry goes once each was issued. (No call of the layer's reads a buffer as a
// pixel buffer, so GL_PIXEL_BUFFER_BARRIER_BIT is none of them.)
constexpr GLbitfield textureUses = GL_TEXTURE_FETCH_BARRIER_BIT |
                                   GL_SHADER_IMAGE_ACCESS_BARRIER_BIT |
                                   GL_TEXTURE_UPDATE_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT;
constexpr GLbitfield bufferUses =
    GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT | GL_UNIFORM_BARRIER_BIT;

struct Written {
  GLuint name;
  bool texture;
  GLbitfield needed;  // the bits no barrier has been issued for since the write
};

struct BarrierState {
  static constexpr gpgpu::Part part = gpgpu::Part::barriers;
  std::vector<Written> written;
};

// The context's record, or null where no dispatch ever wrote there: the common case costs no
// allocation and no search.
BarrierState* record() {
  const gpgpu::LayerState& state = gpgpu::layer();
  return static_cast<BarrierState*>(state.parts[static_cast<int>(gpgpu::Part::barriers)]);
}

void wrote(GLuint name, bool texture) {
  std::vector<Written>& written = gpgpu::layerPart<BarrierState>().written;
  const GLbitfield uses = texture ? textureUses : bufferUses;
  for (Written& entry : written) {
    if (entry.name == name && entry.texture == texture) {
      entry.needed = uses;
      return;
    }
  }
  written.push_back({name, texture, uses});
}

}  // namespace

GLbitfield gpgpu::barrierNeeded(GLuint name, bool texture, GLbitfield barrier) {
  BarrierState* state = record();
  if (state == nullptr) return 0;
  for (const Written& entry : state->written) {
    if (entry.name == name && entry.texture == texture) return entry.needed & barrier;
  }
  return 0;
}

void gpgpu::placeBarrier(GLbitfield barrier) {
  if (barrier == 0) return;
  glMemoryBarrier(barrier);
  std::vector<Written>& written = record()->written;
  size_t kept = 0;
  for (Written& entry : written) {
    entry.needed &= ~barrier;
    if (entry.needed != 0) written[kept++] = entry;
  }
  written.resize(kept);
}


void gpgpu::wroteTexture(GLuint texture) { wrote(texture, true); }

void gpgpu::wroteBuffer(GLuint buffer) { wrote(buffer, false); }

void gpgpu::beforeTextureUse(GLuint texture, GLbitfield barrier) {
  placeBarrier(barrierNeeded(texture, true, barrier));
}

void gpgpu::beforeBufferUse(GLuint buffer, GLbitfield barrier) {
  placeBarrier(barrierNeeded(buffer, false, barrier));
}

void gpgpu::forgetWrites(GLuint name, bool texture) {
  BarrierState* state = record();
  if (state == nullptr) return;
  std::vector<Written>& written = state->written;
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i].name == name && written[i].texture == texture) {
      written.erase(written.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

bool gpgpu::writesPending() {
  const Context* context = currentContext();
  if (context == nullptr || !context->up || context->layer == nullptr) return false;
  const void* part = context->layer->parts[static_cast<int>(Part::barriers)];
  return part != nullptr && !static_cast<const BarrierState*>(part)->written.empty();
}
