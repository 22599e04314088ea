// Kernels: a host's fragment shader, compiled and linked alone, drawn once over its outputs.
//
// What a kernel knows of its program is read once, when it is made: its active uniforms with
// their types, sizes and locations, and a texture unit for each sampler. A run then checks its
// textures, sets the few pieces of state a draw needs and puts the host's back, and allocates
// nothing: every list it walks was sized when the kernel was made.

#include "kernel.h"
#include "layer.h"
#include "state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// How a uniform's values are given: which gpgpuSet... function takes it, and how many per element.
enum class Kind { floats, ints, uints, bools, sampler2D, otherSampler, unsupported };

struct UniformType {
  GLenum type;
  const char* glsl;
  Kind kind;
  int components;
};

constexpr UniformType uniformTypes[] = {
    {GL_FLOAT, "float", Kind::floats, 1},
    {GL_FLOAT_VEC2, "vec2", Kind::floats, 2},
    {GL_FLOAT_VEC3, "vec3", Kind::floats, 3},
    {GL_FLOAT_VEC4, "vec4", Kind::floats, 4},
    {GL_FLOAT_MAT2, "mat2", Kind::floats, 4},
    {GL_FLOAT_MAT3, "mat3", Kind::floats, 9},
    {GL_FLOAT_MAT4, "mat4", Kind::floats, 16},
    {GL_FLOAT_MAT2x3, "mat2x3", Kind::floats, 6},
    {GL_FLOAT_MAT2x4, "mat2x4", Kind::floats, 8},
    {GL_FLOAT_MAT3x2, "mat3x2", Kind::floats, 6},
    {GL_FLOAT_MAT3x4, "mat3x4", Kind::floats, 12},
    {GL_FLOAT_MAT4x2, "mat4x2", Kind::floats, 8},
    {GL_FLOAT_MAT4x3, "mat4x3", Kind::floats, 12},
    {GL_INT, "int", Kind::ints, 1},
    {GL_INT_VEC2, "ivec2", Kind::ints, 2},
    {GL_INT_VEC3, "ivec3", Kind::ints, 3},
    {GL_INT_VEC4, "ivec4", Kind::ints, 4},
    {GL_UNSIGNED_INT, "uint", Kind::uints, 1},
    {GL_UNSIGNED_INT_VEC2, "uvec2", Kind::uints, 2},
    {GL_UNSIGNED_INT_VEC3, "uvec3", Kind::uints, 3},
    {GL_UNSIGNED_INT_VEC4, "uvec4", Kind::uints, 4},
    {GL_BOOL, "bool", Kind::bools, 1},
    {GL_BOOL_VEC2, "bvec2", Kind::bools, 2},
    {GL_BOOL_VEC3, "bvec3", Kind::bools, 3},
    {GL_BOOL_VEC4, "bvec4", Kind::bools, 4},
    {GL_SAMPLER_2D, "sampler2D", Kind::sampler2D, 1},
    {GL_SAMPLER_1D, "sampler1D", Kind::otherSampler, 1},
    {GL_SAMPLER_3D, "sampler3D", Kind::otherSampler, 1},
    {GL_SAMPLER_CUBE, "samplerCube", Kind::otherSampler, 1},
    {GL_SAMPLER_2D_SHADOW, "sampler2DShadow", Kind::otherSampler, 1},
    {GL_SAMPLER_2D_RECT, "sampler2DRect", Kind::otherSampler, 1},
    {GL_SAMPLER_2D_ARRAY, "sampler2DArray", Kind::otherSampler, 1},
    {GL_SAMPLER_BUFFER, "samplerBuffer", Kind::otherSampler, 1},
    {GL_INT_SAMPLER_2D, "isampler2D", Kind::sampler2D, 1},
    {GL_UNSIGNED_INT_SAMPLER_2D, "usampler2D", Kind::sampler2D, 1},
    {GL_DOUBLE, "double", Kind::unsupported, 1},
    {GL_DOUBLE_VEC2, "dvec2", Kind::unsupported, 2},
    {GL_DOUBLE_VEC3, "dvec3", Kind::unsupported, 3},
    {GL_DOUBLE_VEC4, "dvec4", Kind::unsupported, 4},
};

// For a type the table does not know: a later GL's, an image, a double matrix.
constexpr UniformType unknownType = {0, "a type", Kind::unsupported, 1};

// "a float", "an ivec2": the type with its article, for a message.
const char* articleOf(const UniformType& type) { return type.glsl[0] == 'i' ? "an" : "a"; }

const UniformType& typeOf(GLenum type) {
  for (const UniformType& known : uniformTypes) {
    if (known.type == type) return known;
  }
  return unknownType;
}

struct Uniform {
  std::string name;  // as in the source, without the "[0]" the GL gives an array
  const UniformType* type;
  GLint size;  // the active array length; 1 for a single value
  bool array;
  GLint location;
  GLint unit;  // a sampler's texture unit; 0 for other uniforms
  // An array's length as the source declares it, at least size: the GL drops the elements past
  // the last one the kernel uses, and a host gives values for all it declared.
  GLint declared = 1;
};

// The draw buffers of a run, GL_COLOR_ATTACHMENT0 up: as many as any GL of today has outputs.
constexpr int outputLimit = 32;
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

// The uniform's values set in the kernel's program; the host's program in use is put back. Run
// at set time only, so glUseProgram's cost is no run's.
template <typename Set>
void inProgram(GLuint program, Set set) {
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

// The kind of texture a sampler reads: sampler2D float ones, isampler2D int, usampler2D uint.
int samplerKind(GLenum type) {
  return type == GL_INT_SAMPLER_2D            ? GPGPU_KIND_INT
         : type == GL_UNSIGNED_INT_SAMPLER_2D ? GPGPU_KIND_UINT
                                              : GPGPU_KIND_FLOAT;
}

const char* kindWords(int kind) {
  return kind == GPGPU_KIND_INT ? "int" : kind == GPGPU_KIND_UINT ? "uint" : "float";
}

// The texture a sampler is given is of the kind it reads; a sampler2D on an int texture would
// read undefined values, an isampler2D on a float one zeros.
bool checkSamplerKind(const char* function, const Uniform& sampler, GLuint texture,
                      const gpgpuFormatInfo& format) {
  if (samplerKind(sampler.type->type) == kindAsSeen(format)) return true;
  const int wanted = kindAsSeen(format);
  return gpgpu::fail("%s: sampler '%s' is %s %s; texture %u is %s, which %s reads", function,
                     sampler.name.c_str(), articleOf(*sampler.type), sampler.type->glsl, texture,
                     format.name,
                     wanted == GPGPU_KIND_INT    ? "an isampler2D"
                     : wanted == GPGPU_KIND_UINT ? "a usampler2D"
                                                 : "a sampler2D");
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
    const Kind kind = typeOf(static_cast<GLenum>(values[0])).kind;
    const int seen = kind == Kind::floats ? GPGPU_KIND_FLOAT
                     : kind == Kind::ints ? GPGPU_KIND_INT
                     : kind == Kind::uints ? GPGPU_KIND_UINT
                                           : 0;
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
      kindAsSeen(format) == GPGPU_KIND_INT ? "an" : "a", kindWords(kindAsSeen(format)));
}

// Reads the active uniforms and gives each sampler a unit. False, with the error set, for a
// uniform the kernel cannot serve.
bool readUniforms(const gpgpu::Gl& gl, gpgpuKernel* kernel) {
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
        std::string(buffer.data(), static_cast<size_t>(length)), &typeOf(type), size, false, -1, 0};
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
    if (uniform.type->kind == Kind::otherSampler) {
      return gpgpu::fail(
          "%s: sampler '%s' is a %s; a kernel reads 2D textures through sampler2D, "
          "isampler2D and usampler2D only",
          function, uniform.name.c_str(), uniform.type->glsl);
    }
    if (uniform.type->kind != Kind::sampler2D) continue;
    if (uniform.array) {
      return gpgpu::fail(
          "%s: sampler '%s' is an array of %d; give each sampler a name of its "
          "own",
          function, uniform.name.c_str(), static_cast<int>(uniform.size));
    }
    uniform.unit = static_cast<GLint>(kernel->samplers.size()) + 1;
    if (uniform.unit >= gl.textureUnits) {
      return gpgpu::fail(
          "%s: more samplers than this GL's GL_MAX_TEXTURE_IMAGE_UNITS, %d, "
          "leaves units for, unit 0 being the host's (at most %d)",
          function, static_cast<int>(gl.textureUnits), static_cast<int>(gl.textureUnits) - 1);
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
    list += uniform.type->glsl;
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
const char* setterOf(Kind kind) {
  switch (kind) {
    case Kind::floats:
      return "gpgpuSetFloats()";
    case Kind::ints:
    case Kind::uints:
    case Kind::bools:
      return "gpgpuSetInts()";
    case Kind::sampler2D:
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
  if (u.type->kind == Kind::uints) {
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
      gpgpu::fail("%s: '%s' is beyond uniform '%s', %s %s[%d]", function, name,
                  uniform.name.c_str(), articleOf(*uniform.type), uniform.type->glsl,
                  static_cast<int>(uniform.declared));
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
    return gpgpu::fail("%s: count %d does not match uniform '%s', %s %s[%d]: %lld %s", function,
                       count, uniform.name.c_str(), articleOf(*uniform.type), uniform.type->glsl,
                       static_cast<int>(uniform.declared), expected, what);
  }
  return gpgpu::fail("%s: count %d does not match uniform '%s', %s %s: %lld %s", function, count,
                     uniform.name.c_str(), articleOf(*uniform.type), uniform.type->glsl, expected,
                     what);
}

// A count of values from element "a[i]" on: one element's, or those of all to the array's end.
bool elementCountFits(const char* function, const Uniform& uniform, const char* name,
                      GLint element, int count, const char* what) {
  const long long components = uniform.type->components;
  const long long toEnd = components * (uniform.declared - element);
  if (count == components || count == toEnd) return true;
  const int declared = static_cast<int>(uniform.declared);
  if (toEnd == components) {
    return gpgpu::fail("%s: count %d does not match '%s' of uniform '%s', %s %s[%d]: %lld %s",
                       function, count, name, uniform.name.c_str(), articleOf(*uniform.type),
                       uniform.type->glsl, declared, components, what);
  }
  return gpgpu::fail(
      "%s: count %d does not match '%s' of uniform '%s', %s %s[%d]: %lld %s, or %lld for the "
      "elements to its end",
      function, count, name, uniform.name.c_str(), articleOf(*uniform.type), uniform.type->glsl,
      declared, components, what, toEnd);
}

// gpgpuSetFloats() and gpgpuSetInts(), which differ in the kinds they take and the call that sets.
template <typename T, typename Set>
int setUniform(const char* function, gpgpuKernel* kernel, const char* name, int count,
               const T* values, bool (*takes)(Kind), const char* what, Set set) {
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !checkKernel(function, kernel)) return 0;
  GLint element = -1;
  const Uniform* uniform = findElement(function, kernel, name, &element);
  if (uniform == nullptr && element < 0) uniform = findUniform(function, kernel, name, false);
  if (uniform == nullptr) return 0;
  if (!takes(uniform->type->kind)) {
    return gpgpu::fail("%s: uniform '%s' is %s %s, which %s sets", function, uniform->name.c_str(),
                       articleOf(*uniform->type), uniform->type->glsl,
                       setterOf(uniform->type->kind));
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

bool takesFloats(Kind kind) { return kind == Kind::floats; }

bool takesInts(Kind kind) {
  return kind == Kind::ints || kind == Kind::uints || kind == Kind::bools;
}

// The inverse of a 4 x 4 matrix, column-major as the GL keeps it, by Gauss-Jordan elimination
// with partial pivoting; false for one that maps space onto less than space.
bool invert(const double (&m)[16], double (&inverse)[16]) {
  double a[4][8];
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      a[row][column] = m[column * 4 + row];
      a[row][column + 4] = row == column ? 1.0 : 0.0;
    }
  }
  for (int column = 0; column < 4; ++column) {
    int pivot = column;
    for (int row = column + 1; row < 4; ++row) {
      if (std::fabs(a[row][column]) > std::fabs(a[pivot][column])) pivot = row;
    }
    if (!(std::fabs(a[pivot][column]) > 1e-300)) return false;  // NaN fails too
    std::swap(a[pivot], a[column]);
    const double scale = 1.0 / a[column][column];
    for (double& v : a[column]) v *= scale;
    for (int row = 0; row < 4; ++row) {
      if (row == column) continue;
      const double factor = a[row][column];
      for (int k = 0; k < 8; ++k) a[row][k] -= factor * a[column][k];
    }
  }
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) inverse[column * 4 + row] = a[row][column + 4];
  }
  return true;
}

// The object coordinates of the quad whose clip coordinates are the corners of the viewport,
// (-1, -1) to (1, 1) at depth 0, under the host's projection and model-view. Drawing through the
// host's matrices, rather than loading identities around the draw, changes no GL state: a matrix
// change makes Mesa upload the vertex stage's constants again at the next draw (measured: 0.45 us
// of a 3.1 us run of a 1 x 1 kernel on llvmpipe). False where the matrices have no inverse.
//
// The matrices are read each run, as the host may change them at any time, but the corners are
// worked out again only when they differ from the last run's: a host that leaves glInit()'s
// matrices alone pays for two queries and a comparison, not a product and an inversion. Keyed on
// the values alone, so that no context or host call can make the cache stale.
struct QuadCache {
  bool valid = false;
  double matrices[32];  // the projection, then the model-view, as the last run read them
  double corners[4][4];
};
QuadCache quadCache;

bool quadCorners(double (&corners)[4][4]) {
  double matrices[32];
  glGetDoublev(GL_PROJECTION_MATRIX, matrices);
  glGetDoublev(GL_MODELVIEW_MATRIX, matrices + 16);
  if (quadCache.valid && std::memcmp(matrices, quadCache.matrices, sizeof matrices) == 0) {
    std::memcpy(corners, quadCache.corners, sizeof corners);
    return true;
  }
  const double* projection = matrices;
  const double* modelView = matrices + 16;
  double product[16], inverse[16];
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += projection[k * 4 + row] * modelView[column * 4 + k];
      product[column * 4 + row] = sum;
    }
  }
  if (!invert(product, inverse)) return false;
  static const double clip[4][2] = {{-1.0, -1.0}, {1.0, -1.0}, {1.0, 1.0}, {-1.0, 1.0}};
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      corners[c][row] = inverse[0 * 4 + row] * clip[c][0] + inverse[1 * 4 + row] * clip[c][1] +
                        inverse[3 * 4 + row];
    }
  }
  std::memcpy(quadCache.matrices, matrices, sizeof matrices);
  std::memcpy(quadCache.corners, corners, sizeof corners);
  quadCache.valid = true;
  return true;
}

// The quad over the whole viewport, its texture coordinates the corners of [0, 1]^2, so that a
// fragment's gl_TexCoord[0] is its texel's centre.
void drawQuad(const double (&corners)[4][4]) {
  static const float texture[4][2] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}};
  glBegin(GL_QUADS);
  for (int c = 0; c < 4; ++c) {
    glTexCoord2f(texture[c][0], texture[c][1]);
    glVertex4d(corners[c][0], corners[c][1], corners[c][2], corners[c][3]);
  }
  glEnd();
}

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
    // Checked in full when it was set; here only that it is still there, as the draw would
    // otherwise bind a deleted name (which glBindTexture makes a new, empty texture).
    if (!glIsTexture(input)) {
      return gpgpu::fail("%s: input %u of sampler '%s' is no texture (deleted since it was set)",
                         function, input, sampler.name.c_str());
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
// detached after each run). Attaching the same texture again is a no-op in the GL, and by name, so
// a name the host deleted and made again is attached as the new texture.
GLuint runFramebuffer = 0;
unsigned runFramebufferGeneration = 0;
GLuint attached[outputLimit] = {};  // what each colour attachment holds, by name
int drawBufferCount = 0;            // the draw buffers set, 0 to drawBufferCount - 1

// Binds the run framebuffer for drawing with the outputs as its draw buffers, and gives its status.
GLenum attachOutputs(const gpgpu::Gl& gl, const GLuint* outputs, int outputCount) {
  if (runFramebufferGeneration != gpgpu::contextGeneration()) {
    glGenFramebuffers(1, &runFramebuffer);
    runFramebufferGeneration = gpgpu::contextGeneration();
    for (GLuint& name : attached) name = 0;
    drawBufferCount = 0;
  }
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
  if (runFramebufferGeneration != contextGeneration()) return;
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

  const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(shader, 1, &fragmentSource, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (!compiled) {
    const std::string log = infoLog(shader, false);
    glDeleteShader(shader);
    if (log.empty())
      gpgpu::fail("%s: the fragment shader did not compile, and the GL gave no log", function);
    else
      gpgpu::failVerbatim(log.c_str());
    return nullptr;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  glLinkProgram(program);
  // The program keeps what it linked; the shader is of no more use.
  glDetachShader(program, shader);
  glDeleteShader(shader);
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
  bool made = readUniforms(*g, kernel);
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
    return gpgpu::fail("%s: '%s' is %s %s, not a sampler; %s sets it", function,
                       uniform->name.c_str(), articleOf(*uniform->type), uniform->type->glsl,
                       setterOf(uniform->type->kind));
  }
  if (!gpgpu::noPendingError(function)) return 0;
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkTexture(function, "texture", texture, &shape)) return 0;
  if (!checkSamplerKind(function, *uniform, texture, *shape.format)) return 0;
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
  double corners[4][4];
  if (!quadCorners(corners)) {
    return gpgpu::fail(
        "%s: the host's projection and model-view matrices have no inverse, so no "
        "quad drawn through them covers the outputs",
        function);
  }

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
    glUseProgram(kernel->program);
    glViewport(0, 0, shape.width, shape.height);
    if (kernel->timing) glQueryCounter(kernel->timer[0], GL_TIMESTAMP);
    drawQuad(corners);
    if (kernel->timing) glQueryCounter(kernel->timer[1], GL_TIMESTAMP);
    glUseProgram(static_cast<GLuint>(program));
    if (activeIsInput) glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(activeBinding));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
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
