// The ways the library can get a GL context, behind one small table of functions.
//
// glInit() picks one way, once, and from then on the rest of the library never asks which it is
// on: the GL calls go through libGL's dispatch to whatever context is current. Each way lives in
// a file of its own (context_glut.cpp, context_egl.cpp); a third way is a third file and a row in
// contextWays (util.cpp).
#ifndef GPGPU_CONTEXT_H
#define GPGPU_CONTEXT_H

#include <GL/glew.h>

namespace gpgpu {

struct ContextWay {
  // The value of GPGPU_CONTEXT that selects this way.
  const char* name;

  // Makes a new context current on the calling thread; with debugContext, asks for one with the
  // debug flag (GPGPU_DEBUG). Its handles go to *data, which the way allocates, for release(). On
  // failure it writes one line saying what failed through gpgpu::report() and returns false;
  // whatever it had made by then stays for release().
  bool (*makeCurrent)(bool debugContext, void** data);

  // Releases the context and everything makeCurrent() made, in whatever state makeCurrent() left
  // them, and frees data, so that the next makeCurrent() starts afresh. Called once after each
  // makeCurrent(), on the same thread; threadEnding when that thread is exiting.
  void (*release)(void* data, bool threadEnding);

  // The one glewInit() result besides GLEW_OK that still means every GL entry point was loaded:
  // GLEW built for GLX loads the GL part first and only then fails on its GLX part when the
  // context comes from elsewhere. GLEW_OK where there is no such result.
  GLenum glewStatusAlsoLoaded;

  // Whether the way can put the context on a device that GPGPU_DEVICE names.
  bool choosesDevice;

  // Whether a process has one context of this way at most, for all its threads (GLUT: one
  // freeglut, which is not thread-safe), rather than one per thread.
  bool onePerProcess;
};

extern const ContextWay glutContext;
extern const ContextWay eglContext;

}  // namespace gpgpu

#endif
