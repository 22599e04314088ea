// The library's dynamic symbol table is its interface: a foreign-function host finds the bare
// names, a C++ host the mangled ones, and nothing else may leak out (no helper, no linker marker).
// Its NEEDED list is what it asks of the machine.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The first word of every line a command prints.
std::set<std::string> firstWords(const std::string& command) {
  std::set<std::string> words;
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) return words;
  char line[512];
  while (fgets(line, sizeof line, output) != nullptr) {
    std::string entry(line);
    words.insert(entry.substr(0, entry.find_first_of(" \n")));
  }
  EXPECT_EQ(pclose(output), 0) << command;
  return words;
}

std::set<std::string> definedDynamicSymbols(const std::string& library) {
  return firstWords("nm -D --defined-only --format=posix '" + library + "'");
}

std::set<std::string> neededLibraries(const std::string& library) {
  return firstWords("objdump -p '" + library + "' | awk '$1 == \"NEEDED\" { print $2 }'");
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
      // The kernel layer: C linkage, one gpgpu... name each.
      "gpgpuError",
      "gpgpuInit",
      "gpgpuInitContext",
      "gpgpuOwnState",
      "gpgpuDeInit",
      "gpgpuInputTexture",
      "gpgpuCreateTexture",
      "gpgpuDeleteTexture",
      "gpgpuSetSampling",
      "gpgpuTextureSize",
      "gpgpuUpload",
      "gpgpuDownload",
      "gpgpuFormatTable",
      "gpgpuCreateTextureFormat",
      "gpgpuCreateTextureFrom",
      "gpgpuTextureFormat",
      "gpgpuUploadBytes",
      "gpgpuDownloadBytes",
      "gpgpuCreateKernel",
      "gpgpuCreateElementwise",
      "gpgpuCreateReduction",
      "gpgpuRunReduction",
      "gpgpuSetTexture",
      "gpgpuSetFloats",
      "gpgpuSetInts",
      "gpgpuUniformType",
      "gpgpuUniformTypeTable",
      "gpgpuRun",
      "gpgpuTimeRuns",
      "gpgpuRunSeconds",
      "gpgpuIterate",
      "gpgpuIterateUntil",
      "gpgpuDestroyKernel",
      "gpgpuReduce",
      "gpgpuScan",
      "gpgpuCompact",
      "gpgpuSort",
      "gpgpuHistogram",
      "gpgpuDownloadAsync",
      "gpgpuTransferReady",
      "gpgpuTransferFinish",
      "gpgpuTransferCancel",
      "gpgpuFinish",
      "gpgpuCreateBuffer",
      "gpgpuUploadBuffer",
      "gpgpuDownloadBuffer",
      "gpgpuBufferSize",
      "gpgpuDeleteBuffer",
      "gpgpuCreateComputeKernel",
      "gpgpuSetImage",
      "gpgpuSetBuffer",
      "gpgpuDispatch",
  };
  EXPECT_EQ(definedDynamicSymbols(GPGPU_LIBRARY_FILE), expected);
}

// The libraries a Debian user links: GLVND's libGL.so.1 (GL and GLX in one, as GLEW and freeglut
// take it) and libEGL.so.1 for the context without X, beside GLU, freeglut and Debian's GLEW 2.2,
// and Xlib, with which the GLUT way checks the display before freeglut opens it.
TEST(Symbols, NeedsTheDistributionsGraphicsLibraries) {
  const std::set<std::string> needed = neededLibraries(GPGPU_LIBRARY_FILE);
  for (const char* library : {"libGL.so.1", "libEGL.so.1", "libGLU.so.1", "libglut.so.3.12",
                              "libGLEW.so.2.2", "libX11.so.6"}) {
    EXPECT_EQ(needed.count(library), 1u) << library << " is not needed";
  }
  EXPECT_EQ(needed.count("libOpenGL.so.0"), 0u) << "GL must come with GLX, from libGL.so.1";
}
