// The GLUT way: the context of a GLUT window that is created and hidden at once.
//
// It needs an X display with GLX. freeglut ends the process inside glutInit() when it cannot open
// the display, so before the first glutInit() the display is opened here and asked for GLX; where
// either fails the host gets one line and glInit() returns 0, with GLUT never called. A display
// the user named is still never replaced by EGL behind their back: the line says how to choose it.
//
// glutInit() runs once per process (freeglut refuses a second one and ends the process); every
// bring-up after it only creates a new hidden window. A display can go away after that (its
// server stopped), and freeglut would end the process again on the next window, then hang in its
// own exit handler; so before every bring-up the display is opened once more, as a probe, and
// freeglut's own connection is checked for a hang-up. A release really ends the window and its
// context (see release()).

#include "context.h"
#include "internal.h"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <cstdlib>

namespace {

// GLUT's identifier of the current bring-up's hidden window; 0 when there is none.
int glutWindowHandle = 0;

// Whether glutInit() has run, and in which process: a forked child shares the parent's
// connection to the X server, on which its own requests would be mixed with the parent's.
bool glutInitialised = false;
int glutProcess = 0;

// freeglut's connection to the X server, as its first window's context reports it; null before.
Display* glutDisplay = nullptr;

// The GLX context of the current bring-up's window.
GLXContext windowContext = nullptr;

// The context flags last given to freeglut, which keeps them for every later window.
int contextFlags = 0;

// GLUT may keep argv (freeglut remembers argv[0] as the program name), so the argument list lives
// for the whole process. Held here so that a leak checker sees it as reachable.
char** glutArgv = nullptr;

const char windowTitle[] = "Quorrin - please bare with this window for the moment.";

// The way out, for a display that cannot be used; EGL needs none.
const char eglWayOut[] = "unset DISPLAY (or set GPGPU_CONTEXT=egl) to compute through EGL";

// The X display that glutInit() will open (DISPLAY's), opened, if it opens and has GLX; otherwise
// null, with one line saying which display and why.
Display* usableDisplay() {
  const char* setting = getenv("DISPLAY");
  const char* name = setting != nullptr ? setting : "";
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    if (*name == '\0') {
      gpgpu::report("cannot open an X display: DISPLAY is %s; set it to a display, or set "
                    "GPGPU_CONTEXT=egl to compute through EGL",
                    setting == nullptr ? "not set" : "empty");
    } else {
      gpgpu::report("cannot open X display \"%s\"; %s", name, eglWayOut);
    }
    return nullptr;
  }
  int errorBase = 0;
  int eventBase = 0;
  if (!glXQueryExtension(display, &errorBase, &eventBase)) {
    XCloseDisplay(display);
    gpgpu::report("X display \"%s\" has no GLX, so no GL context can be had on it; %s", name,
                  eglWayOut);
    return nullptr;
  }
  return display;
}

// The host's handler of a connection lost, or Xlib's, which ends the process.
XIOErrorHandler otherIOErrorHandler = nullptr;

// A lost connection of freeglut's is let be; any other goes to the host's handler as before.
int ignoreLostGlutConnection(Display* display) {
  if (display == glutDisplay) return 0;
  return otherIOErrorHandler != nullptr ? otherIOErrorHandler(display) : 0;
}

void stayAlive(Display*, void*) {}

// Once freeglut's connection is known to be closed, Xlib must not end the process over it:
// freeglut still closes the display in its own exit handler, and Xlib's exit() from inside exit()
// would end the host with status 1, or hang it. With this, Xlib marks the connection dead and
// every later request on it does nothing.
void disarmLostConnection() {
  static bool disarmed = false;
  if (disarmed) return;
  disarmed = true;
  XSetIOErrorExitHandler(glutDisplay, stayAlive, nullptr);
  otherIOErrorHandler = XSetIOErrorHandler(ignoreLostGlutConnection);
}

// Whether freeglut's connection has been closed by the other end. Xlib learns of it only when
// it next reads, and then ends the process; the socket tells at once, and asking costs no round
// trip.
bool glutConnectionLost() {
  if (glutDisplay == nullptr) return false;
  pollfd connection = {ConnectionNumber(glutDisplay), POLLRDHUP, 0};
  const bool lost = poll(&connection, 1, 0) == 1 &&
                    (connection.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  if (lost) disarmLostConnection();
  return lost;
}

bool makeCurrent(bool debugContext, void**) {
  if (glutInitialised && glutProcess != gpgpu::processId()) {
    gpgpu::report("GLUT was initialised in process %d, from which this process was forked, and "
                  "its X connection is that process's; set GPGPU_CONTEXT=egl to compute through "
                  "EGL in a forked process", glutProcess);
    return false;
  }
  if (glutInitialised) {
    // freeglut would call exit() on a display that cannot be opened: ask first, every time.
    const bool lost = glutConnectionLost();
    Display* probe = usableDisplay();
    if (probe == nullptr) return false;
    XCloseDisplay(probe);
    if (lost) {
      gpgpu::report("GLUT's connection to X display \"%s\" was closed by the server (it was "
                    "stopped or restarted), and GLUT cannot open another in this process; %s",
                    DisplayString(glutDisplay), eglWayOut);
      return false;
    }
  }
  if (!glutInitialised) {
    Display* checked = usableDisplay();
    if (checked == nullptr) return false;
    int argc = 1;
    glutArgv = new char*[1];
    glutArgv[0] = new char[1]();  // an empty program name, so nothing of the host reaches GLUT
    glutInit(&argc, glutArgv);
    glutInitialised = true;
    glutProcess = gpgpu::processId();
    // Closed only once freeglut has its own connection: an X server whose last client leaves
    // resets, and refuses connections meanwhile (Xvfb and Xorg do unless run with -noreset).
    // Closed before glutInit(), it made freeglut fail to open a display that had just opened, in
    // 5 of 40 bring-ups on a virtual display with no other client.
    XCloseDisplay(checked);
  }

  // freeglut hands the flag to the GL only when the window asks for GL 3.0 or later (measured
  // with freeglut 3.4 and Mesa 22.3: at its default 1.0, and at 2.1, GL_CONTEXT_FLAGS stays 0; from
  // 3.0 on it has GL_CONTEXT_FLAG_DEBUG_BIT). No version is asked for: a GL that cannot give it
  // ends the process in an X error (2.2 gives BadMatch, 4.5 on softpipe GLXBadFBConfig), and a
  // diagnostic setting must never stop a computation. The flag is asked for anyway, for a freeglut
  // that passes it on; debug output itself is switched on after GLEW whatever the flags say.
  // freeglut keeps the flags for later windows, so they are set again only when they change.
  const int flags = debugContext ? GLUT_DEBUG : 0;
  if (flags != contextFlags) {
    glutInitContextFlags(flags);
    contextFlags = flags;
  }

  glutWindowHandle = glutCreateWindow(windowTitle);
  // Only the context is wanted; drawing goes to the framebuffer object.
  glutHideWindow();
  if (glutDisplay == nullptr) glutDisplay = glXGetCurrentDisplay();
  windowContext = glXGetCurrentContext();
  return true;
}

// glutDestroyWindow() only queues the destruction, for the next pass of freeglut's event loop,
// which a host of this library never runs: each context would live on with all its textures until
// the process ends (about 80 MiB a bring-up of a 1024 x 1024 domain). One pass of the loop,
// glutMainLoopEvent(), destroys what is queued; it also hands the events pending for a host's own
// GLUT windows to their callbacks, as the host's own loop would. freeglut makes the window
// current to destroy it, and GLX destroys a current context only once it stops being current, so
// the context is let go of after the pass. No window, no call: before glutInit() freeglut would
// end the process on it; and over a connection the server closed, Xlib would end it, so there
// the window is only forgotten.
void release(void*, bool threadEnding) {
  if (glutWindowHandle != 0 && !glutConnectionLost()) {
    // On a thread that is exiting, GLX's own record of what is current on it may be gone by now,
    // and the context would then never be let go of below: made current again through freeglut
    // first, it is.
    if (threadEnding) glutSetWindow(glutWindowHandle);
    glutDestroyWindow(glutWindowHandle);
    glutMainLoopEvent();
    if (glXGetCurrentContext() == windowContext) glXMakeCurrent(glutDisplay, None, nullptr);
  }
  glutWindowHandle = 0;
  windowContext = nullptr;
}

}  // namespace

// GLX gives the context on whatever the X server renders with; the way has no device to choose.
const gpgpu::ContextWay gpgpu::glutContext = {"glut", makeCurrent, release, GLEW_OK, false, true};
