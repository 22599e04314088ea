// Textures of the layer's formats (formats.cpp): what a name is, creation, sampling, and checked
// transfers of a rectangle, for the gpgpu... interface.
//
// Every check runs before the GL is asked to copy, so a wrong size is a refusal and never an
// overrun, and costs a few state queries, which Mesa answers from its context in nanoseconds
// (none waits for the GPU): on llvmpipe about 0.25 us a transfer, all told. A texture the layer
// made is known by its label (see madeHere below); any other is told a 2D one by binding it (see
// checkTexture), and the host's binding is put back. The copies use direct state access where the
// GL has it, and bind-and-restore elsewhere. The host's pixel-store
// settings are read, and only those that would change the copy are set for it and put back
// after, one by one: the client attribute stack is the host's and may be full.

#include "internal.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A texture the layer made, as TextureState::madeHere knows it.
struct MadeTexture {
  GLint width = 0;  // 0: not a texture the layer made
  GLint height = 0;
  // On an owned context: its internal format and size as last asked, good while ownedSince is
  // the context's LayerState::ownedSince (a period of ownership; 0: asked in none). No host
  // changes a texture there, so the layer's own calls are all that could, and each that deletes
  // it or gives it new storage drops the record.
  GLint format = 0;
  unsigned ownedSince = 0;
};

// What the textures keep of a context.
struct TextureState {
  static constexpr gpgpu::Part part = gpgpu::Part::textures;
  // Whether the context renders to each format of the table, by row, as the status of a
  // framebuffer with such a texture as its one attachment; 0 until its first texture.
  GLenum renderable[gpgpu::formatLimit] = {};
  // By name, the textures the layer made, labelled, in this context, each with the size its level
  // 0 had when last asked (0 x 0 for a name the layer did not make); and whether the GL labels
  // objects, asked at the first texture.
  std::vector<MadeTexture> madeHere;
  bool madeAsked = false;
  bool madeLabelled = false;
};

TextureState& textureState() { return gpgpu::layerPart<TextureState>(); }

// The names this layer made as 2D textures in the current context, by name (GL names are small
// numbers, handed out from 1), in its TextureState::madeHere. Each such texture carries the object
// label below, which only that texture object has: one the host deleted has no label to ask for,
// and one the host made under the same name since is another object, with none. So a texture
// whose label is there is the 2D texture the layer made, and its check asks its label and level 0
// by name with direct state access, where a texture of unknown kind is bound to be told from the
// other kinds and bound back.
//
// Its format is always the GL's answer, never a copy kept here: storage the host gave the texture
// itself since (setupTexture(), glTexImage2D()) is taken in its new format. Its size is the GL's
// answer too, except in the transfers: they take the size the texture had when last asked, and
// copy with the GL's rectangle calls, which refuse a rectangle outside the texture as it really is
// and then copy nothing. That refusal, or a rectangle outside the size remembered, sends the
// transfer to the full questions, which say what the texture is now; so a texture given another
// size is still read and written exactly where it is, and a label and a format are all a transfer
// asks.
constexpr GLuint madeNamesKept = 1u << 16;  // beyond that, a texture gets the full questions
constexpr char madeLabel[] = "gpgpu layer texture";

// Reads every error flag the GL set: it may keep one for each error of several calls, and the
// full questions that follow tell a failed bind by the error they read.
void readEveryError() {
  while (glGetError() != GL_NO_ERROR) {
  }
}

// The record of name when it is the texture the layer made, still labelled, with its level 0's
// internal format in *format: a label and a format asked by name, one error read for both. Null
// when the layer did not make it, or when the label is gone (deleted, or another texture made
// under its name since: the record is dropped, and the full questions say what it is).
MadeTexture* madeTexture(GLuint name, GLint* format, bool* known = nullptr) {
  std::vector<MadeTexture>& madeHere = textureState().madeHere;
  const gpgpu::LayerState& state = gpgpu::layer();
  if (!state.gl.directStateAccess || name >= madeHere.size() || madeHere[name].width == 0) {
    return nullptr;
  }
  MadeTexture& made = madeHere[name];
  if (state.owned && made.ownedSince == state.ownedSince) {
    *format = made.format;
    if (known != nullptr) *known = true;
    return &made;
  }
  char label[sizeof madeLabel] = {};
  GLsizei length = 0;
  glGetObjectLabel(GL_TEXTURE, name, sizeof label, &length, label);
  glGetTextureLevelParameteriv(name, 0, GL_TEXTURE_INTERNAL_FORMAT, format);
  if (glGetError() == GL_NO_ERROR && length == sizeof madeLabel - 1 &&
      std::memcmp(label, madeLabel, sizeof madeLabel - 1) == 0) {
    return &madeHere[name];
  }
  readEveryError();
  madeHere[name] = {};
  return nullptr;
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
    if (fits) return gpgpu::targetName(probe.target);
  }
  return "another target's";
}

bool checkLevel(const char* function, const char* role, GLuint name, GLint format, GLint width,
                GLint height, gpgpu::TextureShape* shape) {
  if (width <= 0 || height <= 0) {
    return gpgpu::fail("%s: %s %u has no level 0 image (no storage was ever given it)", function,
                       role, name);
  }
  const gpgpuFormatInfo* row = gpgpu::findFormat(static_cast<GLenum>(format));
  if (row == nullptr) {
    return gpgpu::fail("%s: %s %u has internal format %s, none of the layer's (%s)", function, role,
                       name, gpgpu::formatName(static_cast<GLenum>(format)),
                       gpgpu::formatList());
  }
  shape->width = width;
  shape->height = height;
  shape->format = row;
  return true;
}

// What a transfer counts its array in: floats for gpgpuUpload() and gpgpuDownload(), which take
// the float formats only, or bytes for their twins, which take every format.
enum class Unit { floats, bytes };

// A rectangle inside the texture, and room for it in the host's array: checked with 64-bit
// arithmetic, where no product of the rectangle's sides overflows.
bool checkRoom(const char* function, GLuint texture, const gpgpu::TextureShape& shape, int x, int y,
               int width, int height, const void* data, size_t count, Unit unit) {
  if (data == nullptr) return gpgpu::fail("%s: data is NULL", function);
  if (!gpgpu::checkRectangle(function, texture, shape, x, y, width, height)) return false;
  // Both sides are at most GL_MAX_TEXTURE_SIZE here, but size_t may be 32 bits wide.
  const int channels = shape.format->channels;
  const uint64_t texels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (unit == Unit::floats) {
    const uint64_t needed = static_cast<uint64_t>(channels) * texels;
    if (needed > SIZE_MAX) {
      return gpgpu::fail("%s: %d x %d x %d floats are more than a size_t counts", function,
                         channels, width, height);
    }
    if (count < needed) {
      return gpgpu::fail("%s: count %zu is below the %llu floats (%d x %d x %d) of the rectangle",
                         function, count, static_cast<unsigned long long>(needed), channels,
                         width, height);
    }
    return true;
  }
  const int element = shape.format->elementBytes;
  const uint64_t needed = static_cast<uint64_t>(channels * element) * texels;
  if (needed > SIZE_MAX) {
    return gpgpu::fail("%s: %d x %d x %d x %d bytes are more than a size_t counts", function,
                       channels, element, width, height);
  }
  if (count < needed) {
    return gpgpu::fail(
        "%s: bytes %zu is below the %llu bytes (%d x %d texels of %d) of the rectangle", function,
        count, static_cast<unsigned long long>(needed), width, height, channels * element);
  }
  return true;
}

// Where a transfer's texture size came from: the GL's answer, or the size a texture the layer made
// had when last asked, which only a copy by the GL's rectangle calls may rely on (see madeHere).
enum class Sized { asked, remembered };

// The full questions about texture and the rectangle, for a transfer whose remembered size did
// not hold.
bool checkAfresh(const char* function, GLuint texture, int x, int y, int width, int height,
              const void* data, size_t count, Unit unit, gpgpu::TextureShape* shape,
              Sized* sized) {
  *sized = Sized::asked;
  return gpgpu::checkTexture(function, "texture", texture, shape) &&
         checkRoom(function, texture, *shape, x, y, width, height, data, count, unit);
}

// What both transfers check before the GL copies: a context on this thread, no GL error left
// pending, a texture they accept, and a rectangle inside it with an array long enough for it. The
// GL's entry points, the texture's shape and where its size came from on success; null, with the
// error set, otherwise.
const gpgpu::GlOffers* checkTransfer(const char* function, GLuint texture, int x, int y, int width,
                               int height, const void* data, size_t count, Unit unit,
                               gpgpu::TextureShape* shape, Sized* sized) {
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !gpgpu::noPendingError(function)) return nullptr;
  *sized = Sized::asked;
  GLint format = 0;
  bool known = false;
  const MadeTexture* made =
      g->getTextureSubImage && texture != 0 ? madeTexture(texture, &format, &known) : nullptr;
  // Owned, a texture not yet asked in this period of ownership gets the full questions once,
  // whose answer checkTexture() keeps for the period: the next transfers ask nothing.
  if (made != nullptr && !known && gpgpu::layer().owned) made = nullptr;
  const gpgpuFormatInfo* row =
      made != nullptr ? gpgpu::findFormat(static_cast<GLenum>(format)) : nullptr;
  if (row != nullptr) {
    *shape = {made->width, made->height, row};
    // Known: asked in this period of ownership, where only the layer's own calls could change
    // it, and each that does drops the record; as good as asked now.
    *sized = known ? Sized::asked : Sized::remembered;
  } else if (!gpgpu::checkTexture(function, "texture", texture, shape)) {
    return nullptr;
  }
  if (unit == Unit::floats &&
      (shape->format->kind != GPGPU_KIND_FLOAT || shape->format->elementBytes != 4)) {
    gpgpu::fail(
        "%s: texture %u is %s; %s takes GL_R32F, GL_RG32F and GL_RGBA32F textures, and %sBytes() "
        "every format",
        function, texture, shape->format->name, function, function);
    return nullptr;
  }
  if (!checkRoom(function, texture, *shape, x, y, width, height, data, count, unit) &&
      (*sized == Sized::asked ||
       !checkAfresh(function, texture, x, y, width, height, data, count, unit, shape, sized))) {
    return nullptr;
  }
  return g;
}

// After the copy: whether the GL took it. A copy refused on a remembered size is told by what the
// texture is now, where that is the reason; otherwise by the GL's error.
bool copyTaken(const char* function, GLuint texture, int x, int y, int width, int height,
            const void* data, size_t count, Unit unit, Sized sized) {
  const GLenum error = glGetError();
  if (error == GL_NO_ERROR) return true;
  if (sized == Sized::remembered) {
    readEveryError();
    gpgpu::TextureShape shape{};
    if (!checkAfresh(function, texture, x, y, width, height, data, count, unit, &shape, &sized)) {
      return false;
    }
  }
  return gpgpu::fail("%s: the copy failed with %s", function, gpgpu::glErrorName(error));
}

using gpgpu::BoundTexture;
using gpgpu::PixelStoreSetAside;
using gpgpu::packStore;
using gpgpu::unpackStore;

bool validFilter(GLenum filter) { return filter == GL_NEAREST || filter == GL_LINEAR; }

bool validWrap(GLenum wrap) {
  return wrap == GL_CLAMP_TO_EDGE || wrap == GL_CLAMP || wrap == GL_REPEAT ||
         wrap == GL_MIRRORED_REPEAT;
}

void setSampling(GLuint texture, GLenum filter, GLenum wrap) {
  const GLint f = static_cast<GLint>(filter), w = static_cast<GLint>(wrap);
  if (gpgpu::layer().gl.directStateAccess) {
    glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, f);
    glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, f);
    glTextureParameteri(texture, GL_TEXTURE_WRAP_S, w);
    glTextureParameteri(texture, GL_TEXTURE_WRAP_T, w);
  } else {
    BoundTexture bound(texture);
    gpgpu::setBoundSampling(f, w);
  }
}

}  // namespace

void gpgpu::newStorage(GLuint name) {
  if (!stateOwned()) return;  // a careful context asks every time
  forgetAttachments();
  std::vector<MadeTexture>& madeHere = textureState().madeHere;
  if (name < madeHere.size()) madeHere[name].ownedSince = 0;
}

void gpgpu::rememberTexture(GLuint name, GLint width, GLint height) {
  TextureState& state = textureState();
  std::vector<MadeTexture>& madeHere = state.madeHere;
  if (!state.madeAsked) {
    state.madeAsked = true;
    state.madeLabelled = (GLEW_VERSION_4_3 || GLEW_KHR_debug) && glObjectLabel != nullptr &&
                         glGetObjectLabel != nullptr && glGetTextureLevelParameteriv != nullptr;
  }
  if (!state.madeLabelled || name >= madeNamesKept) return;
  glObjectLabel(GL_TEXTURE, name, -1, madeLabel);
  if (glGetError() != GL_NO_ERROR) return;  // unlabelled, it is asked the full questions
  if (name >= madeHere.size()) madeHere.resize(name + 1);
  madeHere[name] = {width, height};
}


bool gpgpu::checkTexture(const char* function, const char* role, GLuint name, TextureShape* shape) {
  if (name == 0) return fail("%s: %s 0 is no texture (0 names none)", function, role);
  GLint format = 0;
  bool known = false;
  if (MadeTexture* made = madeTexture(name, &format, &known)) {
    if (known) return checkLevel(function, role, name, format, made->width, made->height, shape);
    GLint width = 0, height = 0;
    glGetTextureLevelParameteriv(name, 0, GL_TEXTURE_WIDTH, &width);
    glGetTextureLevelParameteriv(name, 0, GL_TEXTURE_HEIGHT, &height);
    // Storage of no texels (a host's glTexImage2D of 0 x 0) drops the record, so that no size
    // remembered stands for it in a transfer; the check says it has no level 0.
    *made = width > 0 && height > 0 ? MadeTexture{width, height} : MadeTexture{};
    const LayerState& state = layer();
    if (state.owned && width > 0 && height > 0) {
      made->format = format;
      made->ownedSince = state.ownedSince;
    }
    return checkLevel(function, role, name, format, width, height, shape);
  }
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
  GLint width = 0, height = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  if (bindHere) glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  return checkLevel(function, role, name, format, width, height, shape);
}

GLenum gpgpu::allocateTexels(GLuint name, const gpgpuFormatInfo& format, int width, int height,
                             const void* data, bool canClear) {
  newStorage(name);
  const bool clear = data == nullptr && canClear;
  const size_t rowBytes =
      static_cast<size_t>(format.channels * format.elementBytes) * static_cast<size_t>(width);
  std::vector<unsigned char> zeros;
  if (data == nullptr && !clear) {
    // The GL leaves new storage undefined; without glClearTexImage, zeros come from here.
    zeros.assign(rowBytes * static_cast<size_t>(height), 0);
    data = zeros.data();
  }
  GLenum error = GL_NO_ERROR;
  {
    // Even with no data: a bound unpack buffer would make the null pointer an offset into it.
    PixelStoreSetAside store(unpackStore, false, rowBytes);
    // Mutable storage, as setupTexture() gives: a host may reallocate it with its own calls.
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format.internalFormat), width, height, 0,
                 format.transferFormat, format.transferType, data);
    error = glGetError();
  }
  if (error == GL_NO_ERROR && clear) {
    static const unsigned char zero[16] = {};
    glClearTexImage(name, 0, format.transferFormat, format.transferType, zero);
    error = glGetError();
  }
  return error;
}

GLenum gpgpu::allocateFloatTexels(GLuint name, int width, int height, const float* data,
                                  bool canClear) {
  return allocateTexels(name, *findFormat(GL_RGBA32F), width, height, data, canClear);
}

namespace {

// gpgpuCreateTexture(), gpgpuCreateTextureFormat() and gpgpuCreateTextureFrom(): a new texture
// of format, zero-filled or holding data, or 0 with the error set. renderCheck: whether a format
// the context cannot render to is refused.
int createTexture(const char* function, int width, int height, const gpgpuFormatInfo& format,
                  bool renderCheck, GLuint* texture, const void* data = nullptr,
                  size_t bytes = 0) {
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr) return 0;
  if (texture == nullptr) return gpgpu::fail("%s: texture is NULL", function);
  if (!gpgpu::checkSide(function, "width", width, g->maxTextureSize, "GL_MAX_TEXTURE_SIZE") ||
      !gpgpu::checkSide(function, "height", height, g->maxTextureSize, "GL_MAX_TEXTURE_SIZE")) {
    return 0;
  }
  if (data != nullptr) {
    const uint64_t needed = static_cast<uint64_t>(format.channels * format.elementBytes) *
                            static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (bytes < needed) {
      return gpgpu::fail(
          "%s: bytes %zu is below the %llu bytes (%d x %d texels of %d) of the texture", function,
          bytes, static_cast<unsigned long long>(needed), width, height,
          format.channels * format.elementBytes);
    }
  }
  GLenum& known = textureState().renderable[gpgpu::formatIndex(format)];
  if (renderCheck) {
    if (!g->framebufferObject) {
      return gpgpu::fail(
          "%s: rendering to a %s texture needs GL 3.0 or GL_ARB_framebuffer_object, and this GL "
          "has neither",
          function, format.name);
    }
    if (known != 0 && known != GL_FRAMEBUFFER_COMPLETE) {
      return gpgpu::fail("%s: this context cannot render to %s: %s", function, format.name,
                         gpgpu::framebufferStatusWords(known));
    }
  }
  if (!gpgpu::noPendingError(function)) return 0;

  GLuint name = 0;
  glGenTextures(1, &name);
  GLenum error = GL_NO_ERROR;
  {
    BoundTexture bound(name);
    gpgpu::setBoundSampling(GL_NEAREST, GL_CLAMP_TO_EDGE);
    // For the texels given, or the zeros uploaded where the GL does not clear: a host's scale or
    // bias would make them other values.
    const gpgpu::PixelTransferSetAside transfer(g->pixelTransfer &&
                                               (data != nullptr || !g->clearTexture));
    error = gpgpu::allocateTexels(name, format, width, height, data, g->clearTexture);
  }
  if (error != GL_NO_ERROR) {
    glDeleteTextures(1, &name);
    return gpgpu::fail("%s: the GL did not allocate a %d x %d %s texture: %s", function, width,
                       height, format.name, gpgpu::glErrorName(error));
  }
  if (renderCheck && known == 0) {
    known = gpgpu::renderStatus(name);
    glGetError();  // an error of the probe is told by its status
  }
  if (renderCheck && known != GL_FRAMEBUFFER_COMPLETE) {
    glDeleteTextures(1, &name);
    return gpgpu::fail("%s: this context cannot render to %s: %s", function, format.name,
                       gpgpu::framebufferStatusWords(known));
  }
  gpgpu::rememberTexture(name, width, height);
  *texture = name;
  gpgpu::clearError();
  return 1;
}

}  // namespace

int gpgpuCreateTexture(int width, int height, GLuint* texture) {
  return createTexture("gpgpuCreateTexture", width, height, *gpgpu::findFormat(GL_RGBA32F), false,
                       texture);
}

int gpgpuCreateTextureFormat(int width, int height, GLenum internalFormat, GLuint* texture) {
  static const char function[] = "gpgpuCreateTextureFormat";
  const gpgpuFormatInfo* format = gpgpu::findFormat(internalFormat);
  if (format == nullptr) {
    if (gpgpu::requireGl(function) == nullptr) return 0;
    return gpgpu::fail("%s: internalFormat 0x%04X is none of %s", function, internalFormat,
                       gpgpu::formatList());
  }
  return createTexture(function, width, height, *format, true, texture);
}

int gpgpuCreateTextureFrom(int width, int height, GLenum internalFormat, const void* data,
                           size_t bytes, GLuint* texture) {
  static const char function[] = "gpgpuCreateTextureFrom";
  const gpgpuFormatInfo* format = gpgpu::findFormat(internalFormat);
  if (format == nullptr || data == nullptr) {
    if (gpgpu::requireGl(function) == nullptr) return 0;
    if (data == nullptr) return gpgpu::fail("%s: data is NULL", function);
    return gpgpu::fail("%s: internalFormat 0x%04X is none of %s", function, internalFormat,
                       gpgpu::formatList());
  }
  return createTexture(function, width, height, *format, true, texture, data, bytes);
}

int gpgpuTextureFormat(GLuint texture, GLenum* internalFormat) {
  static const char function[] = "gpgpuTextureFormat";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !gpgpu::noPendingError(function)) return 0;
  if (internalFormat == nullptr) return gpgpu::fail("%s: internalFormat is NULL", function);
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkTexture(function, "texture", texture, &shape)) return 0;
  *internalFormat = shape.format->internalFormat;
  gpgpu::clearError();
  return 1;
}

int gpgpuDeleteTexture(GLuint texture) {
  static const char function[] = "gpgpuDeleteTexture";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !gpgpu::noPendingError(function)) return 0;
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkTexture(function, "texture", texture, &shape)) return 0;
  if (texture == gpgpu::currentContext()->inputTexture) {
    return gpgpu::fail(
        "%s: texture %u is yTexID, the library's input texture, which glDeInit() "
        "releases",
        function, texture);
  }
  gpgpu::detachFromRuns(*g, texture);
  gpgpu::forgetWrites(texture, true);
  glDeleteTextures(1, &texture);
  std::vector<MadeTexture>& madeHere = textureState().madeHere;
  if (texture < madeHere.size()) madeHere[texture] = {};
  gpgpu::clearError();
  return 1;
}

int gpgpuSetSampling(GLuint texture, GLenum filter, GLenum wrap) {
  static const char function[] = "gpgpuSetSampling";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !gpgpu::noPendingError(function)) return 0;
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkTexture(function, "texture", texture, &shape)) return 0;
  if (!validFilter(filter)) {
    return gpgpu::fail("%s: filter 0x%04X is neither GL_NEAREST (0x%04X) nor GL_LINEAR (0x%04X)",
                       function, filter, GL_NEAREST, GL_LINEAR);
  }
  const int kind = shape.format->kind;
  if (filter == GL_LINEAR && (kind == GPGPU_KIND_INT || kind == GPGPU_KIND_UINT)) {
    // The GL takes it, and then calls the texture incomplete: every read of it gives 0.
    return gpgpu::fail(
        "%s: texture %u is %s, and an integer texture has no GL_LINEAR filtering (the GL reads "
        "one so set as zeros); GL_NEAREST reads it exactly",
        function, texture, shape.format->name);
  }
  if (!validWrap(wrap)) {
    return gpgpu::fail(
        "%s: wrap 0x%04X is none of GL_CLAMP_TO_EDGE (0x%04X), GL_CLAMP (0x%04X), "
        "GL_REPEAT (0x%04X), GL_MIRRORED_REPEAT (0x%04X)",
        function, wrap, GL_CLAMP_TO_EDGE, GL_CLAMP, GL_REPEAT, GL_MIRRORED_REPEAT);
  }
  setSampling(texture, filter, wrap);
  if (!gpgpu::noErrorFrom(function, "setting the sampling")) return 0;
  gpgpu::clearError();
  return 1;
}

int gpgpuTextureSize(GLuint texture, int* width, int* height) {
  static const char function[] = "gpgpuTextureSize";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !gpgpu::noPendingError(function)) return 0;
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkTexture(function, "texture", texture, &shape)) return 0;
  if (width != nullptr) *width = shape.width;
  if (height != nullptr) *height = shape.height;
  gpgpu::clearError();
  return 1;
}

bool gpgpu::checkSampled(const char* function, const char* role, GLuint name,
                         const gpgpuFormatInfo& format) {
  const bool integer = format.kind == GPGPU_KIND_INT || format.kind == GPGPU_KIND_UINT;
  GLint filters[2] = {GL_NEAREST, GL_NEAREST};  // minification, magnification
  if (layer().gl.directStateAccess) {
    glGetTextureParameteriv(name, GL_TEXTURE_MIN_FILTER, &filters[0]);
    if (integer) glGetTextureParameteriv(name, GL_TEXTURE_MAG_FILTER, &filters[1]);
  } else {
    BoundTexture bound(name);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filters[0]);
    if (integer) glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filters[1]);
  }
  // The layer's textures have a level 0 alone, for which a mipmapped filter wants levels that are
  // not there; an integer texture is complete only unfiltered.
  const bool mipmapped = filters[0] != GL_NEAREST && filters[0] != GL_LINEAR;
  if (mipmapped || (integer && filters[0] != GL_NEAREST)) {
    return fail(
        "%s: %s %u, %s, has the GL_TEXTURE_MIN_FILTER %s, which leaves it incomplete, and the GL "
        "reads an incomplete texture as zeros; %s",
        function, role, name, format.name, filterName(static_cast<GLenum>(filters[0])),
        integer ? "an integer texture is read only with GL_NEAREST, which gpgpuSetSampling() sets"
                : "GL_NEAREST or GL_LINEAR, which gpgpuSetSampling() sets, reads its level 0");
  }
  if (filters[1] != GL_NEAREST) {
    return fail(
        "%s: %s %u, %s, has the GL_TEXTURE_MAG_FILTER %s, which leaves it incomplete, and the GL "
        "reads an incomplete texture as zeros; an integer texture is read only with GL_NEAREST, "
        "which gpgpuSetSampling() sets",
        function, role, name, format.name,
        filterName(static_cast<GLenum>(filters[1])));
  }
  return true;
}

namespace {

int upload(const char* function, Unit unit, GLuint texture, int x, int y, int width, int height,
           const void* data, size_t count) {
  gpgpu::TextureShape shape{};
  Sized sized = Sized::asked;
  const gpgpu::GlOffers* g =
      checkTransfer(function, texture, x, y, width, height, data, count, unit, &shape, &sized);
  if (g == nullptr) return 0;
  const gpgpuFormatInfo& format = *shape.format;
  const size_t rowBytes =
      static_cast<size_t>(format.channels * format.elementBytes) * static_cast<size_t>(width);
  // What a dispatch wrote is written over in order.
  gpgpu::beforeTextureUse(texture, GL_TEXTURE_UPDATE_BARRIER_BIT);
  {
    PixelStoreSetAside store(unpackStore, false, rowBytes);
    const gpgpu::PixelTransferSetAside transfer(g->pixelTransfer);
    if (g->directStateAccess) {
      glTextureSubImage2D(texture, 0, x, y, width, height, format.transferFormat,
                          format.transferType, data);
    } else {
      BoundTexture bound(texture);
      glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, format.transferFormat,
                      format.transferType, data);
    }
  }
  if (!copyTaken(function, texture, x, y, width, height, data, count, unit, sized)) return 0;
  gpgpu::clearError();
  return 1;
}

int download(const char* function, Unit unit, GLuint texture, int x, int y, int width, int height,
             void* data, size_t count) {
  gpgpu::TextureShape shape{};
  Sized sized = Sized::asked;
  const gpgpu::GlOffers* g =
      checkTransfer(function, texture, x, y, width, height, data, count, unit, &shape, &sized);
  if (g == nullptr) return 0;
  const gpgpuFormatInfo& format = *shape.format;
  const GLenum f = format.transferFormat, t = format.transferType;
  // The direct calls take the size of the host's array, as a GLsizei, and write no byte past it.
  const size_t rowBytes =
      static_cast<size_t>(format.channels * format.elementBytes) * static_cast<size_t>(width);
  const uint64_t bytes = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(height);
  const bool direct = bytes <= static_cast<uint64_t>(INT32_MAX);
  // Only glGetTextureSubImage confirms a remembered size: the other reads take the texture as it
  // is.
  if (sized == Sized::remembered && !direct &&
      !checkAfresh(function, texture, x, y, width, height, data, count, unit, &shape, &sized)) {
    return 0;
  }
  const bool whole = sized == Sized::asked && x == 0 && y == 0 && width == shape.width &&
                     height == shape.height;
  const GLsizei bufSize = static_cast<GLsizei>(bytes);
  // glGetTex(ture)(Sub)Image reads after what a dispatch wrote with this bit; a read through the
  // framebuffer places its own.
  if (whole || (direct && g->getTextureSubImage)) {
    gpgpu::beforeTextureUse(texture, GL_TEXTURE_UPDATE_BARRIER_BIT);
  }
  {
    PixelStoreSetAside store(packStore, g->packInvert, rowBytes);
    if (whole && direct && g->directStateAccess) {
      glGetTextureImage(texture, 0, f, t, bufSize, data);
    } else if (whole) {
      BoundTexture bound(texture);
      glGetTexImage(GL_TEXTURE_2D, 0, f, t, data);
    } else if (direct && g->getTextureSubImage) {
      glGetTextureSubImage(texture, 0, x, y, 0, width, height, 1, f, t, bufSize, data);
    } else if (!g->framebufferObject) {
      return gpgpu::fail(
          "%s: reading a part of a texture needs GL 4.5, GL_ARB_get_texture_sub_image, GL 3.0 or "
          "GL_ARB_framebuffer_object, and this GL has none of them",
          function);
    } else if (!gpgpu::readThroughFramebuffer(function, *g, texture, x, y, width, height, format,
                                              data)) {
      return 0;
    }
  }
  if (!copyTaken(function, texture, x, y, width, height, data, count, unit, sized)) return 0;
  gpgpu::clearError();
  return 1;
}

}  // namespace

int gpgpuUpload(GLuint texture, int x, int y, int width, int height, const float* data,
                size_t count) {
  return upload("gpgpuUpload", Unit::floats, texture, x, y, width, height, data, count);
}

int gpgpuUploadBytes(GLuint texture, int x, int y, int width, int height, const void* data,
                     size_t bytes) {
  return upload("gpgpuUploadBytes", Unit::bytes, texture, x, y, width, height, data, bytes);
}

int gpgpuDownload(GLuint texture, int x, int y, int width, int height, float* data, size_t count) {
  return download("gpgpuDownload", Unit::floats, texture, x, y, width, height, data, count);
}

int gpgpuDownloadBytes(GLuint texture, int x, int y, int width, int height, void* data,
                       size_t bytes) {
  return download("gpgpuDownloadBytes", Unit::bytes, texture, x, y, width, height, data, bytes);
}

bool gpgpu::checkRectangle(const char* function, GLuint texture, const TextureShape& shape, int x,
                           int y, int width, int height) {
  if (width < 1 || height < 1) {
    return fail("%s: the rectangle's size %d x %d is empty; width and height are at least 1",
                function, width, height);
  }
  if (x < 0 || y < 0 || static_cast<int64_t>(x) + width > shape.width ||
      static_cast<int64_t>(y) + height > shape.height) {
    return fail("%s: the rectangle %d x %d at (%d, %d) is not inside texture %u, %d x %d",
                function, width, height, x, y, texture, shape.width, shape.height);
  }
  return true;
}

bool gpgpu::checkSide(const char* function, const char* name, int side, int limit,
                      const char* limitName) {
  if (side < 1) return fail("%s: %s %d is below 1", function, name, side);
  if (side > limit) {
    return fail("%s: %s %d is beyond this GL's %s, %d", function, name, side, limitName, limit);
  }
  return true;
}

void gpgpu::setBoundSampling(GLint filter, GLint wrap) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
}
