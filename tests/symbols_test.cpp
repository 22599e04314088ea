// The library's dynamic symbol table is its interface: a foreign-function host finds the bare
// names, a C++ host the mangled ones, and nothing else may leak out (no helper, no linker marker).

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::set<std::string> definedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only --format=posix '" + library + "'";
  FILE* nm = popen(command.c_str(), "r");
  if (nm == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, nm) != nullptr) {
    std::string entry(line);
    names.insert(entry.substr(0, entry.find(' ')));
  }
  EXPECT_EQ(pclose(nm), 0) << command;
  return names;
}

}  // namespace

TEST(Symbols, ExportsExactlyTheInterface) {
  const std::set<std::string> expected = {
      "yTexID",
      "setupTexture",
      "transferToTexture",
      "checkGLErrors",
      "printShaderInfoLog",
      "printProgramInfoLog",
      "_Z6glInitPfii",
      "_Z8glDeInitv",
      "_Z22checkFramebufferStatusv",
      "_Z19transferFromTexturePf",
  };
  EXPECT_EQ(definedDynamicSymbols(GPGPU_LIBRARY_FILE), expected);
}
