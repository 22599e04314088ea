// Kernels: a host's fragment shader, linked with the layer's own vertex stage, drawn once over its
// outputs.
//
// What a kernel knows of its program is read once, when it is made: its active uniforms with
// their types, sizes and declared lengths, locations, a texture unit for each sampler, and the
// kind (float, int, uint) of each output where the GL tells it. A run then checks its
// textures, sets the few pieces of state a draw needs and puts the host's back, and allocates
// nothing: every list it walks was sized when the kernel was made.

#include "kernel.h"
#include "layer.h"
#include "state.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The uniform types a kernel's uniforms may have, one row each: what the GL calls it, GLSL's name,
// what each value is sent as ('f' float, 'i' int, 'u' uint, 'b' bool, 's' a sampler, which takes
// a texture) and the values in one element. The rows the layer serves come first, and are what
// gpgpuUniformTypeTable() gives a host; the rest are known by name only, for a refusal that says
// what a kernel's uniform is. A sampler reads the kind of texels GLSL's name says: an isampler
// ints, a usampler uints, the others floats.
constexpr gpgpuUniformTypeInfo uniformTypes[] = {
    {GL_FLOAT, "float", 'f', 1},
    {GL_FLOAT_VEC2, "vec2", 'f', 2},
    {GL_FLOAT_VEC3, "vec3", 'f', 3},
    {GL_FLOAT_VEC4, "vec4", 'f', 4},
    {GL_FLOAT_MAT2, "mat2", 'f', 4},
    {GL_FLOAT_MAT3, "mat3", 'f', 9},
    {GL_FLOAT_MAT4, "mat4", 'f', 16},
    {GL_FLOAT_MAT2x3, "mat2x3", 'f', 6},
    {GL_FLOAT_MAT2x4, "mat2x4", 'f', 8},
    {GL_FLOAT_MAT3x2, "mat3x2", 'f', 6},
    {GL_FLOAT_MAT3x4, "mat3x4", 'f', 12},
    {GL_FLOAT_MAT4x2, "mat4x2", 'f', 8},
    {GL_FLOAT_MAT4x3, "mat4x3", 'f', 12},
    {GL_INT, "int", 'i', 1},
    {GL_INT_VEC2, "ivec2", 'i', 2},
    {GL_INT_VEC3, "ivec3", 'i', 3},
    {GL_INT_VEC4, "ivec4", 'i', 4},
    {GL_UNSIGNED_INT, "uint", 'u', 1},
    {GL_UNSIGNED_INT_VEC2, "uvec2", 'u', 2},
    {GL_UNSIGNED_INT_VEC3, "uvec3", 'u', 3},
    {GL_UNSIGNED_INT_VEC4, "uvec4", 'u', 4},
    {GL_BOOL, "bool", 'b', 1},
    {GL_BOOL_VEC2, "bvec2", 'b', 2},
    {GL_BOOL_VEC3, "bvec3", 'b', 3},
    {GL_BOOL_VEC4, "bvec4", 'b', 4},
    {GL_SAMPLER_2D, "sampler2D", 's', 1},
    {GL_INT_SAMPLER_2D, "isampler2D", 's', 1},
    {GL_UNSIGNED_INT_SAMPLER_2D, "usampler2D", 's', 1},
    // Served up to here: the 2D samplers are the ones a run binds, one for each kind of texels
    // the layer's formats hold. Every other sampler of GLSL 4.60 is refused when a kernel is made,
    // as the GL would leave it on unit 0, the host's; one becomes served by moving its row above,
    // once a run binds its target. Doubles have no setter ('\0').
    {GL_SAMPLER_1D, "sampler1D", 's', 1},
    {GL_SAMPLER_3D, "sampler3D", 's', 1},
    {GL_SAMPLER_CUBE, "samplerCube", 's', 1},
    {GL_SAMPLER_1D_SHADOW, "sampler1DShadow", 's', 1},
    {GL_SAMPLER_2D_SHADOW, "sampler2DShadow", 's', 1},
    {GL_SAMPLER_1D_ARRAY, "sampler1DArray", 's', 1},
    {GL_SAMPLER_2D_ARRAY, "sampler2DArray", 's', 1},
    {GL_SAMPLER_1D_ARRAY_SHADOW, "sampler1DArrayShadow", 's', 1},
    {GL_SAMPLER_2D_ARRAY_SHADOW, "sampler2DArrayShadow", 's', 1},
    {GL_SAMPLER_2D_MULTISAMPLE, "sampler2DMS", 's', 1},
    {GL_SAMPLER_2D_MULTISAMPLE_ARRAY, "sampler2DMSArray", 's', 1},
    {GL_SAMPLER_CUBE_SHADOW, "samplerCubeShadow", 's', 1},
    {GL_SAMPLER_CUBE_MAP_ARRAY, "samplerCubeArray", 's', 1},
    {GL_SAMPLER_CUBE_MAP_ARRAY_SHADOW, "samplerCubeArrayShadow", 's', 1},
    {GL_SAMPLER_BUFFER, "samplerBuffer", 's', 1},
    {GL_SAMPLER_2D_RECT, "sampler2DRect", 's', 1},
    {GL_SAMPLER_2D_RECT_SHADOW, "sampler2DRectShadow", 's', 1},
    {GL_INT_SAMPLER_1D, "isampler1D", 's', 1},
    {GL_INT_SAMPLER_3D, "isampler3D", 's', 1},
    {GL_INT_SAMPLER_CUBE, "isamplerCube", 's', 1},
    {GL_INT_SAMPLER_1D_ARRAY, "isampler1DArray", 's', 1},
    {GL_INT_SAMPLER_2D_ARRAY, "isampler2DArray", 's', 1},
    {GL_INT_SAMPLER_2D_MULTISAMPLE, "isampler2DMS", 's', 1},
    {GL_INT_SAMPLER_2D_MULTISAMPLE_ARRAY, "isampler2DMSArray", 's', 1},
    {GL_INT_SAMPLER_CUBE_MAP_ARRAY, "isamplerCubeArray", 's', 1},
    {GL_INT_SAMPLER_BUFFER, "isamplerBuffer", 's', 1},
    {GL_INT_SAMPLER_2D_RECT, "isampler2DRect", 's', 1},
    {GL_UNSIGNED_INT_SAMPLER_1D, "usampler1D", 's', 1},
    {GL_UNSIGNED_INT_SAMPLER_3D, "usampler3D", 's', 1},
    {GL_UNSIGNED_INT_SAMPLER_CUBE, "usamplerCube", 's', 1},
    {GL_UNSIGNED_INT_SAMPLER_1D_ARRAY, "usampler1DArray", 's', 1},
    {GL_UNSIGNED_INT_SAMPLER_2D_ARRAY, "usampler2DArray", 's', 1},
    {GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE, "usampler2DMS", 's', 1},
    {GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE_ARRAY, "usampler2DMSArray", 's', 1},
    {GL_UNSIGNED_INT_SAMPLER_CUBE_MAP_ARRAY, "usamplerCubeArray", 's', 1},
    {GL_UNSIGNED_INT_SAMPLER_BUFFER, "usamplerBuffer", 's', 1},
    {GL_UNSIGNED_INT_SAMPLER_2D_RECT, "usampler2DRect", 's', 1},
    {GL_DOUBLE, "double", '\0', 1},
    {GL_DOUBLE_VEC2, "dvec2", '\0', 2},
    {GL_DOUBLE_VEC3, "dvec3", '\0', 3},
    {GL_DOUBLE_VEC4, "dvec4", '\0', 4},
    {GL_DOUBLE_MAT2, "dmat2", '\0', 4},
    {GL_DOUBLE_MAT3, "dmat3", '\0', 9},
    {GL_DOUBLE_MAT4, "dmat4", '\0', 16},
    {GL_DOUBLE_MAT2x3, "dmat2x3", '\0', 6},
    {GL_DOUBLE_MAT2x4, "dmat2x4", '\0', 8},
    {GL_DOUBLE_MAT3x2, "dmat3x2", '\0', 6},
    {GL_DOUBLE_MAT3x4, "dmat3x4", '\0', 12},
    {GL_DOUBLE_MAT4x2, "dmat4x2", '\0', 8},
    {GL_DOUBLE_MAT4x3, "dmat4x3", '\0', 12},
};
constexpr int servedTypeCount = 28;
static_assert(uniformTypes[servedTypeCount - 1].type == GL_UNSIGNED_INT_SAMPLER_2D,
              "the served rows end with the last sampler a run binds");

// For a type the table does not know (an image, an atomic counter, a later GL's type): named by
// its number in messages.
constexpr gpgpuUniformTypeInfo unknownType = {0, nullptr, '\0', 1};

const gpgpuUniformTypeInfo& typeOf(GLenum type) {
  for (const gpgpuUniformTypeInfo& known : uniformTypes) {
    if (known.type == type) return known;
  }
  return unknownType;
}

// Whether a run binds a texture to a sampler of this type (a 2D one, on the sampler's own unit).
bool bindable(const gpgpuUniformTypeInfo& type) {
  return type.sentAs == 's' && &type >= uniformTypes && &type < uniformTypes + servedTypeCount;
}

// The kind of texture (GPGPU_KIND_...) that gives a sampler its texels, by GLSL's name of it.
int texelKind(const gpgpuUniformTypeInfo& sampler) {
  return sampler.name[0] == 'i' ? GPGPU_KIND_INT
         : sampler.name[0] == 'u' ? GPGPU_KIND_UINT
                                  : GPGPU_KIND_FLOAT;
}

// The kind of values (GPGPU_KIND_...) an out variable of the type is written with; 0 for none.
int valueKind(const gpgpuUniformTypeInfo& type) {
  return type.sentAs == 'f' ? GPGPU_KIND_FLOAT
         : type.sentAs == 'i' ? GPGPU_KIND_INT
         : type.sentAs == 'u' ? GPGPU_KIND_UINT
                              : 0;
}

// "a" or "an" for a word of a message, by how it is read aloud: "an int", "an isampler3D", but
// "a uint" and "a usampler2D", as u reads "you" there, and "a GL type 0x904D".
const char* articleFor(const char* word) {
  return word[0] != '\0' && std::strchr("aeioAEIO", word[0]) ? "an" : "a";
}

// "sampler2D, isampler2D and usampler2D": the kinds a kernel binds, for a refusal.
std::string bindableSamplers() {
  std::vector<const char*> names;
  for (const gpgpuUniformTypeInfo& known : uniformTypes) {
    if (bindable(known)) names.push_back(known.name);
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
    list += names[i];
  }
  return list;
}

struct Uniform {
  std::string name;  // as in the source, without the "[0]" the GL gives an array
  const gpgpuUniformTypeInfo* type;
  GLint size;  // the active array length; 1 for a single value
  bool array;
  GLint location;
  GLint unit;     // a sampler's texture unit; 0 for other uniforms
  GLenum glType;  // as the GL gave it, for a type the table does not name
  // An array's length as the source declares it, at least size: the GL drops the elements past
  // the last one the kernel uses, and a host gives values for all it declared.
  GLint declared = 1;
};

// The uniform's type as GLSL names it, or as "GL type 0x904D" where the table has no name for it.
std::string typeName(const Uniform& uniform) {
  if (uniform.type->name != nullptr) return uniform.type->name;
  char number[32];
  snprintf(number, sizeof number, "GL type 0x%04X", uniform.glType);
  return number;
}

// The same with its article, for a message: "a float", "an isampler3D", "a GL type 0x904D".
std::string typePhrase(const Uniform& uniform) {
  const std::string name = typeName(uniform);
  return std::string(articleFor(name.c_str())) + " " + name;
}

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

}  // namespace

struct gpgpuKernel {
  GLuint program = 0;
  GLuint timer[2] = {};     // GL_TIMESTAMP counters before and after the draw; 0 until timed
  unsigned generation = 0;  // the context the kernel was made in
  bool timing = false;      // gpgpuTimeRuns(kernel, 1): runs write the counters
  bool timed = false;       // the last run succeeded and its time is in the counters
  std::vector<Uniform> uniforms;
  // The samplers, as indices into uniforms, in the order of their units (1 up), and the texture
  // each reads (0 until set): the list a run binds in one call.
  std::vector<size_t> samplers;
  std::vector<GLuint> inputs;
  // The kind (GPGPU_KIND_FLOAT, _INT, _UINT) of the out variable at each location, as program
  // interface queries tell it; 0 where the GL could not tell or no variable is there.
  int outputKinds[outputLimit] = {};
};

namespace {

// The program's info log, or the shader's: the compiler's or linker's words, whole.
std::string infoLog(GLuint object, bool program) {
  GLint length = 0;
  (program ? glGetProgramiv : glGetShaderiv)(object, GL_INFO_LOG_LENGTH, &length);
  std::string log(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  GLsizei written = 0;
  if (length > 0)
    (program ? glGetProgramInfoLog : glGetShaderInfoLog)(object, length, &written, &log[0]);
  log.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return log;
}

// The vertex stage linked into every kernel, the layer's own, so that none of the host's vertex
// state reaches a run: its matrices, texture matrices, texture coordinate generation, current
// attributes. A run draws one triangle given in clip coordinates, (-1, -1), (3, -1), (-1, 3),
// whose inside is the viewport's square and more (one triangle, not a quad of two, leaves no
// diagonal whose fragments two triangles share between them), and gl_TexCoord[0].st is the
// point's place in the viewport from 0 to 1: at a fragment, its texel's centre. The corners are
// given by glVertex, which sets generic attribute 0 and no current state of the host's.
constexpr char vertexSource[] =
    "#version 110\n"
    "attribute vec4 gpgpuVertex;\n"
    "void main() {\n"
    "  gl_Position = gpgpuVertex;\n"
    "  gl_TexCoord[0] = vec4(0.5 * gpgpuVertex.xy + 0.5, 0.0, 1.0);\n"
    "}\n";
constexpr char vertexAttribute[] = "gpgpuVertex";

// GLSL ES links only with shaders of its own version, and has no gl_TexCoord: a kernel in it gets
// a vertex stage of its version that gives the position alone.
constexpr char esVertexBody100[] =
    "attribute vec4 gpgpuVertex;\nvoid main() { gl_Position = gpgpuVertex; }\n";
constexpr char esVertexBody300[] = "in vec4 gpgpuVertex;\nvoid main() { gl_Position = gpgpuVertex; }\n";

// The number of a source's #version directive, 0 where it has none (GLSL 1.10 then), and whether
// it names the ES profile. White space and comments may come before the directive, as the
// preprocessor allows.
long glslVersion(const char* source, bool* esProfile) {
  *esProfile = false;
  const char* p = source;
  const auto blanks = [&p](const char* which) { p += strspn(p, which); };
  for (;;) {
    blanks(" \t\r\n\v\f");
    if (p[0] == '/' && p[1] == '/') {
      p = strchr(p, '\n');
      if (p == nullptr) return 0;
    } else if (p[0] == '/' && p[1] == '*') {
      p = strstr(p + 2, "*/");
      if (p == nullptr) return 0;
      p += 2;
    } else {
      break;
    }
  }
  if (*p++ != '#') return 0;
  blanks(" \t");
  if (strncmp(p, "version", 7) != 0) return 0;
  p += 7;
  blanks(" \t");
  char* end = nullptr;
  const long number = strtol(p, &end, 10);
  if (end == p) return 0;
  p = end;
  blanks(" \t");
  *esProfile = p[0] == 'e' && p[1] == 's' && !isalnum(static_cast<unsigned char>(p[2])) &&
               p[2] != '_';
  return number;
}

// The #version line of a GLSL ES source ("#version 300 es\n", "#version 100\n"), or "" for
// desktop GLSL, which links with the shared vertex stage whatever its version.
std::string esVersionLine(const char* source) {
  bool esProfile = false;
  const long number = glslVersion(source, &esProfile);
  if (number == 100) return "#version 100\n";
  return esProfile ? "#version " + std::to_string(number) + " es\n" : "";
}

// The first of the integer sampler and unsigned type names GLSL 1.30 brought that source uses,
// or null. Before 1.30 the compiler knows none of them, and says only "syntax error, unexpected
// NEW_IDENTIFIER" where one stands.
const char* integerTypeBefore130(const char* source) {
  static const char* const names[] = {"isampler2D", "usampler2D", "uint", "uvec2", "uvec3",
                                      "uvec4"};
  bool esProfile = false;
  const long version = glslVersion(source, &esProfile);
  if (esProfile || version == 100 || version >= 130) return nullptr;
  for (const char* p = source; *p != '\0';) {
    if (!isalpha(static_cast<unsigned char>(*p)) && *p != '_') {
      ++p;
      continue;
    }
    const char* start = p;
    while (isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
    for (const char* name : names) {
      if (static_cast<size_t>(p - start) == strlen(name) && strncmp(start, name, strlen(name)) == 0)
        return name;
    }
  }
  return nullptr;
}

// A vertex shader compiled from source; 0, with the error set, where it does not compile.
GLuint compileVertexStage(const char* function, const char* source) {
  const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled) return shader;
  const std::string log = infoLog(shader, false);
  glDeleteShader(shader);
  gpgpu::fail("%s: the kernel layer's own vertex shader did not compile: %s", function,
              log.empty() ? "the GL gave no log" : log.c_str());
  return 0;
}

using gpgpu::KernelContext;
using gpgpu::rasterCapabilityLimit;

// This context's KernelContext; null, with the error set, where the vertex stage does not compile.
// The GL error state must be clear.
const KernelContext* enterKernels(const char* function) {
  KernelContext& kernelContext = gpgpu::layer().kernels;
  if (kernelContext.made) return &kernelContext;
  KernelContext context;
  context.vertexShader = compileVertexStage(function, vertexSource);
  if (context.vertexShader == 0) return nullptr;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &context.combinedUnits);
  GLint clipPlanes = 0;
  glGetIntegerv(GL_MAX_CLIP_PLANES, &clipPlanes);
  int& n = context.rasterCapabilityCount;
  for (GLenum capability : {GL_CULL_FACE, GL_POLYGON_STIPPLE, GL_POLYGON_SMOOTH}) {
    context.rasterCapabilities[n++] = capability;
  }
  if (GLEW_VERSION_3_0 || GLEW_EXT_transform_feedback) {
    context.rasterCapabilities[n++] = GL_RASTERIZER_DISCARD;
  }
  for (GLint i = 0; i < clipPlanes && n < rasterCapabilityLimit; ++i) {
    context.rasterCapabilities[n++] = GL_CLIP_PLANE0 + static_cast<GLenum>(i);
  }
  // Each only with its entry point loaded, as the layer takes every feature (readGl() in
  // textures.cpp): a GL may say version 3.0 while GLEW loaded none of it.
  if (GLEW_VERSION_3_0 && glClampColor != nullptr) {
    context.clampColor = glClampColor;
  } else if (GLEW_ARB_color_buffer_float && glClampColorARB != nullptr) {
    context.clampColor = glClampColorARB;
  }
  context.made = true;
  kernelContext = context;
  return &kernelContext;
}

// The uniform's values set in the kernel's program; the host's program in use is put back. Run
// at set time only, so glUseProgram's cost is no run's.
template <typename Set>
void inProgram(GLuint program, Set set) {
  const gpgpu::TransformFeedbackPaused paused(gpgpu::layer().gl);
  GLint previous = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
  glUseProgram(program);
  set();
  glUseProgram(static_cast<GLuint>(previous));
}

// What a texture's format is to a kernel: float, half and normalised textures are read and
// written as floats.
int kindAsSeen(const gpgpuFormatInfo& format) {
  return format.kind == GPGPU_KIND_NORMALISED ? GPGPU_KIND_FLOAT : format.kind;
}

const char* kindWords(int kind) {
  return kind == GPGPU_KIND_INT ? "int" : kind == GPGPU_KIND_UINT ? "uint" : "float";
}

// The sampler a kernel reads textures of a kind through: the bindable row of its texels.
const char* readerOf(int kind) {
  for (const gpgpuUniformTypeInfo& known : uniformTypes) {
    if (bindable(known) && texelKind(known) == kind) return known.name;
  }
  return "no sampler";
}

// The texture a sampler is given is of the kind it reads; a sampler2D on an int texture would
// read undefined values, an isampler2D on a float one zeros. At gpgpuSetTexture(), "sampler 'x'
// is an isampler2D; texture 5 is GL_R32F, which a sampler2D reads"; at a run, which finds the
// texture the sampler was given made another since, in the words of the run's other input checks.
bool checkSamplerKind(const char* function, const Uniform& sampler, GLuint texture,
                      const gpgpuFormatInfo& format, bool atRun) {
  const int wanted = kindAsSeen(format);
  if (texelKind(*sampler.type) == wanted) return true;
  const char* reader = readerOf(wanted);
  if (atRun) {
    return gpgpu::fail(
        "%s: input %u is %s, which %s %s reads, not %s; it is the texture of sampler '%s', which "
        "gpgpuSetTexture() set",
        function, texture, format.name, articleFor(reader), reader, typePhrase(sampler).c_str(),
        sampler.name.c_str());
  }
  return gpgpu::fail("%s: sampler '%s' is %s; texture %u is %s, which %s %s reads", function,
                     sampler.name.c_str(), typePhrase(sampler).c_str(), texture, format.name,
                     articleFor(reader), reader);
}

// The kind of each out variable of the program, by location, where the GL answers program
// interface queries. The fixed outputs, gl_FragColor and gl_FragData, are floats at every
// location.
void readOutputKinds(const gpgpu::Gl& gl, gpgpuKernel* kernel) {
  if (!gl.programInterfaceQuery) return;
  GLint count = 0;
  glGetProgramInterfaceiv(kernel->program, GL_PROGRAM_OUTPUT, GL_ACTIVE_RESOURCES, &count);
  for (GLint i = 0; i < count; ++i) {
    static const GLenum properties[] = {GL_TYPE, GL_LOCATION, GL_ARRAY_SIZE};
    GLint values[3] = {0, -1, 1};
    glGetProgramResourceiv(kernel->program, GL_PROGRAM_OUTPUT, static_cast<GLuint>(i), 3,
                           properties, 3, nullptr, values);
    char name[16] = {};
    glGetProgramResourceName(kernel->program, GL_PROGRAM_OUTPUT, static_cast<GLuint>(i),
                             sizeof name, nullptr, name);
    const int seen = valueKind(typeOf(static_cast<GLenum>(values[0])));
    if (strncmp(name, "gl_FragColor", 12) == 0 || strncmp(name, "gl_FragData", 11) == 0) {
      for (int& k : kernel->outputKinds) k = GPGPU_KIND_FLOAT;
      continue;
    }
    for (GLint l = values[1]; l >= 0 && l < values[1] + values[2] && l < outputLimit; ++l) {
      kernel->outputKinds[l] = seen;
    }
  }
}

// The out variable at output i's location is of its texture's kind, where the GL said which.
bool checkOutputKind(const char* function, const gpgpuKernel* kernel, int i, GLuint texture,
                     const gpgpuFormatInfo& format) {
  const int wanted = kernel->outputKinds[i];
  if (wanted == 0 || wanted == kindAsSeen(format)) return true;
  return gpgpu::fail(
      "%s: the kernel writes %s values at output location %d, and output %u is %s, %s %s "
      "texture; a float, half or normalised texture takes a vec4, an int one an ivec4, a uint one "
      "a uvec4",
      function, kindWords(wanted), i, texture, format.name,
      articleFor(kindWords(kindAsSeen(format))), kindWords(kindAsSeen(format)));
}

// Reads the active uniforms and gives each sampler a unit. False, with the error set, for a
// uniform the kernel cannot serve.
bool readUniforms(const gpgpu::Gl& gl, const KernelContext& context, gpgpuKernel* kernel) {
  static const char function[] = "gpgpuCreateKernel";
  GLint count = 0, longest = 0;
  glGetProgramiv(kernel->program, GL_ACTIVE_UNIFORMS, &count);
  glGetProgramiv(kernel->program, GL_ACTIVE_UNIFORM_MAX_LENGTH, &longest);
  std::string buffer(static_cast<size_t>(longest > 0 ? longest : 1), '\0');
  for (GLint i = 0; i < count; ++i) {
    GLsizei length = 0;
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(kernel->program, static_cast<GLuint>(i), longest, &length, &size, &type,
                       &buffer[0]);
    Uniform uniform{
        std::string(buffer.data(), static_cast<size_t>(length)), &typeOf(type), size, false, -1, 0,
        type};
    // The GL's own state (gl_ModelViewMatrix, say) and members of uniform blocks have no location
    // a host could set.
    if (uniform.name.compare(0, 3, "gl_") == 0) continue;
    uniform.location = glGetUniformLocation(kernel->program, uniform.name.c_str());
    if (uniform.location < 0) continue;
    const size_t bracket = uniform.name.size() > 3 ? uniform.name.size() - 3 : std::string::npos;
    if (bracket != std::string::npos && uniform.name.compare(bracket, 3, "[0]") == 0) {
      uniform.name.resize(bracket);
      uniform.array = true;
    }
    kernel->uniforms.push_back(std::move(uniform));
  }
  // By name, so that a list of them in a message reads the same on every GL, and units follow it.
  std::sort(kernel->uniforms.begin(), kernel->uniforms.end(),
            [](const Uniform& a, const Uniform& b) { return a.name < b.name; });
  for (size_t i = 0; i < kernel->uniforms.size(); ++i) {
    Uniform& uniform = kernel->uniforms[i];
    if (uniform.type->sentAs != 's') continue;
    if (!bindable(*uniform.type)) {
      return gpgpu::fail(
          "%s: sampler '%s' is %s, which a kernel cannot bind; it binds 2D textures to %s only",
          function, uniform.name.c_str(), typePhrase(uniform).c_str(), bindableSamplers().c_str());
    }
    if (uniform.array) {
      return gpgpu::fail(
          "%s: sampler '%s' is an array of %d; give each sampler a name of its "
          "own",
          function, uniform.name.c_str(), static_cast<int>(uniform.size));
    }
    // A fragment shader reads through at most GL_MAX_TEXTURE_IMAGE_UNITS samplers (which most
    // linkers hold a program to already), and a unit is below GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS.
    // Units are given from 1 up, so the last sampler's unit is their count.
    uniform.unit = static_cast<GLint>(kernel->samplers.size()) + 1;
    if (uniform.unit > gl.textureUnits) {
      return gpgpu::fail(
          "%s: the kernel has more samplers than this GL's GL_MAX_TEXTURE_IMAGE_UNITS, %d, "
          "the most a fragment shader reads through",
          function, static_cast<int>(gl.textureUnits));
    }
    if (uniform.unit >= context.combinedUnits) {
      return gpgpu::fail(
          "%s: the kernel's samplers need units 1 to %d at least (unit 0 is left to the host), "
          "and this GL's GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, %d, ends them at %d",
          function, static_cast<int>(uniform.unit), static_cast<int>(context.combinedUnits),
          static_cast<int>(context.combinedUnits) - 1);
    }
    kernel->samplers.push_back(i);
    kernel->inputs.push_back(0);
  }
  inProgram(kernel->program, [kernel] {
    for (const Uniform& uniform : kernel->uniforms) {
      if (uniform.unit > 0) glUniform1i(uniform.location, uniform.unit);
    }
  });
  return true;
}

// The length the source declares an array uniform with, where it gives it as a number:
// "uniform float w[3];" or "uniform float[3] w;". 0 where it does not (a macro, a constant
// expression), or the declaration is not found. Comments and preprocessor lines are passed over;
// only statements with the word uniform are read, so a block member or a local of the same name
// is not taken for it.
GLint declaredLength(const char* source, const std::string& name) {
  auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::vector<std::string> tokens;  // of one statement at a time
  // The number of "[N]" at tokens[i], N a literal (a u suffix allowed); 0 for anything else.
  auto lengthAt = [&tokens](size_t i) -> GLint {
    if (i + 2 >= tokens.size() || tokens[i] != "[" || tokens[i + 2] != "]") return 0;
    const char* text = tokens[i + 1].c_str();
    char* end = nullptr;
    const long value = std::strtol(text, &end, 0);
    if (end == text || !(*end == '\0' || ((*end == 'u' || *end == 'U') && end[1] == '\0')))
      return 0;
    return value > 0 && value <= 0x7fffffff ? static_cast<GLint>(value) : 0;
  };
  auto lengthInStatement = [&]() -> GLint {
    if (std::find(tokens.begin(), tokens.end(), "uniform") == tokens.end()) return 0;
    GLint typeLength = 0;  // of "float[3] a, w", every declarator's
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i] == name) return lengthAt(i + 1) > 0 ? lengthAt(i + 1) : typeLength;
      if (i > 0 && lengthAt(i) > 0 && i + 3 < tokens.size() && isWord(tokens[i + 3][0]))
        typeLength = lengthAt(i);
    }
    return 0;
  };
  bool lineStart = true;
  for (const char* p = source; *p != '\0';) {
    if (*p == '\n') {
      lineStart = true;
      ++p;
    } else if (std::isspace(static_cast<unsigned char>(*p))) {
      ++p;
    } else if (p[0] == '/' && p[1] == '/') {
      while (*p != '\0' && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      p += 2;
      while (*p != '\0' && !(p[0] == '*' && p[1] == '/')) ++p;
      if (*p != '\0') p += 2;
    } else if (lineStart && *p == '#') {
      while (*p != '\0' && *p != '\n') p += (p[0] == '\\' && p[1] == '\n') ? 2 : 1;
    } else if (*p == ';' || *p == '{' || *p == '}') {
      const GLint length = lengthInStatement();
      if (length > 0) return length;
      tokens.clear();
      lineStart = false;
      ++p;
    } else {
      const char* start = p++;
      if (isWord(*start)) {
        while (isWord(*p)) ++p;
      }
      tokens.emplace_back(start, p);
      lineStart = false;
    }
  }
  return 0;
}

// Gives each array uniform the length its declaration gives, where that is more than the GL
// kept.
void readDeclaredLengths(gpgpuKernel* kernel, const char* source) {
  for (Uniform& uniform : kernel->uniforms) {
    uniform.declared = uniform.size;
    if (!uniform.array) continue;
    const GLint length = declaredLength(source, uniform.name);
    if (length > uniform.size) uniform.declared = length;
  }
}

// "float a, vec4 b[3], sampler2D x", or "none".
std::string activeList(const gpgpuKernel* kernel, bool samplersOnly) {
  std::string list;
  for (const Uniform& uniform : kernel->uniforms) {
    if (samplersOnly && uniform.unit == 0) continue;
    if (!list.empty()) list += ", ";
    list += typeName(uniform);
    list += ' ';
    list += uniform.name;
    if (uniform.array) list += '[' + std::to_string(uniform.declared) + ']';
  }
  return list.empty() ? "none" : list;
}

// The kernel exists and belongs to the context that is up now.
bool checkKernel(const char* function, const gpgpuKernel* kernel) {
  if (kernel == nullptr) return gpgpu::fail("%s: kernel is NULL", function);
  if (kernel->generation != gpgpu::contextGeneration()) {
    if (gpgpu::ofAnotherThread(function, "kernel", kernel->generation)) return false;
    return gpgpu::fail(
        "%s: the kernel was made in a context that has been released since; only "
        "gpgpuDestroyKernel() takes it now",
        function);
  }
  return true;
}

// The active uniform called name ("a" or "a[0]" for an array), or null with the error listing
// the kernel's active ones.
const Uniform* findUniform(const char* function, const gpgpuKernel* kernel, const char* name,
                           bool samplersOnly) {
  if (name == nullptr) {
    gpgpu::fail("%s: the uniform's name is NULL", function);
    return nullptr;
  }
  for (const Uniform& uniform : kernel->uniforms) {
    const size_t length = uniform.name.size();
    if (strcmp(name, uniform.name.c_str()) == 0 ||
        (uniform.array && strncmp(name, uniform.name.c_str(), length) == 0 &&
         strcmp(name + length, "[0]") == 0)) {
      return &uniform;
    }
  }
  gpgpu::fail(
      "%s: '%s' is no active %s of the kernel (one the compiler found unused is not "
      "active); its active %s: %s",
      function, name, samplersOnly ? "sampler" : "uniform", samplersOnly ? "samplers" : "uniforms",
      activeList(kernel, samplersOnly).c_str());
  return nullptr;
}

// Which function sets a uniform of this kind, for the refusal of the other one.
const char* setterOf(char sentAs) {
  switch (sentAs) {
    case 'f':
      return "gpgpuSetFloats()";
    case 'i':
    case 'u':
    case 'b':
      return "gpgpuSetInts()";
    case 's':
      return "gpgpuSetTexture()";
    default:
      return "no gpgpu... function";
  }
}

void setFloats(const Uniform& u, GLint l, GLsizei n, const float* v) {
  switch (u.type->type) {
    case GL_FLOAT:
      glUniform1fv(l, n, v);
      break;
    case GL_FLOAT_VEC2:
      glUniform2fv(l, n, v);
      break;
    case GL_FLOAT_VEC3:
      glUniform3fv(l, n, v);
      break;
    case GL_FLOAT_VEC4:
      glUniform4fv(l, n, v);
      break;
    case GL_FLOAT_MAT2:
      glUniformMatrix2fv(l, n, GL_FALSE, v);
      break;
    case GL_FLOAT_MAT3:
      glUniformMatrix3fv(l, n, GL_FALSE, v);
      break;
    case GL_FLOAT_MAT4:
      glUniformMatrix4fv(l, n, GL_FALSE, v);
      break;
    case GL_FLOAT_MAT2x3:
      glUniformMatrix2x3fv(l, n, GL_FALSE, v);
      break;
    case GL_FLOAT_MAT2x4:
      glUniformMatrix2x4fv(l, n, GL_FALSE, v);
      break;
    case GL_FLOAT_MAT3x2:
      glUniformMatrix3x2fv(l, n, GL_FALSE, v);
      break;
    case GL_FLOAT_MAT3x4:
      glUniformMatrix3x4fv(l, n, GL_FALSE, v);
      break;
    case GL_FLOAT_MAT4x2:
      glUniformMatrix4x2fv(l, n, GL_FALSE, v);
      break;
    case GL_FLOAT_MAT4x3:
      glUniformMatrix4x3fv(l, n, GL_FALSE, v);
      break;
  }
}

// Ints for int and bool uniforms (glUniform*iv takes both); their bits as unsigned for uint ones.
void setInts(const Uniform& u, GLint l, GLsizei n, const int* v) {
  const GLuint* bits = reinterpret_cast<const GLuint*>(v);
  if (u.type->sentAs == 'u') {
    switch (u.type->components) {
      case 1:
        glUniform1uiv(l, n, bits);
        break;
      case 2:
        glUniform2uiv(l, n, bits);
        break;
      case 3:
        glUniform3uiv(l, n, bits);
        break;
      case 4:
        glUniform4uiv(l, n, bits);
        break;
    }
    return;
  }
  switch (u.type->components) {
    case 1:
      glUniform1iv(l, n, v);
      break;
    case 2:
      glUniform2iv(l, n, v);
      break;
    case 3:
      glUniform3iv(l, n, v);
      break;
    case 4:
      glUniform4iv(l, n, v);
      break;
  }
}

// "a[i]", an element of an array uniform: the uniform, with i in element, for an i below the
// length the array is declared with. Null with element -1 where name is no such element (it may
// be a uniform's whole name), and with the error set and element i for an i beyond the array.
const Uniform* findElement(const char* function, const gpgpuKernel* kernel, const char* name,
                           GLint* element) {
  *element = -1;
  const size_t length = name != nullptr ? std::strlen(name) : 0;
  const char* open = length > 0 && name[length - 1] == ']' ? std::strrchr(name, '[') : nullptr;
  if (open == nullptr || open == name) return nullptr;
  const char* digits = open + 1;
  const size_t count = static_cast<size_t>(name + length - 1 - digits);
  // Decimal, as the GL names elements: "a[01]" or "a[+1]" is none.
  if (count == 0 || count > 9 || (digits[0] == '0' && count > 1)) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return nullptr;
  }
  const GLint index = static_cast<GLint>(std::strtol(digits, nullptr, 10));
  const size_t baseLength = static_cast<size_t>(open - name);
  for (const Uniform& uniform : kernel->uniforms) {
    if (!uniform.array || uniform.unit > 0 || uniform.name.size() != baseLength ||
        uniform.name.compare(0, baseLength, name, baseLength) != 0)
      continue;
    *element = index;
    if (index >= uniform.declared) {
      gpgpu::fail("%s: '%s' is beyond uniform '%s', %s[%d]", function, name, uniform.name.c_str(),
                  typePhrase(uniform).c_str(), static_cast<int>(uniform.declared));
      return nullptr;
    }
    return &uniform;
  }
  return nullptr;
}

// A count of values for a whole uniform: its declared length's, or the length the GL kept, the only
// one a host could learn from the GL.
bool countFits(const char* function, const Uniform& uniform, int count, const char* what) {
  const long long components = uniform.type->components;
  const long long expected = components * uniform.declared;
  if (count == expected || count == components * uniform.size) return true;
  if (uniform.array) {
    return gpgpu::fail("%s: count %d does not match uniform '%s', %s[%d]: %lld %s", function,
                       count, uniform.name.c_str(), typePhrase(uniform).c_str(),
                       static_cast<int>(uniform.declared), expected, what);
  }
  return gpgpu::fail("%s: count %d does not match uniform '%s', %s: %lld %s", function, count,
                     uniform.name.c_str(), typePhrase(uniform).c_str(), expected, what);
}

// A count of values from element "a[i]" on: one element's, or those of all to the array's end.
bool elementCountFits(const char* function, const Uniform& uniform, const char* name,
                      GLint element, int count, const char* what) {
  const long long components = uniform.type->components;
  const long long toEnd = components * (uniform.declared - element);
  if (count == components || count == toEnd) return true;
  const int declared = static_cast<int>(uniform.declared);
  if (toEnd == components) {
    return gpgpu::fail("%s: count %d does not match '%s' of uniform '%s', %s[%d]: %lld %s",
                       function, count, name, uniform.name.c_str(), typePhrase(uniform).c_str(),
                       declared, components, what);
  }
  return gpgpu::fail(
      "%s: count %d does not match '%s' of uniform '%s', %s[%d]: %lld %s, or %lld for the "
      "elements to its end",
      function, count, name, uniform.name.c_str(), typePhrase(uniform).c_str(), declared,
      components, what, toEnd);
}

// gpgpuSetFloats() and gpgpuSetInts(), which differ in the kinds they take and the call that sets.
template <typename T, typename Set>
int setUniform(const char* function, gpgpuKernel* kernel, const char* name, int count,
               const T* values, bool (*takes)(char), const char* what, Set set) {
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !checkKernel(function, kernel)) return 0;
  GLint element = -1;
  const Uniform* uniform = findElement(function, kernel, name, &element);
  if (uniform == nullptr && element < 0) uniform = findUniform(function, kernel, name, false);
  if (uniform == nullptr) return 0;
  if (!takes(uniform->type->sentAs)) {
    return gpgpu::fail("%s: uniform '%s' is %s, which %s sets", function, uniform->name.c_str(),
                       typePhrase(*uniform).c_str(), setterOf(uniform->type->sentAs));
  }
  const long long components = uniform->type->components;
  if (element >= 0 ? !elementCountFits(function, *uniform, name, element, count, what)
                   : !countFits(function, *uniform, count, what))
    return 0;
  if (values == nullptr) return gpgpu::fail("%s: values is NULL", function);
  if (!gpgpu::noPendingError(function)) return 0;
  // The elements the GL kept of those given; the ones past them it dropped are not sent.
  const GLint first = element > 0 ? element : 0;
  const long long given = count / components;
  const GLsizei sent = static_cast<GLsizei>(
      std::min<long long>(given, uniform->size > first ? uniform->size - first : 0));
  const GLint location = first == 0 ? uniform->location
                         : sent > 0 ? glGetUniformLocation(kernel->program, name)
                                    : -1;
  if (sent > 0 && location >= 0)
    inProgram(kernel->program, [&] { set(*uniform, location, sent, values); });
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) {
    return gpgpu::fail("%s: setting uniform '%s' failed with %s", function, uniform->name.c_str(),
                       gpgpu::glErrorName(error));
  }
  gpgpu::clearError();
  return 1;
}

bool takesFloats(char sentAs) { return sentAs == 'f'; }

bool takesInts(char sentAs) { return sentAs == 'i' || sentAs == 'u' || sentAs == 'b'; }

// The triangle of a run (see vertexSource): the viewport and more, in clip coordinates.
void drawTriangle() {
  glBegin(GL_TRIANGLES);
  glVertex2f(-1.0f, -1.0f);
  glVertex2f(3.0f, -1.0f);
  glVertex2f(-1.0f, 3.0f);
  glEnd();
}

// For the length of a draw: the host's rasterisation state that would keep the triangle from
// covering every output texel once with the kernel's own values, though none of it is a
// per-fragment test: the capabilities of KernelContext (culling, stipple, smoothing, rasterizer
// discard, clip planes), polygon modes other than GL_FILL, and fragment colour clamping. Each is
// read, and only what differs from what a run needs is changed and put back, so that a host that
// leaves them as glInit() does pays for the reads alone.
class RasterisationSetAside {
 public:
  explicit RasterisationSetAside(const KernelContext& context) : context_(context) {
    for (int i = 0; i < context.rasterCapabilityCount; ++i) {
      if (glIsEnabled(context.rasterCapabilities[i])) {
        glDisable(context.rasterCapabilities[i]);
        turnedOff_ |= uint64_t{1} << i;
      }
    }
    glGetIntegerv(GL_POLYGON_MODE, polygonMode_);
    filled_ = polygonMode_[0] != GL_FILL || polygonMode_[1] != GL_FILL;
    if (filled_) glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    if (context.clampColor != nullptr) {
      glGetIntegerv(GL_CLAMP_FRAGMENT_COLOR, &clamp_);
      if (clamp_ == GL_TRUE) context.clampColor(GL_CLAMP_FRAGMENT_COLOR, GL_FALSE);
    }
  }
  ~RasterisationSetAside() {
    if (clamp_ == GL_TRUE) context_.clampColor(GL_CLAMP_FRAGMENT_COLOR, GL_TRUE);
    if (filled_) {
      glPolygonMode(GL_FRONT, static_cast<GLenum>(polygonMode_[0]));
      glPolygonMode(GL_BACK, static_cast<GLenum>(polygonMode_[1]));
    }
    for (int i = 0; turnedOff_ != 0; ++i, turnedOff_ >>= 1) {
      if (turnedOff_ & 1) glEnable(context_.rasterCapabilities[i]);
    }
  }
  RasterisationSetAside(const RasterisationSetAside&) = delete;
  RasterisationSetAside& operator=(const RasterisationSetAside&) = delete;

 private:
  const KernelContext& context_;
  uint64_t turnedOff_ = 0;  // bit i: rasterCapabilities[i] was on
  GLint polygonMode_[2] = {GL_FILL, GL_FILL};
  bool filled_ = false;  // the polygon modes were changed to GL_FILL
  GLint clamp_ = GL_FIXED_ONLY;
};

// The checks of a run: every texture valid and all outputs of one size, none an input.
bool checkRun(const gpgpu::Gl& gl, const char* function, const gpgpuKernel* kernel,
              const GLuint* outputs, int outputCount, gpgpu::TextureShape* shape) {
  if (outputs == nullptr) return gpgpu::fail("%s: outputs is NULL", function);
  const int limit = gl.maxOutputs < outputLimit ? gl.maxOutputs : outputLimit;
  if (outputCount < 1 || outputCount > limit) {
    return gpgpu::fail("%s: outputCount %d is not within 1 to %d, this GL's GL_MAX_DRAW_BUFFERS",
                       function, outputCount, limit);
  }
  if (!gl.framebufferObject) {
    return gpgpu::fail(
        "%s: a run needs GL 3.0 or GL_ARB_framebuffer_object, and this GL has "
        "neither",
        function);
  }
  if (!gpgpu::noPendingError(function)) return false;
  for (int i = 0; i < outputCount; ++i) {
    gpgpu::TextureShape output{};
    if (!gpgpu::checkTexture(function, "output", outputs[i], &output)) return false;
    if (!checkOutputKind(function, kernel, i, outputs[i], *output.format)) return false;
    if (i == 0) {
      *shape = output;
    } else if (output.width != shape->width || output.height != shape->height) {
      return gpgpu::fail(
          "%s: output %u is %d x %d, output %u %d x %d; a run's outputs are of one "
          "size",
          function, outputs[i], output.width, output.height, outputs[0], shape->width,
          shape->height);
    }
    for (int j = 0; j < i; ++j) {
      if (outputs[j] == outputs[i]) {
        return gpgpu::fail("%s: output %u is given twice", function, outputs[i]);
      }
    }
  }
  if (shape->width > gl.maxViewport[0] || shape->height > gl.maxViewport[1]) {
    return gpgpu::fail("%s: the outputs' %d x %d is beyond this GL's GL_MAX_VIEWPORT_DIMS, %d x %d",
                       function, shape->width, shape->height, static_cast<int>(gl.maxViewport[0]),
                       static_cast<int>(gl.maxViewport[1]));
  }
  for (size_t s = 0; s < kernel->samplers.size(); ++s) {
    const Uniform& sampler = kernel->uniforms[kernel->samplers[s]];
    const GLuint input = kernel->inputs[s];
    if (input == 0) {
      return gpgpu::fail("%s: sampler '%s' has no texture; gpgpuSetTexture() gives it one",
                         function, sampler.name.c_str());
    }
    // Checked in full again, as the host may have deleted the texture since it was set and made
    // the name another (a 3D texture, one of a format the layer does not take, or of a kind the
    // sampler does not read), which the sampler would read as zeros or undefined values.
    gpgpu::TextureShape inputShape{};
    if (!gpgpu::checkTexture(function, "input", input, &inputShape)) {
      const std::string reason = gpgpu::lastError();
      return gpgpu::fail("%s; it is the texture of sampler '%s', which gpgpuSetTexture() set",
                         reason.c_str(), sampler.name.c_str());
    }
    if (!checkSamplerKind(function, sampler, input, *inputShape.format, true)) return false;
    if (!gpgpu::checkSampled(function, "input", input, *inputShape.format)) {
      const std::string reason = gpgpu::lastError();
      return gpgpu::fail("%s; it is the texture of sampler '%s'", reason.c_str(),
                         sampler.name.c_str());
    }
    for (int i = 0; i < outputCount; ++i) {
      if (outputs[i] == input) {
        return gpgpu::fail(
            "%s: output %u is also the input of sampler '%s', a feedback loop "
            "whose result the GL leaves undefined",
            function, input, sampler.name.c_str());
      }
    }
  }
  return true;
}

// The framebuffer runs draw into: the layer's own, not the library's, which stays as glInit()
// left it, with no attachments. Its outputs stay attached after a run, because any change of the
// attachments, a detach included, is a change of framebuffer that makes llvmpipe rasterise all it
// has queued at once (measured: a 1 x 1 run took 6 us with its output left attached, 250 us when
// detached after each run). The outputs are attached again at every run, by name, so that a name
// the host deleted and made again is attached as the new texture: the GL cannot tell whether the
// object attached is still the one of that name. That is not free in Mesa, which tests the
// framebuffer's completeness afresh after it, but it is a few per cent of a 1 x 1 run (measured:
// 2200 instructions of 66 000, the status check included). Each context has its own
// (LayerState::run).

// Binds the run framebuffer for drawing with the outputs as its draw buffers, and gives its status.
GLenum attachOutputs(const gpgpu::Gl& gl, const GLuint* outputs, int outputCount) {
  gpgpu::RunFramebuffer& run = gpgpu::layer().run;
  GLuint& runFramebuffer = run.framebuffer;
  GLuint* attached = run.attached;
  int& drawBufferCount = run.drawBufferCount;
  if (runFramebuffer == 0) glGenFramebuffers(1, &runFramebuffer);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, runFramebuffer);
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
  return glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
}

}  // namespace

void gpgpu::detachFromRuns(const Gl& gl, GLuint texture) {
  RunFramebuffer& run = layer().run;
  const GLuint runFramebuffer = run.framebuffer;
  GLuint* attached = run.attached;
  const int drawBufferCount = run.drawBufferCount;
  if (runFramebuffer == 0) return;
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

const char* gpgpuError(void) { return gpgpu::lastError(); }

gpgpuKernel* gpgpuCreateKernel(const char* fragmentSource) {
  static const char function[] = "gpgpuCreateKernel";
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr) return nullptr;
  if (fragmentSource == nullptr) {
    gpgpu::fail("%s: fragmentSource is NULL", function);
    return nullptr;
  }
  if (!gpgpu::noPendingError(function)) return nullptr;
  const KernelContext* context = enterKernels(function);
  if (context == nullptr) return nullptr;

  const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(shader, 1, &fragmentSource, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (!compiled) {
    const std::string log = infoLog(shader, false);
    glDeleteShader(shader);
    const char* integerType = integerTypeBefore130(fragmentSource);
    if (log.empty()) {
      gpgpu::fail("%s: the fragment shader did not compile, and the GL gave no log", function);
    } else if (integerType != nullptr && log.find("unexpected NEW_IDENTIFIER") != std::string::npos) {
      // The compiler's words alone do not say that the name it did not know is a type of a later
      // GLSL; the log stays first and whole.
      bool esProfile = false;
      const long version = glslVersion(fragmentSource, &esProfile);
      gpgpu::fail("%s%s%s: the kernel uses %s, and integer samplers and types (isampler2D, "
                  "usampler2D, uint, uvec2 to uvec4) need #version 130 or later; its source "
                  "says %s",
                  log.c_str(), log.back() == '\n' ? "" : "\n", function, integerType,
                  version == 0 ? "no #version, which is GLSL 1.10"
                               : ("#version " + std::to_string(version)).c_str());
    } else {
      gpgpu::failVerbatim(log.c_str());
    }
    return nullptr;
  }
  // The vertex stage: the shared one, or one of the kernel's own GLSL ES version.
  GLuint vertexShader = context->vertexShader;
  const std::string esVersion = esVersionLine(fragmentSource);
  if (!esVersion.empty()) {
    const std::string source =
        esVersion + (esVersion == "#version 100\n" ? esVertexBody100 : esVertexBody300);
    vertexShader = compileVertexStage(function, source.c_str());
    if (vertexShader == 0) {
      glDeleteShader(shader);
      return nullptr;
    }
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertexShader);
  glAttachShader(program, shader);
  glBindAttribLocation(program, 0, vertexAttribute);
  glLinkProgram(program);
  // The program keeps what it linked; the shaders are of no more use to it.
  glDetachShader(program, vertexShader);
  glDetachShader(program, shader);
  glDeleteShader(shader);
  if (vertexShader != context->vertexShader) glDeleteShader(vertexShader);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    const std::string log = infoLog(program, true);
    glDeleteProgram(program);
    if (log.empty())
      gpgpu::fail("%s: the kernel did not link, and the GL gave no log", function);
    else
      gpgpu::failVerbatim(log.c_str());
    return nullptr;
  }

  gpgpuKernel* kernel = new (std::nothrow) gpgpuKernel;
  if (kernel == nullptr) {
    glDeleteProgram(program);
    gpgpu::fail("%s: no memory for the kernel", function);
    return nullptr;
  }
  kernel->program = program;
  kernel->generation = gpgpu::contextGeneration();
  bool made = readUniforms(*g, *context, kernel);
  readDeclaredLengths(kernel, fragmentSource);
  if (made) readOutputKinds(*g, kernel);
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

int gpgpuSetTexture(gpgpuKernel* kernel, const char* sampler, GLuint texture) {
  static const char function[] = "gpgpuSetTexture";
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !checkKernel(function, kernel)) return 0;
  const Uniform* uniform = findUniform(function, kernel, sampler, true);
  if (uniform == nullptr) return 0;
  if (uniform->unit == 0) {
    return gpgpu::fail("%s: '%s' is %s, not a sampler; %s sets it", function,
                       uniform->name.c_str(), typePhrase(*uniform).c_str(),
                       setterOf(uniform->type->sentAs));
  }
  if (!gpgpu::noPendingError(function)) return 0;
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkTexture(function, "texture", texture, &shape)) return 0;
  if (!checkSamplerKind(function, *uniform, texture, *shape.format, false)) return 0;
  kernel->inputs[static_cast<size_t>(uniform->unit - 1)] = texture;
  gpgpu::clearError();
  return 1;
}

int gpgpuSetFloats(gpgpuKernel* kernel, const char* uniform, int count, const float* values) {
  return setUniform("gpgpuSetFloats", kernel, uniform, count, values, takesFloats, "floats",
                    setFloats);
}

int gpgpuSetInts(gpgpuKernel* kernel, const char* uniform, int count, const int* values) {
  return setUniform("gpgpuSetInts", kernel, uniform, count, values, takesInts, "ints", setInts);
}

const gpgpuUniformTypeInfo* gpgpuUniformTypeTable(int* count) {
  if (count != nullptr) *count = servedTypeCount;
  return uniformTypes;
}

int gpgpuUniformType(const gpgpuKernel* kernel, const char* uniform, GLenum* type, int* length) {
  static const char function[] = "gpgpuUniformType";
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !checkKernel(function, kernel)) return 0;
  GLint element = -1;
  const Uniform* found = findElement(function, kernel, uniform, &element);
  if (found == nullptr && element < 0) found = findUniform(function, kernel, uniform, false);
  if (found == nullptr) return 0;
  if (type != nullptr) *type = found->type->type;
  if (length != nullptr) *length = static_cast<int>(found->declared);
  gpgpu::clearError();
  return 1;
}

int gpgpuRun(gpgpuKernel* kernel, const GLuint* outputs, int outputCount) {
  static const char function[] = "gpgpuRun";
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !checkKernel(function, kernel)) return 0;
  kernel->timed = false;
  gpgpu::TextureShape shape{};
  if (!checkRun(*g, function, kernel, outputs, outputCount, &shape)) return 0;
  // Made with the kernel, in its context, which checkKernel() found is this one.
  const KernelContext* context = enterKernels(function);
  if (context == nullptr) return 0;
  if (!gpgpu::hostPassesAllowed(function, *g)) return 0;
  const gpgpu::TransformFeedbackPaused paused(*g);  // ends after the host's program is back

  // The host's state a run changes, to be put back.
  GLint drawFramebuffer = 0, viewport[4] = {}, program = 0, activeUnit = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
  glGetIntegerv(GL_VIEWPORT, viewport);
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);

  const GLenum status = attachOutputs(*g, outputs, outputCount);
  const bool complete = status == GL_FRAMEBUFFER_COMPLETE;
  if (complete) {
    const GLsizei inputCount = static_cast<GLsizei>(kernel->inputs.size());
    // The active unit's 2D binding is what transferFromTexture() reads and a host's glTexImage2D
    // changes, so it is put back should the active unit be one of the samplers'.
    GLint activeBinding = 0;
    bool activeIsInput = false;
    if (inputCount > 0) {
      glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit);
      activeIsInput = activeUnit > GL_TEXTURE0 && activeUnit <= GL_TEXTURE0 + inputCount;
      if (activeIsInput) glGetIntegerv(GL_TEXTURE_BINDING_2D, &activeBinding);
    }
    if (inputCount > 0 && g->multiBind) {
      glBindTextures(1, inputCount, kernel->inputs.data());
    } else if (inputCount > 0) {
      for (GLsizei s = 0; s < inputCount; ++s) {
        glActiveTexture(GL_TEXTURE1 + static_cast<GLenum>(s));
        glBindTexture(GL_TEXTURE_2D, kernel->inputs[static_cast<size_t>(s)]);
      }
      glActiveTexture(static_cast<GLenum>(activeUnit));
    }
    // The program and viewport are changed, and put back, only where the host's differ from the
    // run's: a host that runs one kernel over a domain of its outputs' size pays for neither.
    // Putting the host's program back is most of a small run's host time on llvmpipe, though not
    // in glUseProgram: after any change of program, as after a change of a uniform or an input,
    // llvmpipe stores a new copy of its fragment state at the next draw (measured: a 1 x 1 run
    // of 66 000 instructions, 21 000 with the kernel's program left in use). The host's state
    // after a run is the layer's promise, so it is paid.
    const bool programChanges = static_cast<GLuint>(program) != kernel->program;
    const bool viewportChanges = viewport[0] != 0 || viewport[1] != 0 ||
                                 viewport[2] != shape.width || viewport[3] != shape.height;
    if (programChanges) glUseProgram(kernel->program);
    if (viewportChanges) glViewport(0, 0, shape.width, shape.height);
    {
      RasterisationSetAside setAside(*context);
      if (kernel->timing) glQueryCounter(kernel->timer[0], GL_TIMESTAMP);
      drawTriangle();
      if (kernel->timing) glQueryCounter(kernel->timer[1], GL_TIMESTAMP);
    }
    if (programChanges) glUseProgram(static_cast<GLuint>(program));
    if (activeIsInput) glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(activeBinding));
    if (viewportChanges) glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFramebuffer));

  if (!complete) {
    glGetError();  // what the incomplete framebuffer made the GL record is told by its status
    return gpgpu::fail("%s: the outputs make an incomplete framebuffer: %s", function,
                       gpgpu::framebufferStatusWords(status));
  }
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) {
    return gpgpu::fail("%s: the run failed with %s", function, gpgpu::glErrorName(error));
  }
  kernel->timed = kernel->timing;
  gpgpu::clearError();
  return 1;
}

int gpgpuTimeRuns(gpgpuKernel* kernel, int enabled) {
  static const char function[] = "gpgpuTimeRuns";
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !checkKernel(function, kernel)) return 0;
  if (!enabled) {
    kernel->timing = false;
    kernel->timed = false;
    gpgpu::clearError();
    return 1;
  }
  if (!g->timerQuery) {
    return gpgpu::fail("%s: this GL has no timer query (neither GL 3.3 nor GL_ARB_timer_query)",
                       function);
  }
  if (kernel->timer[0] == 0) {
    if (!gpgpu::noPendingError(function)) return 0;
    glGenQueries(2, kernel->timer);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
      glDeleteQueries(2, kernel->timer);
      kernel->timer[0] = kernel->timer[1] = 0;
      return gpgpu::fail("%s: making the timer queries failed with %s", function,
                         gpgpu::glErrorName(error));
    }
  }
  kernel->timing = true;
  gpgpu::clearError();
  return 1;
}

double gpgpuRunSeconds(const gpgpuKernel* kernel) {
  static const char function[] = "gpgpuRunSeconds";
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !checkKernel(function, kernel)) return -1.0;
  if (!g->timerQuery) {
    gpgpu::fail("%s: this GL has no timer query (neither GL 3.3 nor GL_ARB_timer_query)", function);
    return -1.0;
  }
  if (!kernel->timing) {
    gpgpu::fail("%s: the kernel's runs are not timed; gpgpuTimeRuns(kernel, 1) times them",
                function);
    return -1.0;
  }
  if (!kernel->timed) {
    gpgpu::fail("%s: the kernel has not run since its runs were timed, or its last run failed",
                function);
    return -1.0;
  }
  GLuint64 start = 0, end = 0;
  glGetQueryObjectui64v(kernel->timer[0], GL_QUERY_RESULT, &start);
  glGetQueryObjectui64v(kernel->timer[1], GL_QUERY_RESULT, &end);
  gpgpu::clearError();
  return end > start ? static_cast<double>(end - start) * 1e-9 : 0.0;
}

void gpgpuDestroyKernel(gpgpuKernel* kernel) {
  if (kernel == nullptr) {
    gpgpu::clearError();
    return;
  }
  // Of a context released since, the GL objects went with it; of another thread's context, they
  // are left to go with that context, as no GL call may be made there, and the error says so.
  const bool ours = gpgpu::contextIsUp() && kernel->generation == gpgpu::contextGeneration();
  if (!ours && gpgpu::ofAnotherThread("gpgpuDestroyKernel", "kernel", kernel->generation)) {
    delete kernel;
    return;
  }
  if (ours && gpgpu::enter("gpgpuDestroyKernel") != nullptr) {
    if (kernel->timer[0] != 0) glDeleteQueries(2, kernel->timer);
    glDeleteProgram(kernel->program);
    // Mesa's llvmpipe keeps a deleted program's compiled code until the commands that drew with
    // it are flushed: without this, a host that makes and drops kernels in a loop keeps about
    // 100 KiB for each until its next transfer.
    glFlush();
    gpgpu::clearError();
  } else if (!ours) {
    gpgpu::clearError();
  }
  delete kernel;
}
