// A scanner of GLSL sources, for what a kernel's source says that the GL does not tell: its
// #version, the integer types it uses before GLSL 1.30 knows them, and the length it declares an
// array uniform with.

#include "internal.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The number of a source's #version directive, 0 where it has none (GLSL 1.10 then), and whether
// it names the ES profile. White space and comments may come before the directive, as the
// preprocessor allows.
long gpgpu::glslVersion(const char* source, bool* esProfile) {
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
std::string gpgpu::esVersionLine(const char* source) {
  bool esProfile = false;
  const long number = glslVersion(source, &esProfile);
  if (number == 100) return "#version 100\n";
  return esProfile ? "#version " + std::to_string(number) + " es\n" : "";
}

// The first of the integer sampler and unsigned type names GLSL 1.30 brought that source uses,
// or null. Before 1.30 the compiler knows none of them, and says only "syntax error, unexpected
// NEW_IDENTIFIER" where one stands.
const char* gpgpu::integerTypeBefore130(const char* source) {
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

namespace {

bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Calls statement(tokens) for each statement of the source, as the tokens up to (not including)
// its ';', '{' or '}', until it returns true. Comments and preprocessor lines are passed over.
template <typename Statement>
void forEachStatement(const char* source, Statement statement) {
  std::vector<std::string> tokens;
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
      if (statement(tokens)) return;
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
}

}  // namespace

// The length the source declares an array uniform with, where it gives it as a number:
// "uniform float w[3];" or "uniform float[3] w;". 0 where it does not (a macro, a constant
// expression), or the declaration is not found. Comments and preprocessor lines are passed over;
// only statements with the word uniform are read, so a block member or a local of the same name
// is not taken for it.
GLint gpgpu::declaredLength(const char* source, const std::string& name) {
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
  GLint length = 0;
  forEachStatement(source, [&](const std::vector<std::string>& statement) {
    tokens = statement;
    length = lengthInStatement();
    return length > 0;
  });
  return length;
}

std::vector<std::string> gpgpu::declarationOf(const char* source, const std::string& name,
                                              const char* keyword) {
  std::vector<std::string> found;
  forEachStatement(source, [&](const std::vector<std::string>& tokens) {
    if (std::find(tokens.begin(), tokens.end(), keyword) == tokens.end() ||
        std::find(tokens.begin(), tokens.end(), name) == tokens.end()) {
      return false;
    }
    found = tokens;
    return true;
  });
  return found;
}
