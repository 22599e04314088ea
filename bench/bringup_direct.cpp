// bringup_direct: the library's bring-up and tear-down written out by hand, as the yardstick.
//
// The same calls glInit() and glDeInit() make, in the same order, on a domain of the given side
// (default 256): GLUT initialised with an empty program name, a window created and hidden, GLEW
// loaded, one framebuffer object bound, a one-unit-per-pixel projection and viewport, a float RGBA
// texture allocated, filled and checked, and everything released again. No libgpgpu.so.
//
// Exit status: 0 after the tear-down, 1 when GLEW fails to load, 2 for a bad side, 3 when the
// texture cannot be allocated.

#include "domain_by_hand.h"

#include <GL/glew.h>
#include <GL/glut.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 256;
  if (side <= 0) return 2;
  std::vector<float> input(4u * side * side, 0.5f);

  // GLUT may keep argv, so it lives to the end of main.
  char programName[] = "";
  char* glutArgv[] = {programName, nullptr};
  int glutArgc = 1;
  glutInit(&glutArgc, glutArgv);
  const int window = glutCreateWindow("bringup_direct");
  glutHideWindow();
  const GLenum glewStatus = glewInit();
  if (glewStatus != GLEW_OK) {
    fputs(reinterpret_cast<const char*>(glewGetErrorString(glewStatus)), stdout);
    fputc('\n', stdout);
    return 1;
  }

  DomainByHand domain;
  if (!setUpDomain(side, input, domain)) return 3;

  tearDownDomain(domain);
  glutDestroyWindow(window);
  return 0;
}
