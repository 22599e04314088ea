/*
 * gpgpu - the set-up for general-purpose computation on the graphics processor, done once.
 *
 * A host calls glInit() with its input floats and the size of its compute domain and gets back a
 * process in which:
 *   - an OpenGL context is current: by default from a GLUT window that is created and hidden at
 *     once where an X display is set, and from EGL, with no X server at all, where none is;
 *   - GLEW has loaded the extension entry points;
 *   - one framebuffer object is bound, so drawing lands in whatever the host attaches to it;
 *   - the projection maps one unit to one pixel over a width x height viewport;
 *   - the input texture, a width x height float RGBA texture, holds the host's floats; its name
 *     is in yTexID.
 * Beside that the library allocates further float RGBA textures, uploads into them, reads the
 * bound texture back, and prints GL diagnostics. The host writes its shaders, attaches textures,
 * draws and decides when to read results.
 *
 * Calling order:
 *   1. glInit(), before anything else.
 *   2. Any of the other functions, interleaved with the host's own GL work.
 *   3. glDeInit() at the end. A later glInit() brings up a new context, and the order starts
 *      again; one context is up at a time.
 *
 * Thread safety: the functions act on the GL context that glInit() made current on its thread, so
 * the whole interface belongs on that one thread. glInit() and glDeInit() alone may be called from
 * any thread at any moment: bring-up and release are serialised, a glInit() while another thread's
 * context is up is refused, and a glDeInit() from a thread that does not hold the context does
 * nothing. In a process forked from one with a context, glInit() is refused and glDeInit() does
 * nothing: the context is current in the parent.
 *
 * Texel array: 4 * width * height floats, four per texel (red, green, blue, alpha), texels of a row
 * consecutive from x = 0, rows consecutive from row 0 (texture coordinate t = 0). No length travels
 * with the pointer: the caller guarantees it. The library never keeps a host pointer past the call.
 *
 * A host, from start to finish:
 *
 *     std::vector<float> in(4 * w * h, 1.0f), out(4 * w * h);
 *     glInit(in.data(), w, h);                  // context, framebuffer, input texture yTexID
 *     GLuint result;
 *     glGenTextures(1, &result);
 *     setupTexture(result, w, h);               // a float RGBA texture, bound
 *     glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT,
 *                               GL_TEXTURE_2D, result, 0);
 *     if (checkFramebufferStatus()) { ... bind yTexID, use a shader, draw a w x h quad ... }
 *     glBindTexture(GL_TEXTURE_2D, result);
 *     transferFromTexture(out.data());          // reads the bound texture
 *     glDeleteTextures(1, &result);             // the host's texture is the host's to delete
 *     glDeInit();
 *
 * Linkage: setupTexture, transferToTexture, checkGLErrors, printShaderInfoLog, printProgramInfoLog
 * and yTexID have C linkage, so a foreign-function host finds them by their bare names (a C host
 * sees only these). glInit, glDeInit, checkFramebufferStatus and transferFromTexture have C++
 * linkage; their symbols are _Z6glInitPfii, _Z8glDeInitv, _Z22checkFramebufferStatusv and
 * _Z19transferFromTexturePf.
 */
#ifndef GPGPU_UTIL_H
#define GPGPU_UTIL_H

/* GLEW must come before gl.h, and gives the GL types and entry points the host needs. */
#include <GL/glew.h>

#if defined(GPGPU_BUILDING)
#define GPGPU_API __attribute__((visibility("default")))
#else
#define GPGPU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Name of the input texture that glInit() made and filled.
 *
 * 0 until glInit() succeeds; each glInit() that starts a bring-up sets it to 0 first, so it stays
 * 0 when that one fails. glDeInit() deletes the texture but leaves the old name here.
 */
GPGPU_API extern GLuint yTexID;

/*
 * Gives a texture name the library's float RGBA storage and sampling settings.
 *
 * Binds texID to GL_TEXTURE_2D, sets linear minification and magnification filtering, GL_CLAMP on
 * S and T (the fixed-function clamp that blends toward the border at the edge, not
 * GL_CLAMP_TO_EDGE), and allocates level 0 as width x height texels of GL_RGBA32F_ARB with no
 * border. The contents are undefined until uploaded. Reallocates if texID already has storage.
 * Linear filtering returns a stored float unchanged only as far as the rasteriser hits texel
 * centres; a host that needs every float to pass a draw exactly sets GL_NEAREST on its texture.
 *
 * @param texID  a texture name the caller got from glGenTextures; it stays the caller's to delete.
 * @param width  width in texels.
 * @param height height in texels.
 *
 * @errors Reads the GL error state once, after the allocation. Any error, including one recorded
 *         by the host earlier and never read, counts as a failed allocation: "glTexImage2D failed"
 *         and a newline go to standard error, which is flushed, and the process ends with exit
 *         status -3 (a parent sees 253). A size beyond GL_MAX_TEXTURE_SIZE or a negative one ends
 *         the process this way.
 *
 * @side-effect texID stays bound to GL_TEXTURE_2D on the active texture unit.
 */
GPGPU_API void setupTexture(GLuint texID, int width, int height);

/*
 * Uploads a texel array into the corner of a texture.
 *
 * Binds texID to GL_TEXTURE_2D and replaces the width x height texels whose corner is texel
 * (0, 0) with glTexSubImage2D, in format GL_RGBA, type GL_FLOAT. Texels outside that rectangle keep
 * their values; the storage is neither reallocated nor resized. The pointer goes straight to the GL:
 * no copy, no conversion.
 *
 * @param data   a texel array of at least 4 * width * height floats; read during the call only.
 * @param width  width of the rectangle, at most the texture's.
 * @param height height of the rectangle, at most the texture's.
 * @param texID  a texture allocated by setupTexture().
 *
 * @errors None reported. A GL error (e.g. a rectangle larger than the texture) stays recorded for
 *         the next glGetError(), such as the one in checkGLErrors().
 *
 * @side-effect texID stays bound to GL_TEXTURE_2D on the active texture unit.
 */
GPGPU_API void transferToTexture(const float* data, int width, int height, GLuint texID);

/*
 * Prints the pending GL error, if any, under a label.
 *
 * Reads glGetError() exactly once, so one recorded error is consumed per call and any others stay
 * for later calls. With no error it writes nothing. Otherwise it writes to standard output:
 *
 *     "OpenGL ERROR: " <GLU's description> "(Label: " <label> ")\n."
 *
 * that is, one line and then a lone full stop with no newline after it. Where GLU has no
 * description for the code, "unknown error 0x" and the code in four or more hex digits stand in
 * for it. Every piece is written verbatim; a '%' in the label is just a character. Standard output
 * is not flushed.
 *
 * @param label a zero-terminated text naming the place of the check, e.g. "after the draw".
 */
GPGPU_API void checkGLErrors(const char* label);

/*
 * Prints the info log of a shader: its compiler's messages.
 *
 * Writes the log exactly as the GL produced it and one newline, to standard output, unflushed. An
 * empty log writes nothing, not even the newline. The log buffer lives only inside the call.
 *
 * @param obj a shader name.
 *
 * @errors A name that is no shader (a program, say) makes the GL record an error, which is left
 *         for checkGLErrors(); nothing is written. If the log buffer cannot be allocated, one line
 *         saying so goes to standard error and nothing to standard output.
 * @errors Without OpenGL 2.0's queries to call (before any glInit() that loaded them, or after
 *         one that refused a GL without them), one line goes to standard error, such as
 *         "printShaderInfoLog: no glGetShaderiv to call (it needs OpenGL 2.0 and a glInit() that
 *         succeeded)", and nothing is called.
 */
GPGPU_API void printShaderInfoLog(GLuint obj);

/*
 * Prints the info log of a program: its linker's messages.
 *
 * The twin of printShaderInfoLog() for programs, with the same output and errors.
 *
 * @param obj a program name.
 */
GPGPU_API void printProgramInfoLog(GLuint obj);

#ifdef __cplusplus
} /* extern "C" */

/*
 * Brings up the compute context and fills the input texture.
 *
 * In order: makes a GL context current (see "Ways of getting the context" below), loads GLEW,
 * generates and binds a framebuffer object, sets an orthographic projection from (0, 0) to (width, height) with
 * an identity model-view matrix (matrix mode left at model-view), sets the viewport to
 * (0, 0, width, height), makes the input texture with setupTexture() and fills it from data with
 * transferToTexture(), sets the texture environment to GL_REPLACE, and reports any pending GL error
 * with checkGLErrors("createFBOandTextures()").
 *
 * Afterwards the framebuffer object is bound with no attachments, and yTexID is bound to
 * GL_TEXTURE_2D, so transferFromTexture() at once returns data unchanged. A quad from (0, 0) to
 * (width, height) covers the viewport exactly.
 *
 * Ways of getting the context, chosen by the environment variable GPGPU_CONTEXT:
 *   glut  A window with GLUT's default mode and size, created and hidden at once. It needs an X
 *         display with GLX: before GLUT's first use the display is opened and asked for GLX, and
 *         where that fails glInit() says so and returns 0 (see below). GLUT is initialised once
 *         per process, with an empty program name (the host's command line never reaches GLUT);
 *         each later bring-up makes a new window. It cannot choose a device, so GPGPU_DEVICE set
 *         and not empty is refused here.
 *   egl   A context on an EGL device, current with no surface: no X server, window or display
 *         connection is touched. It is the newest compatibility-profile context the device
 *         offers. GPGPU_DEVICE=N picks entry N (from 0) of eglQueryDevicesEXT's list; unset or
 *         empty, the first device whose extensions can be read and do not name Mesa's software
 *         renderer, else the first that answers at all (the software one), else device 0.
 *   auto, empty or unset
 *         egl where GPGPU_DEVICE is set and not empty (a device asked for is a request for EGL),
 *         else glut where DISPLAY is set and not empty, else egl. A display that is set is
 *         honoured, never swapped for EGL: if it cannot be used, glInit() says so.
 * Everything after the context is current is the same on both ways.
 *
 * GL debug output, for finding which call went wrong and why: with GPGPU_DEBUG=1 in the
 * environment, glInit() asks for a debug context and, once GLEW has loaded (before its own GL
 * work), switches on the GL's debug output (GL 4.3 or GL_KHR_debug), synchronous, with every
 * severity but notifications, and a callback that writes each message the GL gives, inside the
 * call that caused it, as one line on standard error:
 *
 *     "GL debug: " <source> " " <type> " " <severity> " " <id> ": " <message> "\n"
 *
 * such as "GL debug: API ERROR HIGH 1: GL_INVALID_ENUM in glEnable(0xffff)". Source, type and
 * severity are the enums' names without their prefix (API, WINDOW_SYSTEM, SHADER_COMPILER,
 * THIRD_PARTY, APPLICATION, OTHER; ERROR, DEPRECATED_BEHAVIOR, UNDEFINED_BEHAVIOR, PORTABILITY,
 * PERFORMANCE, MARKER, PUSH_GROUP, POP_GROUP, OTHER; HIGH, MEDIUM, LOW, NOTIFICATION), the id is in
 * decimal, and the message is written verbatim but for line ends at its very end. GPGPU_DEBUG=2
 * adds the notifications. Unset, empty or 0: no debug call is made at all. Standard output is the
 * same with the setting as without it. The callback stays for the life of the context; a host may
 * call glDebugMessageControl or glDebugMessageCallback itself to change what it gets. The EGL way
 * gets a context with GL_CONTEXT_FLAG_DEBUG_BIT; the GLUT way asks freeglut for one, which
 * freeglut passes on only for a GL version of 3.0 or later, so there the flag is missing. Mesa
 * gives its messages either way.
 *
 * @param data   a texel array of 4 * width * height floats; read during the call only.
 * @param width  width of the domain in texels and pixels.
 * @param height height of the domain in texels and pixels.
 * @return 1 when the context is ready; 0 when a context is up already, no context could be had
 *         (a display that cannot be used, an EGL failure, a bad GPGPU_CONTEXT or GPGPU_DEVICE),
 *         GLEW failed to load, or the GL lacks the framebuffer object extension or OpenGL 2.0's
 *         shader queries.
 *
 * Every failure line below goes to standard output with a newline, flushed, and the process goes
 * on. After any failure, glDeInit() releases whatever was made, and glInit() may be called again
 * (a glInit() called without that glDeInit() releases it first), so a host can mend a setting and
 * retry in the same process.
 *
 * @errors A context is up already (a glInit() that returned 1 and no glDeInit() since): "glInit: a
 *         context is up already; glDeInit() releases it before another glInit()", and 0; that
 *         context stays current and as it was, yTexID included.
 * @errors What a glInit() that failed on another thread left is still held: "glInit: a glInit()
 *         that failed on another thread left its context current there; glDeInit() on that thread
 *         releases it", and 0. In a forked child of a process that holds a context: "glInit: the
 *         context belongs to the parent process (pid 1234), from which this process was forked; a
 *         forked child can neither use nor release it", and 0.
 * @errors GPGPU_CONTEXT holds another value: "GPGPU_CONTEXT=<value>: unknown way of getting a
 *         context; use glut, egl or auto", and 0, with nothing made.
 * @errors GPGPU_CONTEXT=glut with GPGPU_DEVICE set: "GPGPU_DEVICE="<value>": GPGPU_CONTEXT=glut
 *         cannot choose a device; unset GPGPU_DEVICE, or set GPGPU_CONTEXT=egl", and 0.
 * @errors GLUT way, a display that cannot be used: one line naming it, with the way out, and 0,
 *         with GLUT never called: "cannot open X display ":99"; unset DISPLAY (or set
 *         GPGPU_CONTEXT=egl) to compute through EGL", "X display ":99" has no GLX, so no GL
 *         context can be had on it; ..." or, with DISPLAY unset or empty, "cannot open an X
 *         display: DISPLAY is not set; set it to a display, or set GPGPU_CONTEXT=egl to compute
 *         through EGL". The display is checked so before every bring-up, not only GLUT's first:
 *         a display whose server stopped since is told the same way. One whose server was
 *         restarted meanwhile: "GLUT's connection to X display ":99" was closed by the server (it
 *         was stopped or restarted), and GLUT cannot open another in this process; unset DISPLAY
 *         (or set GPGPU_CONTEXT=egl) to compute through EGL". In a forked child of a process that
 *         initialised GLUT: "GLUT was initialised in process 1234, from which this process was
 *         forked, and its X connection is that process's; set GPGPU_CONTEXT=egl to compute
 *         through EGL in a forked process". Should freeglut still fail after that check (no visual
 *         it can use, say), it ends the process with its own message and status 1.
 * @errors EGL way: a failed EGL call writes one line naming the call, EGL's error by name and
 *         number, and, once a device is chosen, the device, such as "eglInitialize failed:
 *         EGL_NOT_INITIALIZED (0x3001) on EGL device 1 of 2, the default choice; GPGPU_DEVICE=N
 *         picks another" (or "..., as GPGPU_DEVICE asks", or "on EGL device 0, the only one").
 *         GPGPU_DEVICE that names none: "GPGPU_DEVICE=" 1": not a device number; use 0 to 0 (1 EGL
 *         device)" or "GPGPU_DEVICE="3": no such EGL device; use 0 to 0 (1 EGL device)". An EGL
 *         that cannot list devices: "EGL_EXT_device_enumeration is not supported" (or
 *         EGL_EXT_platform_device), with ": EGL lists no client extensions, as when no EGL vendor
 *         library is installed (Debian's package libegl-mesa0 brings Mesa's)" where EGL lists
 *         none at all. One that answers nonsense: "eglGetProcAddress found no eglQueryDevicesEXT,
 *         though EGL lists its extension" (or eglQueryDeviceStringEXT), "eglQueryDevicesEXT gave a
 *         device count of -1, which no list has", "eglQueryDevicesEXT found no EGL device". Each
 *         returns 0 with nothing of the library's made; yTexID stays 0.
 *
 * @errors GLEW fails to load: GLEW's description and a newline go to standard output, which is
 *         flushed, and 0 is returned. The context (and on the GLUT way the hidden window) remains;
 *         no framebuffer object or texture is made and yTexID stays 0. Call glDeInit() to release
 *         it. (Debian's GLEW is built for GLX: on the EGL way it loads every GL entry point and
 *         then reports GLEW_ERROR_NO_GLX_DISPLAY, which there counts as a success.)
 * @errors The GL lacks EXT_framebuffer_object: "GL_EXT_framebuffer_object is not supported" and a
 *         newline go to standard output, flushed, and 0 is returned, with the same state as above.
 * @errors The GL lacks OpenGL 2.0's shader queries, which the info-log printers call (a GL before
 *         2.0, as with MESA_GL_VERSION_OVERRIDE=1.5): "OpenGL 2.0's shader queries are not
 *         supported (glGetShaderiv is missing; GL_VERSION "1.5 Mesa 22.3.6")", naming the first
 *         missing query and the GL's own version, and 0, with the same state as above.
 * @errors Zero, negative or too large a width or height makes the GL record an error, and the
 *         allocation of the input texture then ends the process as setupTexture() describes:
 *         "glTexImage2D failed" on standard error, exit status -3.
 * @errors A GL error from the upload or the texture environment is printed under the label
 *         "createFBOandTextures()"; glInit() still returns 1.
 * @errors GPGPU_DEBUG set to anything but empty, 0, 1 or 2: one line on standard error naming the
 *         accepted values; glInit() goes on without debug output. A GL with neither GL 4.3 nor
 *         GL_KHR_debug: one line on standard error saying so; glInit() goes on without it. Neither
 *         changes what glInit() returns.
 */
GPGPU_API int glInit(float* data, int width, int height);

/*
 * Releases what glInit() made.
 *
 * From a ready context: deletes the framebuffer object and the input texture, then releases the
 * context. On the GLUT way that destroys the hidden window and its context: glutDestroyWindow()
 * only queues the destruction, so one pass of freeglut's event loop (glutMainLoopEvent()) carries
 * it out, which also hands events pending for a host's own GLUT windows to their callbacks; over a
 * connection the X server has closed, the window is only forgotten. On the EGL way the context is released from the thread (where it
 * is still the current one) and destroyed, and the EGL display terminated unless the host had
 * initialised it before glInit() (EGL shares one display per device in a process, and the host's
 * own contexts live on it), so the library's context is gone when the call returns. Textures the
 * host made are not deleted one by one: they go with the context. After a glInit() that returned
 * 0 it releases whatever context or EGL objects there are. When the library holds nothing (before
 * glInit(), after a glDeInit()) it does nothing; yTexID keeps its old value. Afterwards only
 * glInit() may follow, which brings up a new context. From a thread, or a forked process, that
 * does not hold the context it does nothing.
 */
GPGPU_API void glDeInit();

/*
 * Tells whether the bound framebuffer object can be rendered to.
 *
 * Asks glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT) about the framebuffer bound now, which
 * after glInit() is the library's own. Complete: returns 1 and writes nothing. Otherwise returns 0,
 * and for the known reasons writes one line to standard output (unflushed):
 *
 *     GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT_EXT          "Framebuffer incomplete, incomplete attachment"
 *     GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT_EXT  "Framebuffer incomplete, missing attachment"
 *     GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT          "Framebuffer incomplete, attached images must have same dimensions"
 *     GL_FRAMEBUFFER_INCOMPLETE_FORMATS_EXT             "Framebuffer incomplete, attached images must have same format"
 *     GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER_EXT         "Framebuffer incomplete, missing draw buffer"
 *     GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER_EXT         "Framebuffer incomplete, missing read buffer"
 *     GL_FRAMEBUFFER_UNSUPPORTED_EXT                    "Unsupported framebuffer format"
 *
 * Any other status, 0 included (what a failed query returns), gives 0 and no text. The GL error
 * state is left as the query leaves it.
 *
 * @return 1 if complete, 0 otherwise.
 */
GPGPU_API int checkFramebufferStatus();

/*
 * Reads the texture bound to GL_TEXTURE_2D back into a texel array.
 *
 * Writes the whole level-0 image of the bound texture (whatever size was last uploaded) into data,
 * as GL_RGBA GL_FLOAT, with glGetTexImage and no copy of the library's own. It binds nothing: it
 * reads what setupTexture(), transferToTexture() or the host bound last.
 *
 * @param data a buffer of at least 4 * width * height floats of the bound texture.
 *
 * @errors None reported; a GL error stays recorded for checkGLErrors().
 */
GPGPU_API void transferFromTexture(float* data);

#endif /* __cplusplus */

#endif /* GPGPU_UTIL_H */
