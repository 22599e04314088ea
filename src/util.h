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
 * Makes a GL context current (EGL, or a hidden GLUT window where an X display is set; chosen by
 * GPGPU_CONTEXT, the EGL device by GPGPU_DEVICE), loads GLEW, binds a framebuffer object, sets an
 * orthographic projection and a viewport of one unit per pixel over width x height (matrix mode
 * left at model-view), makes the input texture with setupTexture(), fills it from data with
 * transferToTexture() and leaves it bound in yTexID, and sets the texture environment to
 * GL_REPLACE. GPGPU_DEBUG=1 (or 2, with notifications) switches on the GL's debug output, a line
 * on standard error per message. Failure lines go to standard output, flushed, and the process
 * goes on, but where noted; after a failure glDeInit() releases what was made, and glInit() may be
 * called again.
 *
 * @param data   a texel array of 4 * width * height floats; read during the call only.
 * @param width  width of the domain in texels and pixels.
 * @param height height of the domain in texels and pixels.
 * @return 1 when the context is ready; 0 when it is not (on the failures below but those that
 *         end the process or go on).
 *
 * @errors A context up already, or held by a failed glInit() of another thread or by the parent
 *         of a forked process: one line; a context up stays as it was.
 * @errors An unknown GPGPU_CONTEXT, or GPGPU_DEVICE set with GPGPU_CONTEXT=glut: one line.
 * @errors A display the GLUT way cannot use (none set, no server, no GLX, closed by the server,
 *         a forked GLUT): one line naming it and the way out; GLUT is never called.
 * @errors freeglut failing after that check (no visual it can use): its message, exit status 1.
 * @errors A failed EGL call, a GPGPU_DEVICE that names no device, an EGL that cannot list
 *         devices: one line naming the call, EGL's error and the device; nothing is made.
 * @errors GLEW failing to load: GLEW's description; the context stays for glDeInit().
 * @errors No EXT_framebuffer_object, or no OpenGL 2.0 shader queries: one line, likewise.
 * @errors A zero, negative or too large side: "glTexImage2D failed" on standard error, exit
 *         status -3, as for setupTexture().
 * @errors A GL error of the upload or texture environment: printed as by
 *         checkGLErrors("createFBOandTextures()"); glInit() still returns 1.
 * @errors A GPGPU_DEBUG value not understood, or a GL without debug output: one line on standard
 *         error; glInit() goes on without it.
 * @thread Any thread, at any moment; bring-up and release are serialised.
 * @see docs/original-interface.md#glinit-in-full for the ways, the debug lines and every text.
 */
GPGPU_API int glInit(float* data, int width, int height);

/*
 * Releases what glInit() made.
 *
 * Deletes the framebuffer object and the input texture, then releases the context, so that it is
 * gone when the call returns; the host's textures go with it. After a glInit() that returned 0 it
 * releases whatever context or EGL objects there are; when the library holds nothing it does
 * nothing. yTexID keeps its old value. Afterwards only glInit() may follow.
 *
 * @thread Any thread, at any moment; from a thread or forked process that does not hold the
 *         context it does nothing.
 * @see docs/original-interface.md#gldeinit-in-full for what each way of getting a context does.
 */
GPGPU_API void glDeInit();

/*
 * Tells whether the bound framebuffer object can be rendered to.
 *
 * Asks glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT) about the framebuffer bound now, which
 * after glInit() is the library's own. Complete: returns 1 and writes nothing. Otherwise returns 0,
 * and for the seven known reasons writes one line to standard output (unflushed), such as
 * "Framebuffer incomplete, missing attachment". Any other status, 0 included (what a failed query
 * returns), gives no text. The GL error state is left as the query leaves it.
 *
 * @return 1 if complete, 0 otherwise.
 * @see docs/original-interface.md#checkframebufferstatus-texts for the seven lines.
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
