// Elementwise kernels: a fragment shader generated from declarations of named inputs, uniforms
// and outputs and a few GLSL statements, made into an ordinary kernel by the path of
// gpgpuCreateKernel(), so that every check of a kernel's samplers, outputs and runs holds for it.
//
// The source is written for the context's GLSL: from 1.30, texelFetch at the fragment's texel and
// out variables bound to the outputs' locations; before it, texture2D at the texel's centre (the
// vertex stage's gl_TexCoord[0]) and gl_FragData, which read and write floats only. The compiled
// fragment shader is kept per context, by the three strings it was made of, so that making the
// same kernel again compiles nothing; each kernel is still linked as a program of its own, since
// uniform values and sampler units are a program's state, and a kernel's are its own.

#include "internal.h"
#include "passes.h"
#include "uniforms.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// One declaration of inputs or outputs, parsed.
struct Declaration {
  bool uniform = false;
  std::string type;   // its GLSL type name
  std::string name;
  std::string text;   // as the caller wrote it, trimmed, for a refusal
  int kind = 0;       // a texel's GPGPU_KIND_FLOAT, _INT or _UINT; 0 for a uniform
  int components = 0;  // a texel's 1, 2 or 4
  bool needs130 = false;  // a type GLSL 1.10 and 1.20 do not have, or read, or write
};

// The types a texel is read or written as, with their kind and channels.
struct TexelType {
  const char* name;
  int kind;
  int components;
};

constexpr TexelType texelTypes[] = {
    {"float", GPGPU_KIND_FLOAT, 1}, {"vec2", GPGPU_KIND_FLOAT, 2},  {"vec4", GPGPU_KIND_FLOAT, 4},
    {"int", GPGPU_KIND_INT, 1},     {"ivec2", GPGPU_KIND_INT, 2},   {"ivec4", GPGPU_KIND_INT, 4},
    {"uint", GPGPU_KIND_UINT, 1},   {"uvec2", GPGPU_KIND_UINT, 2},  {"uvec4", GPGPU_KIND_UINT, 4},
};

constexpr char texelTypeList[] = "float, vec2, vec4, int, ivec2, ivec4, uint, uvec2, uvec4";

const TexelType* findTexelType(const std::string& name) {
  for (const TexelType& type : texelTypes) {
    if (name == type.name) return &type;
  }
  return nullptr;
}

// The uniform row for a type name that gpgpuSetFloats() or gpgpuSetInts() sets; null for a
// sampler or a name the layer does not serve.
const gpgpuUniformTypeInfo* findUniformType(const std::string& name) {
  int count = 0;
  const gpgpuUniformTypeInfo* table = gpgpuUniformTypeTable(&count);
  for (int i = 0; i < count; ++i) {
    if (table[i].sentAs != 's' && name == table[i].name) return &table[i];
  }
  return nullptr;
}

bool isIdentifier(const std::string& word) {
  if (word.empty() || !(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) {
    return false;
  }
  for (char c : word) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The declarations of list, which role names ("input", "output"); false, with the error set
// quoting the declaration, for one that is not "TYPE name" (or, of inputs, "uniform TYPE name")
// with a type the layer serves.
bool parseDeclarations(const char* function, const char* role, const char* list, bool inputs,
                       std::vector<Declaration>* declarations) {
  const std::string text = list;
  if (trimmed(text).empty()) return true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    Declaration declaration;
    declaration.text = trimmed(text.substr(start, comma - start));
    start = comma + 1;
    std::vector<std::string> words;
    size_t at = 0;
    const std::string& d = declaration.text;
    while (at < d.size()) {
      const size_t begin = d.find_first_not_of(" \t\r\n", at);
      if (begin == std::string::npos) break;
      const size_t end = d.find_first_of(" \t\r\n", begin);
      words.push_back(d.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
      at = end == std::string::npos ? d.size() : end;
    }
    if (inputs && words.size() == 3 && words[0] == "uniform") {
      declaration.uniform = true;
      words.erase(words.begin());
    }
    if (words.size() != 2 || !isIdentifier(words[0]) || !isIdentifier(words[1])) {
      return gpgpu::fail("%s: %s declaration '%s' is not %s", function, role, d.c_str(),
                         inputs ? "'TYPE name' or 'uniform TYPE name'" : "'TYPE name'");
    }
    declaration.type = words[0];
    declaration.name = words[1];
    if (declaration.uniform) {
      const gpgpuUniformTypeInfo* type = findUniformType(declaration.type);
      if (type == nullptr) {
        return gpgpu::fail(
            "%s: %s declaration '%s' has a type the layer does not serve; a uniform is of a type "
            "gpgpuSetFloats() or gpgpuSetInts() sets (gpgpuUniformTypeTable())",
            function, role, d.c_str());
      }
      declaration.needs130 = type->sentAs == 'u';
    } else {
      const TexelType* type = findTexelType(declaration.type);
      if (type == nullptr) {
        return gpgpu::fail("%s: %s declaration '%s' has a type the layer does not serve; a texel "
                           "is one of %s",
                           function, role, d.c_str(), texelTypeList);
      }
      declaration.kind = type->kind;
      declaration.components = type->components;
      declaration.needs130 = type->kind != GPGPU_KIND_FLOAT;
    }
    if (declaration.name == "i" || declaration.name.compare(0, 5, "gpgpu") == 0 ||
        declaration.name.compare(0, 3, "gl_") == 0) {
      return gpgpu::fail("%s: %s declaration '%s' takes a name of the kernel's own; 'i' is the "
                         "texel's position, and names beginning 'gpgpu' or 'gl_' are reserved",
                         function, role, d.c_str());
    }
    declarations->push_back(declaration);
  }
  return true;
}

// The zero of a type, and its value widened to the four channels an output is written with.
std::string widened(const Declaration& output, const std::string& value) {
  const char* vec4 = output.kind == GPGPU_KIND_INT    ? "ivec4"
                     : output.kind == GPGPU_KIND_UINT ? "uvec4"
                                                      : "vec4";
  const char* zero = output.kind == GPGPU_KIND_INT    ? "0"
                     : output.kind == GPGPU_KIND_UINT ? "0u"
                                                      : "0.0";
  switch (output.components) {
    case 1:
      return std::string(vec4) + "(" + value + ", " + zero + ", " + zero + ", " + zero + ")";
    case 2:
      return std::string(vec4) + "(" + value + ", " + zero + ", " + zero + ")";
    default:
      return value;
  }
}

const char* swizzle(int components) {
  return components == 1 ? ".x" : components == 2 ? ".xy" : "";
}

const char* samplerOf(int kind) {
  return kind == GPGPU_KIND_INT ? "isampler2D" : kind == GPGPU_KIND_UINT ? "usampler2D" : "sampler2D";
}

// A generated source and the line operation's first line is on.
struct Generated {
  std::string source;
  int firstLine = 0;
  int operationLines = 0;
};

Generated generate(long version, const std::vector<Declaration>& inputs,
                   const std::vector<Declaration>& outputs, const std::string& operation) {
  const bool modern = version >= 130;
  std::string s;
  // The GL's own version from 1.30 on, so that the operation has every function the GL has; the
  // profile is the GL's default for it, which matters to nothing written here.
  s += "#version " + std::to_string(modern ? version : (version >= 120 ? 120 : 110)) + "\n";
  for (const Declaration& in : inputs) {
    if (in.uniform) {
      s += "uniform " + in.type + " " + in.name + ";\n";
    } else {
      s += std::string("uniform ") + samplerOf(in.kind) + " " + in.name + ";\n";
    }
  }
  if (modern) {
    for (size_t o = 0; o < outputs.size(); ++o) {
      const char* vec4 = outputs[o].kind == GPGPU_KIND_INT    ? "ivec4"
                         : outputs[o].kind == GPGPU_KIND_UINT ? "uvec4"
                                                              : "vec4";
      s += std::string("out ") + vec4 + " " + gpgpu::outputName(static_cast<int>(o)) + ";\n";
    }
  }
  // Each texture is read in a function of its own, so that main() may declare the texel under
  // the sampler's name.
  for (const Declaration& in : inputs) {
    if (in.uniform) continue;
    s += in.type + " gpgpuRead_" + in.name + "() { return " +
         (modern ? "texelFetch(" + in.name + ", ivec2(gl_FragCoord.xy), 0)"
                 : "texture2D(" + in.name + ", gl_TexCoord[0].st)") +
         swizzle(in.components) + "; }\n";
  }
  s += "void main() {\n";
  s += "  ivec2 i = ivec2(gl_FragCoord.xy);\n";
  for (const Declaration& in : inputs) {
    if (!in.uniform) s += "  " + in.type + " " + in.name + " = gpgpuRead_" + in.name + "();\n";
  }
  for (const Declaration& out : outputs) {
    s += "  " + out.type + " " + out.name + " = " + out.type + "(0);\n";
  }
  s += "  {\n";
  Generated generated;
  generated.firstLine = 1 + static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  generated.operationLines = 1 + static_cast<int>(std::count(operation.begin(), operation.end(), '\n'));
  // The operation's last statement may lack its semicolon; an empty statement after one is none.
  s += operation + "\n;\n  }\n";
  for (size_t o = 0; o < outputs.size(); ++o) {
    const std::string target =
        modern ? gpgpu::outputName(static_cast<int>(o)) : "gl_FragData[" + std::to_string(o) + "]";
    s += "  " + target + " = " + widened(outputs[o], outputs[o].name) + ";\n";
  }
  s += "}\n";
  generated.source = s;
  return generated;
}

// The compiler's log with the line numbers of the operation's lines made the operation's own:
// "0:7(12): error" becomes "0:2(12): error" for the operation's second line. The semicolon line
// after it counts as its last line, where a statement left open is found.
std::string mappedLog(const std::string& log, const Generated& generated) {
  std::string result;
  size_t at = 0;
  while (at < log.size()) {
    const size_t mark = log.find("0:", at);
    if (mark == std::string::npos) break;
    const bool startsWord = mark == 0 || !std::isdigit(static_cast<unsigned char>(log[mark - 1]));
    size_t digits = mark + 2;
    while (digits < log.size() && std::isdigit(static_cast<unsigned char>(log[digits]))) ++digits;
    result += log.substr(at, mark + 2 - at);
    at = mark + 2;
    if (!startsWord || digits == mark + 2) continue;
    const int line = std::atoi(log.c_str() + mark + 2);
    const int local = line - generated.firstLine + 1;
    if (local >= 1 && local <= generated.operationLines + 1) {
      const int own = local > generated.operationLines ? generated.operationLines : local;
      result += std::to_string(own);
      at = digits;
    }
  }
  result += log.substr(at);
  return result;
}

// What elementwise kernels keep for a context: each fragment shader compiled, by the strings it
// was made of, with the source it was made from. The shaders go with the GL context.
struct ElementwiseState {
  static constexpr gpgpu::Part part = gpgpu::Part::elementwise;
  struct Compiled {
    GLuint shader;
    std::string source;
  };
  std::map<std::string, Compiled> shaders;
};

}  // namespace

std::string gpgpu::outputName(int i) { return "gpgpuOutput" + std::to_string(i); }

gpgpuKernel* gpgpuCreateElementwise(const char* inputs, const char* outputs,
                                    const char* operation) {
  static const char function[] = "gpgpuCreateElementwise";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr) return nullptr;
  if (inputs == nullptr || outputs == nullptr || operation == nullptr) {
    gpgpu::fail("%s: %s is NULL", function,
                inputs == nullptr ? "inputs" : outputs == nullptr ? "outputs" : "operation");
    return nullptr;
  }
  std::vector<Declaration> in, out;
  if (!parseDeclarations(function, "input", inputs, true, &in) ||
      !parseDeclarations(function, "output", outputs, false, &out)) {
    return nullptr;
  }
  if (out.empty()) {
    gpgpu::fail("%s: outputs '%s' declares none; a kernel writes at least one", function, outputs);
    return nullptr;
  }
  if (out.size() > static_cast<size_t>(gpgpu::outputLimit)) {
    gpgpu::fail("%s: outputs declares %zu, more than the %d a run draws into", function, out.size(),
                gpgpu::outputLimit);
    return nullptr;
  }
  std::vector<const Declaration*> all;
  for (const Declaration& d : in) all.push_back(&d);
  for (const Declaration& d : out) all.push_back(&d);
  for (size_t a = 0; a < all.size(); ++a) {
    for (size_t b = 0; b < a; ++b) {
      if (all[a]->name == all[b]->name) {
        gpgpu::fail("%s: declaration '%s' uses the name '%s' of '%s' again", function,
                    all[a]->text.c_str(), all[a]->name.c_str(), all[b]->text.c_str());
        return nullptr;
      }
    }
  }
  const long version = gpgpu::contextGlslVersion();
  if (version < 130) {
    for (const Declaration* d : all) {
      if (d->needs130) {
        gpgpu::fail("%s: declaration '%s' needs GLSL 1.30, where integer textures are read and "
                    "written and uint types are had, and this GL's GLSL is %ld.%02ld",
                    function, d->text.c_str(), version / 100, version % 100);
        return nullptr;
      }
    }
  }
  if (!gpgpu::noPendingError(function)) return nullptr;

  ElementwiseState& state = gpgpu::layerPart<ElementwiseState>();
  std::string key = inputs;
  key += '\0';
  key += outputs;
  key += '\0';
  key += operation;
  auto found = state.shaders.find(key);
  if (found == state.shaders.end()) {
    const Generated generated = generate(version, in, out, operation);
    std::string log;
    const GLuint shader =
        gpgpu::compileShader(GL_FRAGMENT_SHADER, generated.source.c_str(), &log);
    if (shader == 0) {
      if (log.empty()) {
        gpgpu::fail("%s: the operation did not compile, and the GL gave no log", function);
      } else {
        gpgpu::failVerbatim(mappedLog(log, generated).c_str());
      }
      return nullptr;
    }
    found = state.shaders.emplace(key, ElementwiseState::Compiled{shader, generated.source}).first;
  }
  gpgpuKernel* kernel =
      gpgpu::linkKernel(function, *g, found->second.source.c_str(), found->second.shader,
                                                 version >= 130);
  if (kernel != nullptr) gpgpu::clearError();
  return kernel;
}

namespace {

// The names a reduction's first pass uses for its own: an input may not take one.
constexpr const char* passNames[] = {"rect", "block", "first", "fill", "combine", "at", "row",
                                     "result", "wins", "key", "isNaNBits", "offset", "inside",
                                     "texel", "keys", "limbs", "add", "low", "high", "mapped",
                                     "source", "sourceHigh", "INSTANCE"};

}  // namespace

gpgpuKernel* gpgpuCreateReduction(const char* inputs, const char* result, const char* map, int op) {
  static const char function[] = "gpgpuCreateReduction";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr) return nullptr;
  if (inputs == nullptr || result == nullptr || map == nullptr) {
    gpgpu::fail("%s: %s is NULL", function,
                inputs == nullptr ? "inputs" : result == nullptr ? "result" : "map");
    return nullptr;
  }
  if (op != GPGPU_SUM && op != GPGPU_MIN && op != GPGPU_MAX) {
    gpgpu::fail("%s: op %d is none of GPGPU_SUM (%d), GPGPU_MIN (%d), GPGPU_MAX (%d)", function,
                op, GPGPU_SUM, GPGPU_MIN, GPGPU_MAX);
    return nullptr;
  }
  std::vector<Declaration> in;
  if (!parseDeclarations(function, "input", inputs, true, &in)) return nullptr;
  const TexelType* type = findTexelType(trimmed(result));
  if (type == nullptr) {
    gpgpu::fail("%s: result '%s' is no type the layer reduces; it is one of %s", function, result,
                texelTypeList);
    return nullptr;
  }
  bool textures = false;
  for (size_t a = 0; a < in.size(); ++a) {
    textures = textures || !in[a].uniform;
    for (const char* reserved : passNames) {
      if (in[a].name == reserved) {
        gpgpu::fail("%s: input declaration '%s' takes a name the reduction's passes use for "
                    "their own",
                    function, in[a].text.c_str());
        return nullptr;
      }
    }
    for (size_t b = 0; b < a; ++b) {
      if (in[a].name == in[b].name) {
        gpgpu::fail("%s: declaration '%s' uses the name '%s' of '%s' again", function,
                    in[a].text.c_str(), in[a].name.c_str(), in[b].text.c_str());
        return nullptr;
      }
    }
  }
  if (!textures) {
    gpgpu::fail("%s: inputs '%s' declares no texture, whose size the rectangle is of", function,
                inputs);
    return nullptr;
  }
  if (!GLEW_VERSION_3_0) {
    gpgpu::fail("%s: a reduction needs GL 3.0, and this GL is older", function);
    return nullptr;
  }
  if (!gpgpu::noPendingError(function)) return nullptr;

  Declaration value;
  value.type = type->name;
  value.kind = type->kind;
  value.components = type->components;
  std::string head;
  for (const Declaration& d : in) {
    head += "uniform " + (d.uniform ? d.type : std::string(samplerOf(d.kind))) + " " + d.name +
            ";\n";
  }
  // The position's parameter takes a reserved name: an input's would hide its sampler.
  for (const Declaration& d : in) {
    if (d.uniform) continue;
    head += d.type + " gpgpuRead_" + d.name + "(ivec2 gpgpuAt) { return texelFetch(" + d.name +
            ", gpgpuAt, 0)" + swizzle(d.components) + "; }\n";
  }
  head += value.type + " gpgpuMap(ivec2 i) {\n";
  for (const Declaration& d : in) {
    if (!d.uniform) head += "  " + d.type + " " + d.name + " = gpgpuRead_" + d.name + "(i);\n";
  }
  head += "  return " + value.type + "(\n";
  Generated generated;
  const std::string before = gpgpu::programHead() + head;
  generated.firstLine = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  const std::string mapText = map;
  generated.operationLines = 1 + static_cast<int>(std::count(mapText.begin(), mapText.end(), '\n'));
  head += mapText + "\n);\n}\n";
  const char* vec4 = value.kind == GPGPU_KIND_INT    ? "ivec4"
                     : value.kind == GPGPU_KIND_UINT ? "uvec4"
                                                     : "vec4";
  head += std::string(vec4) + " mapped(ivec2 p, int lod) { return " +
          widened(value, "gpgpuMap(p)") + "; }\n";

  ElementwiseState& state = gpgpu::layerPart<ElementwiseState>();
  std::string key = "reduction";
  key += '\0';
  key += inputs;
  key += '\0';
  key += value.type;
  key += '\0';
  key += map;
  key += '\0';
  key += std::to_string(op);
  auto found = state.shaders.find(key);
  if (found == state.shaders.end()) {
    const std::string source = gpgpu::fusedPassSource(op, value.kind, head);
    std::string log;
    const GLuint shader = gpgpu::compileShader(GL_FRAGMENT_SHADER, source.c_str(), &log);
    if (shader == 0) {
      if (log.empty()) {
        gpgpu::fail("%s: the map did not compile, and the GL gave no log", function);
      } else {
        gpgpu::failVerbatim(mappedLog(log, generated).c_str());
      }
      return nullptr;
    }
    found = state.shaders.emplace(key, ElementwiseState::Compiled{shader, source}).first;
  }
  gpgpuKernel* kernel =
      gpgpu::linkKernel(function, *g, found->second.source.c_str(), found->second.shader, true);
  if (kernel == nullptr) return nullptr;
  kernel->reduceOp = op;
  kernel->reduceKind = value.kind;
  kernel->reduceComponents = value.components;
  gpgpu::clearError();
  return kernel;
}

int gpgpuRunReduction(gpgpuKernel* kernel, int x, int y, int width, int height, double* result) {
  static const char function[] = "gpgpuRunReduction";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !gpgpu::checkKernel(function, kernel)) return 0;
  if (kernel->reduceOp == 0) {
    return gpgpu::fail("%s: the kernel is no reduction; gpgpuCreateReduction() makes one",
                       function);
  }
  if (result == nullptr) return gpgpu::fail("%s: result is NULL", function);
  if (kernel->samplers.empty()) {
    return gpgpu::fail("%s: the map reads none of its textures, so no texture gives the "
                       "rectangle's size",
                       function);
  }
  gpgpu::TextureShape shape{};
  for (size_t s = 0; s < kernel->samplers.size(); ++s) {
    const gpgpu::Uniform& sampler = kernel->uniforms[kernel->samplers[s]];
    const GLuint input = kernel->inputs[s];
    if (input == 0) {
      return gpgpu::fail("%s: sampler '%s' has no texture; gpgpuSetTexture() gives it one",
                         function, sampler.name.c_str());
    }
    gpgpu::TextureShape inputShape{};
    const gpgpu::GlOffers* checked = gpgpu::checkResultSource(function, input, &inputShape);
    if (checked == nullptr) {
      const std::string reason = gpgpu::lastError();
      return gpgpu::fail("%s; it is the texture of sampler '%s'", reason.c_str(),
                         sampler.name.c_str());
    }
    if (!gpgpu::checkSamplerKind(function, sampler, input, *inputShape.format, true)) return 0;
    if (!gpgpu::checkSampled(function, "input", input, *inputShape.format)) return 0;
    if (s == 0) {
      shape = inputShape;
    } else if (inputShape.width != shape.width || inputShape.height != shape.height) {
      return gpgpu::fail("%s: input %u is %d x %d, input %u %d x %d; a reduction's inputs are of "
                         "one size",
                         function, input, inputShape.width, inputShape.height, kernel->inputs[0],
                         shape.width, shape.height);
    }
  }
  if (!gpgpu::checkRectangle(function, kernel->inputs[0], shape, x, y, width, height)) return 0;
  return gpgpu::reducePasses(function, *g, kernel->reduceOp, kernel->reduceKind,
                             kernel->reduceComponents, 0, kernel, x, y, width, height, result);
}
