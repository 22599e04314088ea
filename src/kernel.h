/*
 * gpgpu kernels - a host's fragment shaders run over float textures, with every failure returned.
 *
 * Beside the interface of <gpgpu/util.h>, which prints its reports and ends the process when a
 * texture cannot be had, this header gives the layer a host touches: bring-up, float textures,
 * checked transfers of a rectangle, and kernels (a fragment shader drawn once over its outputs),
 * as C functions that a C, C++ or foreign-function host (ctypes, say) calls alike. None of them
 * writes to standard output or standard error, and none ends the process: each returns 1 (or a
 * non-null pointer) on success and 0 (or NULL) on failure, and then gpgpuError() gives one line
 * saying what failed and why, naming the value given and what was expected, such as
 *
 *     gpgpuCreateTexture: width 20000 is beyond this GL's GL_MAX_TEXTURE_SIZE, 16384
 *
 * The only text the library writes while these run is GL debug output, and only where the user
 * asked for it with GPGPU_DEBUG (see glInit() in <gpgpu/util.h>): on standard error. (A texture
 * refused for its target shows there too: the GL's message about the bind that told it.)
 *
 * A host, from start to finish (C; error checks left out but for the first):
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
 * Context: gpgpuInit() brings up the same context glInit() does and shares its state, so a host
 * may mix the two interfaces freely: these functions work under a context glInit() made, and the
 * textures of either interface (yTexID, setupTexture()'s) are accepted by both. glDeInit()
 * and gpgpuDeInit() release the context either way; afterwards gpgpuInit() or glInit() may bring
 * up another.
 *
 * Threads: a context belongs to the thread that brought it up, and every function but
 * gpgpuError(), gpgpuInit() and gpgpuDestroyKernel() fails with no GL call when the calling thread
 * has no context up. On the EGL way every thread may bring up a context of its own with
 * gpgpuInit(), as EGL makes a context current per thread: its textures, kernels, transfers and
 * last error are its own, and what the layer knows of it (what its GL offers, its framebuffers and
 * caches) is kept apart from every other's, so threads compute at once without a lock. A kernel
 * or transfer of another thread's context is refused, saying whose it is; a texture is a GL name,
 * which each context numbers for itself, so a name always means the calling thread's texture of
 * that name. The GLUT way has one context per process (freeglut is not thread-safe): another
 * thread's gpgpuInit() is refused with the advice GPGPU_CONTEXT=egl. The original interface keeps
 * one context at a time: glInit() is refused while any context is up, and yTexID names the input
 * texture of glInit()'s context, or of a gpgpuInit() context brought up while no other was;
 * gpgpuInputTexture() gives the calling thread's. Bring-up and release are serialised: threads
 * that call gpgpuInit() and gpgpuDeInit() at once each get a context or a refusal, and none
 * releases another's. A thread that ends with its context up has it released as it exits (a
 * pthread key's destructor, run on that thread), with everything made in it; the main thread's
 * context goes with the process, as it always has. In a process forked from one with a context
 * up every call fails, naming the parent: the context is current there, not in the child.
 *
 * Textures: the textures these functions take are 2D textures with a level 0 of one of the
 * layer's formats, whoever made them; anything else (a name that is no texture, another target,
 * another format) is refused, naming what it is. The formats, one, two or four channels of one
 * element type each (see gpgpuFormatTable()):
 *
 *     GL_R32F   GL_RG32F   GL_RGBA32F    float, 4 bytes a channel
 *     GL_R16F   GL_RG16F   GL_RGBA16F    IEEE binary16, 2 bytes a channel (16-bit words)
 *     GL_R32I   GL_RG32I   GL_RGBA32I    int32
 *     GL_R32UI  GL_RG32UI  GL_RGBA32UI   uint32
 *     GL_R8     GL_RG8     GL_RGBA8      uint8, unsigned normalised (a kernel reads n / 255)
 *
 * gpgpuCreateTexture() makes GL_RGBA32F, the format of the original interface;
 * gpgpuCreateTextureFormat() any of them. A texel array holds a texel's channels in order (red,
 * green, blue, alpha, as many as the format has), in the format's own element type, tightly
 * packed, texels of a row consecutive from the rectangle's left, rows from its bottom (the row
 * nearest texture coordinate t = 0) up. Transfers move every bit unchanged: no conversion, no
 * clamping. The library never keeps a host pointer past the call that receives it.
 *
 * Kernels: a fragment shader, linked into a program with a vertex shader of the library's own,
 * so that none of the host's vertex state (matrices, texture coordinate generation) reaches it.
 * gpgpuRun() draws one triangle covering its outputs exactly: in the shader, gl_FragCoord.xy - 0.5
 * is the output texel's integer index, and gl_TexCoord[0].st its centre in normalised
 * coordinates, as texture2D() takes them (GLSL ES has no gl_TexCoord; gl_FragCoord is there).
 * Output i is gl_FragData[i], or the out variable at location i. A sampler2D reads float, half and
 * normalised textures, an isampler2D int ones and a usampler2D uint ones (with texelFetch() or
 * texture()); a kernel with a sampler of any other kind (sampler3D, isampler3D, samplerCube, ...)
 * is refused when it is made, as a run binds 2D textures only. An output's variable must be of its
 * texture's kind: vec4 (or float, vec2; gl_FragData) for float, half and normalised textures,
 * ivec4 for int and uvec4 for uint ones. Where the GL answers program interface queries (GL 4.3 or
 * ARB_program_interface_query) a mismatch is refused before the draw; on an older GL it is not
 * seen, and the GL leaves the texels written undefined. Of the host's GL state, only the
 * per-fragment operations, the inputs' sampling and what it has begun around its draws apply to a
 * run; gpgpuRun() lists them.
 */
#ifndef GPGPU_KERNEL_H
#define GPGPU_KERNEL_H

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

/*
 * The last failure of a gpgpu... call on this thread.
 *
 * Every gpgpu... function sets it when it fails and clears it when it succeeds, so it describes
 * the last call made on the calling thread: one line, no newline at its end, starting with the
 * name of the function that failed. A compiler's or linker's log is the exception: it is given
 * verbatim, over as many lines as the GL wrote.
 *
 * @return the text, or NULL when the last gpgpu... call on this thread succeeded (or none was
 *         made). The text stays valid until the next gpgpu... call on this thread.
 *
 * @thread Any thread; each thread has its own.
 */
GPGPU_API const char* gpgpuError(void);

/*
 * Brings up the compute context, as glInit() does, and returns instead of printing or exiting.
 *
 * The same bring-up as glInit() (<gpgpu/util.h>): the same ways of getting a context and
 * GPGPU_CONTEXT, GPGPU_DEVICE and GPGPU_DEBUG settings, and the same state afterwards: the
 * library's framebuffer object bound with no attachments, an orthographic projection of one unit
 * per pixel over a width x height viewport, matrix mode GL_MODELVIEW, texture unit 0 active, and
 * the input texture, width x height of GL_RGBA32F, in yTexID, bound to GL_TEXTURE_2D, with
 * glInit()'s sampling (GL_LINEAR, GL_CLAMP). A kernel that reads yTexID and needs every float
 * exact sets gpgpuSetSampling(yTexID, GL_NEAREST, GL_CLAMP_TO_EDGE) first: linear filtering
 * returns a texel unchanged only where the rasteriser hits its centre exactly.
 *
 * Any failure returns 0 with its reason in gpgpuError() and leaves nothing up (no context, no
 * window, no EGL display, yTexID 0), so that gpgpuInit() or glInit() may be called again. The
 * lines glInit() prints on standard output (GLEW, EGL, a bad GPGPU_CONTEXT or GPGPU_DEVICE)
 * become that reason instead; nothing is printed. GPGPU_DEBUG's own lines still go to standard
 * error, as the user asked for them; but a GPGPU_DEBUG value that is not understood fails the
 * call here (glInit() tells it and goes on), since a host that checks its result wants to hear.
 *
 * @param data   4 * width * height floats for the input texture, read during the call only; or
 *               NULL for a zero-filled input texture.
 * @param width  width of the domain in texels and pixels, 1 to GL_MAX_TEXTURE_SIZE.
 * @param height height of the domain, likewise.
 * @return 1 when the context is up, 0 on failure.
 *
 * @errors A context is already up on the calling thread (glDeInit() releases it), or what a
 *         glInit() that failed on another thread left is held there; on the GLUT way, another
 *         thread's context is up ("GPGPU_CONTEXT=egl gives each thread a context of its own");
 *         the context is a parent process's (a forked child);
 *         a width or height below 1 or beyond
 *         GL_MAX_TEXTURE_SIZE or GL_MAX_VIEWPORT_DIMS; a failed EGL call (named with EGL's error);
 *         no display GLUT can open (on the GLUT way the display is checked before GLUT is called,
 *         as freeglut would end the process); GLEW failing to load; a GL without
 *         EXT_framebuffer_object, 32-bit float textures or GL 2.0 shaders; an unknown
 *         GPGPU_CONTEXT, GPGPU_DEVICE or GPGPU_DEBUG value; the input texture not allocated (the
 *         GL's error by name, such as GL_OUT_OF_MEMORY); any other GL error of the bring-up.
 *
 * @thread Any thread, at any moment; the context belongs to the calling thread from now on. On
 *         the EGL way each thread may have one of its own, up at the same time as the others'.
 */
GPGPU_API int gpgpuInit(const float* data, int width, int height);

/*
 * Brings up the compute context with no input texture, for a host that makes its own textures.
 *
 * gpgpuInit()'s bring-up and state but for the domain: the viewport and projection are 1 x 1,
 * and no input texture is made (yTexID stays 0), so nothing is allocated for a size the host did
 * not give. A kernel run sets the viewport to its outputs' size and draws through the projection
 * whatever it is, so runs, transfers and textures work as after gpgpuInit().
 *
 * @return 1 when the context is up, 0 on failure, with nothing left up.
 *
 * @errors As for gpgpuInit(), but for the domain's size and the input texture.
 *
 * @thread Any thread, at any moment; the context belongs to the calling thread from now on.
 */
GPGPU_API int gpgpuInitContext(void);

/*
 * Releases the context, as glDeInit() does, for a host that cannot name glDeInit().
 *
 * glDeInit() has C++ linkage, so a C or foreign-function host finds it only by its mangled name;
 * this is the same release under a C name. It deletes the library's framebuffer and input texture
 * and releases the context with everything made in it (textures, kernels' programs). Afterwards
 * gpgpuInit() or glInit() may bring up another context.
 *
 * @return 1 on success; 0 when no context is up, or it belongs to another thread (releasing it
 *         from there would make GL calls without it current) or to a parent process (a forked
 *         child), and nothing is released then.
 *
 * @thread Any thread, at any moment; only the context's own thread releases it.
 */
GPGPU_API int gpgpuDeInit(void);

/*
 * The calling thread's input texture.
 *
 * The input texture that the calling thread's gpgpuInit() or glInit() made, width x height of
 * GL_RGBA32F: yTexID for a host of one context, and each thread's own where threads have contexts
 * of their own (yTexID names one context's only).
 *
 * @return its GL name, or 0 when the calling thread has no context up.
 * @thread Any thread; each has its own.
 */
GPGPU_API GLuint gpgpuInputTexture(void);

/*
 * Makes a zero-filled float RGBA texture.
 *
 * A new 2D texture of width x height texels of GL_RGBA32F, every float 0, with GL_NEAREST
 * filtering (every read of a kernel returns a stored texel exactly) and GL_CLAMP_TO_EDGE on both
 * axes (a read past an edge repeats the edge texel instead of blending toward a border colour).
 * gpgpuSetSampling() changes both. The storage is mutable, as setupTexture() makes it.
 *
 * @param width   1 to GL_MAX_TEXTURE_SIZE.
 * @param height  1 to GL_MAX_TEXTURE_SIZE.
 * @param texture where the texture's name goes; written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors No context, another thread; texture NULL; a width or height out of range (e.g. "width
 *         20000 is beyond this GL's GL_MAX_TEXTURE_SIZE, 16384"); a GL error left pending by an
 *         earlier call (named; nothing is made); the GL not allocating the storage (its error by
 *         name, such as GL_OUT_OF_MEMORY), in which case no texture is left behind.
 *
 * @thread The context's thread.
 * @ownership The texture is the caller's, to release with gpgpuDeleteTexture() (or
 *            glDeleteTextures()); glDeInit() releases it with the context.
 * @side-effect None on the host's bindings: the texture unit's binding is put back.
 */
GPGPU_API int gpgpuCreateTexture(int width, int height, GLuint* texture);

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
 * The layer's formats, in the order of the table under Textures above.
 *
 * @param count where the number of rows goes, or NULL.
 * @return the table, which lives as long as the library is loaded.
 *
 * @thread Any thread; needs no context.
 */
GPGPU_API const gpgpuFormatInfo* gpgpuFormatTable(int* count);

/*
 * Makes a zero-filled texture of one of the layer's formats.
 *
 * As gpgpuCreateTexture(), for any format of the table under Textures above: every channel 0,
 * GL_NEAREST, GL_CLAMP_TO_EDGE. Whether the context can render to the format (attach it to a
 * framebuffer as a kernel's output) is asked of the GL once per format per context, at the first
 * texture of it; a format it cannot render to is refused, then and at every later call, with the
 * framebuffer's reason.
 *
 * @param width, height 1 to GL_MAX_TEXTURE_SIZE.
 * @param internalFormat one of the formats above.
 * @param texture where the texture's name goes; written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors As for gpgpuCreateTexture(); any other internalFormat (in hex, with the accepted ones
 *         listed); a format the context cannot render to (the framebuffer's status in words); a
 *         GL without framebuffer objects (GL 3.0 or ARB_framebuffer_object), where none can be
 *         rendered to.
 * @thread The context's thread.
 * @ownership As for gpgpuCreateTexture().
 */
GPGPU_API int gpgpuCreateTextureFormat(int width, int height, GLenum internalFormat,
                                       GLuint* texture);

/*
 * Makes a texture of one of the layer's formats holding the host's texels.
 *
 * As gpgpuCreateTextureFormat(), but the storage is given data in the one allocation instead of
 * zeros, as gpgpuUploadBytes() would then write it: every bit unchanged, rows tightly packed
 * whatever the host's pixel-store state. The texels are never written twice, so a texture made
 * from an array costs one copy, where zeros and an upload cost two.
 *
 * @param width, height, internalFormat as for gpgpuCreateTextureFormat().
 * @param data    width x height texels of the format, tightly packed in its element type; read
 *                during the call only.
 * @param bytes   the bytes at data: at least channels x element bytes x width x height.
 * @param texture where the texture's name goes; written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors As for gpgpuCreateTextureFormat(); data NULL; bytes below the texels' (both named).
 * @thread The context's thread.
 * @ownership As for gpgpuCreateTexture().
 */
GPGPU_API int gpgpuCreateTextureFrom(int width, int height, GLenum internalFormat,
                                     const void* data, size_t bytes, GLuint* texture);

/*
 * Gives the internal format of a texture's level 0, as the GL has it now.
 *
 * @param texture a texture these functions accept.
 * @param internalFormat where the format goes (GL_R32F, say); written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors No context, another thread; internalFormat NULL; a texture refused as above.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuTextureFormat(GLuint texture, GLenum* internalFormat);

/*
 * Deletes a texture.
 *
 * Takes it off the kernels' framebuffer first, if the last run left it attached there, so that
 * its storage goes at once (glDeleteTextures() on it frees the storage at the next run instead).
 *
 * @param texture a texture these functions accept (see Textures above), but not yTexID, which
 *                belongs to the library until glDeInit().
 * @return 1 on success, 0 on failure; nothing is deleted then.
 *
 * @errors No context, another thread; a name that is not a 2D texture of one of the formats
 *         above (what it is instead is named); yTexID.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuDeleteTexture(GLuint texture);

/*
 * Sets how kernels sample a texture: its filter and its wrapping, on both axes.
 *
 * @param texture a texture these functions accept.
 * @param filter  GL_NEAREST (exact texels) or GL_LINEAR (bilinear blending of the four nearest),
 *                for both minification and magnification.
 * @param wrap    GL_CLAMP_TO_EDGE, GL_CLAMP, GL_REPEAT or GL_MIRRORED_REPEAT, for S and T.
 * @return 1 on success, 0 on failure; the texture is unchanged then.
 *
 * @errors No context, another thread; a texture refused as above; any other filter or wrap (its
 *         value is named, in hex, with the accepted ones); GL_LINEAR on an int or uint texture,
 *         which the GL would take and then read as zeros (an integer texture has no filtering).
 * @thread The context's thread.
 * @side-effect None on the host's bindings.
 */
GPGPU_API int gpgpuSetSampling(GLuint texture, GLenum filter, GLenum wrap);

/*
 * Gives the size of a texture's level 0, as the GL has it now.
 *
 * @param texture a texture these functions accept.
 * @param width   where the width goes, or NULL.
 * @param height  where the height goes, or NULL.
 * @return 1 on success, 0 on failure; nothing is written then.
 *
 * @errors No context, another thread; a texture refused as above.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuTextureSize(GLuint texture, int* width, int* height);

/*
 * Uploads a texel array into a rectangle of a texture.
 *
 * Replaces the width x height texels whose lower left corner is texel (x, y) with data, a tightly
 * packed texel array (see Textures above); the texels outside the rectangle keep their values.
 * The floats go to the GL unchanged, in one copy by the GL from data. Takes the three 32-bit float
 * formats, GL_R32F, GL_RG32F and GL_RGBA32F; gpgpuUploadBytes() takes every format.
 *
 * The host's pixel-store state does not matter: a row length, skipped rows or pixels, byte
 * swapping, a bound GL_PIXEL_UNPACK_BUFFER, or an alignment that would pad the rows, are set aside
 * for the copy and put back afterwards, each by itself (not through the client attribute stack,
 * which may be full). (Pixel-transfer modes, glPixelTransfer's
 * scales, biases and maps, are no pixel-store state: they apply as to any GL transfer. Neither
 * interface of the library ever sets them.) The host's texture bindings are left as they were.
 *
 * @param texture a texture these functions accept.
 * @param x, y    the rectangle's lower left texel, from 0.
 * @param width, height the rectangle's size, at least 1; the rectangle must lie inside the
 *                texture.
 * @param data    count floats, read during the call only.
 * @param count   the number of floats at data: at least channels x width x height.
 * @return 1 on success, 0 on failure.
 *
 * @errors Checked before the GL is asked to copy: no context, another thread; a texture refused
 *         as above, or of a format other than the three float ones; data NULL; a rectangle not
 *         inside the texture (both are named); a count below channels x width x height, or that
 *         product beyond what a size_t holds; a GL error left pending
 *         by an earlier call (named). Then, any GL error of the copy, by name.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuUpload(GLuint texture, int x, int y, int width, int height, const float* data,
                          size_t count);

/*
 * Reads a rectangle of a texture into a texel array.
 *
 * The twin of gpgpuUpload(), the other way: writes the width x height texels whose lower left
 * corner is texel (x, y) into data, tightly packed, and nothing past channels x width x height
 * floats.
 * The whole texture is one copy by the GL into data, as transferFromTexture() is; a part is read
 * without copying the rest of the texture anywhere (with glGetTextureSubImage where the GL has it,
 * GL 4.5 or ARB_get_texture_sub_image; else through a framebuffer of the library's).
 *
 * The host's pixel-store state does not matter, as for gpgpuUpload(): its pack row length, skips,
 * byte swapping or bound GL_PIXEL_PACK_BUFFER are set aside and put back. The host's texture and
 * framebuffer bindings are left as they were.
 *
 * @param texture a texture these functions accept.
 * @param x, y, width, height as for gpgpuUpload().
 * @param data    room for count floats; written during the call only. Nothing is written on a
 *                failure found before the copy.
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
 * As gpgpuUpload(), for a texture of any format: data holds the rectangle's texels in the
 * texture's own element type, as many channels a texel as the format has, tightly packed (rows
 * are not padded, whatever the host's GL_UNPACK_ALIGNMENT). Every bit goes to the texture
 * unchanged: float16 words, NaN payloads, infinities and subnormals included; no conversion, no
 * clamping.
 *
 * @param bytes the bytes at data: at least channels x element bytes x width x height.
 * @return 1 on success, 0 on failure.
 *
 * @errors As for gpgpuUpload(), with bytes in place of count.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuUploadBytes(GLuint texture, int x, int y, int width, int height,
                               const void* data, size_t bytes);

/*
 * Reads texels of any of the layer's formats from a rectangle of a texture.
 *
 * The twin of gpgpuUploadBytes(), as gpgpuDownload() is of gpgpuUpload(); nothing is written past
 * channels x element bytes x width x height bytes.
 *
 * @errors As for gpgpuDownload(), with bytes in place of count.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuDownloadBytes(GLuint texture, int x, int y, int width, int height, void* data,
                                 size_t bytes);

/* A compiled and linked fragment shader, its sampler units, textures and timer, if timed. */
typedef struct gpgpuKernel gpgpuKernel;

/*
 * Compiles and links a fragment shader into a kernel.
 *
 * The source is one fragment shader, of any GLSL version the GL takes, GLSL ES included; no vertex
 * shader is needed (or possible): the library links one of its own, which gives the position and
 * gl_TexCoord[0] and nothing else (a fragment shader that reads a varying of its own does not
 * link, and gl_Color and the other texture coordinates are undefined). Each active sampler uniform
 * is given a texture unit of its own, from 1 up (unit 0, the one the host's transfers and glInit()'s
 * texture use, is left alone); gpgpuSetTexture() then says which texture it reads. Samplers are
 * sampler2D, isampler2D and usampler2D: any other kind (sampler3D, isampler3D, samplerCube, ...)
 * is refused here, as a run could not bind it a texture and it would read whatever the host left
 * on unit 0. The array uniforms' declared lengths are read from the source, where it gives them
 * as numbers, and the kind of each output from the GL, where it answers program interface
 * queries.
 *
 * @param fragmentSource a zero-terminated GLSL source, read during the call only.
 * @return the kernel, or NULL on failure.
 *
 * @errors No context, another thread; fragmentSource NULL; a failed compile or link: the
 *         compiler's or linker's log, verbatim (Mesa's reads like "0:1(12): error: syntax
 *         error, ..."), followed, where the source uses isampler2D, usampler2D, uint or uvec* in
 *         a GLSL before 1.30 and the log says "unexpected NEW_IDENTIFIER", by a line saying they
 *         need #version 130 or later; a sampler uniform of another kind than sampler2D, isampler2D and
 *         usampler2D (named, such as "sampler 'v' is an isampler3D, which a kernel cannot bind;
 *         it binds 2D textures to sampler2D, isampler2D and usampler2D only"), or an array of
 *         samplers; more samplers than GL_MAX_TEXTURE_IMAGE_UNITS, the most a fragment shader
 *         reads through, or than GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS leaves units for above unit
 *         0; a GL error left pending by an earlier call (named; nothing is made); memory for the
 *         kernel not had; any GL error of the compile, by name.
 * @thread The context's thread.
 * @side-effect None on the host's bindings: the program in use is left as it was.
 * @ownership The kernel is the caller's, to release with gpgpuDestroyKernel(). It belongs to the
 *            context it was made in: after glDeInit() only gpgpuDestroyKernel() takes it.
 */
GPGPU_API gpgpuKernel* gpgpuCreateKernel(const char* fragmentSource);

/*
 * Says which texture a sampler of the kernel reads.
 *
 * The texture is checked in full now, and again at each run, as the host may delete it or make
 * its name another texture meanwhile; gpgpuRun() binds it to the sampler's own unit, so setting it
 * changes no binding.
 *
 * @param kernel  a kernel of the current context.
 * @param sampler the name of one of the kernel's active sampler uniforms, as in the source.
 * @param texture a texture these functions accept, of the sampler's kind: float, half or
 *                normalised for a sampler2D, int for an isampler2D, uint for a usampler2D.
 * @return 1 on success, 0 on failure; the sampler keeps its previous texture then.
 *
 * @errors No context, another thread; kernel NULL or of a released context; sampler NULL; a name
 *         that is no active sampler of the kernel (the kernel's active samplers are listed; a
 *         sampler the compiler found unused is not active); a texture refused as above; a
 *         texture of another kind than the sampler's (both named: "sampler 'x' is an isampler2D;
 *         texture 5 is GL_R32F, which a sampler2D reads"); a GL error left pending by an earlier
 *         call (named; nothing is set).
 * @thread The context's thread.
 */
GPGPU_API int gpgpuSetTexture(gpgpuKernel* kernel, const char* sampler, GLuint texture);

/*
 * Sets a float uniform of the kernel: float, vec2 to vec4, a matrix, or an array of one of them.
 *
 * The value is set in the kernel's program at once and kept until set again; the GL's own
 * default is 0. Matrices are column-major, as GLSL keeps them.
 *
 * @param kernel  a kernel of the current context.
 * @param uniform the uniform's name as in the source; for an array, its name with or without
 *                "[0]", or "name[i]" for its elements from i on.
 * @param count   the number of floats at values: exactly the uniform's, that is its components
 *                (1 for float, 4 for vec4, 9 for mat3) times its array length as declared (or
 *                as active: the GL drops the elements past the last one the kernel uses, and
 *                the values given for them are not sent); from "name[i]", one element's or
 *                those of all elements from i to the end.
 * @param values  count floats, read during the call only.
 * @return 1 on success, 0 on failure; the uniform keeps its value then.
 *
 * @errors No context, another thread; kernel NULL or of a released context; uniform or values
 *         NULL; a name that is no active uniform of the kernel (its active uniforms are listed,
 *         with their types); an element beyond the array's declared length; a uniform of
 *         another type (an int, a sampler: named, with the function that sets it); a count
 *         other than the uniform's (both are given); a GL error left pending by an earlier call
 *         (named; nothing is set).
 * @thread The context's thread.
 * @side-effect None on the host's bindings: the program in use is left as it was.
 */
GPGPU_API int gpgpuSetFloats(gpgpuKernel* kernel, const char* uniform, int count,
                             const float* values);

/*
 * Sets an integer uniform of the kernel: int, ivec2 to ivec4, bool, bvec2 to bvec4, uint, uvec2
 * to uvec4, or an array of one of them.
 *
 * As gpgpuSetFloats(), with ints. A bool takes 0 as false and anything else as true; a uint
 * takes each int's bits as unsigned. Samplers are set by gpgpuSetTexture(), not here.
 *
 * @errors As for gpgpuSetFloats().
 * @thread The context's thread.
 */
GPGPU_API int gpgpuSetInts(gpgpuKernel* kernel, const char* uniform, int count,
                           const int* values);

/*
 * Tells a uniform's type and length, for a host that converts its values by the uniform's type
 * (a language binding with one integer type for int, uint and bool, say).
 *
 * @param kernel  a kernel of the current context.
 * @param uniform the name of an active uniform, sampler or not, as gpgpuSetFloats() takes it
 *                ("a", "a[0]" or an element "a[i]", which tells the array's type and length).
 * @param type    receives its GL type, such as GL_FLOAT_VEC2, GL_UNSIGNED_INT or
 *                GL_SAMPLER_2D (0 for a type the kernel layer does not know); NULL for none.
 * @param length  receives its length as declared (1 for a single value); NULL for none.
 * @return 1 on success, 0 on failure; nothing is written then.
 *
 * @errors As for gpgpuSetFloats(): no context, another thread; kernel NULL or of a released
 *         context; uniform NULL, no active uniform (they are listed), an element beyond the array.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuUniformType(const gpgpuKernel* kernel, const char* uniform, GLenum* type,
                               int* length);

/*
 * Runs a kernel once: draws one triangle covering its outputs, one fragment per output texel.
 *
 * The outputs, all of one size, are attached as colour attachments 0 to outputCount - 1 of a
 * framebuffer of the kernel layer's own and made its draw buffers; each sampler's texture, checked
 * again as gpgpuSetTexture() checked it, is bound to the sampler's unit; the viewport is the
 * outputs' size. The triangle is given in clip coordinates to the library's own vertex shader,
 * so that it covers every output texel once whatever the host's vertex and rasterisation state.
 *
 * Of the host's state, only this applies to a run:
 *   - the per-fragment operations, on the layer's framebuffer: the scissor test, the alpha test,
 *     blending and the colour mask (glInit() leaves them off and the mask all on). The depth and
 *     stencil tests, though enabled, pass every fragment: the framebuffer has neither buffer.
 *     As the GL has it, blending skips int and uint outputs, logic operations apply to int, uint
 *     and normalised outputs but not to float and half ones, and dithering (on unless the host
 *     turned it off) may change normalised ones only; no format of the layer is sRGB;
 *   - the sampling of each input: its own filter and wrap (gpgpuSetSampling()), or a sampler
 *     object the host bound to the sampler's unit; a texture whose own filters leave it
 *     incomplete (a mipmapped minification filter, or any filter but GL_NEAREST for an integer
 *     texture, which only the host's glTexParameteri sets) is refused, naming the filter;
 *   - what the shader reads of the GL's state: gl_FragCoord.z comes from glDepthRange, and
 *     gl_FrontFacing from glFrontFace (the triangle is counter-clockwise);
 *   - what the host has begun around its draws: the run is refused, naming it, while a
 *     conditional render or a query that counts samples, primitives or shader invocations is
 *     active (either would take in the run's draw, and neither can be set aside); a transform
 *     feedback is paused for the draw and resumed; a timer query times the run with the rest.
 * None of the rest does. The projection, model-view and texture matrices, texture coordinate
 * generation, current attributes and vertex arrays never reach the library's vertex shader. Face
 * culling, polygon modes other than GL_FILL, polygon stipple and smoothing, rasterizer discard, user
 * clip planes and fragment colour clamping (glClampColor(GL_CLAMP_FRAGMENT_COLOR, GL_TRUE)) would
 * drop or change fragments, so each is read at every run and, where the host left it otherwise
 * than glInit() does, set aside for the draw and put back. A host that leaves them alone pays for
 * the reads only.
 *
 * Afterwards the host's draw framebuffer binding (the library's framebuffer, after glInit()),
 * viewport, program in use, active texture unit and that unit's GL_TEXTURE_2D binding, and the
 * rasterisation state above are as they were. The library's framebuffer is never touched, so it
 * keeps no attachment of a run. The samplers' units, 1 up, keep the kernel's textures bound (but
 * the active unit, should it be one of them), and the outputs stay attached to the layer's
 * framebuffer until another run attaches others or gpgpuDeleteTexture() deletes them: detaching
 * them at the end of each run would make Mesa's llvmpipe rasterise each run by itself at once
 * (measured: a 1 x 1 run then takes 250 us instead of 6).
 *
 * The run is queued, not waited for: gpgpuDownload() (or any read) waits for it. A kernel whose
 * runs are timed (gpgpuTimeRuns()) brackets the draw with two timer queries, which
 * gpgpuRunSeconds() reads; an untimed one, the default, makes no query call at all.
 *
 * @param kernel      a kernel of the current context, each of whose samplers has a texture.
 * @param outputs     outputCount textures these functions accept, all of one size, none of them
 *                    one of the kernel's inputs, none twice.
 * @param outputCount 1 to the GL's GL_MAX_DRAW_BUFFERS (and GL_MAX_COLOR_ATTACHMENTS).
 * @return 1 on success, 0 on failure.
 *
 * @errors No context, another thread; kernel NULL or of a released context; outputs NULL; an
 *         outputCount out of range; an output refused as above; outputs of different sizes (both
 *         named); an output whose out variable is of another kind (float, int, uint) than its
 *         texture, where the GL answers program interface queries; an output that is also an
 *         input (a feedback loop, whose result the GL leaves undefined) or given twice; a
 *         sampler with no texture, or whose texture is no longer one it reads (deleted since
 *         gpgpuSetTexture(), or its name made another texture, of another target, of a format
 *         the layer does not take, or of another kind than the sampler's: what it is now is
 *         named, with the sampler); a GL error left pending by an earlier call (named; nothing
 *         is run); a GL without GL 3.0 or ARB_framebuffer_object; an incomplete framebuffer, in
 *         checkFramebufferStatus()'s words; an input whose filters leave it incomplete, or the
 *         host's conditional render or counting query active (named); any GL error the run
 *         caused, by name, such as GL_INVALID_OPERATION. The state above is put back in every
 *         case.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuRun(gpgpuKernel* kernel, const GLuint* outputs, int outputCount);

/*
 * Times the kernel's runs from now on, or stops timing them.
 *
 * A kernel's runs are untimed when it is made: timing costs each run two GL_TIMESTAMP counters
 * (GL 3.3 or ARB_timer_query), one either side of the draw, which on Mesa's llvmpipe add about
 * 18 us to a run of 256 x 256 texels, as much as the run's own calls. Timed, each run writes the
 * counters and gpgpuRunSeconds() reads them; untimed again, runs make no query call and
 * gpgpuRunSeconds() refuses. The queries are made at the first opt-in and kept until
 * gpgpuDestroyKernel().
 *
 * What the counters bracket is the GL's to say. A GPU's counters tell when the draw began and
 * ended there. Mesa's llvmpipe (Mesa 22.3) writes them as the commands are queued, not when its
 * threads rasterise: measured, a 4096 x 4096 saxpy pass whose run and gpgpuRunSeconds() take 20
 * to 30 ms on the host reads as 0.5 ms at its first run and 0.00 ms at the next. There the time
 * is the submission's, and only a wait (gpgpuDownload(), say) timed on the host tells the run's.
 *
 * @param kernel  a kernel of the current context.
 * @param enabled non-zero to time the runs that follow, 0 to stop.
 * @return 1 on success, 0 on failure; the kernel's timing is unchanged then.
 *
 * @errors No context, another thread; kernel NULL or of a released context; enabled on a GL with
 *         no timer query (turning timing off never fails for that); any GL error making the
 *         queries, by name.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuTimeRuns(gpgpuKernel* kernel, int enabled);

/*
 * The GPU time of the kernel's last run, in seconds.
 *
 * Measured by two GL_TIMESTAMP counters, one either side of the run's draw, written by runs that
 * gpgpuTimeRuns() timed, and read only here: the call waits for the run to finish, gpgpuRun()
 * never does. (Not one GL_TIME_ELAPSED query: Mesa's llvmpipe waits for all queued work when such
 * a query is begun again before its last result was read, which a run after a run does, and it
 * gives the clock itself, not an interval, for some first queries.) See gpgpuTimeRuns() for what
 * the time covers on llvmpipe.
 *
 * @param kernel a kernel of the current context.
 * @return the seconds, or -1 where the GL has no timer query, while the kernel's runs are not
 *         timed, before its first timed run, and on any other failure, with the reason in
 *         gpgpuError().
 *
 * @errors No context, another thread; kernel NULL or of a released context; no timer query; runs
 *         not timed ("the kernel's runs are not timed; gpgpuTimeRuns(kernel, 1) times them"); no
 *         run since timing began, or the last run failed.
 * @thread The context's thread.
 */
GPGPU_API double gpgpuRunSeconds(const gpgpuKernel* kernel);

/*
 * Releases a kernel.
 *
 * Deletes the kernel's program and timer query and flushes the GL (a driver may keep a deleted
 * program's code until the commands that drew with it are flushed), then frees the kernel. NULL
 * is allowed and does
 * nothing. A kernel whose context is gone (glDeInit()) is only freed: its GL objects went with
 * the context. Called from another thread than the context's, it frees the kernel, leaves its
 * program to go with the context, and sets gpgpuError() saying so.
 *
 * @param kernel a kernel from gpgpuCreateKernel(), or NULL; not used again afterwards.
 *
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

/*
 * Results off the GPU: reductions, histograms, downloads that do not block, and a wait.
 *
 * gpgpuReduce() and gpgpuHistogram() draw with programs of the library's own, into textures and
 * framebuffers of its own, and read back only a few texels; gpgpuDownloadAsync() queues a copy
 * that gpgpuTransferFinish() collects later. None of them depends on the host's GL state or
 * changes it: bindings (framebuffers, program, vertex array, textures and sampler objects of units
 * 0 and 1, pixel buffers), the viewport, the pixel-store settings, and what would change a draw
 * (blending, culling, the polygon mode, rasterizer discard, scissor, depth and stencil tests,
 * the colour mask, colour clamping, user clip planes), glPixelTransfer's colour scales, biases
 * and map, and a transform feedback (paused) are set aside for the call and put back. What cannot
 * be set aside is refused, naming it: a conditional render of the host's, or its query counting
 * samples, primitives or shader invocations, active around gpgpuReduce() or gpgpuHistogram().
 * They need GL 3.0; the reductions and histograms also a float's bits in a shader (GL 3.3 or
 * ARB_shader_bit_encoding), the transfers fences (GL 3.2 or ARB_sync): softpipe's GL 3.3 has
 * all. A texture whose filters leave it incomplete (a mipmapped minification filter with no
 * mipmaps, or any filter but GL_NEAREST on an integer texture, set by the host's glTexParameteri)
 * is refused, naming the filter, as the GL would read it as zeros.
 */

/* The operations of gpgpuReduce(). */
#define GPGPU_SUM 1
#define GPGPU_MIN 2
#define GPGPU_MAX 3

/*
 * Reduces a rectangle of a texture to one value per channel: its sum, minimum or maximum.
 *
 * Computed on the GPU in passes over ever smaller textures, each texel of a pass combining a
 * block of 4 x 4 of the one before, until at most 64 texels are left, which are read back and
 * combined on the CPU the same way. The result is a double per channel of the texture's format
 * (1, 2 or 4), in result[0] (red) to result[channels - 1]; the texels are read as a kernel reads
 * them.
 *
 * Float textures (GL_R32F, GL_RG32F, GL_RGBA32F) and half ones (GL_R16F, ..., whose values a
 * float32 holds exactly, and are reduced as float32):
 *   - GPGPU_MIN and GPGPU_MAX are exact: the result is one of the texels' values, subnormal ones
 *     included (they are compared by their bits, never flushed to zero). A NaN in a
 *     channel makes that channel's minimum and maximum NaN (numpy's np.min and np.max do the
 *     same); infinities are ordered as numbers are.
 *   - GPGPU_SUM adds in float32 by a pairwise tree: no texel's value goes through more than
 *     ceil(log2 width) + ceil(log2 height) roundings of float32 additions, so (on a GL whose float
 *     additions round to nearest, as llvmpipe's and softpipe's do)
 *         |result - exact sum| <= (ceil(log2 width) + ceil(log2 height)) * 2^-24 * sum |x|
 *     to first order, about log2(n) * 2^-24 * sum |x| for n texels. A partial sum beyond the
 *     largest float is an infinity, as in float32 (the result is a float32 value, in a
 *     double); a NaN in the channel, or both infinities, make the sum NaN; one infinity makes
 *     it that infinity. A GL that flushes subnormal floats to zero (llvmpipe does) adds up to
 *     2^-126 per texel to the error.
 * Integer textures (GL_R32I, ..., GL_R32UI, ...):
 *   - GPGPU_MIN and GPGPU_MAX are exact, one of the texels' values.
 *   - GPGPU_SUM is exact while its magnitude is at most 2^53, where a double holds every integer:
 *     the passes carry each channel's sum in 64 bits (in 16-bit parts, whose 32-bit additions
 *     never overflow), never wrapped and never rounded. A sum beyond 2^53 in magnitude is
 *     refused, naming the channel and the exact sum (2^21 texels of 0xFFFFFFFF add up to 2^53 -
 *     2^21 and are given; a 2048 x 2048 texture of them, 2^54 - 2^22, is refused).
 * Normalised textures (GL_R8, GL_RG8, GL_RGBA8), whose byte n a kernel reads as n / 255: reduced
 * exactly as the integers n, and given as n / 255 in double (numpy's a.min() / 255, a.max() / 255
 * and a.sum() / 255 for a uint8 array a): the extremes exactly, the sum rounded once, at its
 * division (it is below 2^38 before it).
 *
 * @param texture a texture these functions accept.
 * @param x, y, width, height the rectangle, as for gpgpuDownload(): inside the texture, at least
 *                1 x 1.
 * @param op      GPGPU_SUM, GPGPU_MIN or GPGPU_MAX.
 * @param result  room for one double per channel of the texture (4 for GL_RGBA32F, 1 for
 *                GL_R32UI); written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors No context, another thread; a GL older than 3.0, or with no float bits in shaders; a GL
 *         error left pending by an earlier call (named); a texture refused as above; an op that is
 *         none of the three (named); result NULL; a rectangle empty or not inside the texture
 *         (both named), or of more than 2^30 texels; an integer sum beyond 2^53 in magnitude (the
 *         channel and the sum named); a texture whose filters leave it incomplete, or the
 *         host's conditional render or counting query active (named); the GL not allocating a
 *         scratch texture (its error by name); any other GL error of the passes, by name.
 * @thread The context's thread.
 * @side-effect None on the host's state (see above). The scratch textures, at most a sixteenth
 *              of the largest rectangle reduced, are kept for the next call until the context
 *              is released.
 */
GPGPU_API int gpgpuReduce(GLuint texture, int x, int y, int width, int height, int op,
                          double* result);

/*
 * Counts a channel's values of a whole texture into equal bins from low to high.
 *
 * counts[b] is the number of texels whose value v in the channel lies in bin b: e[b] <= v <
 * e[b + 1], and for the last bin e[bins - 1] <= v <= e[bins], which includes high. The edges are
 * numpy's: e = numpy.linspace(low, high, bins + 1) in double. Values outside [e[0], e[bins]] and
 * NaNs are not counted, as numpy leaves them out; where high - low overflows a double, e[0] is low
 * and the later edges infinite, where numpy's counting puts them. v is the value as a kernel reads
 * it:
 *   - float and half textures: the float32 value (a half converts to one exactly), compared with
 *     the edges rounded to float32: the counts are numpy.histogram(a.astype(numpy.float32), bins,
 *     range=(low, high))[0] exactly. -0 and +0 are one value, and subnormal values are themselves
 *     (compared by their bits, so a GL that flushes subnormals to zero does not change a bin).
 *   - int and uint textures: the integer, compared with the double edges exactly (each edge
 *     turned, on the CPU, into the least integer at or above it): numpy.histogram(a, bins,
 *     range=(low, high))[0], which compares a's values as float64, exactly.
 *   - normalised textures: n / 255 for a byte n, exactly as the double numpy's a / 255 gives,
 *     compared with the double edges: numpy.histogram(a / 255, bins, range=(low, high))[0].
 *
 * On the GPU, each value's bin found by a binary search of the edges: where the GL has compute
 * shaders (GL 4.3) and bins is at most 4096, by workgroups counting tiles of 64 x 64 texels in
 * shared memory and adding their counts to a buffer atomically; elsewhere (softpipe's GL 3.3, more
 * bins) by one point per texel drawn with additive blending into a row of float counters per 2^24
 * texels, which a float counts exactly.
 *
 * @param texture a texture these functions accept.
 * @param channel 0 (red) to the texture's channels - 1 (3 for GL_RGBA32F, 0 for GL_R32F).
 * @param bins    1 to GL_MAX_TEXTURE_SIZE - 1, and at most GL_MAX_VIEWPORT_DIMS' width.
 * @param low, high finite, low below high.
 * @param counts  room for bins counts; written only on success.
 * @return 1 on success, 0 on failure.
 *
 * @errors No context, another thread; a GL older than 3.0, or with no float bits in shaders; a GL
 *         error left pending (named); a texture refused as above; a channel, bins or range out of
 *         range (named); counts NULL; a texture whose filters leave it incomplete, or the
 *         host's conditional render or counting query active (named); any GL error of the
 *         passes, by name.
 * @thread The context's thread.
 * @side-effect None on the host's state. The counters' and edges' textures are kept until the
 *              context is released.
 */
GPGPU_API int gpgpuHistogram(GLuint texture, int channel, int bins, double low, double high,
                             unsigned int* counts);

/* A download on its way: a pixel buffer of the GL's and a fence. */
typedef struct gpgpuTransfer gpgpuTransfer;

/*
 * Starts reading a rectangle of a texture, and returns at once.
 *
 * The copy is queued into a pixel buffer of its own, after everything issued before the call,
 * and sent to the GL; the result is the texels as they are at the call, even when a run
 * overwrites the texture right after. gpgpuTransferReady() tells when it is done without waiting,
 * gpgpuTransferFinish() waits for it and copies it into the host's array. The texels are those
 * gpgpuDownloadBytes() would give, in the texture's own element type and channels, every bit as
 * it is. Any number may be in flight at once, each holding the rectangle's bytes (16 a texel for
 * GL_RGBA32F, 1 for GL_R8) of the GL's memory until it is finished or
 * cancelled; up to four buffers finished with are kept for the next transfers of their size, until
 * the context is released.
 *
 * What overlaps is the GL's to say. A GPU copies into the buffer while the host goes on; Mesa's
 * software rasterisers (llvmpipe, softpipe) make the copy at the call, after the runs queued
 * before it, so there the call takes about as long as a gpgpuDownload() and only the host's work
 * between the call and the finish overlaps anything (measured on llvmpipe: 0.8 ms to start a
 * 512 x 512 download behind a run, 0.8 ms for the blocking download).
 *
 * @param texture a texture these functions accept.
 * @param x, y, width, height as for gpgpuDownload().
 * @return the transfer, or NULL on failure.
 *
 * @errors No context, another thread; a GL without fences (GL 3.2, ARB_sync) or framebuffer
 *         objects (GL 3.0, ARB_framebuffer_object); a GL error left pending (named); a texture
 *         refused as above; a rectangle empty or not inside the texture; the GL not allocating
 *         the buffer (its error by name, such as GL_OUT_OF_MEMORY); memory for the transfer not
 *         had.
 * @thread The context's thread.
 * @ownership The transfer is the caller's, to give to gpgpuTransferFinish() or
 *            gpgpuTransferCancel() once, either of which frees it. It belongs to the context it
 *            was made in: after gpgpuDeInit() (or glDeInit()) gpgpuTransferReady() refuses it,
 *            and gpgpuTransferFinish() refuses and frees it.
 * @side-effect None on the host's state.
 */
GPGPU_API gpgpuTransfer* gpgpuDownloadAsync(GLuint texture, int x, int y, int width, int height);

/*
 * Whether a transfer's copy is done, without waiting.
 *
 * @param transfer a transfer of the current context.
 * @return 1 when done (gpgpuTransferFinish() will not wait), 0 when not yet; -1 when it cannot
 *         tell, the reason in gpgpuError(): transfer NULL, its context released, no context or
 *         another thread, the GL's wait failing.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuTransferReady(gpgpuTransfer* transfer);

/*
 * Waits for a transfer's copy, copies its texels into data, and frees the transfer.
 *
 * data receives the rectangle as gpgpuDownloadBytes() writes it: the texture's elements, as
 * many channels a texel as its format has, tightly packed, rows from the bottom (for GL_RGBA32F,
 * 4 floats a texel, as gpgpuDownload() writes them); nothing past the rectangle's bytes is
 * written.
 *
 * @param transfer a transfer from gpgpuDownloadAsync().
 * @param data     room for bytes bytes.
 * @param bytes    at least channels x element size x width x height of the transfer's rectangle
 *                 and texture (16 x width x height for GL_RGBA32F).
 * @return 1 on success; 0 on failure, with the reason in gpgpuError(): transfer NULL, no context
 *         or another thread, a transfer of a context released since, data NULL, too few bytes, a
 *         GL error left pending (named), the GL failing the wait or the copy. The transfer is
 *         freed in every case (but NULL): never use it again after this call.
 * @thread The context's thread.
 * @side-effect None on the host's state.
 */
GPGPU_API int gpgpuTransferFinish(gpgpuTransfer* transfer, void* data, size_t bytes);

/*
 * Frees a transfer unread. NULL is allowed and does nothing. A transfer of a context released
 * since is only freed; from another thread than the context's, it is freed and its buffer left to
 * go with the context.
 *
 * @thread Any; the GL objects are deleted only on the context's thread.
 */
GPGPU_API void gpgpuTransferCancel(gpgpuTransfer* transfer);

/*
 * Waits until every GL command issued so far is done (glFinish()): runs, reductions, copies. A
 * host times work from the host with it, where the GL's timers cannot (see gpgpuTimeRuns()).
 *
 * @return 1 on success; 0 with no context, or from another thread.
 * @thread The context's thread.
 */
GPGPU_API int gpgpuFinish(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* GPGPU_KERNEL_H */
