// The GL work of the library's bring-up and tear-down, by hand, shared by the two yardsticks
// (bringup_direct on GLUT, bringup_direct_egl on EGL): once a context is current and GLEW loaded,
// the calls glInit() and glDeInit() make, in the same order.
#ifndef GPGPU_BENCH_DOMAIN_BY_HAND_H
#define GPGPU_BENCH_DOMAIN_BY_HAND_H

#include <GL/glew.h>
#include <GL/glu.h>

#include <cstdio>
#include <vector>

struct DomainByHand {
  GLuint framebuffer = 0;
  GLuint texture = 0;
};

// One framebuffer object bound, a one-unit-per-pixel projection and viewport, and a float RGBA
// texture allocated, filled from input and checked. False when the texture cannot be allocated.
inline bool setUpDomain(int side, const std::vector<float>& input, DomainByHand& domain) {
  glGenFramebuffersEXT(1, &domain.framebuffer);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, domain.framebuffer);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluOrtho2D(0.0, side, 0.0, side);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glViewport(0, 0, side, side);

  glGenTextures(1, &domain.texture);
  glBindTexture(GL_TEXTURE_2D, domain.texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F_ARB, side, side, 0, GL_RGBA, GL_FLOAT, nullptr);
  if (glGetError() != GL_NO_ERROR) return false;
  glBindTexture(GL_TEXTURE_2D, domain.texture);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, side, side, GL_RGBA, GL_FLOAT, input.data());
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    fputs("OpenGL ERROR: ", stdout);
    const GLubyte* description = gluErrorString(error);
    fputs(description != nullptr ? reinterpret_cast<const char*>(description) : "unknown error",
          stdout);
    fputc('\n', stdout);
  }
  return true;
}

inline void tearDownDomain(const DomainByHand& domain) {
  glDeleteFramebuffersEXT(1, &domain.framebuffer);
  glDeleteTextures(1, &domain.texture);
}

#endif
