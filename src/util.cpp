// The compute context, float RGBA textures and GL diagnostics: the original interface.
//
// Everything runs on the caller's thread against the context glInit() made current; the library
// has no thread, timer or event loop of its own. Where that context comes from (a GLUT window, or
// EGL with no X server) is the business of context.h and the one file per way behind it, and the
// bring-up glInit() shares with gpgpuInit() is init.cpp's. Text from the caller, the GL or GLU
// always goes out through fputs/fwrite, never as a printf format.

#include "util.h"

#include "debug_output.h"
#include "internal.h"

#include <GL/glu.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void writeLine(const char* text, FILE* stream) {
  fputs(text, stream);
  fputc('\n', stream);
}

// The one unrecoverable failure: no float texture, so nothing to compute in. A parent process
// sees exit status 253.
[[noreturn]] void textureAllocationFailed() {
  writeLine("glTexImage2D failed", stderr);
  fflush(stderr);
  exit(-3);
}

// The shader and program logs differ only in the two GL queries; GLEW's pointers are read at the
// call, after glewInit() has filled them. Null ones (no glInit() yet, or one that refused a GL
// without them) are told, not called.
void printInfoLog(const char* printer, GLuint obj, PFNGLGETSHADERIVPROC getLength,
                  const char* lengthName, PFNGLGETSHADERINFOLOGPROC getLog, const char* logName) {
  if (getLength == nullptr || getLog == nullptr) {
    fprintf(stderr, "%s: no %s to call (it needs OpenGL 2.0 and a glInit() that succeeded)\n",
            printer, getLength == nullptr ? lengthName : logName);
    return;
  }
  GLint length = 0;
  GLsizei written = 0;
  getLength(obj, GL_INFO_LOG_LENGTH, &length);
  if (length <= 1) return;  // the length counts the terminating zero: 1 is an empty log

  char* log = new (std::nothrow) char[length];
  if (log == nullptr) {
    writeLine("Cannot allocate the buffer for the info log", stderr);
    return;
  }
  getLog(obj, length, &written, log);
  // Written as bytes, never as a format; bounded by the buffer even if the GL left no zero.
  fwrite(log, 1, strnlen(log, static_cast<size_t>(length)), stdout);
  fputc('\n', stdout);
  delete[] log;
}

}  // namespace

void setupTexture(GLuint texID, int width, int height) {
  gpgpu::newStorage(texID);
  glBindTexture(GL_TEXTURE_2D, texID);
  gpgpu::setOriginalSampling();

  // A side beyond the limit can only fail, and Mesa aborts inside glTexImage2D on sides of 2^25
  // and more instead of recording the error; such a size fails here the same way without it.
  GLint maxSide = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
  if (width > maxSide || height > maxSide) textureAllocationFailed();

  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F_ARB, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);

  // The error state accumulates, so an error left by any earlier call counts too: a context in an
  // unknown state is no place to compute in, and there is no texture to hand back.
  if (glGetError() != GL_NO_ERROR) textureAllocationFailed();
}

void transferToTexture(const float* data, int width, int height, GLuint texID) {
  // A compute kernel's writes come before the copy; nothing is asked where none are pending.
  if (gpgpu::writesPending()) gpgpu::beforeTextureUse(texID, GL_TEXTURE_UPDATE_BARRIER_BIT);
  glBindTexture(GL_TEXTURE_2D, texID);
  // Into the storage setupTexture() made: no reallocation per transfer, and the host's pointer
  // goes straight to the GL.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_FLOAT, data);
}

void transferFromTexture(float* data) {
  if (gpgpu::writesPending()) {
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    gpgpu::beforeTextureUse(static_cast<GLuint>(bound), GL_TEXTURE_UPDATE_BARRIER_BIT);
  }
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, data);
}

void checkGLErrors(const char* label) {
  // Read once: each call reports and consumes one error, and leaves the rest for later calls.
  const GLenum errCode = glGetError();
  if (errCode == GL_NO_ERROR) return;

  fputs("OpenGL ERROR: ", stdout);
  if (const GLubyte* description = gluErrorString(errCode)) {
    fputs(reinterpret_cast<const char*>(description), stdout);
  } else {
    fprintf(stdout, "unknown error 0x%04X", errCode);
  }
  fputs("(Label: ", stdout);
  fputs(label, stdout);
  fputs(")\n.", stdout);
}

int checkFramebufferStatus() {
  const GLenum status = glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
  if (status == GL_FRAMEBUFFER_COMPLETE_EXT) return 1;
  if (const char* text = gpgpu::framebufferStatusText(status)) writeLine(text, stdout);
  return 0;
}

void printShaderInfoLog(GLuint obj) {
  printInfoLog("printShaderInfoLog", obj, glGetShaderiv, "glGetShaderiv", glGetShaderInfoLog,
               "glGetShaderInfoLog");
}

void printProgramInfoLog(GLuint obj) {
  printInfoLog("printProgramInfoLog", obj, glGetProgramiv, "glGetProgramiv", glGetProgramInfoLog,
               "glGetProgramInfoLog");
}

int glInit(float* data, int width, int height) {
  const gpgpu::LifecycleLock lock;
  if (const char* why = gpgpu::heldElsewhere()) {
    gpgpu::report("glInit: %s", why);
    return 0;
  }
  // One context at a time, on any thread: a second would take the first one's place as current,
  // and the host's objects, yTexID and the framebuffer would all name things of a context nobody
  // can reach.
  if (gpgpu::contextsUp() > 0) {
    gpgpu::report("glInit: a context is up already; glDeInit() releases it before another "
                  "glInit()");
    return 0;
  }
  // What a glInit() that returned 0 left is of no use: it goes, as glDeInit() would release it.
  gpgpu::releaseContext();
  yTexID = 0;

  // Read before the context exists: a debug context has to be asked for when it is made.
  const gpgpu::DebugSetting debug = gpgpu::debugSetting();
  const gpgpu::ContextWay* way = gpgpu::chosenContextWay();
  if (way == nullptr) return 0;
  if (!gpgpu::bringUpContext(debug, way)) {
    gpgpu::holdAsOriginal();  // what it made is held for glDeInit()
    return 0;
  }
  gpgpu::setUpDomain(width, height);
  gpgpu::holdAsOriginal();

  // A bad domain has recorded an error by now, which setupTexture() turns into the process's end.
  glGenTextures(1, &yTexID);
  gpgpu::currentContext()->inputTexture = yTexID;
  setupTexture(yTexID, width, height);
  transferToTexture(data, width, height, yTexID);

  // Fixed-function texturing then copies texels straight into the fragment colour.
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);

  checkGLErrors("createFBOandTextures()");
  gpgpu::contextUp();
  return 1;
}

// From a thread or a forked process that does not hold the context, nothing: the context is
// current elsewhere, and releasing it would pull it from under its owner.
void glDeInit() {
  const gpgpu::LifecycleLock lock;
  if (gpgpu::holdsContext()) gpgpu::releaseContext();
}
