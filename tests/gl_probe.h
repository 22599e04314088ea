// Small readers of GL state, so that tests state what they expect in the GL's own terms.
#ifndef GPGPU_TESTS_GL_PROBE_H
#define GPGPU_TESTS_GL_PROBE_H

#include <util.h>

#include <sstream>
#include <string>
#include <vector>

namespace gpgpu_test {

inline GLint integer(GLenum name) {
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value;
}

inline GLint textureParameter(GLenum name) {
  GLint value = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
  return value;
}

inline GLint levelParameter(GLenum name) {
  GLint value = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, name, &value);
  return value;
}

// A 4x4 matrix, column-major as GL keeps it, to six digits (the GL holds it in single precision).
inline std::string matrixText(const double* m) {
  std::ostringstream text;
  text.precision(6);
  for (int i = 0; i < 16; ++i) text << (i ? " " : "") << m[i] + 0.0;  // + 0.0 turns -0 into 0
  return text.str();
}

inline std::string matrix(GLenum name) {
  double m[16];
  glGetDoublev(name, m);
  return matrixText(m);
}

// The float RGBA texture setupTexture() promises, as a line to compare whole.
inline std::string floatTextureSettings() {
  std::ostringstream text;
  text << std::hex << "min=" << textureParameter(GL_TEXTURE_MIN_FILTER)
       << " mag=" << textureParameter(GL_TEXTURE_MAG_FILTER)
       << " wrapS=" << textureParameter(GL_TEXTURE_WRAP_S)
       << " wrapT=" << textureParameter(GL_TEXTURE_WRAP_T)
       << " format=" << levelParameter(GL_TEXTURE_INTERNAL_FORMAT) << std::dec
       << " size=" << levelParameter(GL_TEXTURE_WIDTH) << 'x' << levelParameter(GL_TEXTURE_HEIGHT);
  return text.str();
}

inline std::string expectedFloatTextureSettings(int width, int height) {
  std::ostringstream text;
  text << std::hex << "min=" << GL_LINEAR << " mag=" << GL_LINEAR << " wrapS=" << GL_CLAMP
       << " wrapT=" << GL_CLAMP << " format=" << GL_RGBA32F_ARB << std::dec << " size=" << width
       << 'x' << height;
  return text.str();
}

// A shader compiled from source, whether or not it compiled.
inline GLuint compiledShader(GLenum type, const char* source) {
  const GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  return shader;
}

// A program linked from shaders, whether or not it linked.
inline GLuint linkedProgram(const std::vector<GLuint>& shaders) {
  const GLuint program = glCreateProgram();
  for (GLuint shader : shaders) glAttachShader(program, shader);
  glLinkProgram(program);
  return program;
}

// A texel array whose every float differs from its neighbours, so a misplaced texel shows.
inline std::vector<float> pattern(int width, int height, float offset = 0.0f) {
  std::vector<float> texels(4u * width * height);
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = offset + static_cast<float>(i) * 0.5f - 7.0f;
  return texels;
}

}  // namespace gpgpu_test

#endif
