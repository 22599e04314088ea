// What every file of the library shares: the error seam and the last error (errors.cpp), the
// contexts and their thread (contexts.cpp), and what the kernel layer knows of a context: what its
// GL offers and the GL's words (gl.cpp), the set-aside guards (scoped_state.cpp), the textures'
// formats and checks (formats.cpp, textures.cpp) and the read through a framebuffer
// (framebuffers.cpp).
//
// glInit() writes a failure line on standard output, as hosts of its interface read it; gpgpuInit()
// runs the same bring-up but prints nothing, so while it runs the same lines become its error.
// Every other gpgpu... function sets the error on failure and clears it on success.
//
// The GL is asked what it offers once per context, at the first gpgpu... call after a bring-up,
// so that the checks every call makes stay a handful of cheap queries and never a string search.
#ifndef GPGPU_INTERNAL_H
#define GPGPU_INTERNAL_H

#include <GL/glew.h>

#include <cstddef>
#include <string>
#include <vector>

#include "kernel.h"

namespace gpgpu {


// One bring-up failure line, formatted as printf does (the caller's and the GL's texts go in as
// "%s" arguments, never as the format). On standard output, flushed, unless a ReportToError is
// alive on this thread; then it becomes this thread's last error, the first line of the bring-up
// winning, since later lines are its consequences.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For the length of a scope: report() lines go to the calling thread's last error instead of
// standard output.
class ReportToError {
 public:
  ReportToError();
  ~ReportToError();
  ReportToError(const ReportToError&) = delete;
  ReportToError& operator=(const ReportToError&) = delete;

 private:
  bool previous_;
};

// Sets the calling thread's last error, formatted as printf does, and returns false, so that a
// check reads `if (bad) return fail("...", ...);`.
bool fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same, with a text taken verbatim (a compiler's log, say).
bool failVerbatim(const char* text);

// Clears the calling thread's last error: the call that does it succeeded.
void clearError();

// The calling thread's last error, or null when its last gpgpu... call succeeded.
const char* lastError();

// "a" or "an" for a word of a message, by how it is read aloud: "an int", "an isampler3D", but
// "a uint" and "a usampler2D", as u reads "you" there, and "a GL type 0x904D".
const char* articleFor(const char* word);

struct ContextWay;
struct LayerState;

// One context of the library's, from its bring-up (or a glInit() that failed after it began to make
// one) to its release. A thread has at most one, reached through a thread-local pointer (EGL and
// GLFW keep their current context the same way); the original interface's globals (yTexID, fb)
// name the one glInit() brought up. Only its own thread reads or writes it, but for the fields
// marked otherwise.
struct Context {
  unsigned serial = 0;  // never given to another context of the process: what a kernel or a
                        // transfer made in it is known by; read by any thread under the lock
  int process = 0;      // the process that brought it up; a forked child has a copy it cannot use
  bool up = false;      // brought up in full, not the remains of a glInit() that failed
  bool original = false;  // brought up by glInit(): the original interface's one context
  const ContextWay* way = nullptr;  // how it was had; null before a way was chosen
  void* wayData = nullptr;  // the way's own handles for it (an EGL context and display)
  unsigned framebuffer = 0;  // the library's framebuffer object, bound at bring-up (fb)
  unsigned inputTexture = 0;  // the input texture, gpgpuInputTexture()
  LayerState* layer = nullptr;  // all the kernel layer knows of it; made at bring-up
};

// Bring-up and release are serialised, process-wide: glInit(), glDeInit(), gpgpuInit(),
// gpgpuDeInit() and the release of a thread that ends with its context up hold a LifecycleLock for
// their whole length, so a thread gets a context or a refusal, and never sees another's half made
// or half released. The calls made in a context need no lock: only the thread that brought it up
// may make them (requireContext), and only it can release it. The lock guards what a way of
// getting a context keeps for the whole process (GLUT's initialisation, EGL's displays) and the
// list of contexts below.
class LifecycleLock {
 public:
  LifecycleLock();
  ~LifecycleLock();
  LifecycleLock(const LifecycleLock&) = delete;
  LifecycleLock& operator=(const LifecycleLock&) = delete;
};

// The calling thread's context (up, or what a failed glInit() left), or null. In a forked child,
// the copy of the forking thread's, which heldByParentProcess() tells.
Context* currentContext();

// With a LifecycleLock held, on a thread that holds none: a new context for the calling thread,
// which holds it from now on, up or not (a failed glInit() leaves what it made for glDeInit()).
// Then contextUp() once it is ready, and contextDown() when it is released, which frees it.
Context* claimContext();
void contextUp();
void contextDown();

// The function that releases the calling thread's context (util.cpp), run with a LifecycleLock
// held on a thread that ends with its context up or with what a failed glInit() left, while it
// exits: a context is never left current on a thread that is gone, where nothing could reach it.
void onThreadExit(void (*release)());

// Whether the calling thread's context is up, in this process.
bool contextIsUp();

// How many contexts of this process are up, on any thread.
int contextsUp();

// Every context of this process, up or a failed glInit()'s remains, on any thread; with a
// LifecycleLock held.
int contextsHeld();

// Whether the calling thread holds a context of this very process; false when it holds none.
bool holdsContext();

// Whether the calling thread's context was claimed in the process this one was forked from, which
// the child has a copy of but cannot use: the context is current in the parent, and its display
// connection or its driver's threads are the parent's.
bool heldByParentProcess();

// This process's id, without a system call: kept up to date in a forked child.
int processId();

// Why a forked child can do nothing with what the library holds, naming the parent process, in a
// buffer of the calling thread's: the reason of every refusal there.
const char* heldByParentReason();

// The calling thread's context's serial, 0 when it has none (or a parent process's): what was made
// in one context (a kernel, a transfer) is known by it not to belong to another.
unsigned currentSerial();

// Whether the context of that serial is up, on some thread of this process.
bool contextAlive(unsigned serial);

// For an object (a kernel, a transfer; what) made in the context of serial, which is not the
// calling thread's: true, with the error set, when that context is up on another thread, whose
// objects this thread may not use; false when it is gone, which the caller tells in its own words.
bool ofAnotherThread(const char* function, const char* what, unsigned serial);

// For every gpgpu... function that touches the GL: true when the calling thread's context is up.
// Otherwise sets the error, naming function and what is wrong (no context at all, or contexts up
// only on other threads), and returns false, so that no GL call is made without a current context.
// A thread that merely reuses the id of one that brought a context up is another thread here; in
// a process forked from the one that brought it up, every call is refused for that.
bool requireContext(const char* function);



// This context's GL, read once after each bring-up.
struct GlOffers {
  bool directStateAccess;   // GL 4.5 or ARB_direct_state_access: no binding is touched
  bool getTextureSubImage;  // GL 4.5 or ARB_get_texture_sub_image: a part read alone
  bool multiBind;           // GL 4.4 or ARB_multi_bind: a kernel's inputs bound in one call
  bool clearTexture;        // GL 4.4 or ARB_clear_texture: a new texture zeroed without a buffer
  bool timerQuery;          // GL 3.3 or ARB_timer_query
  bool packInvert;          // MESA_pack_invert, one more pack setting that turns a readback over
  // glClampColor (GL 3.0) or glClampColorARB (ARB_color_buffer_float), whichever GLEW loaded;
  // null with neither, where colours are never clamped for float buffers.
  void(GLAPIENTRY* clampColor)(GLenum, GLenum);
  GLint maxTextureSize;
  GLint maxViewport[2];
  GLint maxOutputs;        // the smaller of GL_MAX_DRAW_BUFFERS and GL_MAX_COLOR_ATTACHMENTS
  GLint textureUnits;      // GL_MAX_TEXTURE_IMAGE_UNITS, for a fragment shader's samplers
  bool framebufferObject;  // GL 3.0 or ARB_framebuffer_object: draw and read bindings apart
  bool programInterfaceQuery;  // GL 4.3 or ARB_program_interface_query: a kernel's output types
  bool pixelTransfer;  // a compatibility profile, whose glPixelTransfer scales, biases and maps
                       // the colours of every read and upload
  // What a host may have begun that takes in the layer's own draws (see HostPassesSetAside):
  // the query targets this GL has that count samples, primitives or shader invocations; whether
  // it has conditional rendering (GL 3.0), and transform feedback that pauses (GL 4.0 or
  // ARB_transform_feedback2).
  GLenum countingQueries[16];
  int countingQueryCount;
  bool conditionalRender;
  bool pauseTransformFeedback;
};

// Textures the reductions draw into (one, or two for an integer sum's halves), with the
// framebuffer they stay attached to: attaching once and binding the framebuffer costs no change of
// attachment per pass (reduce.cpp).
struct ReduceTarget {
  GLuint texture[2] = {}, framebuffer = 0;
  GLint width = 0, height = 0;
};

// A histogram's program, for one kind of source, and its uniforms (reduce.cpp).
struct HistogramProgram {
  GLuint program = 0;
  GLint width = -1, texels = -1, channel = -1, bins = -1, reach = -1, rows = -1, size = -1;
};

// The kinds of texture a reduction reads (reduce.cpp's Source).
constexpr int reduceSourceCount = 5;

// What the reductions' passes made in a context, at their first use (reduce.cpp).
struct ReduceObjects {
  GLuint vertexArray = 0;  // empty: the passes' vertices come from gl_VertexID
  GLuint reduce[3][reduceSourceCount] = {};  // per operation and source
  GLint reduceRect[3][reduceSourceCount] = {};
  HistogramProgram histogram[reduceSourceCount];  // points, per kind of source
  HistogramProgram histogramCompute[reduceSourceCount];
  GLuint edges = 0;
  GLuint computeCounts = 0;  // the compute shader's counters
  // The passes' ping-pong, of float partials and of integer ones: odd passes write the first,
  // even the second.
  ReduceTarget scratch[2][2];
  ReduceTarget counts;
};

// A pixel buffer an asynchronous download finished with, kept for the next of its size
// (transfer_async.cpp).
struct SpareBuffer {
  GLuint buffer;
  size_t bytes;
};

// The most outputs a run draws into (kernel.cpp), and the most capabilities a run turns off while
// it draws, should the host have left them on: culling, polygon stipple and smoothing, rasterizer
// discard, and user clip planes (a vertex shader that writes no gl_ClipVertex leaves their effect
// undefined). Room for them all on any GL.
constexpr int outputLimit = 32;
constexpr int rasterCapabilityLimit = 64;

// What kernels need of a context beyond gpgpu::GlOffers: made or read at the first kernel made in it,
// and gone with it (kernel.cpp).
struct KernelContext {
  bool made = false;
  GLuint vertexShader = 0;  // the shared vertex stage, attached to every desktop GLSL kernel
  GLint combinedUnits = 0;  // GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS: every unit is below it
  GLenum rasterCapabilities[rasterCapabilityLimit] = {};
  int rasterCapabilityCount = 0;
  // glClampColor (GL 3.0) or glClampColorARB (ARB_color_buffer_float); null without either, and
  // then fragment colours are never clamped for float outputs.
  void(GLAPIENTRY* clampColor)(GLenum, GLenum) = nullptr;
};

// The framebuffer runs draw into, made at the first run, and what it holds (kernel.cpp).
struct RunFramebuffer {
  GLuint framebuffer = 0;
  GLuint attached[outputLimit] = {};  // what each colour attachment holds, by name
  int drawBufferCount = 0;            // the draw buffers set, 0 to drawBufferCount - 1
};

// A texture the layer made, as its LayerState::madeHere knows it (see textures.cpp).
struct MadeTexture {
  GLint width = 0;  // 0: not a texture the layer made
  GLint height = 0;
};

// The most formats the layer's table may have (textures.cpp checks its table against it).
constexpr int formatLimit = 32;

// Everything the kernel layer knows of one context: what its GL offers, the framebuffers and
// programs it made for its own work, and its caches. Made with the context (gpgpu::Context::layer,
// above) and freed with it, on its thread; its GL objects go with the GL context itself. Reached
// through layer(), from the calling thread's current context: no file of the layer keeps any of it
// in a global of its own, so threads with contexts of their own never share any of it.
struct LayerState {
  // textures.cpp: what the GL offers, read at the first gpgpu... call after the bring-up.
  bool glRead = false;
  GlOffers gl{};
  // textures.cpp: whether the context renders to each format of the table, by row, as the status
  // of a framebuffer with such a texture as its one attachment; 0 until its first texture.
  GLenum renderable[formatLimit] = {};
  // textures.cpp: by name, the textures the layer made, labelled, in this context, each with the
  // size its level 0 had when last asked (0 x 0 for a name the layer did not make); and whether
  // the GL labels objects, asked at the first texture.
  std::vector<MadeTexture> madeHere;
  bool madeAsked = false;
  bool madeLabelled = false;
  // textures.cpp: the framebuffer a part of a texture is read through where the GL has no
  // glGetTextureSubImage; results.cpp: the one readRectangle() reads through. 0 until first used.
  GLuint partReadFramebuffer = 0;
  GLuint resultsReadFramebuffer = 0;
  // kernel.cpp
  KernelContext kernels;
  RunFramebuffer run;
  // reduce.cpp
  ReduceObjects reduce;
  // transfer_async.cpp: spare pixel buffers, most recently finished last.
  std::vector<SpareBuffer> spareBuffers;
  // host_passes.cpp: a query object of the layer's, ended, with which a conditional render of the
  // host's is told; 0 until first used.
  GLuint conditionProbe = 0;
};

// A new LayerState, for a context that is being brought up; and its release.
LayerState* newLayer();
void releaseLayer(Context* context);

// The calling thread's context's LayerState; only where requireContext() or requireGl() said yes.
LayerState& layer();

// For every gpgpu... function that touches the GL: the context is up and this thread's (see
// requireContext above), and what its GL offers; null, with the error set, otherwise.
const GlOffers* requireGl(const char* function);

// The row of the layer's table of formats (textures.cpp) for an internal format, or null.
const gpgpuFormatInfo* findFormat(GLenum internalFormat);

// Level 0 of a texture the gpgpu... functions accept.
struct TextureShape {
  GLint width;
  GLint height;
  const gpgpuFormatInfo* format;
};

// Whether name is a 2D texture of one of the layer's formats with a level 0; its size and format
// go to shape. Otherwise
// sets the error "<function>: <role> <name> is ..." saying what it is instead. Asks the GL a few
// questions; the texture unit's GL_TEXTURE_2D binding is as it was afterwards. The GL error state
// must be clear when it is called (see noPendingError), as a failed bind is told by its error.
bool checkTexture(const char* function, const char* role, GLuint name, TextureShape* shape);

// Whether name, of format, is read by a sampler as it holds its texels: a texture whose filters
// make it incomplete (a mipmapped minification filter for a texture of one level, or any filter
// but GL_NEAREST for an integer one, both of which only the host's own glTexParameteri can set)
// is read by the GL as zeros. Otherwise sets the error "<function>: <role> <name> is ..." naming
// the filter and what reads it. One query, two for an integer texture; the texture unit's
// GL_TEXTURE_2D binding is as it was afterwards.
bool checkSampled(const char* function, const char* role, GLuint name,
                  const gpgpuFormatInfo& format);

// For a call that draws or dispatches work of the layer's own (a run, a reduction, a histogram):
// false, with the error set naming it, while the host has begun what would take that work in and
// cannot be set aside: a conditional render, which would discard it by its query's result, or a
// query that counts samples, primitives or shader invocations, which would count it (ending one
// loses what it counted, and it cannot go on). A timer query is left to time the layer's work
// with the host's, which is what a host timing its work asks for.
bool hostPassesAllowed(const char* function, const GlOffers& gl);

// For the length of a scope that changes the program in use: the host's transform feedback, if
// active and not paused, paused (it refuses any change of program, and would capture the layer's
// primitives), and resumed when the scope ends. Declared before the program is changed, so that
// it ends after the host's program is back, which a resume requires.
class TransformFeedbackPaused {
 public:
  explicit TransformFeedbackPaused(const GlOffers& gl);
  ~TransformFeedbackPaused();
  TransformFeedbackPaused(const TransformFeedbackPaused&) = delete;
  TransformFeedbackPaused& operator=(const TransformFeedbackPaused&) = delete;

 private:
  bool paused_ = false;
};

// The colour settings of glPixelTransfer: the red, green, blue and alpha scales, then the biases.
inline constexpr GLenum colourTransfers[8] = {GL_RED_SCALE,  GL_GREEN_SCALE, GL_BLUE_SCALE,
                                              GL_ALPHA_SCALE, GL_RED_BIAS,    GL_GREEN_BIAS,
                                              GL_BLUE_BIAS,   GL_ALPHA_BIAS};

// For the length of a read or an upload on a compatibility profile (compatibility true): the
// host's glPixelTransfer colour scales and biases and its colour map, which the GL applies to
// every colour component it reads or unpacks, at the GL's defaults, and put back after. Nine
// queries; a setting is changed only where the host left it otherwise. Integer formats are never
// transformed, and a core profile has none of it.
class PixelTransferSetAside {
 public:
  explicit PixelTransferSetAside(bool compatibility) : compatibility_(compatibility) {
    if (!compatibility) return;
    for (int i = 0; i < 8; ++i) {
      glGetFloatv(colourTransfers[i], &saved_[i]);
      if (saved_[i] != plain(i)) glPixelTransferf(colourTransfers[i], plain(i));
    }
    glGetBooleanv(GL_MAP_COLOR, &map_);
    if (map_) glPixelTransferi(GL_MAP_COLOR, GL_FALSE);
  }
  ~PixelTransferSetAside() {
    if (!compatibility_) return;
    for (int i = 0; i < 8; ++i) {
      if (saved_[i] != plain(i)) glPixelTransferf(colourTransfers[i], saved_[i]);
    }
    if (map_) glPixelTransferi(GL_MAP_COLOR, GL_TRUE);
  }
  PixelTransferSetAside(const PixelTransferSetAside&) = delete;
  PixelTransferSetAside& operator=(const PixelTransferSetAside&) = delete;

 private:
  static float plain(int i) { return i < 4 ? 1.0f : 0.0f; }
  bool compatibility_;
  GLfloat saved_[8] = {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  GLboolean map_ = GL_FALSE;
};

// Notes that name was just made a width x height 2D texture by the layer in the current context,
// so that checkTexture() and the transfers ask it fewer questions. Allocates only at a name larger
// than any before.
void rememberTexture(GLuint name, GLint width, GLint height);

// Whether no GL error is pending; otherwise reads it (it is told, so not lost) and fails with
// "<function>: an earlier GL call left <name> unread; nothing was done". A call that then does GL
// work can tell its own errors from the host's.
bool noPendingError(const char* function);

// For a call that did GL work of its own after noPendingError(): whether the GL took it; otherwise
// fails with "<function>: <what> failed with <error name>". One error read: the state was clear.
bool noErrorFrom(const char* function, const char* what);

// A shader's or a program's info log, the compiler's or linker's words, whole; "" for none.
std::string infoLog(GLuint object, bool program);

// A shader of stage compiled from source; 0 where it did not compile, its log in *log.
GLuint compileShader(GLenum stage, const char* source, std::string* log);

// A program linked from count shaders, bind(program) called before the link where not null (for
// attribute and output locations); 0 where it did not link, its log in *log. The shaders are
// detached again, and stay the caller's to delete.
GLuint linkProgram(const GLuint* shaders, int count, void (*bind)(GLuint program),
                   std::string* log);

// One or two stages of a program of the layer's own: a vertex and a fragment shader, or a compute
// shader alone.
struct OwnStage {
  GLenum stage;
  const char* source;
};

// A program of the layer's own; 0, with the error set to the GL's log ("<function>: the layer's
// own fragment shader did not compile on this GL: <log>"), where this GL will not build it.
GLuint buildOwnProgram(const char* function, const OwnStage* stages, int count,
                       void (*bind)(GLuint program));

// Gives texture name, bound to GL_TEXTURE_2D, a level 0 of width x height texels of format:
// data, tightly packed in the format's element type, or zeros where data is null (with
// glClearTexImage where canClear says the GL has it, else from a buffer of zeros). The host's
// unpack state (a bound GL_PIXEL_UNPACK_BUFFER, row length, skips, alignment) is set aside for
// it. The GL's error of it, GL_NO_ERROR when the storage was made; the GL error state must be
// clear before.
GLenum allocateTexels(GLuint name, const gpgpuFormatInfo& format, int width, int height,
                      const void* data, bool canClear);

// The same for GL_RGBA32F, the original interface's format.
GLenum allocateFloatTexels(GLuint name, int width, int height, const float* data, bool canClear);

// Whether the current GL clears a texture with glClearTexImage: GL 4.4 or ARB_clear_texture, and
// the entry point loaded (GLEW loads it only where the extension is listed).
inline bool canClearTextures() {
  return (GLEW_VERSION_4_4 || GLEW_ARB_clear_texture) && glClearTexImage != nullptr;
}

// The GL's name for an error code, such as "GL_INVALID_OPERATION"; hex for an unknown one, in a
// buffer of the calling thread's.
const char* glErrorName(GLenum error);

// checkFramebufferStatus()'s line for a status, or null for a status it has none for.
const char* framebufferStatusText(GLenum status);

// The GL's names of a texture target, an internal format and a filter ("GL_TEXTURE_3D"), or
// "target 0x....", "format 0x....", "filter 0x...." for one the layer has no name for, in a buffer
// of the calling thread's: what a refusal says a texture is.
const char* targetName(GLenum target);
const char* formatName(GLenum format);
const char* filterName(GLenum filter);

// The name of a query target that counts ("GL_SAMPLES_PASSED"), or "counting".
const char* queryName(GLenum target);

// The same words for an incomplete status, and "status 0x...." for one the table has none for, in
// a buffer of the calling thread's: what a refusal says of a framebuffer.
const char* framebufferStatusWords(GLenum status);

// Takes a texture about to be deleted off the framebuffer kernels draw into (kernel.cpp), where
// it would otherwise live on, storage and all, until the next run.
void detachFromRuns(const GlOffers& gl, GLuint texture);

// The pixel-store settings that change where a tightly packed copy reads or writes; the image
// settings do not, as a 2D copy ignores them.
struct PixelStore {
  GLenum alignment, rowLength, skipRows, skipPixels, swapBytes, buffer, bufferBinding;
};

inline constexpr PixelStore unpackStore = {GL_UNPACK_ALIGNMENT,   GL_UNPACK_ROW_LENGTH,
                                    GL_UNPACK_SKIP_ROWS,   GL_UNPACK_SKIP_PIXELS,
                                    GL_UNPACK_SWAP_BYTES,  GL_PIXEL_UNPACK_BUFFER,
                                    GL_PIXEL_UNPACK_BUFFER_BINDING};
inline constexpr PixelStore packStore = {GL_PACK_ALIGNMENT,   GL_PACK_ROW_LENGTH,
                                  GL_PACK_SKIP_ROWS,   GL_PACK_SKIP_PIXELS,
                                  GL_PACK_SWAP_BYTES,  GL_PIXEL_PACK_BUFFER,
                                  GL_PIXEL_PACK_BUFFER_BINDING};

// For the length of a copy of rows of rowBytes bytes: each of the host's settings that would
// change it set to what a tightly packed copy needs, and put back after. Each is read and set by
// itself, never through glPushClientAttrib: the host's client attribute stack may be full, and a
// push that fails leaves nothing to pop. Only a setting that is not the GL's default costs more
// than its query; an alignment is left as it is where it divides the rows.
class PixelStoreSetAside {
 public:
  PixelStoreSetAside(const PixelStore& store, bool packInvert, size_t rowBytes)
      : store_(store) {
    glGetIntegerv(store.bufferBinding, &saved_[0]);
    glGetIntegerv(store.rowLength, &saved_[1]);
    glGetIntegerv(store.skipRows, &saved_[2]);
    glGetIntegerv(store.skipPixels, &saved_[3]);
    glGetIntegerv(store.swapBytes, &saved_[4]);
    // 8 is the largest alignment the GL takes, so rows of a multiple of 8 bytes fit the host's,
    // whatever it is, and it is not asked.
    if (rowBytes % 8 != 0) {
      glGetIntegerv(store.alignment, &saved_[5]);
      alignmentChanged_ = saved_[5] > 1 && rowBytes % static_cast<size_t>(saved_[5]) != 0;
    }
    if (packInvert) glGetIntegerv(GL_PACK_INVERT_MESA, &saved_[6]);
    if (saved_[0] != 0) glBindBuffer(store.buffer, 0);
    if (saved_[1] != 0) glPixelStorei(store.rowLength, 0);
    if (saved_[2] != 0) glPixelStorei(store.skipRows, 0);
    if (saved_[3] != 0) glPixelStorei(store.skipPixels, 0);
    if (saved_[4] != 0) glPixelStorei(store.swapBytes, GL_FALSE);
    if (alignmentChanged_) glPixelStorei(store.alignment, 1);
    if (saved_[6] != 0) glPixelStorei(GL_PACK_INVERT_MESA, GL_FALSE);
  }
  ~PixelStoreSetAside() {
    if (saved_[0] != 0) glBindBuffer(store_.buffer, static_cast<GLuint>(saved_[0]));
    if (saved_[1] != 0) glPixelStorei(store_.rowLength, saved_[1]);
    if (saved_[2] != 0) glPixelStorei(store_.skipRows, saved_[2]);
    if (saved_[3] != 0) glPixelStorei(store_.skipPixels, saved_[3]);
    if (saved_[4] != 0) glPixelStorei(store_.swapBytes, saved_[4]);
    if (alignmentChanged_) glPixelStorei(store_.alignment, saved_[5]);
    if (saved_[6] != 0) glPixelStorei(GL_PACK_INVERT_MESA, saved_[6]);
  }
  PixelStoreSetAside(const PixelStoreSetAside&) = delete;
  PixelStoreSetAside& operator=(const PixelStoreSetAside&) = delete;

 private:
  const PixelStore& store_;
  bool alignmentChanged_ = false;
  GLint saved_[7] = {};  // binding, row length, skip rows, skip pixels, swap, alignment, invert
};



// For the length of a scope: the host's bindings, viewport and per-fragment state set aside, and
// the GL's defaults for a plain draw of one program into a framebuffer of this layer's: no test,
// no blending, no culling, filled polygons, every channel written, colours and reads unclamped.
// The pack and unpack pixel-store state is the GL's default too (no buffer bound), and so are the
// colour scales, biases and map of glPixelTransfer; the host's transform feedback is paused. Texture units 0
// and 1 are free to bind (their bindings and sampler objects come back); unit 0 is active.
class PassSetAside {
 public:
  explicit PassSetAside(const GlOffers& gl);
  ~PassSetAside();
  PassSetAside(const PassSetAside&) = delete;
  PassSetAside& operator=(const PassSetAside&) = delete;

 private:
  // First, so that the host's transform feedback, paused, is resumed after its program is back.
  TransformFeedbackPaused paused_;
  static constexpr int capCount = 22;
  GLint drawFramebuffer_ = 0, readFramebuffer_ = 0, viewport_[4] = {}, program_ = 0;
  GLint vertexArray_ = 0, activeUnit_ = 0, textures_[2] = {}, samplers_[2] = {};
  GLint polygonMode_[2] = {}, clampFragment_ = 0, clampRead_ = 0;
  GLint blend_[6] = {};  // source and destination factors, RGB and alpha; the two equations
  GLboolean colorMask_[4] = {};
  GLboolean caps_[capCount] = {};
  bool samplerObjects_;
  void(GLAPIENTRY* clampColor_)(GLenum, GLenum);
  // Rows of one byte: any alignment the host set is taken back to 1, which suits every row.
  PixelStoreSetAside pack_, unpack_;
  PixelTransferSetAside transfer_;
};

// The rectangle of texture read with glReadPixels in the transfer format and type of its format
// (the layer's table), tightly packed, through a read framebuffer of this layer's, into pixels: a
// host pointer, or an offset into the GL_PIXEL_PACK_BUFFER bound now. The texture is taken off
// the framebuffer again afterwards, so that the framebuffer keeps no deleted texture's storage
// alive. Needs GL 3.0 or ARB_framebuffer_object, and a PassSetAside alive. False with the error set
// for an incomplete framebuffer.
bool readRectangle(const char* function, GLuint texture, int x, int y, int width, int height,
                   const gpgpuFormatInfo& format, void* pixels);

}  // namespace gpgpu

#endif
