// Compute kernels: a host's compute shader, linked alone, dispatched over work groups, reading
// and writing the layer's textures through images and its buffers through storage blocks.
//
// A compute kernel is the gpgpuKernel a fragment kernel is, so the uniform setters, samplers and
// timers serve both; what it has beyond them is read once, when it is made: its images, each on
// an image unit of its own from 0 up, with what their declarations say that the GL gives no query
// for (format and memory qualifiers), and its storage and uniform blocks, each on a binding of
// its own from 0 up, with the fixed part a buffer must hold. A dispatch checks every binding
// again, places the barriers what it reads needs (barriers.cpp), binds, dispatches, records what
// it may have written, and on a careful context puts back the host's program, image units, block
// bindings and sampler units.

#include "internal.h"
#include "uniforms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using gpgpu::Block;
using gpgpu::checkKernel;
using gpgpu::Image;
using gpgpu::kindAsSeen;
using gpgpu::Uniform;

namespace {

// What compute kernels need to know of a context's GL, read at its first compute kernel.
struct ComputeState {
  static constexpr gpgpu::Part part = gpgpu::Part::compute;
  bool made = false;
  GLint maxGroups[3] = {};       // GL_MAX_COMPUTE_WORK_GROUP_COUNT
  GLint imageUnits = 0;          // the smaller of GL_MAX_IMAGE_UNITS and GL_MAX_COMPUTE_IMAGE_UNIFORMS
  GLint storageBindings = 0;     // ... of GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS and
                                 // GL_MAX_COMPUTE_SHADER_STORAGE_BLOCKS
  GLint uniformBindings = 0;     // ... of GL_MAX_UNIFORM_BUFFER_BINDINGS and
                                 // GL_MAX_COMPUTE_UNIFORM_BLOCKS
  GLint combinedUnits = 0;       // GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS
  GLint samplerUnits = 0;        // GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS
};

// The extensions that give a GL before 4.3 what compute kernels use, and the entry points each
// must have loaded.
struct Needed {
  const char* name;
  GLboolean (*offered)();
};

const Needed neededExtensions[] = {
    {"GL_ARB_compute_shader",
     [] { return static_cast<GLboolean>(GLEW_ARB_compute_shader && glDispatchCompute != nullptr); }},
    {"GL_ARB_shader_storage_buffer_object",
     [] {
       return static_cast<GLboolean>(GLEW_ARB_shader_storage_buffer_object &&
                                     glShaderStorageBlockBinding != nullptr);
     }},
    {"GL_ARB_shader_image_load_store",
     [] {
       return static_cast<GLboolean>(GLEW_ARB_shader_image_load_store &&
                                     glBindImageTexture != nullptr && glMemoryBarrier != nullptr);
     }},
    {"GL_ARB_program_interface_query",
     [] {
       return static_cast<GLboolean>(GLEW_ARB_program_interface_query &&
                                     glGetProgramResourceiv != nullptr &&
                                     glGetProgramResourceName != nullptr);
     }},
};

// Whether the GL has compute shaders and all compute kernels use of them; otherwise the error
// names its version and what it lacks.
bool haveCompute(const char* function) {
  const bool version = GLEW_VERSION_4_3 && glDispatchCompute != nullptr &&
                       glBindImageTexture != nullptr && glMemoryBarrier != nullptr &&
                       glShaderStorageBlockBinding != nullptr && glGetProgramResourceiv != nullptr;
  if (version) return true;
  std::string lacking;
  for (const Needed& needed : neededExtensions) {
    if (needed.offered()) continue;
    if (!lacking.empty()) lacking += ", ";
    lacking += needed.name;
  }
  if (lacking.empty()) return true;
  const char* glVersion = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  return gpgpu::fail(
      "%s: this GL is %s, and compute kernels need GL 4.3, or GL_ARB_compute_shader with "
      "GL_ARB_shader_storage_buffer_object, GL_ARB_shader_image_load_store and "
      "GL_ARB_program_interface_query; it lacks %s",
      function, glVersion != nullptr ? glVersion : "of no version it tells", lacking.c_str());
}

GLint smaller(GLenum a, GLenum b) {
  GLint x = 0, y = 0;
  glGetIntegerv(a, &x);
  glGetIntegerv(b, &y);
  return x < y ? x : y;
}

// This context's ComputeState, made at its first compute kernel; null, with the error set, where
// the GL has no compute shaders.
const ComputeState* computeState(const char* function) {
  ComputeState& state = gpgpu::layerPart<ComputeState>();
  if (state.made) return &state;
  if (!haveCompute(function)) return nullptr;
  for (GLuint i = 0; i < 3; ++i) glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, i, &state.maxGroups[i]);
  state.imageUnits = smaller(GL_MAX_IMAGE_UNITS, GL_MAX_COMPUTE_IMAGE_UNIFORMS);
  state.storageBindings =
      smaller(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS, GL_MAX_COMPUTE_SHADER_STORAGE_BLOCKS);
  state.uniformBindings = smaller(GL_MAX_UNIFORM_BUFFER_BINDINGS, GL_MAX_COMPUTE_UNIFORM_BLOCKS);
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &state.combinedUnits);
  glGetIntegerv(GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS, &state.samplerUnits);
  state.made = true;
  return &state;
}

// The format qualifiers of GLSL for the layer's formats; the layer's table has a row for each.
struct Qualifier {
  const char* word;
  GLenum format;
};

constexpr Qualifier qualifiers[] = {
    {"r32f", GL_R32F},       {"rg32f", GL_RG32F},     {"rgba32f", GL_RGBA32F},
    {"r16f", GL_R16F},       {"rg16f", GL_RG16F},     {"rgba16f", GL_RGBA16F},
    {"r32i", GL_R32I},       {"rg32i", GL_RG32I},     {"rgba32i", GL_RGBA32I},
    {"r32ui", GL_R32UI},     {"rg32ui", GL_RG32UI},   {"rgba32ui", GL_RGBA32UI},
    {"r8", GL_R8},           {"rg8", GL_RG8},         {"rgba8", GL_RGBA8},
};

const char* qualifierOf(GLenum format) {
  for (const Qualifier& q : qualifiers) {
    if (q.format == format) return q.word;
  }
  return nullptr;
}

// GLSL's other format qualifiers, which no texture of the layer's has: an image so declared takes
// none of them.
constexpr const char* otherQualifiers[] = {
    "rgba16", "rgb10_a2", "rg16", "r16", "r11f_g11f_b10f", "rgba16i", "rgba8i", "rg16i", "rg8i",
    "r16i", "r8i", "rgba16ui", "rgb10_a2ui", "rgba8ui", "rg16ui", "rg8ui", "r16ui", "r8ui",
    "rgba16_snorm", "rgba8_snorm", "rg16_snorm", "rg8_snorm", "r16_snorm", "r8_snorm"};

// What the image's declaration in the source says: its format qualifier and memory qualifiers.
void readImageDeclaration(const char* source, Image* image) {
  image->qualifier = nullptr;
  image->declaredFormat = 0;
  image->readonly = image->writeonly = false;
  const std::vector<std::string> tokens = gpgpu::declarationOf(source, image->name, "uniform");
  for (const std::string& token : tokens) {
    if (token == "readonly") image->readonly = true;
    if (token == "writeonly") image->writeonly = true;
    for (const Qualifier& q : qualifiers) {
      if (token == q.word) {
        image->qualifier = q.word;
        image->declaredFormat = q.format;
      }
    }
    for (const char* other : otherQualifiers) {
      if (token == other) {
        image->qualifier = other;
        image->declaredFormat = GL_NONE;
      }
    }
  }
}

// The kind of textures an image type takes.
int imageKind(const gpgpuUniformTypeInfo& type) {
  return type.type == GL_INT_IMAGE_2D            ? GPGPU_KIND_INT
         : type.type == GL_UNSIGNED_INT_IMAGE_2D ? GPGPU_KIND_UINT
                                                 : GPGPU_KIND_FLOAT;
}

// The image type that takes textures of a kind.
const char* imageTypeOf(int kind) {
  return kind == GPGPU_KIND_INT ? "iimage2D" : kind == GPGPU_KIND_UINT ? "uimage2D" : "image2D";
}

// Whether a GL type is one of GLSL's image types, which are numbered together.
bool isImageType(GLenum type) {
  return (type >= GL_IMAGE_1D && type <= GL_UNSIGNED_INT_IMAGE_2D_MULTISAMPLE_ARRAY);
}

const char* accessWords(int access) {
  return access == GPGPU_READ    ? "GPGPU_READ"
         : access == GPGPU_WRITE ? "GPGPU_WRITE"
                                 : "GPGPU_READ_WRITE";
}

GLenum glAccess(int access) {
  return access == GPGPU_READ    ? GL_READ_ONLY
         : access == GPGPU_WRITE ? GL_WRITE_ONLY
                                 : GL_READ_WRITE;
}

// The images of a kernel from its uniforms: each 2D one on a unit of its own, told its unit;
// false with the error set for an image the kernel cannot bind.
bool readImages(const char* function, const ComputeState& context, const char* source,
                gpgpuKernel* kernel) {
  for (const Uniform& uniform : kernel->uniforms) {
    if (uniform.type->sentAs != 'm' && !isImageType(uniform.glType)) continue;
    if (uniform.type->sentAs != 'm') {
      char number[32];
      snprintf(number, sizeof number, "GL type 0x%04X", uniform.glType);
      return gpgpu::fail(
          "%s: image '%s' is a %s, which a compute kernel cannot bind; it binds 2D textures to "
          "image2D, iimage2D and uimage2D only",
          function, uniform.name.c_str(), number);
    }
    if (uniform.array) {
      return gpgpu::fail("%s: image '%s' is an array of %d; give each image a name of its own",
                         function, uniform.name.c_str(), static_cast<int>(uniform.size));
    }
    Image image{};
    image.name = uniform.name;
    image.type = uniform.type;
    image.location = uniform.location;
    image.unit = static_cast<GLuint>(kernel->images.size());
    image.kind = imageKind(*uniform.type);
    readImageDeclaration(source, &image);
    if (static_cast<GLint>(image.unit) >= context.imageUnits) {
      return gpgpu::fail(
          "%s: the kernel has more images than this GL's GL_MAX_IMAGE_UNITS and "
          "GL_MAX_COMPUTE_IMAGE_UNIFORMS allow, %d",
          function, static_cast<int>(context.imageUnits));
    }
    kernel->images.push_back(image);
  }
  return true;
}

// The name of a block without the "[i]" the GL gives each element of an array of blocks, as the
// source declares it.
std::string declaredBlockName(const std::string& name) {
  const size_t bracket = name.find('[');
  return bracket == std::string::npos ? name : name.substr(0, bracket);
}

// The blocks of one interface (GL_SHADER_STORAGE_BLOCK or GL_UNIFORM_BLOCK) of the kernel, each
// given a binding of its own from 0 up; false with the error set where there are more than the
// GL has bindings for.
bool readBlocks(const char* function, GLenum interface, GLint bindings, const char* source,
                gpgpuKernel* kernel) {
  const bool storage = interface == GL_SHADER_STORAGE_BLOCK;
  GLint count = 0, longest = 0;
  glGetProgramInterfaceiv(kernel->program, interface, GL_ACTIVE_RESOURCES, &count);
  glGetProgramInterfaceiv(kernel->program, interface, GL_MAX_NAME_LENGTH, &longest);
  std::vector<std::pair<std::string, GLuint>> found;  // name, resource index
  std::string buffer(static_cast<size_t>(longest > 0 ? longest : 1), '\0');
  for (GLint i = 0; i < count; ++i) {
    GLsizei length = 0;
    glGetProgramResourceName(kernel->program, interface, static_cast<GLuint>(i), longest, &length,
                             &buffer[0]);
    found.emplace_back(std::string(buffer.data(), static_cast<size_t>(length)),
                       static_cast<GLuint>(i));
  }
  // By name, so that bindings and lists in messages are the same on every GL.
  std::sort(found.begin(), found.end());
  GLuint binding = 0;
  for (const auto& [name, index] : found) {
    if (static_cast<GLint>(binding) >= bindings) {
      return gpgpu::fail("%s: the kernel has more %s blocks than this GL has bindings for, %d",
                         function, storage ? "storage" : "uniform", static_cast<int>(bindings));
    }
    Block block{};
    block.name = name;
    block.storage = storage;
    block.binding = binding++;
    GLint dataSize = 0, variables = 0;
    const GLenum sizeProperties[] = {GL_BUFFER_DATA_SIZE, GL_NUM_ACTIVE_VARIABLES};
    GLint sizeValues[2] = {};
    glGetProgramResourceiv(kernel->program, interface, index, 2, sizeProperties, 2, nullptr,
                           sizeValues);
    dataSize = sizeValues[0];
    variables = sizeValues[1];
    block.fixedBytes = static_cast<size_t>(dataSize > 0 ? dataSize : 0);
    if (storage && variables > 0) {
      // A runtime-sized array is the block's last member: every member before it, and none of its
      // elements, is the part a buffer must hold, which is its offset (GL_BUFFER_DATA_SIZE counts
      // one element and the padding after it).
      std::vector<GLint> members(static_cast<size_t>(variables));
      const GLenum activeVariables = GL_ACTIVE_VARIABLES;
      glGetProgramResourceiv(kernel->program, interface, index, 1, &activeVariables, variables,
                             nullptr, members.data());
      for (GLint member : members) {
        // A runtime-sized array of structs has a top-level array size of 0; one of a plain type
        // an array size of 0 (Mesa gives it a top-level size of 1).
        const GLenum properties[] = {GL_OFFSET, GL_TOP_LEVEL_ARRAY_SIZE, GL_ARRAY_SIZE};
        GLint values[3] = {0, 1, 1};
        glGetProgramResourceiv(kernel->program, GL_BUFFER_VARIABLE, static_cast<GLuint>(member),
                               3, properties, 3, nullptr, values);
        if (values[1] != 0 && values[2] != 0) continue;
        const size_t offset = static_cast<size_t>(values[0] > 0 ? values[0] : 0);
        if (!block.runtimeArray || offset < block.fixedBytes) block.fixedBytes = offset;
        block.runtimeArray = true;
      }
    }
    block.readonly = true;
    if (storage) {
      const std::vector<std::string> tokens =
          gpgpu::declarationOf(source, declaredBlockName(name), "buffer");
      block.readonly = std::find(tokens.begin(), tokens.end(), "readonly") != tokens.end();
      glShaderStorageBlockBinding(kernel->program, index, block.binding);
    } else {
      glUniformBlockBinding(kernel->program, index, block.binding);
    }
    kernel->blocks.push_back(block);
  }
  return true;
}

// "image2D a, uimage2D b", or "none".
std::string imageList(const gpgpuKernel* kernel) {
  std::string list;
  for (const Image& image : kernel->images) {
    if (!list.empty()) list += ", ";
    list += std::string(image.type->name) + " " + image.name;
  }
  return list.empty() ? "none" : list;
}

// "storage block Data, uniform block Params", or "none": in the order of the names, as every
// list of a kernel's names is, whichever kind each block is (the kernel keeps them by kind, for
// their bindings). Each said as the messages say blocks, since "buffer" alone is what they call a
// buffer object.
std::string blockList(const gpgpuKernel* kernel) {
  std::vector<const Block*> sorted;
  for (const Block& block : kernel->blocks) sorted.push_back(&block);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Block* a, const Block* b) { return a->name < b->name; });
  std::string list;
  for (const Block* block : sorted) {
    if (!list.empty()) list += ", ";
    list += std::string(block->storage ? "storage block " : "uniform block ") + block->name;
  }
  return list.empty() ? "none" : list;
}

// The kernel is a compute kernel; otherwise the error says which call runs it.
bool checkCompute(const char* function, const gpgpuKernel* kernel) {
  if (kernel->compute) return true;
  return gpgpu::fail(
      "%s: the kernel is a fragment kernel, which gpgpuRun() runs; gpgpuCreateComputeKernel() "
      "makes kernels that dispatch",
      function);
}

// Whether texture, of format, may be bound to the image with access: its kind, the declaration's
// format qualifier and memory qualifiers. atDispatch: in the words of a dispatch's checks, which
// find the texture made another since it was set.
bool checkImage(const char* function, const Image& image, GLuint texture,
                const gpgpuFormatInfo& format, int access, bool atDispatch) {
  const char* setBy = atDispatch ? ", which gpgpuSetImage() bound" : "";
  const int kind = kindAsSeen(format);
  if (kind != image.kind) {
    const char* fits = imageTypeOf(kind);
    return gpgpu::fail("%s: image '%s' is %s %s; texture %u is %s, which %s %s takes%s", function,
                       image.name.c_str(), gpgpu::articleFor(image.type->name), image.type->name,
                       texture, format.name, gpgpu::articleFor(fits), fits, setBy);
  }
  if (image.qualifier != nullptr && image.declaredFormat != format.internalFormat) {
    return gpgpu::fail(
        "%s: image '%s' is declared layout(%s); texture %u is %s, which layout(%s) reads%s",
        function, image.name.c_str(), image.qualifier, texture, format.name,
        qualifierOf(format.internalFormat), setBy);
  }
  if (image.readonly && (access & GPGPU_WRITE) != 0) {
    return gpgpu::fail("%s: image '%s' is declared readonly, and access %s writes it", function,
                       image.name.c_str(), accessWords(access));
  }
  if (image.writeonly && (access & GPGPU_READ) != 0) {
    return gpgpu::fail("%s: image '%s' is declared writeonly, and access %s reads it", function,
                       image.name.c_str(), accessWords(access));
  }
  return true;
}

// The buffer holds the block's fixed part.
bool checkBlockSize(const char* function, const Block& block, GLuint buffer, size_t bytes) {
  if (bytes >= block.fixedBytes) return true;
  return gpgpu::fail(
      "%s: buffer %u is %zu bytes, smaller than block '%s', whose %s is %zu bytes%s", function,
      buffer, bytes, block.name.c_str(),
      block.runtimeArray ? "fixed part (everything before its runtime-sized array)" : "size",
      block.fixedBytes,
      block.runtimeArray ? "" : " (GL_BUFFER_DATA_SIZE, the least the GL backs it with)");
}

// The most image units, block bindings and sampler units a dispatch sets aside, on any GL: a
// kernel with more is refused when it is made only where the GL has more, and then its dispatch
// sets aside what it uses.
struct ImageBinding {
  GLint name, level, layer, access, format;
  GLboolean layered;
  bool changed;  // the dispatch bound the kernel's image here, so the host's goes back
};

struct RangeBinding {
  GLint buffer;
  GLint64 start, size;
  bool changed;
};

// For the length of a dispatch on a careful context: the host's program, the image units, block
// bindings and sampler units the kernel uses, and the generic storage and uniform buffer
// bindings (glBindBufferBase sets them too), read and put back. Nothing on an owned context.
// An image unit or block binding that already holds what the kernel binds there (a host that
// dispatches on the same objects itself) is neither bound nor put back: each change of a binding
// makes the GL check the dispatch's state again, which costs more than the queries.
class DispatchSetAside {
 public:
  DispatchSetAside(const gpgpuKernel& kernel, bool owned) : kernel_(kernel), owned_(owned) {
    if (owned_) return;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
    images_.resize(kernel.images.size());
    for (size_t i = 0; i < images_.size(); ++i) {
      const GLuint unit = kernel.images[i].unit;
      ImageBinding& saved = images_[i];
      glGetIntegeri_v(GL_IMAGE_BINDING_NAME, unit, &saved.name);
      glGetIntegeri_v(GL_IMAGE_BINDING_LEVEL, unit, &saved.level);
      glGetBooleani_v(GL_IMAGE_BINDING_LAYERED, unit, &saved.layered);
      glGetIntegeri_v(GL_IMAGE_BINDING_LAYER, unit, &saved.layer);
      glGetIntegeri_v(GL_IMAGE_BINDING_ACCESS, unit, &saved.access);
      glGetIntegeri_v(GL_IMAGE_BINDING_FORMAT, unit, &saved.format);
    }
    blocks_.resize(kernel.blocks.size());
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const Block& block = kernel.blocks[i];
      RangeBinding& saved = blocks_[i];
      const bool s = block.storage;
      GLint buffer = 0;
      glGetIntegeri_v(s ? GL_SHADER_STORAGE_BUFFER_BINDING : GL_UNIFORM_BUFFER_BINDING,
                      block.binding, &buffer);
      saved.buffer = buffer;
      glGetInteger64i_v(s ? GL_SHADER_STORAGE_BUFFER_START : GL_UNIFORM_BUFFER_START,
                        block.binding, &saved.start);
      glGetInteger64i_v(s ? GL_SHADER_STORAGE_BUFFER_SIZE : GL_UNIFORM_BUFFER_SIZE,
                        block.binding, &saved.size);
      (s ? hasStorage_ : hasUniform_) = true;
    }
    if (hasStorage_) glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &storageBuffer_);
    if (hasUniform_) glGetIntegerv(GL_UNIFORM_BUFFER_BINDING, &uniformBuffer_);
    // Until bindImage() and bindBlock() change one, none is to go back.
    hasStorage_ = hasUniform_ = false;
    const size_t samplers = kernel.samplers.size();
    if (samplers > 0) {
      glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit_);
      units_.resize(samplers);
      for (size_t s = 0; s < samplers; ++s) {
        glActiveTexture(GL_TEXTURE1 + static_cast<GLenum>(s));
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &units_[s]);
      }
      glActiveTexture(static_cast<GLenum>(activeUnit_));
    }
  }

  ~DispatchSetAside() {
    if (owned_) return;
    for (size_t i = 0; i < images_.size(); ++i) {
      const ImageBinding& saved = images_[i];
      if (!saved.changed) continue;
      glBindImageTexture(kernel_.images[i].unit, static_cast<GLuint>(saved.name), saved.level,
                         saved.layered, saved.layer, static_cast<GLenum>(saved.access),
                         static_cast<GLenum>(saved.format));
    }
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const Block& block = kernel_.blocks[i];
      const RangeBinding& saved = blocks_[i];
      if (!saved.changed) continue;
      const GLenum target = block.storage ? GL_SHADER_STORAGE_BUFFER : GL_UNIFORM_BUFFER;
      // A range of size 0 is a binding of the whole buffer (glBindBufferBase), or of none.
      if (saved.buffer == 0 || saved.size == 0) {
        glBindBufferBase(target, block.binding, static_cast<GLuint>(saved.buffer));
      } else {
        glBindBufferRange(target, block.binding, static_cast<GLuint>(saved.buffer),
                          static_cast<GLintptr>(saved.start),
                          static_cast<GLsizeiptr>(saved.size));
      }
    }
    if (hasStorage_) glBindBuffer(GL_SHADER_STORAGE_BUFFER, static_cast<GLuint>(storageBuffer_));
    if (hasUniform_) glBindBuffer(GL_UNIFORM_BUFFER, static_cast<GLuint>(uniformBuffer_));
    if (!units_.empty()) {
      for (size_t s = 0; s < units_.size(); ++s) {
        glActiveTexture(GL_TEXTURE1 + static_cast<GLenum>(s));
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(units_[s]));
      }
      glActiveTexture(static_cast<GLenum>(activeUnit_));
    }
    if (static_cast<GLuint>(program_) != kernel_.program) {
      glUseProgram(static_cast<GLuint>(program_));
    }
  }

  DispatchSetAside(const DispatchSetAside&) = delete;
  DispatchSetAside& operator=(const DispatchSetAside&) = delete;

  GLuint program() const { return static_cast<GLuint>(program_); }

  // Binds the kernel's i-th image to its unit, unless the host's binding there is that already.
  void bindImage(size_t i) {
    const Image& image = kernel_.images[i];
    const GLenum access = glAccess(image.access);
    if (!owned_) {
      ImageBinding& saved = images_[i];
      saved.changed = !(static_cast<GLuint>(saved.name) == image.texture && saved.level == 0 &&
                        saved.layered == GL_FALSE && saved.layer == 0 &&
                        static_cast<GLenum>(saved.access) == access &&
                        static_cast<GLenum>(saved.format) == image.format);
      if (!saved.changed) return;
    }
    glBindImageTexture(image.unit, image.texture, 0, GL_FALSE, 0, access, image.format);
  }

  // Binds the i-th block's buffer, whole, to its binding, unless the host's binding there is
  // that already (a range from 0 of size 0 is one of glBindBufferBase's).
  void bindBlock(size_t i) {
    const Block& block = kernel_.blocks[i];
    if (!owned_) {
      RangeBinding& saved = blocks_[i];
      saved.changed = !(static_cast<GLuint>(saved.buffer) == block.buffer && saved.start == 0 &&
                        saved.size == 0);
      if (!saved.changed) return;
      (block.storage ? hasStorage_ : hasUniform_) = true;  // glBindBufferBase sets them too
    }
    glBindBufferBase(block.storage ? GL_SHADER_STORAGE_BUFFER : GL_UNIFORM_BUFFER, block.binding,
                     block.buffer);
  }

 private:
  const gpgpuKernel& kernel_;
  bool owned_;
  GLint program_ = 0;
  std::vector<ImageBinding> images_;
  std::vector<RangeBinding> blocks_;
  bool hasStorage_ = false, hasUniform_ = false;
  GLint storageBuffer_ = 0, uniformBuffer_ = 0;
  GLint activeUnit_ = GL_TEXTURE0;
  std::vector<GLint> units_;
};

// Every binding of the kernel checked again before a dispatch, as the host may have deleted a
// texture or buffer since, or made its name another; the barrier bits what the dispatch reads
// still needs to *barrier.
bool checkBindings(const char* function, gpgpuKernel* kernel, GLbitfield* barrier) {
  for (Image& image : kernel->images) {
    if (image.texture == 0) {
      return gpgpu::fail("%s: image '%s' has no texture; gpgpuSetImage() gives it one", function,
                         image.name.c_str());
    }
    gpgpu::TextureShape shape{};
    if (!gpgpu::checkTexture(function, "texture", image.texture, &shape)) {
      const std::string reason = gpgpu::lastError();
      return gpgpu::fail("%s; it is the texture of image '%s', which gpgpuSetImage() bound",
                         reason.c_str(), image.name.c_str());
    }
    if (!checkImage(function, image, image.texture, *shape.format, image.access, true)) {
      return false;
    }
    image.format = shape.format->internalFormat;
    *barrier |= gpgpu::barrierNeeded(image.texture, true, GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  }
  for (const Block& block : kernel->blocks) {
    if (block.buffer == 0) {
      return gpgpu::fail("%s: block '%s' has no buffer; gpgpuSetBuffer() gives it one", function,
                         block.name.c_str());
    }
    size_t bytes = 0;
    if (!gpgpu::checkBuffer(function, "buffer", block.buffer, &bytes)) {
      const std::string reason = gpgpu::lastError();
      return gpgpu::fail("%s; it is the buffer of block '%s', which gpgpuSetBuffer() bound",
                         reason.c_str(), block.name.c_str());
    }
    if (!checkBlockSize(function, block, block.buffer, bytes)) return false;
    *barrier |= gpgpu::barrierNeeded(
        block.buffer, false,
        block.storage ? GL_SHADER_STORAGE_BARRIER_BIT : GL_UNIFORM_BARRIER_BIT);
  }
  for (size_t s = 0; s < kernel->samplers.size(); ++s) {
    const Uniform& sampler = kernel->uniforms[kernel->samplers[s]];
    const GLuint input = kernel->inputs[s];
    if (input == 0) {
      return gpgpu::fail("%s: sampler '%s' has no texture; gpgpuSetTexture() gives it one",
                         function, sampler.name.c_str());
    }
    gpgpu::TextureShape shape{};
    if (!gpgpu::checkTexture(function, "input", input, &shape)) {
      const std::string reason = gpgpu::lastError();
      return gpgpu::fail("%s; it is the texture of sampler '%s', which gpgpuSetTexture() set",
                         reason.c_str(), sampler.name.c_str());
    }
    if (!gpgpu::checkSamplerKind(function, sampler, input, *shape.format, true)) return false;
    if (!gpgpu::checkSampled(function, "input", input, *shape.format)) {
      const std::string reason = gpgpu::lastError();
      return gpgpu::fail("%s; it is the texture of sampler '%s'", reason.c_str(),
                         sampler.name.c_str());
    }
    // No barrier orders a dispatch's texture fetches after its own image stores (a barrier comes
    // between commands), so a sampler of a texture the dispatch writes reads old or new texels
    // at the GL's whim: refused as a run refuses an output that is also an input.
    for (const Image& image : kernel->images) {
      if (image.texture != input || (image.access & GPGPU_WRITE) == 0) continue;
      return gpgpu::fail(
          "%s: texture %u is image '%s', which access %s writes, and the texture of sampler '%s' "
          "too; the GL orders no texture fetch of a dispatch after its image stores, so what the "
          "sampler reads would be undefined",
          function, input, image.name.c_str(), accessWords(image.access), sampler.name.c_str());
    }
    *barrier |= gpgpu::barrierNeeded(input, true, GL_TEXTURE_FETCH_BARRIER_BIT);
  }
  return true;
}

}  // namespace

gpgpuKernel* gpgpuCreateComputeKernel(const char* source) {
  static const char function[] = "gpgpuCreateComputeKernel";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr) return nullptr;
  if (source == nullptr) {
    gpgpu::fail("%s: source is NULL", function);
    return nullptr;
  }
  if (!gpgpu::noPendingError(function)) return nullptr;
  const ComputeState* context = computeState(function);
  if (context == nullptr) return nullptr;

  std::string log;
  const GLuint shader = gpgpu::compileShader(GL_COMPUTE_SHADER, source, &log);
  if (shader == 0) {
    if (log.empty()) {
      gpgpu::fail("%s: the compute shader did not compile, and the GL gave no log", function);
    } else {
      gpgpu::failVerbatim(log.c_str());
    }
    return nullptr;
  }
  const GLuint program = gpgpu::linkProgram(&shader, 1, nullptr, &log);
  glDeleteShader(shader);
  if (program == 0) {
    if (log.empty()) {
      gpgpu::fail("%s: the kernel did not link, and the GL gave no log", function);
    } else {
      gpgpu::failVerbatim(log.c_str());
    }
    return nullptr;
  }
  gpgpuKernel* kernel = new (std::nothrow) gpgpuKernel;
  if (kernel == nullptr) {
    glDeleteProgram(program);
    gpgpu::fail("%s: no memory for the kernel", function);
    return nullptr;
  }
  kernel->program = program;
  kernel->serial = gpgpu::currentSerial();
  kernel->compute = true;
  // A compute shader is held to its own stage's sampler limit, not the fragment stage's.
  const gpgpu::SamplerLimit samplers = {context->samplerUnits,
                                         "GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS",
                                         "a compute shader"};
  GLint counterBuffers = 0;
  glGetProgramiv(program, GL_ACTIVE_ATOMIC_COUNTER_BUFFERS, &counterBuffers);
  bool made = gpgpu::readUniforms(samplers, context->combinedUnits, kernel, function);
  if (made && counterBuffers > 0) {
    made = gpgpu::fail(
        "%s: the kernel declares atomic counters, which the layer binds no buffer for; atomicAdd() "
        "on a member of a storage block counts as well",
        function);
  }
  if (made) {
    gpgpu::readDeclaredLengths(kernel, source);
    made = readImages(function, *context, source, kernel) &&
           readBlocks(function, GL_SHADER_STORAGE_BLOCK, context->storageBindings, source,
                      kernel) &&
           readBlocks(function, GL_UNIFORM_BLOCK, context->uniformBindings, source, kernel);
  }
  if (made && !kernel->images.empty()) {
    GLint previous = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
    glUseProgram(program);
    for (const Image& image : kernel->images) {
      glUniform1i(image.location, static_cast<GLint>(image.unit));
    }
    glUseProgram(static_cast<GLuint>(previous));
  }
  const GLenum error = glGetError();
  if (made && error != GL_NO_ERROR) {
    made = gpgpu::fail("%s: making the kernel failed with %s", function, gpgpu::glErrorName(error));
  }
  if (!made) {
    glDeleteProgram(program);
    delete kernel;
    return nullptr;
  }
  gpgpu::clearError();
  return kernel;
}

int gpgpuSetImage(gpgpuKernel* kernel, const char* name, GLuint texture, int access) {
  static const char function[] = "gpgpuSetImage";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !checkKernel(function, kernel) || !checkCompute(function, kernel)) return 0;
  if (name == nullptr) return gpgpu::fail("%s: the image's name is NULL", function);
  Image* image = nullptr;
  for (Image& candidate : kernel->images) {
    if (candidate.name == name) image = &candidate;
  }
  if (image == nullptr) {
    return gpgpu::fail(
        "%s: '%s' is no active image of the kernel (one the compiler found unused is not "
        "active); its active images: %s",
        function, name, imageList(kernel).c_str());
  }
  if (access != GPGPU_READ && access != GPGPU_WRITE && access != GPGPU_READ_WRITE) {
    return gpgpu::fail(
        "%s: access %d is none of GPGPU_READ (1), GPGPU_WRITE (2) and GPGPU_READ_WRITE (3)",
        function, access);
  }
  if (!gpgpu::noPendingError(function)) return 0;
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkTexture(function, "texture", texture, &shape)) return 0;
  if (!checkImage(function, *image, texture, *shape.format, access, false)) return 0;
  image->texture = texture;
  image->format = shape.format->internalFormat;
  image->access = access;
  gpgpu::clearError();
  return 1;
}

int gpgpuSetBuffer(gpgpuKernel* kernel, const char* block, GLuint buffer) {
  static const char function[] = "gpgpuSetBuffer";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !checkKernel(function, kernel) || !checkCompute(function, kernel)) return 0;
  if (block == nullptr) return gpgpu::fail("%s: the block's name is NULL", function);
  Block* found = nullptr;
  for (Block& candidate : kernel->blocks) {
    if (candidate.name == block) found = &candidate;
  }
  if (found == nullptr) {
    return gpgpu::fail(
        "%s: '%s' is no active block of the kernel (by the name before its braces; one the "
        "compiler found unused is not active); its active blocks: %s",
        function, block, blockList(kernel).c_str());
  }
  if (!gpgpu::noPendingError(function)) return 0;
  size_t bytes = 0;
  if (!gpgpu::checkBuffer(function, "buffer", buffer, &bytes)) return 0;
  if (!checkBlockSize(function, *found, buffer, bytes)) return 0;
  found->buffer = buffer;
  gpgpu::clearError();
  return 1;
}

int gpgpuDispatch(gpgpuKernel* kernel, unsigned x, unsigned y, unsigned z) {
  static const char function[] = "gpgpuDispatch";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !checkKernel(function, kernel)) return 0;
  if (!kernel->compute) {
    return gpgpu::fail(
        "%s: the kernel is a fragment kernel, which gpgpuRun() runs; gpgpuCreateComputeKernel() "
        "makes kernels that dispatch",
        function);
  }
  kernel->timed = false;
  // Made with the kernel, in its context, which checkKernel() found is this one.
  const ComputeState* context = computeState(function);
  if (context == nullptr) return 0;
  const unsigned counts[3] = {x, y, z};
  static const char* const directions[3] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    if (counts[i] > static_cast<unsigned>(context->maxGroups[i])) {
      return gpgpu::fail(
          "%s: %s %u work groups are beyond this GL's GL_MAX_COMPUTE_WORK_GROUP_COUNT in %s, %d",
          function, directions[i], counts[i], directions[i], static_cast<int>(context->maxGroups[i]));
    }
  }
  if (!gpgpu::noPendingError(function)) return 0;
  GLbitfield barrier = 0;
  if (!checkBindings(function, kernel, &barrier)) return 0;
  if (!gpgpu::hostPassesAllowed(function, *g)) return 0;
  const gpgpu::TransformFeedbackPaused paused(*g);  // ends after the host's program is back
  gpgpu::LayerState& state = gpgpu::layer();
  const bool owned = state.owned;
  {
    DispatchSetAside setAside(*kernel, owned);
    const GLuint current = owned ? state.ownProgram : setAside.program();
    if (current != kernel->program) glUseProgram(kernel->program);
    if (owned) state.ownProgram = kernel->program;
    for (size_t i = 0; i < kernel->images.size(); ++i) setAside.bindImage(i);
    for (size_t i = 0; i < kernel->blocks.size(); ++i) setAside.bindBlock(i);
    const GLsizei samplers = static_cast<GLsizei>(kernel->inputs.size());
    if (samplers > 0 && g->multiBind) {
      glBindTextures(1, samplers, kernel->inputs.data());
    } else if (samplers > 0) {
      GLint active = state.ownActiveUnit;
      if (!owned) glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
      for (GLsizei s = 0; s < samplers; ++s) {
        glActiveTexture(GL_TEXTURE1 + static_cast<GLenum>(s));
        glBindTexture(GL_TEXTURE_2D, kernel->inputs[static_cast<size_t>(s)]);
      }
      glActiveTexture(static_cast<GLenum>(active));
    }
    gpgpu::placeBarrier(barrier);
    if (kernel->timing) glQueryCounter(kernel->timer[0], GL_TIMESTAMP);
    glDispatchCompute(x, y, z);
    if (kernel->timing) glQueryCounter(kernel->timer[1], GL_TIMESTAMP);
  }
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) {
    return gpgpu::fail("%s: the dispatch failed with %s", function, gpgpu::glErrorName(error));
  }
  if (x > 0 && y > 0 && z > 0) {
    for (const Image& image : kernel->images) {
      if ((image.access & GPGPU_WRITE) != 0) gpgpu::wroteTexture(image.texture);
    }
    for (const Block& block : kernel->blocks) {
      if (block.storage && !block.readonly) gpgpu::wroteBuffer(block.buffer);
    }
  }
  kernel->timed = kernel->timing;
  gpgpu::clearError();
  return 1;
}
