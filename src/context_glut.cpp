// The GLUT way: the context of a GLUT window that is created and hidden at once.
//
// It needs an X display. Without one, freeglut itself ends the process inside glutInit() with its
// own message and status 1; that stays so, because a display the user named is never replaced by
// another way behind their back.

#include "context.h"

#include <GL/freeglut.h>

namespace {

// GLUT's identifier of the hidden window; 0 until glutCreateWindow() has run.
int glutWindowHandle = 0;

// GLUT may keep argv (freeglut remembers argv[0] as the program name), so the argument list lives
// for the whole process. Held here so that a leak checker sees it as reachable.
char** glutArgv = nullptr;

const char windowTitle[] = "Quorrin - please bare with this window for the moment.";

bool makeCurrent(bool debugContext) {
  int argc = 1;
  glutArgv = new char*[1];
  glutArgv[0] = new char[1]();  // an empty program name, so nothing of the host reaches GLUT
  glutInit(&argc, glutArgv);

  // freeglut hands the flag to the GL only when the window asks for GL 3.0 or later (measured
  // with freeglut 3.4 and Mesa 22.3: at its default 1.0, and at 2.1, GL_CONTEXT_FLAGS stays 0; from
  // 3.0 on it has GL_CONTEXT_FLAG_DEBUG_BIT). No version is asked for: a GL that cannot give it
  // ends the process in an X error (2.2 gives BadMatch, 4.5 on softpipe GLXBadFBConfig), and a
  // diagnostic setting must never stop a computation. The flag is asked for anyway, for a freeglut
  // that passes it on; debug output itself is switched on after GLEW whatever the flags say.
  if (debugContext) glutInitContextFlags(GLUT_DEBUG);

  glutWindowHandle = glutCreateWindow(windowTitle);
  // Only the context is wanted; drawing goes to the framebuffer object.
  glutHideWindow();
  return true;
}

// freeglut only queues the destruction; the window and its context go at the next pass of its
// event loop or at process exit.
void release() { glutDestroyWindow(glutWindowHandle); }

}  // namespace

const gpgpu::ContextWay gpgpu::glutContext = {"glut", makeCurrent, release, GLEW_OK};
