// A kernel's uniforms: the table of the types a uniform may have, what a kernel reads of its
// active uniforms when it is made, the units of its samplers, and the setters, which check a
// uniform's name, type and count before the GL is asked to set it.

#include "internal.h"
#include "uniforms.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using gpgpu::checkKernel;
using gpgpu::kindAsSeen;
using gpgpu::typeOf;
using gpgpu::typePhrase;
using gpgpu::Uniform;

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
    // A compute kernel's images, which gpgpuSetImage() binds ('m').
    {GL_IMAGE_2D, "image2D", 'm', 1},
    {GL_INT_IMAGE_2D, "iimage2D", 'm', 1},
    {GL_UNSIGNED_INT_IMAGE_2D, "uimage2D", 'm', 1},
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

// The uniform's type as GLSL names it, or as "GL type 0x904D" where the table has no name for it.
std::string typeName(const Uniform& uniform) {
  if (uniform.type->name != nullptr) return uniform.type->name;
  char number[32];
  snprintf(number, sizeof number, "GL type 0x%04X", uniform.glType);
  return number;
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

// The sampler a kernel reads textures of a kind through: the bindable row of its texels.
const char* readerOf(int kind) {
  for (const gpgpuUniformTypeInfo& known : uniformTypes) {
    if (bindable(known) && texelKind(known) == kind) return known.name;
  }
  return "no sampler";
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
    case 'm':
      return "gpgpuSetImage()";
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
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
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

}  // namespace

const gpgpuUniformTypeInfo& gpgpu::typeOf(GLenum type) {
  for (const gpgpuUniformTypeInfo& known : uniformTypes) {
    if (known.type == type) return known;
  }
  return unknownType;
}

// The kind of values (GPGPU_KIND_...) an out variable of the type is written with; 0 for none.
int gpgpu::valueKind(const gpgpuUniformTypeInfo& type) {
  return type.sentAs == 'f' ? GPGPU_KIND_FLOAT
         : type.sentAs == 'i' ? GPGPU_KIND_INT
         : type.sentAs == 'u' ? GPGPU_KIND_UINT
                              : 0;
}

// The same with its article, for a message: "a float", "an isampler3D", "a GL type 0x904D".
std::string gpgpu::typePhrase(const Uniform& uniform) {
  const std::string name = typeName(uniform);
  return std::string(gpgpu::articleFor(name.c_str())) + " " + name;
}

// What a texture's format is to a kernel: float, half and normalised textures are read and
// written as floats.
int gpgpu::kindAsSeen(const gpgpuFormatInfo& format) {
  return format.kind == GPGPU_KIND_NORMALISED ? GPGPU_KIND_FLOAT : format.kind;
}

const char* gpgpu::kindWords(int kind) {
  return kind == GPGPU_KIND_INT ? "int" : kind == GPGPU_KIND_UINT ? "uint" : "float";
}

// The texture a sampler is given is of the kind it reads; a sampler2D on an int texture would
// read undefined values, an isampler2D on a float one zeros. At gpgpuSetTexture(), "sampler 'x'
// is an isampler2D; texture 5 is GL_R32F, which a sampler2D reads"; at a run, which finds the
// texture the sampler was given made another since, in the words of the run's other input checks.
bool gpgpu::checkSamplerKind(const char* function, const Uniform& sampler, GLuint texture,
                      const gpgpuFormatInfo& format, bool atRun) {
  const int wanted = kindAsSeen(format);
  if (texelKind(*sampler.type) == wanted) return true;
  const char* reader = readerOf(wanted);
  if (atRun) {
    return gpgpu::fail(
        "%s: input %u is %s, which %s %s reads, not %s; it is the texture of sampler '%s', which "
        "gpgpuSetTexture() set",
        function, texture, format.name, gpgpu::articleFor(reader), reader,
        typePhrase(sampler).c_str(), sampler.name.c_str());
  }
  return gpgpu::fail("%s: sampler '%s' is %s; texture %u is %s, which %s %s reads", function,
                     sampler.name.c_str(), typePhrase(sampler).c_str(), texture, format.name,
                     gpgpu::articleFor(reader), reader);
}

// Reads the active uniforms and gives each sampler a unit. False, with the error set, for a
// uniform the kernel cannot serve.
bool gpgpu::readUniforms(const SamplerLimit& samplers, GLint combinedUnits, gpgpuKernel* kernel,
                         const char* function) {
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
    // A stage reads through at most its own limit's samplers (which most linkers hold a program
    // to already), and a unit is below GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS. Units are given from
    // 1 up, so the last sampler's unit is their count.
    uniform.unit = static_cast<GLint>(kernel->samplers.size()) + 1;
    if (uniform.unit > samplers.units) {
      return gpgpu::fail(
          "%s: the kernel has more samplers than this GL's %s, %d, the most %s reads through",
          function, samplers.limit, static_cast<int>(samplers.units), samplers.stage);
    }
    if (uniform.unit >= combinedUnits) {
      return gpgpu::fail(
          "%s: the kernel's samplers need units 1 to %d at least (unit 0 is left to the host), "
          "and this GL's GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, %d, ends them at %d",
          function, static_cast<int>(uniform.unit), static_cast<int>(combinedUnits),
          static_cast<int>(combinedUnits) - 1);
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

// Gives each array uniform the length its declaration gives, where that is more than the GL
// kept.
void gpgpu::readDeclaredLengths(gpgpuKernel* kernel, const char* source) {
  for (Uniform& uniform : kernel->uniforms) {
    uniform.declared = uniform.size;
    if (!uniform.array) continue;
    const GLint length = gpgpu::declaredLength(source, uniform.name);
    if (length > uniform.size) uniform.declared = length;
  }
}

// The kernel exists and belongs to the context that is up now.
bool gpgpu::checkKernel(const char* function, const gpgpuKernel* kernel) {
  if (kernel == nullptr) return gpgpu::fail("%s: kernel is NULL", function);
  if (kernel->serial != gpgpu::currentSerial()) {
    if (gpgpu::ofAnotherThread(function, "kernel", kernel->serial)) return false;
    return gpgpu::fail(
        "%s: the kernel was made in a context that has been released since; only "
        "gpgpuDestroyKernel() takes it now",
        function);
  }
  return true;
}

int gpgpuSetTexture(gpgpuKernel* kernel, const char* sampler, GLuint texture) {
  static const char function[] = "gpgpuSetTexture";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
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
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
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
