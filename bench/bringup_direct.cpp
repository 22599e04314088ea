// bringup_direct: the library's bring-up and tear-down written out by hand, as the yardstick.
//
// The same calls glInit() and glDeInit() make, in the same order, on a domain of the given side
// (default 256): GLUT initialised with an empty program name, a window created and hidden, GLEW
// loaded, one framebuffer object bound, a one-unit-per-pixel projection and viewport, a float RGBA
// texture allocated, filled and checked, and everything released again. No libgpgpu.so.
//
// Exit status: 0 after the tear-down, 1 when GLEW fails to load, 2 for a bad side, 3 when the
// texture cannot be allocated.

#include <GL/glew.h>
#include <GL/glu.h>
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

  GLuint framebuffer = 0;
  glGenFramebuffersEXT(1, &framebuffer);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluOrtho2D(0.0, side, 0.0, side);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glViewport(0, 0, side, side);

  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F_ARB, side, side, 0, GL_RGBA, GL_FLOAT, nullptr);
  if (glGetError() != GL_NO_ERROR) return 3;
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, side, side, GL_RGBA, GL_FLOAT, input.data());
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    fputs("OpenGL ERROR: ", stdout);
    const GLubyte* description = gluErrorString(error);
    fputs(description != nullptr ? reinterpret_cast<const char*>(description) : "unknown error",
          stdout);
    fputc('\n', stdout);
  }

  glDeleteFramebuffersEXT(1, &framebuffer);
  glDeleteTextures(1, &texture);
  glutDestroyWindow(window);
  return 0;
}
