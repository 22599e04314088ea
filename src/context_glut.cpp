// The GLUT way: the context of a GLUT window that is created and hidden at once.
//
// It needs an X display. Without one, freeglut itself ends the process inside glutInit() with its
// own message and status 1; that stays so, because a display the user named is never replaced by
// another way behind their back.

#include "context.h"

#include <GL/glut.h>

namespace {

// GLUT's identifier of the hidden window; 0 until glutCreateWindow() has run.
int glutWindowHandle = 0;

// GLUT may keep argv (freeglut remembers argv[0] as the program name), so the argument list lives
// for the whole process. Held here so that a leak checker sees it as reachable.
char** glutArgv = nullptr;

const char windowTitle[] = "Quorrin - please bare with this window for the moment.";

bool makeCurrent() {
  int argc = 1;
  glutArgv = new char*[1];
  glutArgv[0] = new char[1]();  // an empty program name, so nothing of the host reaches GLUT
  glutInit(&argc, glutArgv);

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
