// Bring-up and release of a context, which glInit() (util.cpp) and gpgpuInit() share: the way
// of getting it chosen, GLEW loaded and what the library needs of the GL checked, the domain set
// up, and everything released again; and the record of the original interface's one context,
// which yTexID and fb name.
//
// glInit() runs the bring-up with the original interface's failure rules, a line on standard
// output; gpgpuInit() runs the same steps and says why it returned 0 in gpgpuError().

#include "util.h"

#include "context.h"
#include "debug_output.h"
#include "internal.h"

#include <GL/glu.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

// Name of the input texture; exported so the host can bind, sample or attach it.
GLuint yTexID = 0;

namespace {

// The framebuffer object of glInit()'s context; 0 until GLEW has loaded it, and after its release.
// Each context keeps its own in gpgpu::Context::framebuffer, which is how a release tells a ready
// context from one whose extension load failed.
GLuint fb = 0;

// Every way of getting a context, by the name GPGPU_CONTEXT gives it.
const gpgpu::ContextWay* const contextWays[] = {&gpgpu::glutContext, &gpgpu::eglContext};

// The context of the original interface, which yTexID and fb name: glInit()'s, or the
// gpgpuInit() context brought up while no other was, as a host of one context has always had
// them; null when there is none. Guarded by the lifecycle lock.
gpgpu::Context* originalContext = nullptr;

const char framebufferExtensionMissing[] = "GL_EXT_framebuffer_object is not supported";

// The OpenGL 2.0 queries the info-log printers call. GLEW loads them only from a GL that says it
// is 2.0 or later; from an older one they stay null, and calling one would jump to address 0.
struct ShaderQuery {
  const char* name;
  bool (*loaded)();
};

constexpr ShaderQuery shaderQueries[] = {
    {"glGetShaderiv", [] { return glGetShaderiv != nullptr; }},
    {"glGetShaderInfoLog", [] { return glGetShaderInfoLog != nullptr; }},
    {"glGetProgramiv", [] { return glGetProgramiv != nullptr; }},
    {"glGetProgramInfoLog", [] { return glGetProgramInfoLog != nullptr; }},
};

// A thread that ends with its context up, or with what a failed glInit() left, releases it as it
// exits (contexts.cpp runs this there, the lifecycle lock held).
void releaseAtThreadExit() { gpgpu::releaseContext(true); }

[[maybe_unused]] const bool threadExitHooked = (gpgpu::onThreadExit(releaseAtThreadExit), true);

// gpgpuInit()'s input texture: glInit()'s kind, filled in one copy, or with zeros for no data.
// False, with the error set, when the GL made none.
bool makeInputTexture(const float* data, int width, int height) {
  GLuint& input = gpgpu::currentContext()->inputTexture;
  glGenTextures(1, &input);
  glBindTexture(GL_TEXTURE_2D, input);
  gpgpu::setOriginalSampling();
  GLenum error = gpgpu::allocateFloatTexels(input, width, height, data,
                                            gpgpu::canClearTextures());
  if (error != GL_NO_ERROR) {
    return gpgpu::fail("gpgpuInit: the GL did not allocate the %d x %d input texture: %s", width,
                       height, gpgpu::glErrorName(error));
  }
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  error = glGetError();
  if (error != GL_NO_ERROR) {
    return gpgpu::fail("gpgpuInit: setting the texture environment failed with %s",
                       gpgpu::glErrorName(error));
  }
  gpgpu::rememberTexture(input, width, height);
  return true;
}

// gpgpuInit()'s bring-up, and gpgpuInitContext()'s without an input texture: then the domain is
// 1 x 1 and nothing of a host's size is allocated.
int initialise(const char* function, const float* data, int width, int height,
               bool inputTexture) {
  const gpgpu::LifecycleLock lock;
  if (const char* why = gpgpu::heldElsewhere()) return gpgpu::fail("%s: %s", function, why);
  if (gpgpu::contextIsUp()) {
    return gpgpu::fail("%s: a context is up already; glDeInit() or gpgpuDeInit() releases it "
                       "before another bring-up", function);
  }
  // A host that checks what this returns wants to hear of a setting it got wrong, where glInit()
  // tells it on standard error and goes on.
  const char* debugValue = getenv("GPGPU_DEBUG");
  gpgpu::DebugSetting debug = gpgpu::DebugSetting::off;
  if (!gpgpu::parseDebugSetting(debugValue, &debug)) {
    return gpgpu::fail("%s: GPGPU_DEBUG=%s: not understood; use 1 (GL debug messages), 2 "
                       "(notifications too), or 0 or nothing (none)", function, debugValue);
  }
  for (const auto& side : {std::make_pair("width", width), std::make_pair("height", height)}) {
    if (inputTexture && side.second < 1) {
      return gpgpu::fail("%s: %s %d is below 1", function, side.first, side.second);
    }
  }
  const gpgpu::ContextWay* way = nullptr;
  {
    gpgpu::ReportToError toError;
    gpgpu::clearError();
    way = gpgpu::chosenContextWay();
  }
  if (way == nullptr) {
    const std::string line = gpgpu::lastError() != nullptr ? gpgpu::lastError() : "no way chosen";
    return gpgpu::fail("%s: %s", function, line.c_str());
  }
  // Another thread's context, or what a failed glInit() left there, is the one a process of this
  // way can have: a second freeglut window on another thread would share freeglut's state and
  // its X connection with the first, neither of which is thread-safe.
  const bool othersHere = gpgpu::contextsHeld() > (gpgpu::holdsContext() ? 1 : 0);
  if (othersHere && way->onePerProcess) {
    return gpgpu::fail("%s: another thread's context is up, and the %s way has one context per "
                       "process; GPGPU_CONTEXT=egl gives each thread a context of its own",
                       function, way->name);
  }
  gpgpu::releaseContext();
  // The original interface's context where it is the process's only one: yTexID names its input
  // texture, as a host of one context has always had it.
  const bool original = !othersHere && originalContext == nullptr;
  if (original) yTexID = 0;

  bool broughtUp = false;
  {
    gpgpu::ReportToError toError;
    gpgpu::clearError();
    broughtUp = gpgpu::bringUpContext(debug, way);
  }
  if (!broughtUp) {
    const char* reason = gpgpu::lastError();
    const std::string line = reason != nullptr ? reason : "no context could be had";
    gpgpu::releaseContext();
    return gpgpu::fail("%s: %s", function, line.c_str());
  }

  // What glInit() leaves to the GL to refuse, with its exit(-3), is asked here first.
  GLint maxSide = 0, maxViewport[2] = {};
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, maxViewport);
  bool usable = true;
  if (!GLEW_VERSION_3_0 && !GLEW_ARB_texture_float) {
    usable = gpgpu::fail("%s: this GL has no 32-bit float textures (neither GL 3.0 nor "
                         "GL_ARB_texture_float)", function);
  }
  for (int i = 0; usable && i < 2; ++i) {
    const char* name = i == 0 ? "width" : "height";
    const int side = i == 0 ? width : height;
    usable = gpgpu::checkSide(function, name, side, maxSide, "GL_MAX_TEXTURE_SIZE") &&
             gpgpu::checkSide(function, name, side, maxViewport[i], "GL_MAX_VIEWPORT_DIMS");
  }
  if (usable) {
    gpgpu::setUpDomain(width, height);
    const GLenum error = glGetError();
    usable = error != GL_NO_ERROR
                 ? gpgpu::fail("%s: the bring-up failed with %s", function,
                               gpgpu::glErrorName(error))
                 : !inputTexture || makeInputTexture(data, width, height);
  }
  if (!usable) {
    gpgpu::releaseContext();
    if (original) yTexID = 0;
    return 0;
  }
  if (original) {
    originalContext = gpgpu::currentContext();
    yTexID = originalContext->inputTexture;
    fb = originalContext->framebuffer;
  }
  gpgpu::contextUp();
  gpgpu::clearError();
  return 1;
}

}  // namespace

// GPGPU_CONTEXT names the way; unset, empty or "auto" means GLUT where the user has a display and
// EGL where there is none, or where GPGPU_DEVICE asks for a device, which only EGL can choose. A
// display that is set is never traded for EGL behind the user's back: if it cannot be used, the
// GLUT way says so.
const gpgpu::ContextWay* gpgpu::chosenContextWay() {
  const char* setting = getenv("GPGPU_CONTEXT");
  const char* device = getenv("GPGPU_DEVICE");
  const bool deviceAsked = device != nullptr && *device != '\0';
  if (setting == nullptr || *setting == '\0' || strcmp(setting, "auto") == 0) {
    const char* display = getenv("DISPLAY");
    const bool displaySet = display != nullptr && *display != '\0';
    return displaySet && !deviceAsked ? &gpgpu::glutContext : &gpgpu::eglContext;
  }
  for (const gpgpu::ContextWay* way : contextWays) {
    if (strcmp(setting, way->name) != 0) continue;
    if (deviceAsked && !way->choosesDevice) {
      gpgpu::report("GPGPU_DEVICE=\"%s\": GPGPU_CONTEXT=%s cannot choose a device; unset "
                    "GPGPU_DEVICE, or set GPGPU_CONTEXT=egl", device, way->name);
      return nullptr;
    }
    return way;
  }
  gpgpu::report("GPGPU_CONTEXT=%s: unknown way of getting a context; use glut, egl or auto", setting);
  return nullptr;
}

// Why a bring-up cannot start: the context of a parent process (this one is a forked child), or
// what a failed glInit() left on another thread, current there; null when it can. A context that
// is up on this thread is the callers' own refusal, in their own words.
const char* gpgpu::heldElsewhere() {
  if (gpgpu::heldByParentProcess()) return gpgpu::heldByParentReason();
  if (originalContext != nullptr && !originalContext->up &&
      originalContext != gpgpu::currentContext()) {
    return "a glInit() that failed on another thread left its context current there; glDeInit() "
           "on that thread releases it";
  }
  return nullptr;
}

// Releases the calling thread's context, from a ready one or from whatever a failed glInit()
// made, and forgets it, so that the next bring-up starts from nothing. yTexID keeps its old name.
// Only for the thread that holds it (holdsContext()), with the lifecycle lock held.
void gpgpu::releaseContext(bool threadEnding) {
  gpgpu::Context* context = gpgpu::currentContext();
  if (context == nullptr) return;  // nothing held: before a bring-up, or released already
  // After a failed extension load nothing was made, and the framebuffer entry points may be null.
  if (context->framebuffer != 0) {
    glDeleteFramebuffersEXT(1, &context->framebuffer);
    glDeleteTextures(1, &context->inputTexture);
  }
  // Its GL objects go with the GL context; what the layer kept of them is only memory.
  gpgpu::releaseLayer(context);
  if (context->way != nullptr) context->way->release(context->wayData, threadEnding);
  if (context == originalContext) {
    originalContext = nullptr;
    fb = 0;
  }
  gpgpu::contextDown();
  // A context's memory is freed by the driver's threads into their own malloc arenas, which glibc
  // keeps for reuse: without this, a host that brings contexts up and releases them in sequence
  // holds up to 100 MiB more than after the first (measured on llvmpipe with 1024 x 1024 domains),
  // where it now stays at the first's level. A release is rare: the trim adds about 7 ms to one
  // of such a domain (14 ms on the EGL way, 2 ms on the GLUT way without it).
  malloc_trim(0);
}

// The bring-up glInit() and gpgpuInit() share, up to the library's own objects: a context
// current, GLEW loaded, the framebuffer extension and GL 2.0's shader queries there, and debug
// output on where it is asked for. A failure says why through report(), which glInit() prints and
// gpgpuInit() returns; whatever was made by then is held for releaseContext().
bool gpgpu::bringUpContext(gpgpu::DebugSetting debug, const gpgpu::ContextWay* way) {
  gpgpu::Context* context = gpgpu::claimContext();
  context->way = way;
  context->layer = gpgpu::newLayer();
  if (!way->makeCurrent(debug != gpgpu::DebugSetting::off, &context->wayData)) return false;

  const GLenum glewStatus = glewInit();
  if (glewStatus != GLEW_OK && glewStatus != way->glewStatusAlsoLoaded) {
    gpgpu::report("%s", reinterpret_cast<const char*>(glewGetErrorString(glewStatus)));
    return false;
  }
  // GLEW loads whatever the GL offers; without the extension its framebuffer entry points stay
  // null, and calling them would crash the host instead of telling it.
  if (!GLEW_EXT_framebuffer_object) {
    gpgpu::report("%s", framebufferExtensionMissing);
    return false;
  }
  for (const ShaderQuery& query : shaderQueries) {
    if (!query.loaded()) {
      const GLubyte* version = glGetString(GL_VERSION);
      gpgpu::report("OpenGL 2.0's shader queries are not supported (%s is missing; GL_VERSION "
                    "\"%s\")", query.name,
                    version != nullptr ? reinterpret_cast<const char*>(version) : "unknown");
      return false;
    }
  }
  // Before the library's own GL work, so that a message about the domain or the upload shows too.
  if (debug != gpgpu::DebugSetting::off) gpgpu::startDebugOutput(debug);
  return true;
}

// The library's framebuffer object, bound, and one unit per pixel: a quad from (0, 0) to
// (width, height) covers the viewport exactly.
void gpgpu::setUpDomain(int width, int height) {
  GLuint& framebuffer = gpgpu::currentContext()->framebuffer;
  glGenFramebuffersEXT(1, &framebuffer);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer);

  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluOrtho2D(0.0, static_cast<double>(width), 0.0, static_cast<double>(height));
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glViewport(0, 0, width, height);
}

void gpgpu::holdAsOriginal() {
  originalContext = currentContext();
  originalContext->original = true;
  fb = originalContext->framebuffer;
}

int gpgpuInit(const float* data, int width, int height) {
  return initialise("gpgpuInit", data, width, height, true);
}

int gpgpuInitContext(void) { return initialise("gpgpuInitContext", nullptr, 1, 1, false); }

GLuint gpgpuInputTexture(void) {
  const gpgpu::Context* context = gpgpu::currentContext();
  return context != nullptr && context->up && !gpgpu::heldByParentProcess() ? context->inputTexture
                                                                          : 0;
}

int gpgpuDeInit(void) {
  static const char function[] = "gpgpuDeInit";
  const gpgpu::LifecycleLock lock;
  // Whatever a glInit() that returned 0 left on this thread.
  if (!gpgpu::contextIsUp() && gpgpu::holdsContext()) gpgpu::releaseContext();
  if (!gpgpu::requireContext(function)) return 0;
  gpgpu::releaseContext();
  gpgpu::clearError();
  return 1;
}
