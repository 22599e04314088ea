// roundtrip: the smallest host. Brings up the compute context with a known pattern, reads the
// input texture straight back, and checks every float came back exactly.

#include <util.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  const int width = argc > 1 ? std::atoi(argv[1]) : 256;
  const int height = argc > 2 ? std::atoi(argv[2]) : 256;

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
