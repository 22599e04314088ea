/*
 * A C host: it compiles the installed headers as C and calls the half of the interface that has C
 * linkage, and a function of the kernel layer. glInit() is C++ only, so this host makes its own
 * GLUT window and loads GLEW itself, as a C program that brings its own context does.
 */
#include <gpgpu/util.h>
#include <gpgpu/gpgpu.h>

#include <GL/glut.h>

#include <stdio.h>
#include <string.h>

/* In C the four C++-linkage functions must not be declared at all: a declaration of any of them
   would clash with these enumerators and stop the compile. */
enum { glInit, glDeInit, checkFramebufferStatus, transferFromTexture };

enum { width = 5, height = 3, texelFloats = 4 * width * height };

static const char fragmentSource[] = "void main() { gl_FragColor = vec4(1.0); }";

static int fail(const char* what) {
  fputs("C host: ", stderr);
  fputs(what, stderr);
  fputc('\n', stderr);
  return 1;
}

int main(int argc, char** argv) {
  static float in[texelFloats], out[texelFloats];
  const GLchar* source = fragmentSource;
  GLuint texture, shader, program;
  int window, i;

  for (i = 0; i < texelFloats; ++i) in[i] = 0.25f * (float)i - 3.0f;

  glutInit(&argc, argv);
  window = glutCreateWindow("gpgpu C host");
  glutHideWindow();
  if (glewInit() != GLEW_OK) return fail("GLEW did not load");

  /* The kernel layer's functions are C: with no context of the library's up they refuse, and say
     so, instead of touching this host's. */
  if (gpgpuCreateTexture(1, 1, &texture) || gpgpuError() == NULL) {
    return fail("gpgpuCreateTexture did not refuse without the library's context");
  }

  /* The library's input texture belongs to glInit(), which a C host never calls. */
  if (yTexID != 0) return fail("yTexID is not 0 without glInit()");

  glGenTextures(1, &texture);
  setupTexture(texture, width, height);
  transferToTexture(in, width, height, texture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, out);
  if (memcmp(in, out, sizeof in) != 0) return fail("the texture did not give back what went in");
  checkGLErrors("C host");

  shader = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(shader, 1, &source, NULL);
  glCompileShader(shader);
  printShaderInfoLog(shader);
  program = glCreateProgram();
  glAttachShader(program, shader);
  glLinkProgram(program);
  printProgramInfoLog(program);

  glDeleteProgram(program);
  glDeleteShader(shader);
  glDeleteTextures(1, &texture);
  glutDestroyWindow(window);
  return 0;
}
