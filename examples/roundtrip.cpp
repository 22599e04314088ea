// roundtrip: the smallest host. Brings up the compute context with a known pattern, reads the
// input texture straight back, and checks every float came back exactly.
//
//     roundtrip [width [height]]          defaults: 256 256
//
// Exit status: 0 on PASS, 1 on FAIL, 2 for a bad command line.

#include <gpgpu/util.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// A side from 1 to 16384 in plain digits: anything else would reach the allocation below as a
// size of gigabytes, or glInit as a domain it ends the process on.
bool parseSide(const char* text, int* side) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (!std::isdigit(static_cast<unsigned char>(*text)) || *end != '\0' || value < 1 ||
      value > 16384) {
    return false;
  }
  *side = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 256, height = 256;
  if (argc > 3 || (argc > 1 && !parseSide(argv[1], &width)) ||
      (argc > 2 && !parseSide(argv[2], &height))) {
    std::fputs("usage: roundtrip [width [height]]\n", stderr);
    return 2;
  }

  std::vector<float> input(4u * width * height);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) * 0.25f - 1000.0f;

  if (!glInit(input.data(), width, height)) return 1;
  std::vector<float> output(input.size());
  transferFromTexture(output.data());
  glDeInit();

  size_t mismatches = 0;
  for (size_t i = 0; i < input.size(); ++i) mismatches += output[i] != input[i];
  std::printf("roundtrip %dx%d: %zu of %zu floats differ\n%s\n", width, height, mismatches,
              input.size(), mismatches == 0 ? "PASS" : "FAIL");
  return mismatches == 0 ? 0 : 1;
}
