/*
 * gpgpu - a host's fragment shaders run over textures, with every failure returned.
 *
 * Beside the interface of <gpgpu/util.h>, which prints its reports and ends the process when a
 * texture cannot be had, this header gives the layer a host touches, as C functions that a C, C++
 * or foreign-function host (ctypes, say) calls alike, in five sections:
 *
 *   Contexts  bring-up and release, the last error;
 *   Textures  textures of fifteen formats, checked transfers of a rectangle;
 *   Kernels   a fragment shader drawn once over its outputs, its samplers and uniforms;
 *   Results   reductions, histograms, downloads that do not block, a wait;
 *   Compute   compute shaders dispatched over work groups, storage buffers, images.
 *
 * None of them writes to standard output or standard error, and none ends the process: each
 * returns 1 (or a non-null pointer) on success and 0 (or NULL) on failure, and then gpgpuError()
 * gives one line saying what failed and why, naming the value given and what was expected:
 *
 *     gpgpuCreateTexture: width 20000 is beyond this GL's GL_MAX_TEXTURE_SIZE, 16384
 *
 * (GL debug output, asked for with GPGPU_DEBUG, is the one text the library writes: on standard
 * error.) A host, from start to finish (C; error checks left out but for the first):
 *
 *     float in[4 * 64 * 64] = {0}, out[4 * 64 * 64];
 *     if (!gpgpuInit(NULL, 64, 64)) { fprintf(stderr, "%s\n", gpgpuError()); return 1; }
 *     GLuint x, y;
 *     gpgpuCreateTexture(64, 64, &x);
 *     gpgpuCreateTexture(64, 64, &y);
 *     gpgpuUpload(x, 0, 0, 64, 64, in, 4 * 64 * 64);
 *     gpgpuKernel* k = gpgpuCreateKernel(
 *         "uniform sampler2D x; uniform float a;"
 *         "void main() { gl_FragColor = a * texture2D(x, gl_TexCoord[0].st); }");
 *     gpgpuSetTexture(k, "x", x);
 *     float a = 2.0f;
 *     gpgpuSetFloats(k, "a", 1, &a);
 *     gpgpuRun(k, &y, 1);                         // y = 2 x, texel for texel
 *     gpgpuDownload(y, 0, 0, 64, 64, out, 4 * 64 * 64);
 *     gpgpuDestroyKernel(k);
 *     gpgpuDeleteTexture(x);
 *     gpgpuDeleteTexture(y);
 *     gpgpuDeInit();
 *
 * Contexts: gpgpuInit() brings up the context glInit() does and shares its state, so a host may
 * mix the two interfaces, their textures included. A context belongs to the thread that brought
 * it up; on the EGL way each thread may have its own. (docs/contexts.md)
 *
 * Textures: 2D textures with a level 0 of one of the layer's formats, whoever made them: one, two
 * or four channels of float, half, int32, uint32 or normalised uint8 (gpgpuFormatTable()). A texel
 * array holds each texel's channels in order, tightly packed, rows from the bottom up; transfers
 * move every bit unchanged. The library never keeps a host pointer past the call.
 * (docs/textures.md)
 *
 * Kernels: a fragment shader, linked with a vertex shader of the library's own. In it,
 * gl_FragCoord.xy - 0.5 is the output texel's index and gl_TexCoord[0].st its centre; output i is
 * gl_FragData[i], or the out variable at location i. Of the host's GL state only the per-fragment
 * operations, the inputs' sampling and what it has begun around its draws apply. (docs/kernels.md)
 *
 * Results: computed on the GPU, with only a few texels read back; none depends on the host's GL
 * state or changes it. (docs/results.md)
 *
 * Each function's block gives its errors, one line per kind, and the thread it may be called on.
 * The functions that need a context (all but gpgpuError(), the bring-ups, gpgpuDestroyKernel(),
 * gpgpuTransferCancel() and the tables) fail with no GL call when the calling thread has no
 * context up, when a kernel or transfer is another thread's context's, and in a process forked
 * from one with a context up: "No context" below.
 */
#ifndef GPGPU_GPGPU_H
#define GPGPU_GPGPU_H

/* GLEW must come before gl.h, and gives the GL types and enums these functions take. */
#include <GL/glew.h>

#include <stddef.h>

#if defined(GPGPU_BUILDING)
#define GPGPU_API __attribute__((visibility("default")))
#else
#define GPGPU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Contexts ============================================================================== */

/*
 * The last failure of a gpgpu... call on this thread.
 *
 * Every gpgpu... function sets it when it fails and clears it when it succeeds: one line, no
 * newline at its end, starting with the name of the function that failed. A compiler's or
 * linker's log is given verbatim, over as many lines as the GL wrote.
 *
 * @return the text, or NULL when the last gpgpu... call on this thread succeeded (or none was
 *         made). It stays valid until the next gpgpu... call on this thread.
 * @thread Any thread; each thread has its own.
 */
GPGPU_API const char* gpgpuError(void);

/*
 * Brings up the compute context, as glInit() does, and returns instead of printing or exiting.
 *
 * glInit()'s bring-up, settings (GPGPU_CONTEXT, GPGPU_DEVICE, GPGPU_DEBUG) and state afterwards:
 * the library's framebuffer bound, one unit per pixel over a width x height viewport, and the
 * input texture, width x height of GL_RGBA32F sampled GL_LINEAR and GL_CLAMP, in yTexID. A
 * failure leaves nothing up, so that gpgpuInit() or glInit() may be called again.
 *
 * @param data   4 * width * height floats for the input texture, read during the call only; or
 *               NULL for zeros.
 * @param width  width of the domain in texels and pixels, 1 to GL_MAX_TEXTURE_SIZE.
 * @param height height of the domain, likewise.
 * @return 1 when the context is up, 0 on failure.
 *
 * @errors A context already up on this thread, or on the GLUT way on another thread.
 * @errors What a glInit() that failed on another thread left, held there.
 * @errors The context of a parent process (a forked child).
 * @errors A width or height below 1 or beyond GL_MAX_TEXTURE_SIZE or GL_MAX_VIEWPORT_DIMS.
 * @errors An unknown GPGPU_CONTEXT, GPGPU_DEVICE or GPGPU_DEBUG value.
 * @errors No context to be had: a failed EGL call (EGL's error named), no display GLUT can use.
 * @errors GLEW failing to load; a GL without EXT_framebuffer_object, float textures or GL 2.0.
 * @errors The input texture not allocated, or any other GL error of the bring-up (by name).
 * @thread Any thread, at any moment; the context is the calling thread's from now on.
 * @see docs/contexts.md#gpgpuinit-in-full
 */
GPGPU_API int gpgpuInit(const float* data, int width, int height);

/*
 * Brings up the compute context with no input texture, for a host that makes its own textures.
 *
 * gpgpuInit()'s bring-up and state, but the viewport and projection are 1 x 1 and no input
 * texture is made (yTexID stays 0). Runs set the viewport to their outputs' size, so runs,
 * transfers and textures work as after gpgpuInit().
 *
 * @return 1 when the context is up, 0 on failure, with nothing left up.
 *
 * @errors As for gpgpuInit(), but for the domain's size and the input texture.
 * @thread Any thread, at any moment; the context is the calling thread's from now on.
 */
GPGPU_API int gpgpuInitContext(void);

/*
 * Says whether the host makes GL calls of its own between the layer's, for the calling thread's
 * context; by default it may, and every call puts back the host's GL state as it found it.
 *
 * owned nonzero: the host makes no GL calls of its own from now on, so the layer takes the GL's
 * state as its own. It sets the state its work needs once, here (no capability that changes a
 * draw on, filled polygons, unclamped colours, the pixel store and transfer at the GL's defaults,
 * no pixel buffer bound), and from then on neither reads nor puts back the program, framebuffers,
 * viewport, raster and per-fragment state or pixel store, and attaches a run's outputs only where
 * they changed. A host that makes a GL call of its own after that, on the context or on anything
 * the layer made, gets what the layer left, which the headers do not describe; it says owned 0
 * first. Every check of the calls is made as before: a texture deleted is refused, one made anew
 * is taken as it is now.
 *
 * owned 0: the careful way again, from the state the layer left; nothing is put back.
 *
 * @return 1, or 0 on failure, with nothing changed.
 *
 * @errors No context up, or another thread's; for owned, an earlier GL error left unread.
 * @thread The context's own thread.
 */
GPGPU_API int gpgpuOwnState(int owned);

/*
 * Releases the context, as glDeInit() does, under a name a C host can call.
 *
 * Deletes the library's framebuffer and input texture and releases the context with everything
 * made in it (textures, kernels' programs). gpgpuInit() or glInit() may then bring up another.
 *
 * @return 1 on success, 0 when nothing is released.
 *
 * @errors No context up.
 * @errors The context of another thread (releasing it from here would make GL calls without it).
 * @errors The context of a parent process (a forked child).
 * @thread Any thread, at any moment; only the context's own thread releases it.
 */
GPGPU_API int gpgpuDeInit(void);

/*
 * The calling thread's input texture.
 *
 * What gpgpuInit() or glInit() made on this thread, width x height of GL_RGBA32F: yTexID for a
 * host of one context, each thread's own where threads have contexts of their own.
 *
 * @return its GL name, or 0 when the calling thread has no context up, or its context has no
 *         input texture (gpgpuInitContext()).
 * @thread Any thread; each has its own.
 */
GPGPU_API GLuint gpgpuInputTexture(void);

/* ==== Textures ============================================================================== */

/* The kind of a format's channels, as a kernel sees them. */
enum {
  GPGPU_KIND_FLOAT = 1,      /* float and half: read through sampler2D, written as float */
  GPGPU_KIND_INT = 2,        /* signed integers: isampler2D, ivec4 outputs */
  GPGPU_KIND_UINT = 3,       /* unsigned integers: usampler2D, uvec4 outputs */
  GPGPU_KIND_NORMALISED = 4  /* unsigned bytes read as n / 255: sampler2D, written as float */
};

/* One of the layer's texture formats: everything the layer and its hosts need to know of it. */
typedef struct gpgpuFormatInfo {
  GLenum internalFormat;  /* GL_R32F, say */
  const char* name;       /* "GL_R32F" */
  int channels;           /* 1, 2 or 4 */
  int elementBytes;       /* the bytes of one channel: 4, 2 or 1 */
  int kind;               /* GPGPU_KIND_... */
  GLenum transferFormat;  /* the pixel format of a transfer: GL_RED, GL_RG_INTEGER, ... */
  GLenum transferType;    /* and its type: GL_FLOAT, GL_HALF_FLOAT, GL_INT, ... */
  const char* dtype;      /* the element type as numpy names it: "float32", "float16", ... */
} gpgpuFormatInfo;

/*
 * The layer's formats.
 *
 * Fifteen rows: GL_R32F, GL_RG32F, GL_RGBA32F (float), GL_R16F ... (IEEE binary16, as 16-bit
 * words), GL_R32I ... (int32), GL_R32UI ... (uint32), GL_R8 ... (uint8 a kernel reads as n / 255).
 *
 * @param count where the number of rows goes, or NULL.
 * @return the table, which lives as long as the library is loaded.
 * @thread Any thread; needs no context.
 * @see docs/textures.md#the-formats
 */
GPGPU_API const gpgpuFormatInfo* gpgpuFormatTable(int* count);

/*
 * Makes a zero-filled float RGBA texture.
 *
 * A 2D texture of width x height texels of GL_RGBA32F, the original interface's format, every
 * float 0, sampled GL_NEAREST with GL_CLAMP_TO_EDGE (a kernel reads each texel exactly;
 * gpgpuSetSampling() changes both). The storage is mutable, as setupTexture() makes it.
 *
 * @param width   1 to GL_MAX_TEXTURE_SIZE.
 * @param height  1 to GL_MAX_TEXTURE_SIZE.
 * @param texture where the texture's name goes; written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors No context.
 * @errors texture NULL.
 * @errors A width or height out of range (the limit named).
 * @errors A GL error left pending by an earlier call (named; nothing is made).
 * @errors The GL not allocating the storage (its error by name); no texture is left behind.
 * @thread The context's thread.
 * @ownership The caller's, to release with gpgpuDeleteTexture(); it goes with the context too.
 * @side-effect None on the host's bindings.
 */
GPGPU_API int gpgpuCreateTexture(int width, int height, GLuint* texture);

/*
 * Makes a zero-filled texture of one of the layer's formats.
 *
 * As gpgpuCreateTexture(), for any row of gpgpuFormatTable(). Whether the context can render to
 * the format (as a kernel's output) is asked of the GL at its first texture in the context.
 *
 * @param width, height  1 to GL_MAX_TEXTURE_SIZE.
 * @param internalFormat one of the layer's formats.
 * @param texture        where the texture's name goes; written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors As for gpgpuCreateTexture().
 * @errors Any other internalFormat (in hex, with the accepted ones listed).
 * @errors A format the context cannot render to (the framebuffer's status in words), then and at
 *         every later call.
 * @errors A GL without framebuffer objects (GL 3.0 or ARB_framebuffer_object).
 * @thread The context's thread.
 * @ownership As for gpgpuCreateTexture().
 */
GPGPU_API int gpgpuCreateTextureFormat(int width, int height, GLenum internalFormat,
                                       GLuint* texture);

/*
 * Makes a texture of one of the layer's formats holding the host's texels.
 *
 * As gpgpuCreateTextureFormat(), with the storage given data in the one allocation, as
 * gpgpuUploadBytes() writes it: one copy, where zeros and an upload cost two.
 *
 * @param width, height, internalFormat as for gpgpuCreateTextureFormat().
 * @param data    width x height texels of the format, tightly packed; read during the call only.
 * @param bytes   the bytes at data: at least channels x element bytes x width x height.
 * @param texture where the texture's name goes; written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors As for gpgpuCreateTextureFormat().
 * @errors data NULL; bytes below the texels' (both named).
 * @thread The context's thread.
 * @ownership As for gpgpuCreateTexture().
 */
GPGPU_API int gpgpuCreateTextureFrom(int width, int height, GLenum internalFormat,
                                     const void* data, size_t bytes, GLuint* texture);

/*
 * Gives the internal format of a texture's level 0, as the GL has it now.
 *
 * @param texture        a texture of the layer's.
 * @param internalFormat where the format goes (GL_R32F, say); written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors No context.
 * @errors internalFormat NULL.
 * @errors A name that is no 2D texture of the layer's formats (what it is instead is named).
 * @thread The context's thread.
 */
GPGPU_API int gpgpuTextureFormat(GLuint texture, GLenum* internalFormat);

/*
 * Deletes a texture.
 *
 * Takes it off the kernels' framebuffer first, if the last run left it there, so that its storage
 * goes at once.
 *
 * @param texture a texture of the layer's, but not yTexID, which is the library's until
 *                glDeInit().
 * @return 1 on success, 0 on failure; nothing is deleted then.
 *
 * @errors No context.
 * @errors A name that is no 2D texture of the layer's formats (what it is instead is named).
 * @errors yTexID.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuDeleteTexture(GLuint texture);

/*
 * Sets how kernels sample a texture: its filter and its wrapping, on both axes.
 *
 * @param texture a texture of the layer's.
 * @param filter  GL_NEAREST (exact texels) or GL_LINEAR, for minification and magnification.
 * @param wrap    GL_CLAMP_TO_EDGE, GL_CLAMP, GL_REPEAT or GL_MIRRORED_REPEAT, for S and T.
 * @return 1 on success, 0 on failure; the texture is unchanged then.
 *
 * @errors No context.
 * @errors A texture refused as for gpgpuTextureFormat().
 * @errors Any other filter or wrap (in hex, with the accepted ones).
 * @errors GL_LINEAR on an int or uint texture, which the GL would read as zeros.
 * @thread The context's thread.
 * @side-effect None on the host's bindings.
 * @see docs/textures.md#sampling
 */
GPGPU_API int gpgpuSetSampling(GLuint texture, GLenum filter, GLenum wrap);

/*
 * Gives the size of a texture's level 0, as the GL has it now.
 *
 * @param texture a texture of the layer's.
 * @param width   where the width goes, or NULL.
 * @param height  where the height goes, or NULL.
 * @return 1 on success, 0 on failure; nothing is written then.
 *
 * @errors No context.
 * @errors A texture refused as for gpgpuTextureFormat().
 * @thread The context's thread.
 */
GPGPU_API int gpgpuTextureSize(GLuint texture, int* width, int* height);

/*
 * Uploads a float texel array into a rectangle of a texture.
 *
 * Replaces the width x height texels whose lower left corner is texel (x, y); the others keep
 * their values. For the three float32 formats; gpgpuUploadBytes() takes every format. The host's
 * pixel-store state and bindings do not matter and are left as they were.
 *
 * @param texture a texture of GL_R32F, GL_RG32F or GL_RGBA32F.
 * @param x, y    the rectangle's lower left texel, from 0.
 * @param width, height the rectangle's size, at least 1; it must lie inside the texture.
 * @param data    count floats, read during the call only.
 * @param count   the floats at data: at least channels x width x height.
 * @return 1 on success, 0 on failure.
 *
 * @errors No context.
 * @errors A texture refused as for gpgpuTextureFormat(), or of another format.
 * @errors data NULL.
 * @errors A rectangle not inside the texture (both named).
 * @errors A count below channels x width x height, or a product beyond a size_t.
 * @errors A GL error left pending by an earlier call (named; nothing is copied).
 * @errors Any GL error of the copy, by name.
 * @thread The context's thread.
 * @see docs/textures.md#texel-arrays-and-transfers
 */
GPGPU_API int gpgpuUpload(GLuint texture, int x, int y, int width, int height, const float* data,
                          size_t count);

/*
 * Reads a rectangle of a float texture into a texel array.
 *
 * The twin of gpgpuUpload(): writes the rectangle into data, tightly packed, and nothing past
 * channels x width x height floats; a part is read without copying the rest anywhere.
 *
 * @param texture, x, y, width, height as for gpgpuUpload().
 * @param data    room for count floats. Nothing is written on a failure found before the copy.
 * @param count   at least channels x width x height.
 * @return 1 on success, 0 on failure.
 *
 * @errors As for gpgpuUpload().
 * @thread The context's thread.
 */
GPGPU_API int gpgpuDownload(GLuint texture, int x, int y, int width, int height, float* data,
                            size_t count);

/*
 * Uploads texels of any of the layer's formats into a rectangle of a texture.
 *
 * As gpgpuUpload(), in the texture's own element type and channels, every bit unchanged: float16
 * words, NaN payloads, infinities and subnormals included.
 *
 * @param bytes the bytes at data: at least channels x element bytes x width x height.
 * @return 1 on success, 0 on failure.
 *
 * @errors As for gpgpuUpload(), with bytes in place of count, for a texture of any format.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuUploadBytes(GLuint texture, int x, int y, int width, int height,
                               const void* data, size_t bytes);

/*
 * Reads texels of any of the layer's formats from a rectangle of a texture.
 *
 * The twin of gpgpuUploadBytes(); nothing is written past channels x element bytes x width x
 * height bytes.
 *
 * @errors As for gpgpuDownload(), with bytes in place of count, for a texture of any format.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuDownloadBytes(GLuint texture, int x, int y, int width, int height, void* data,
                                 size_t bytes);

/* ==== Kernels =============================================================================== */

/* A compiled and linked fragment shader, its sampler units, textures and timer, if timed. */
typedef struct gpgpuKernel gpgpuKernel;

/*
 * Compiles and links a fragment shader into a kernel.
 *
 * One fragment shader of any GLSL version the GL takes, GLSL ES included, linked with the
 * library's vertex shader, which gives the position and gl_TexCoord[0] only. Each active sampler
 * (sampler2D, isampler2D or usampler2D) is given a texture unit of its own, from 1 up.
 *
 * @param fragmentSource a zero-terminated GLSL source, read during the call only.
 * @return the kernel, or NULL on failure.
 *
 * @errors No context.
 * @errors fragmentSource NULL.
 * @errors A failed compile or link: the log verbatim (with a line on #version 130 where the
 *         source uses integer samplers or uint types before it).
 * @errors A sampler of another kind than the three (named), or an array of samplers.
 * @errors More samplers than GL_MAX_TEXTURE_IMAGE_UNITS, or than
 *         GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS leaves above unit 0.
 * @errors A GL error left pending by an earlier call (named; nothing is made).
 * @errors Memory for the kernel not had; any GL error of the compile, by name.
 * @thread The context's thread.
 * @side-effect None on the host's bindings.
 * @ownership The caller's, to release with gpgpuDestroyKernel(); after the context is released,
 *            only gpgpuDestroyKernel() takes it.
 * @see docs/kernels.md#what-a-kernel-sees
 */
GPGPU_API gpgpuKernel* gpgpuCreateKernel(const char* fragmentSource);

/*
 * Makes a kernel from declarations and GLSL statements: each output texel a function of the
 * inputs' texels at the same place.
 *
 * inputs declares, comma-separated, each texture as "TYPE name" (its texel as the operation
 * sees it: float, vec2 or vec4 for float, half and normalised textures; int, ivec2, ivec4; uint,
 * uvec2, uvec4) and each uniform as "uniform TYPE name" (a type of gpgpuUniformTypeTable() but a
 * sampler); outputs declares the outputs, output i of a run in the order given, the same way.
 * operation is GLSL statements that assign the outputs (each starts as zero) and may use the
 * inputs by name and the texel's position as "ivec2 i"; its last semicolon may be left out. A
 * texture with fewer channels than its type reads the rest as the GL does (0, and 1 for alpha); an
 * output is written with zeros in the channels its type has not.
 *
 * The kernel is an ordinary one: its textures are bound with gpgpuSetTexture() under their names,
 * its uniforms set with gpgpuSetFloats() and gpgpuSetInts(), and gpgpuRun() runs it with all its
 * checks. An input or uniform the operation does not use is no active uniform of it. From GLSL
 * 1.30 a texture is read with texelFetch at the output's texel; before it, with texture2D at the
 * output texel's centre, so a texture is read texel for texel only where it has the outputs' size.
 * The compiled shader is kept for the context by the three strings: making the same kernel again
 * compiles nothing, and links a program of the kernel's own.
 *
 * @param inputs the inputs' declarations, possibly none (""); read during the call only.
 * @param outputs the outputs' declarations, at least one.
 * @param operation GLSL statements.
 * @return the kernel, or NULL on failure.
 *
 * @errors No context; an argument NULL.
 * @errors A declaration not "TYPE name" (or, of inputs, "uniform TYPE name"), of a type the layer
 *         does not serve, with a name used twice, or named i or gpgpu... or gl_...: quoted.
 * @errors No outputs; more than 32.
 * @errors An integer texture, output or uint uniform where the GL's GLSL is before 1.30.
 * @errors A failed compile: the log, its line numbers the operation's own lines; a failed link.
 * @errors As for gpgpuCreateKernel() otherwise.
 * @thread The context's thread.
 * @side-effect None on the host's bindings.
 * @ownership The caller's, to release with gpgpuDestroyKernel().
 * @see gpgpuCreateKernel()
 */
GPGPU_API gpgpuKernel* gpgpuCreateElementwise(const char* inputs, const char* outputs,
                                              const char* operation);

/*
 * Makes a reduction kernel: the sum, minimum or maximum of a map of its inputs over a rectangle,
 * the map evaluated inside the reduction's first pass (no texture of mapped values is made).
 *
 * inputs is declared as for gpgpuCreateElementwise() (at least one texture); result is the map's
 * type (float, vec2, vec4, int, ivec2, ivec4, uint, uvec2, uvec4); map is a GLSL expression over
 * the inputs and "ivec2 i", the texel's position in the texture. Inputs are bound and uniforms
 * set as for any kernel; gpgpuRunReduction() runs it.
 *
 * @param op GPGPU_SUM, GPGPU_MIN or GPGPU_MAX.
 * @return the kernel, or NULL on failure.
 *
 * @errors As for gpgpuCreateElementwise(), for the inputs and the map; a result of another type;
 *         an op of none of the three; no texture among the inputs; an input named as one of the
 *         passes' own (rect, block, first, ...); GL older than 3.0.
 * @thread The context's thread.
 * @ownership The caller's, to release with gpgpuDestroyKernel().
 */
GPGPU_API gpgpuKernel* gpgpuCreateReduction(const char* inputs, const char* result,
                                            const char* map, int op);

/*
 * Reduces a reduction kernel's map over a rectangle of its inputs (all of one size), into one
 * double per component of its result type, with gpgpuReduce()'s guarantees: float sums as its
 * pairwise float32 tree, integer sums exact (refused beyond 2^53), minima and maxima exact, a NaN
 * as numpy has it.
 *
 * @return 1 on success, 0 on failure.
 *
 * @errors No context; kernel NULL, of another context, or no reduction; result NULL.
 * @errors A texture of an input not set, not valid, of a kind its sampler does not read, or of
 *         another size than the first's; a rectangle not inside the inputs.
 * @errors As for gpgpuReduce() otherwise.
 * @thread The context's thread.
 * @side-effect Leaves the inputs bound at texture units 1 up, as gpgpuRun() does.
 */
GPGPU_API int gpgpuRunReduction(gpgpuKernel* kernel, int x, int y, int width, int height,
                                double* result);

/*
 * Says which texture a sampler of the kernel reads.
 *
 * The texture is checked now and again at each run, which binds it to the sampler's own unit.
 *
 * @param kernel  a kernel of the current context.
 * @param sampler the name of one of the kernel's active sampler uniforms.
 * @param texture a texture of the layer's, of the sampler's kind: float, half or normalised for a
 *                sampler2D, int for an isampler2D, uint for a usampler2D.
 * @return 1 on success, 0 on failure; the sampler keeps its previous texture then.
 *
 * @errors No context.
 * @errors kernel NULL or of a released context.
 * @errors sampler NULL.
 * @errors A name that is no active sampler of the kernel (its active samplers are listed).
 * @errors A texture refused as for gpgpuTextureFormat(), or of another kind (both named).
 * @errors A GL error left pending by an earlier call (named; nothing is set).
 * @thread The context's thread.
 */
GPGPU_API int gpgpuSetTexture(gpgpuKernel* kernel, const char* sampler, GLuint texture);

/*
 * Sets a float uniform of the kernel: float, vec2 to vec4, a matrix, or an array of one of them.
 *
 * Set in the kernel's program at once and kept until set again (the GL's default is 0); matrices
 * are column-major.
 *
 * @param kernel  a kernel of the current context.
 * @param uniform the uniform's name; for an array, with or without "[0]", or "name[i]" for its
 *                elements from i on.
 * @param count   exactly the uniform's floats: its components times its declared length (from
 *                "name[i]", one element's or those of every element from i on).
 * @param values  count floats, read during the call only.
 * @return 1 on success, 0 on failure; the uniform keeps its value then.
 *
 * @errors No context.
 * @errors kernel NULL or of a released context.
 * @errors uniform or values NULL.
 * @errors A name that is no active uniform (the active ones are listed, with their types), or an
 *         element beyond the array's declared length.
 * @errors A uniform of another type (named, with the function that sets it).
 * @errors A count other than the uniform's (both given).
 * @errors A GL error left pending by an earlier call (named; nothing is set).
 * @thread The context's thread.
 * @side-effect None on the host's bindings.
 * @see docs/kernels.md#uniforms
 */
GPGPU_API int gpgpuSetFloats(gpgpuKernel* kernel, const char* uniform, int count,
                             const float* values);

/*
 * Sets an integer uniform of the kernel: int, ivec2 to ivec4, bool, bvec2 to bvec4, uint, uvec2
 * to uvec4, or an array of one of them.
 *
 * As gpgpuSetFloats(), with ints: a bool takes 0 as false and anything else as true, a uint each
 * int's bits. Samplers are set by gpgpuSetTexture().
 *
 * @errors As for gpgpuSetFloats().
 * @thread The context's thread.
 */
GPGPU_API int gpgpuSetInts(gpgpuKernel* kernel, const char* uniform, int count,
                           const int* values);

/*
 * Tells a uniform's type and declared length, for a host that converts its values by type.
 *
 * @param kernel  a kernel of the current context.
 * @param uniform an active uniform's name, sampler or not, as gpgpuSetFloats() takes it.
 * @param type    receives its GL type (GL_FLOAT_VEC2, GL_SAMPLER_2D, ...; 0 for one the layer
 *                does not know), or NULL.
 * @param length  receives its declared length (1 for a single value), or NULL.
 * @return 1 on success, 0 on failure; nothing is written then.
 *
 * @errors No context.
 * @errors kernel NULL or of a released context.
 * @errors uniform NULL.
 * @errors No such active uniform (they are listed), or an element beyond the array.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuUniformType(const gpgpuKernel* kernel, const char* uniform, GLenum* type,
                               int* length);

/*
 * Runs a kernel once: one triangle covering its outputs, one fragment per output texel.
 *
 * The outputs are attached to a framebuffer of the layer's as draw buffers 0 up, each sampler's
 * texture is checked again and bound to its unit, and the viewport is the outputs' size. Of the
 * host's state only the per-fragment operations, the inputs' sampling and what it has begun
 * around its draws apply; the rest is set aside and put back. The run is queued, not waited for.
 *
 * @param kernel      a kernel of the current context, each of whose samplers has a texture.
 * @param outputs     outputCount textures of the layer's, of one size, none an input, none twice.
 * @param outputCount 1 to GL_MAX_DRAW_BUFFERS (and GL_MAX_COLOR_ATTACHMENTS).
 * @return 1 on success, 0 on failure; the host's state is put back either way.
 *
 * @errors No context.
 * @errors kernel NULL or of a released context.
 * @errors outputs NULL.
 * @errors An outputCount out of range; an output refused, given twice or also an input.
 * @errors Outputs of different sizes (both named).
 * @errors An output variable of another kind than its texture (where the GL can tell).
 * @errors A sampler with no texture, or whose texture is no longer one it reads (named).
 * @errors A GL error left pending by an earlier call (named; nothing is run).
 * @errors A GL without GL 3.0 or ARB_framebuffer_object; an incomplete framebuffer (in words).
 * @errors An input whose filters leave it incomplete, or the host's conditional render or
 *         counting query active (named).
 * @errors Any GL error the run caused, by name.
 * @thread The context's thread.
 * @side-effect The samplers' units keep the kernel's textures; the outputs stay attached to the
 *              layer's framebuffer until another run or gpgpuDeleteTexture().
 * @see docs/kernels.md#what-a-run-heeds-of-the-hosts-state
 */
GPGPU_API int gpgpuRun(gpgpuKernel* kernel, const GLuint* outputs, int outputCount);

/*
 * Times the kernel's runs from now on, or stops timing them.
 *
 * Runs are untimed when the kernel is made, as timing costs each run two GL_TIMESTAMP counters
 * (GL 3.3 or ARB_timer_query); gpgpuRunSeconds() reads them. The queries are made at the first
 * opt-in and kept until gpgpuDestroyKernel().
 *
 * @param kernel  a kernel of the current context.
 * @param enabled non-zero to time the runs that follow, 0 to stop.
 * @return 1 on success, 0 on failure; the kernel's timing is unchanged then.
 *
 * @errors No context.
 * @errors kernel NULL or of a released context.
 * @errors enabled on a GL with no timer query (turning timing off never fails for that).
 * @errors Any GL error making the queries, by name.
 * @thread The context's thread.
 * @see docs/kernels.md#timing
 */
GPGPU_API int gpgpuTimeRuns(gpgpuKernel* kernel, int enabled);

/*
 * The GPU time of the kernel's last timed run, in seconds.
 *
 * Read from the run's two GL_TIMESTAMP counters: the call waits for the run, gpgpuRun() never
 * does. What the counters bracket is the GL's to say (on llvmpipe, the submission).
 *
 * @param kernel a kernel of the current context.
 * @return the seconds, or -1 on any failure, with the reason in gpgpuError().
 *
 * @errors No context.
 * @errors kernel NULL or of a released context.
 * @errors No timer query; runs not timed (gpgpuTimeRuns(kernel, 1) times them).
 * @errors No run since timing began, or the last run failed.
 * @thread The context's thread.
 * @see docs/kernels.md#timing
 */
GPGPU_API double gpgpuRunSeconds(const gpgpuKernel* kernel);

/*
 * Runs a kernel steps times over two textures that take turns: an iteration in one call.
 *
 * Step 0 reads sampler from first and writes second; each later step reads what the step before
 * wrote and writes the other. After an even number of steps the result is in first, after an odd
 * number in second. Every check of gpgpuRun() and of the iteration is made before the first step,
 * and the host's state a run sets aside is set aside once for the whole call, not once per step.
 * The kernel writes one output; its other samplers read the textures gpgpuSetTexture() gave them.
 * The steps are queued, not waited for.
 *
 * @param kernel  a kernel of the current context, each of whose other samplers has a texture.
 * @param sampler the name of the sampler that reads the state, which the kernel reads.
 * @param first   the state before step 0; a texture of the layer's.
 * @param second  another texture of first's size and format; its texels are written over.
 * @param steps   0 or more; 0 checks everything and runs nothing.
 * @return 1 on success, 0 on failure; the host's state is put back either way.
 *
 * @errors Every refusal of gpgpuRun() with first as the sampler's texture and second as the
 *         output; nothing is run.
 * @errors sampler NULL or no sampler the kernel reads (its samplers listed).
 * @errors first and second the same texture, or of different sizes or formats (both named).
 * @errors first or second the texture of another sampler of the kernel (named).
 * @errors steps below 0.
 * @errors Any GL error the steps caused, by name.
 * @thread The context's thread.
 * @side-effect The kernel's textures are its own again after the call: the sampler keeps the
 *              texture gpgpuSetTexture() gave it. Runs timed with gpgpuTimeRuns() time all steps.
 * @see docs/kernels.md#many-steps-in-one-call
 */
GPGPU_API int gpgpuIterate(gpgpuKernel* kernel, const char* sampler, GLuint first, GLuint second,
                           int steps);

/*
 * Iterates a kernel as gpgpuIterate() does until the state stops changing, or most steps.
 *
 * After each step that is a multiple of every, the largest absolute difference between the last
 * two steps' texels, over every channel, is found on the GPU (one small read back per test), and
 * the call ends where it is at most tolerance; otherwise it ends after most steps (no test comes
 * after step most, which ends the call anyway). A NaN in the difference never ends it. Integer textures' differences are exact; a normalised texture's byte
 * n counts as n / 255. Where *steps is even the result is in first, where odd in second.
 *
 * @param kernel    as for gpgpuIterate().
 * @param sampler   as for gpgpuIterate().
 * @param first     as for gpgpuIterate().
 * @param second    as for gpgpuIterate().
 * @param most      the most steps, 0 or more.
 * @param every     1 or more: the steps between two tests.
 * @param tolerance the largest difference that counts as converged (a NaN one never holds).
 * @param steps     where the number of steps run goes, on failure too.
 * @return 1 on success (converged or not), 0 on failure; the host's state is put back either way.
 *
 * @errors Every refusal of gpgpuIterate(), with nothing run.
 * @errors steps NULL; most below 0; every below 1.
 * @errors A GL older than 3.0, or with no float bits in shaders (the test's passes need them).
 * @errors Any GL error of the steps or the tests, by name; *steps says how many ran.
 * @thread The context's thread.
 * @see docs/kernels.md#many-steps-in-one-call
 */
GPGPU_API int gpgpuIterateUntil(gpgpuKernel* kernel, const char* sampler, GLuint first,
                                GLuint second, int most, int every, double tolerance, int* steps);

/*
 * Releases a kernel.
 *
 * Deletes its program and timer query, flushes the GL and frees the kernel. NULL does nothing.
 * A kernel whose context is gone is only freed: its GL objects went with the context.
 *
 * @param kernel a kernel from gpgpuCreateKernel(), or NULL; not used again afterwards.
 *
 * @errors From another thread than the context's: the kernel is freed, its program left to go
 *         with the context, and gpgpuError() says so.
 * @thread Any; the GL objects are deleted only on the context's thread.
 */
GPGPU_API void gpgpuDestroyKernel(gpgpuKernel* kernel);

/* One row per uniform type a kernel's uniforms may have and the layer serves (gpgpuSetFloats,
 * gpgpuSetInts, gpgpuSetTexture). */
typedef struct gpgpuUniformTypeInfo {
  GLenum type;       /* as gpgpuUniformType() gives it: GL_FLOAT_VEC2, GL_SAMPLER_2D, ... */
  const char* name;  /* its GLSL name: "vec2" */
  char sentAs;       /* what each value is sent as: 'f' float, 'i' int, 'u' uint, 'b' bool,
                        's' a sampler, which takes a texture */
  int components;    /* values in one element: 2 for vec2, 6 for mat2x3, 1 for a sampler */
} gpgpuUniformTypeInfo;

/*
 * The uniform types the layer serves.
 *
 * @param count where the number of rows goes, or NULL.
 * @return the table, which lives as long as the library is loaded.
 * @thread Any thread; needs no context.
 */
GPGPU_API const gpgpuUniformTypeInfo* gpgpuUniformTypeTable(int* count);

/* ==== Results =============================================================================== */

/*
 * Results off the GPU: reductions, histograms, downloads that do not block, and a wait.
 *
 * They draw with programs of the library's own into textures of its own and read back a few
 * texels; the host's GL state that would change their draws and reads is set aside and put back.
 * They need GL 3.0; reductions and histograms also a float's bits in a shader (GL 3.3 or
 * ARB_shader_bit_encoding), transfers fences (GL 3.2 or ARB_sync). (docs/results.md)
 */

/* The operations of gpgpuReduce(). */
#define GPGPU_SUM 1
#define GPGPU_MIN 2
#define GPGPU_MAX 3

/*
 * Reduces a rectangle of a texture to one value per channel: its sum, minimum or maximum.
 *
 * Computed on the GPU in passes of 4 x 4 blocks, the last 64 texels or fewer combined on the CPU.
 * Minima and maxima are exact (a NaN makes the channel's NaN, as numpy's). A float or half sum is
 * a float32 pairwise tree, within (ceil(log2 width) + ceil(log2 height)) * 2^-24 * sum |x|; an
 * integer sum is exact up to 2^53; a normalised texture's byte n counts as n / 255.
 *
 * @param texture a texture of the layer's.
 * @param x, y, width, height the rectangle, as for gpgpuDownload().
 * @param op      GPGPU_SUM, GPGPU_MIN or GPGPU_MAX.
 * @param result  room for one double per channel of the texture; written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors No context.
 * @errors A GL older than 3.0, or with no float bits in shaders.
 * @errors A GL error left pending by an earlier call (named).
 * @errors A texture refused as for gpgpuTextureFormat(), or whose filters leave it incomplete.
 * @errors An op that is none of the three (named); result NULL.
 * @errors A rectangle empty or not inside the texture (both named), or of more than 2^30 texels.
 * @errors An integer sum beyond 2^53 in magnitude (the channel and the exact sum named).
 * @errors The host's conditional render or counting query active (named).
 * @errors The GL not allocating a scratch texture, or any GL error of the passes, by name.
 * @thread The context's thread.
 * @side-effect None on the host's state. Scratch textures, at most a sixteenth of the largest
 *              rectangle, are kept until the context is released.
 * @see docs/results.md#reductions
 */
GPGPU_API int gpgpuReduce(GLuint texture, int x, int y, int width, int height, int op,
                          double* result);

/*
 * Writes the prefix sums, minima or maxima of a rectangle's texels, per channel, into an output.
 *
 * The rectangle's texels are one sequence, as a texel array lays them out: a row's texels from the
 * left, rows from the bottom up; each channel is a sequence of its own. Texel i of the output's
 * rectangle receives the combination of texels 0 to i (inclusive), or of 0 to i - 1 (exclusive,
 * texel 0 receiving the identity: 0 for a sum; for a minimum +inf, INT32_MAX, UINT32_MAX or 1.0 for
 * a normalised texture; for a maximum -inf, INT32_MIN, 0 or 0.0). Texels outside the rectangle are
 * never changed, and the output may be the texture itself.
 *
 * The layer chooses the path by the GL: a GL of 4.3 or later (compute shaders, storage buffers
 * and image stores; llvmpipe's) whose GLSL is 4.30 or later too takes the compute path, every
 * other (softpipe's GL 3.3, or made to say 4.5 with GLSL 4.00; any GL of 3.0 to 4.2) the fragment
 * path; gpgpu-info says which. The compute path is a reduce-then-scan:
 * each invocation takes a chunk of 32 consecutive texels, the chunks' totals are scanned the
 * same way, level by level, and each texel's prefix is written with imageStore. The fragment
 * path is the same over blocks of 8 texels, a pass a level: each block's total, level by level,
 * then each texel's prefix from its block's texels and its block's prefix, straight into an
 * output other than the texture (through a scratch texture and one pass more in place, or for an
 * integer sum, whose range is checked first). On both, minima and
 * maxima pick, and are exact for every format: a NaN is the channel's from where it stands on,
 * and between equal values (-0.0 and 0.0) the earlier stays, as numpy's maximum.accumulate.
 * Integer sums are exact, carried in 64 bits, the same bit for bit on both paths; a sum leaving
 * the format's range is refused, nothing written. A float or half sum is float32 in a tree, each
 * texel going through at most L additions on its way to any prefix (n = w * h): on the fragment
 * path L = ceil(log2 n) for n up to 8 and 4 m - 1 beyond, m = ceil(log2(n) / 3) the levels of
 * blocks (about 1.33 log2 n: a block's total is a pairwise tree of 3 levels, a texel's prefix in
 * its block a tree of 3, and its block's prefix one more addition a level); on the compute path
 * L = ceil(log2 n) for n up to 32 and 6 m - 1 beyond, m = ceil(log2(n) / 5) the levels of chunks
 * (about 1.2 log2 n: a chunk's total is a pairwise tree of 5 levels, its prefixes a network of 5,
 * and the prefix of the chunks before it one more addition a level). Each prefix is within
 * L * 2^-24 * sum |x| of the exact sum of the texels it takes in (a half output then rounds that
 * once more to half); a GL that flushes subnormals (llvmpipe does) loses them. A normalised texture is refused for sums.
 *
 * @param texture   a texture of the layer's.
 * @param x, y, w, h the rectangle, as for gpgpuDownload(); at most 2^30 texels.
 * @param op        GPGPU_SUM, GPGPU_MIN or GPGPU_MAX.
 * @param exclusive 0 for an inclusive scan, 1 for an exclusive one.
 * @param output    a texture of the same format holding the same rectangle; may be texture.
 * @return 1 on success, 0 on failure (the output then unchanged).
 *
 * @errors No context.
 * @errors A GL older than 3.0, or with no float bits in shaders.
 * @errors A GL error left pending by an earlier call (named).
 * @errors A texture or output refused as for gpgpuTextureFormat(), or a texture whose filters
 *         leave it incomplete; an output of another format (both named), or that the GL cannot
 *         draw into.
 * @errors An op that is none of the three, or exclusive neither 0 nor 1 (named).
 * @errors A rectangle empty or not inside the texture or the output (named), or of more than
 *         2^30 texels.
 * @errors A sum of a normalised (uint8) texture, saying why.
 * @errors An integer sum leaving the format's range: the texel where it first does named, found
 *         on the GPU; nothing written.
 * @errors The host's conditional render or counting query active (named).
 * @errors The GL not allocating a scratch texture, or any GL error of the passes, by name.
 * @thread The context's thread.
 * @side-effect None on the host's state (on the compute path also the storage buffer bindings
 *              1 to 3 and image unit 0 are put back). Scratch textures of the largest rectangle
 *              scanned (two more for an integer sum's halves, one of marks), or on the compute
 *              path storage buffers of a 32nd of it and less, are kept until the context is
 *              released.
 * @see docs/results.md#scans
 */
GPGPU_API int gpgpuScan(GLuint texture, int x, int y, int w, int h, int op, int exclusive,
                        GLuint output);

/*
 * Packs the texels of a rectangle whose keep texel is non-zero, in order, into an output's first
 * texels.
 *
 * The rectangle's texels are taken in gpgpuScan()'s order; keep is read at the same rectangle, in
 * channel (a NaN counts as non-zero, -0.0 as zero). The kept texels, whole, go to the output's
 * texels 0 to *count - 1 in its own order (a row's texels from the left, rows from the bottom up,
 * from its texel (0, 0)); the output's other texels are not changed. Computed on the GPU, on the
 * path gpgpuScan() takes: on the compute path a count of the keep flags of each chunk of 32
 * texels, a scan of the counts, the whole count read back, and a pass in which each chunk stores
 * its kept texels where they go; on the fragment path a pass of keep flags, a scan of them, one
 * texel read back for the count, and a pass in which each output texel finds its source by
 * bisection over the scan (over the rectangle's rows, then within the row).
 *
 * @param texture a texture of the layer's.
 * @param x, y, w, h the rectangle, as for gpgpuDownload(); at most 2^30 texels.
 * @param keep    a texture of any of the layer's formats holding the rectangle; may be texture.
 * @param channel the channel of keep that decides, 0 to its channels - 1.
 * @param output  a texture of texture's format, other than texture, of any size.
 * @param count   receives how many texels were kept; also written when the output is too small.
 * @return 1 on success, 0 on failure (the output then unchanged).
 *
 * @errors As gpgpuScan() for texture, keep (also whose filters leave it incomplete) and output,
 *         and the rectangle inside texture and keep; count NULL.
 * @errors A channel keep does not have (named).
 * @errors An output of another format than texture's, or the texture itself.
 * @errors An output with fewer texels than are kept: the count named and written to *count,
 *         nothing written, so that a host can make one of that size and call again.
 * @thread The context's thread.
 * @side-effect None on the host's state. Scratch textures of the largest rectangle are kept
 *              until the context is released.
 * @see docs/results.md#compaction
 */
GPGPU_API int gpgpuCompact(GLuint texture, int x, int y, int w, int h, GLuint keep, int channel,
                           GLuint output, unsigned* count);

/*
 * Sorts the rectangle of a one-channel texture ascending in place, stable, permuting a second
 * texture's rectangle with it.
 *
 * The rectangle's texels are taken in gpgpuScan()'s order, and written back in the same order
 * sorted. Floats go in numpy's order: -inf ... -0.0 and 0.0 (equal, kept in their order) ...
 * +inf, then every NaN; equal keys keep their order. values, if given, has the texels at the same
 * rectangle moved as the keys are (an argsort is values holding each texel's index). Computed on
 * the GPU, on one of two paths, which give the same texels bit for bit (a stable sort has one
 * result):
 * - the compute path, where the GL has compute shaders (GL 4.3 and GLSL 4.30, llvmpipe): a radix sort of
 *   the keys in scratch textures read and written as images, stable passes of 8 bits (one for GL_R8, two for GL_R16F, four for
 *   the others), each counting the digits of chunks of the keys, scanning the counts and
 *   scattering the keys in order; its cost grows as n;
 * - the fragment path, on every other GL (GL 3.0 to 4.2, softpipe's 3.3): a bitonic network of
 *   ceil(log2 n) (ceil(log2 n) + 1) / 2 passes over (key, index) pairs, whose indices make it
 *   stable; its cost grows as n log^2 n.
 * Either way a texture whose texels cannot be made from their keys is gathered from a copy of
 * it. A GL_R16F key that is a signalling NaN comes back quiet (the GL's conversion of a shader's
 * float to half sets the quiet bit), in its place among the NaNs.
 *
 * @param keys    a GL_R32F, GL_R16F, GL_R32I, GL_R32UI or GL_R8 texture of the layer's.
 * @param x, y, w, h the rectangle, as for gpgpuDownload(); at most 2^30 texels.
 * @param values  0, or a texture of any of the layer's formats holding the same rectangle.
 * @return 1 on success, 0 on failure (both textures then unchanged).
 *
 * @errors As gpgpuScan() for keys, values and the rectangle.
 * @errors Keys of another format (named, with those taken).
 * @thread The context's thread.
 * @side-effect None on the host's state (the compute path puts back the shader storage buffer
 *              bindings 4 and 5 and the image units 0 to 4). Scratch textures and buffers of the largest
 *              rectangle are kept until the context is released.
 * @see docs/results.md#sorting
 */
GPGPU_API int gpgpuSort(GLuint keys, int x, int y, int w, int h, GLuint values);

/*
 * Counts a channel's values of a whole texture into equal bins from low to high.
 *
 * Exactly numpy.histogram(values, bins, range=(low, high))[0]: numpy's edges, the last bin closed,
 * NaNs and values outside not counted, for the values as float32 for float and half textures, as
 * themselves for int and uint ones, as n / 255 for normalised ones.
 *
 * @param texture a texture of the layer's.
 * @param channel 0 (red) to the texture's channels - 1.
 * @param bins    1 to GL_MAX_TEXTURE_SIZE - 1, and at most GL_MAX_VIEWPORT_DIMS' width.
 * @param low, high finite, low below high.
 * @param counts  room for bins counts; written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors No context.
 * @errors A GL older than 3.0, or with no float bits in shaders.
 * @errors A GL error left pending by an earlier call (named).
 * @errors A texture refused as for gpgpuTextureFormat(), or whose filters leave it incomplete.
 * @errors A channel, bins or range out of range (named); counts NULL.
 * @errors The host's conditional render or counting query active (named).
 * @errors Any GL error of the passes, by name.
 * @thread The context's thread.
 * @side-effect None on the host's state. The counters' and edges' textures are kept until the
 *              context is released.
 * @see docs/results.md#histograms
 */
GPGPU_API int gpgpuHistogram(GLuint texture, int channel, int bins, double low, double high,
                             unsigned int* counts);

/* A download on its way: a pixel buffer of the GL's and a fence. */
typedef struct gpgpuTransfer gpgpuTransfer;

/*
 * Starts reading a rectangle of a texture, and returns at once.
 *
 * Queues a copy into a pixel buffer of its own, after everything issued before: the result is
 * the texels as they are at the call, as gpgpuDownloadBytes() would give them. Any number may be
 * in flight, each holding the rectangle's bytes of the GL's memory until finished or cancelled.
 * What overlaps is the GL's to say (Mesa's software rasterisers copy at the call).
 *
 * @param texture a texture of the layer's.
 * @param x, y, width, height as for gpgpuDownload().
 * @return the transfer, or NULL on failure.
 *
 * @errors No context.
 * @errors A GL without fences (GL 3.2, ARB_sync) or framebuffer objects (GL 3.0).
 * @errors A GL error left pending by an earlier call (named).
 * @errors A texture refused as for gpgpuTextureFormat().
 * @errors A rectangle empty or not inside the texture.
 * @errors The GL not allocating the buffer (its error by name); memory for the transfer not had.
 * @thread The context's thread.
 * @ownership The caller's, to give once to gpgpuTransferFinish() or gpgpuTransferCancel(), which
 *            free it. It belongs to its context: once that is released, gpgpuTransferReady()
 *            refuses it and gpgpuTransferFinish() refuses and frees it.
 * @side-effect None on the host's state.
 * @see docs/results.md#downloads-that-do-not-block
 */
GPGPU_API gpgpuTransfer* gpgpuDownloadAsync(GLuint texture, int x, int y, int width, int height);

/*
 * Whether a transfer's copy is done, without waiting.
 *
 * @param transfer a transfer of the current context.
 * @return 1 when done (gpgpuTransferFinish() will not wait), 0 when not yet, -1 when it cannot
 *         tell, with the reason in gpgpuError().
 *
 * @errors No context.
 * @errors transfer NULL, or of a released context.
 * @errors The GL's wait failing.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuTransferReady(gpgpuTransfer* transfer);

/*
 * Waits for a transfer's copy, copies its texels into data, and frees the transfer.
 *
 * data receives the rectangle as gpgpuDownloadBytes() writes it; nothing past its bytes is
 * written. The transfer is freed in every case (but NULL): never use it again.
 *
 * @param transfer a transfer from gpgpuDownloadAsync().
 * @param data     room for bytes bytes.
 * @param bytes    at least channels x element bytes x width x height of the transfer.
 * @return 1 on success, 0 on failure.
 *
 * @errors No context.
 * @errors transfer NULL, or of a context released since.
 * @errors data NULL.
 * @errors Too few bytes.
 * @errors A GL error left pending by an earlier call (named).
 * @errors The GL failing the wait or the copy.
 * @thread The context's thread.
 * @side-effect None on the host's state.
 */
GPGPU_API int gpgpuTransferFinish(gpgpuTransfer* transfer, void* data, size_t bytes);

/*
 * Frees a transfer unread.
 *
 * NULL does nothing. A transfer of a context released since is only freed; from another thread
 * than the context's, it is freed and its buffer left to go with the context.
 *
 * @thread Any; the GL objects are deleted only on the context's thread.
 */
GPGPU_API void gpgpuTransferCancel(gpgpuTransfer* transfer);

/*
 * Waits until every GL command issued so far is done (glFinish()): runs, reductions, copies.
 *
 * A host times its work from the host with it, where the GL's timers cannot.
 *
 * @return 1 on success, 0 on failure.
 *
 * @errors No context.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuFinish(void);

/* ==== Compute ================================================================================ */

/*
 * Makes a storage buffer: a GL buffer object of bytes bytes, zero-filled, for the storage blocks
 * of compute kernels (gpgpuSetBuffer()).
 *
 * Where the GL has immutable storage (GL 4.4 or GL_ARB_buffer_storage) the buffer's size is fixed
 * for its life, so the size the layer keeps for it is always the GL's. The host's buffer bindings
 * are set aside and put back on a careful context (see gpgpuOwnState()).
 *
 * @param bytes at least 1.
 * @param buffer receives the buffer's GL name.
 * @return 1 on success, 0 on failure (nothing made, *buffer unchanged).
 *
 * @errors No context; buffer NULL; bytes 0, or beyond what a GLsizeiptr holds; the GL's
 *         GL_OUT_OF_MEMORY, named.
 * @thread The context's thread. The buffer belongs to that context: the other buffer calls refuse
 *         it in any other.
 */
GPGPU_API int gpgpuCreateBuffer(size_t bytes, GLuint* buffer);

/*
 * Copies bytes bytes from data into a buffer, from byte offset on.
 *
 * What a dispatch wrote to the buffer before is written over in order: the layer places the
 * barrier it needs. No pixel-store setting applies to a buffer copy; the host's buffer bindings
 * are set aside on a careful context.
 *
 * @param buffer a buffer of gpgpuCreateBuffer(), of this context.
 * @param data bytes bytes; may be NULL only where bytes is 0, which copies nothing and succeeds.
 * @return 1 on success, 0 on failure (nothing copied).
 *
 * @errors No context; buffer 0, or a name that is no buffer of gpgpuCreateBuffer() in this
 *         context (a GL buffer of the host's, one deleted, one made in another context: each
 *         told); offset + bytes beyond the buffer's size, overflow of size_t included; data NULL.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuUploadBuffer(GLuint buffer, size_t offset, const void* data, size_t bytes);

/*
 * Copies bytes bytes of a buffer, from byte offset on, into data.
 *
 * The twin of gpgpuUploadBuffer(): it sees what every dispatch before it wrote, the layer
 * placing the barrier it needs; nothing is written past data + bytes.
 *
 * @errors As for gpgpuUploadBuffer().
 * @thread The context's thread.
 */
GPGPU_API int gpgpuDownloadBuffer(GLuint buffer, size_t offset, void* data, size_t bytes);

/*
 * The size in bytes of a buffer of gpgpuCreateBuffer().
 *
 * @return 1 on success, 0 on failure (*bytes unchanged).
 *
 * @errors No context; bytes NULL; buffer as for gpgpuUploadBuffer().
 * @thread The context's thread.
 */
GPGPU_API int gpgpuBufferSize(GLuint buffer, size_t* bytes);

/*
 * Deletes a buffer of gpgpuCreateBuffer(). A kernel it was given to (gpgpuSetBuffer()) refuses
 * to dispatch until it is given another.
 *
 * @return 1 on success, 0 on failure (nothing deleted).
 *
 * @errors No context; buffer as for gpgpuUploadBuffer().
 * @thread The context's thread.
 */
GPGPU_API int gpgpuDeleteBuffer(GLuint buffer);

/*
 * Compiles and links a compute shader, alone, into a kernel.
 *
 * Compute shaders need GL 4.3, or GL_ARB_compute_shader with GL_ARB_shader_storage_buffer_object
 * and GL_ARB_shader_image_load_store (with GL_ARB_program_interface_query, which tells a
 * kernel's blocks): Mesa's softpipe offers them on GL 3.3, where a kernel says
 * "#version 330" and "#extension GL_ARB_compute_shader : require" and the others it uses. The
 * kernel is a gpgpuKernel as a fragment kernel is: gpgpuSetFloats(), gpgpuSetInts(),
 * gpgpuUniformType(), gpgpuSetTexture() (its sampler2D, isampler2D and usampler2D uniforms),
 * gpgpuTimeRuns(), gpgpuRunSeconds() (the time of its last dispatch) and gpgpuDestroyKernel()
 * serve it; gpgpuDispatch() runs it, and gpgpuRun() refuses it.
 *
 * What the kernel writes through images and storage blocks is what every later call of the
 * layer that reads it sees (transfers, async downloads, runs, reductions, histograms, scans and
 * sorts, other dispatches): the layer keeps which textures and buffers a dispatch may have
 * written (images bound with write access, buffers bound to blocks not declared readonly) and
 * issues glMemoryBarrier() with the bits the next use needs, before it, once.
 *
 * @param source the compute shader's source, with its local size.
 * @return the kernel, or NULL on failure.
 *
 * @errors No context; source NULL; a GL with no compute shaders: "gpgpuCreateComputeKernel: this
 *         GL is 3.1 ... and compute kernels need GL 4.3, or ...", naming its version and what
 *         it lacks; a compile or link failure: the GL's log, verbatim; a sampler other than the
 *         2D ones, an image uniform other than image2D, iimage2D and uimage2D, an array of
 *         either, atomic counters, or more images or blocks than the GL has units and bindings
 *         for, named; more samplers than GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS (the compute stage's
 *         limit, not the fragment stage's GL_MAX_TEXTURE_IMAGE_UNITS).
 * @thread The context's thread; the kernel belongs to that context.
 */
GPGPU_API gpgpuKernel* gpgpuCreateComputeKernel(const char* source);

/* The access of an image a dispatch reads, writes, or both (gpgpuSetImage()). */
#define GPGPU_READ 1
#define GPGPU_WRITE 2
#define GPGPU_READ_WRITE 3

/*
 * Binds a texture to an image uniform of a compute kernel, for its dispatches, with an access.
 *
 * Any texture of the layer's formats (gpgpuFormatTable()) binds, to an image2D if it is a float,
 * half or normalised one, an iimage2D if int, a uimage2D if uint; level 0 is bound, as the format
 * of the texture itself. GLSL gives the GL no query of an image's format qualifier nor of its
 * memory qualifiers, so the layer reads them from the uniform's declaration in the source, where
 * it is declared "layout(<qualifiers>) <memory qualifiers> uniform <type> <name>;" (in any order
 * of the qualifiers; not through a macro): a format qualifier (r32f, rgba8, ...) must name the
 * texture's format; "readonly" refuses GPGPU_WRITE and GPGPU_READ_WRITE, "writeonly" refuses
 * GPGPU_READ and GPGPU_READ_WRITE. A declaration it cannot find is checked by its type alone. The
 * binding holds until the kernel is given another; each dispatch checks the texture again. Images
 * have image units of their own, from 0 up in the order of their names.
 *
 * @param name the image uniform's name.
 * @param access GPGPU_READ, GPGPU_WRITE or GPGPU_READ_WRITE.
 * @return 1 on success, 0 on failure (the binding unchanged).
 *
 * @errors No context; kernel NULL, of another context, or a fragment kernel; name NULL or no
 *         active image of the kernel (its active images listed); access none of the three;
 *         texture not one of the layer's (as for gpgpuSetTexture()); an image of another kind
 *         than the texture's, a format qualifier other than the texture's format, an access the
 *         declaration forbids: each naming the uniform and the texture.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuSetImage(gpgpuKernel* kernel, const char* name, GLuint texture, int access);

/*
 * Binds a buffer of gpgpuCreateBuffer() to a shader storage block of a compute kernel, or to one
 * of its uniform blocks, by the block's name (the name before its braces, not an instance name;
 * "B[1]" for an element of an array of blocks). Storage blocks have bindings of their own from 0
 * up, and uniform blocks theirs, in the order of the names.
 *
 * A buffer smaller than the block's fixed part is refused, with both sizes. The fixed part is the
 * block's size as the GL reports it (GL_BUFFER_DATA_SIZE), except where the block's last member
 * is an array of no declared length: then it is everything before that array (its offset), and
 * the array has as many elements as fit in the buffer, none included. The whole buffer is bound;
 * the binding holds until the kernel is given another.
 *
 * @param block the storage block's name.
 * @return 1 on success, 0 on failure (the binding unchanged).
 *
 * @errors No context; kernel NULL, of another context, or a fragment kernel; block NULL or no
 *         active block of the kernel (its active blocks listed); buffer as for
 *         gpgpuUploadBuffer(); a buffer smaller than the fixed part.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuSetBuffer(gpgpuKernel* kernel, const char* block, GLuint buffer);

/*
 * Runs a compute kernel over x by y by z work groups (glDispatchCompute()).
 *
 * Every image and block the kernel declares must have been given a texture or a buffer, and every
 * sampler a texture; each is checked again, as the host may have deleted it since. Before the
 * dispatch the layer issues the barrier what it reads needs, where an earlier dispatch wrote it;
 * after it, the layer records the textures of images bound with write access and the buffers of
 * storage blocks not declared readonly as written (see gpgpuCreateComputeKernel()). A count of 0
 * in any direction dispatches nothing, after the same checks, and succeeds.
 *
 * @return 1 on success, 0 on failure (nothing dispatched).
 *
 * @side-effect On a careful context, none: the host's program, the image units, storage and
 *              uniform buffer bindings (the generic ones included) and the 2D bindings of the
 *              sampler units the kernel uses are put back. On an owned one they are left as the
 *              dispatch set them.
 * @errors No context; kernel NULL, of another context, or a fragment kernel (gpgpuRun() runs
 *         those); a count beyond this GL's GL_MAX_COMPUTE_WORK_GROUP_COUNT in its direction; the
 *         first image, block or sampler with nothing bound (images, then blocks, then samplers,
 *         each by name); a texture or buffer no longer what it was bound as; a texture both
 *         an image the dispatch writes (GPGPU_WRITE, GPGPU_READ_WRITE) and a sampler's, whose
 *         fetches the GL does not order after the dispatch's own stores (naming the texture, the
 *         image and the sampler); what the host has begun that would count the dispatch (see
 *         gpgpuRun()).
 * @thread The context's thread.
 */
GPGPU_API int gpgpuDispatch(gpgpuKernel* kernel, unsigned x, unsigned y, unsigned z);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* GPGPU_GPGPU_H */
