// bringup_library: a whole process whose only work is the library's bring-up and tear-down.
//
// glInit() on a domain of the given side (default 256) and glDeInit() straight after: what a host
// pays to get the compute context, loading libgpgpu.so included. Timed as a process beside
// bringup_direct, which does the same GLUT, GLEW and GL work itself.
//
// Exit status: 0 after the tear-down, 1 when GLEW fails to load, 2 for a bad side.

#include <util.h>

#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 256;
  if (side <= 0) return 2;
  std::vector<float> input(4u * side * side, 0.5f);
  if (!glInit(input.data(), side, side)) return 1;
  glDeInit();
  return 0;
}
