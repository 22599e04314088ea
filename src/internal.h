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
#include <cstdint>
#include <string>
#include <vector>

#include "gpgpu.h"

namespace gpgpu {

// ---- Errors (errors.cpp) ------------------------------------------------------------------------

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

// ---- Contexts and what the layer keeps of each (contexts.cpp) -----------------------------------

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

// The function that releases the calling thread's context (init.cpp), run with a LifecycleLock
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

// ---- What the GL offers, its words, programs, its error state (gl.cpp) --------------------------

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
  // What a host may have begun that takes in the layer's own draws (see hostPassesAllowed and
  // TransformFeedbackPaused): the query targets this GL has that count samples, primitives or
  // shader invocations; whether it has conditional rendering (GL 3.0), and transform feedback that
  // pauses (GL 4.0 or ARB_transform_feedback2).
  GLenum countingQueries[16];
  int countingQueryCount;
  bool conditionalRender;
  bool pauseTransformFeedback;
  // GL 4.3's compute shaders, with storage buffers and image stores, and GLSL 4.30 to write them
  // in: what the layer's own compute paths need (the scans, see scanOnCompute, and the sort on
  // them; the histogram; the iteration's convergence test).
  bool computeShaders;
};

// The context's GLSL version as a number, 130 for "1.30"; 110 where the GL does not say.
long contextGlslVersion();

// For every gpgpu... function that touches the GL: the context is up and this thread's (see
// requireContext above), and what its GL offers; null, with the error set, otherwise.
const GlOffers* requireGl(const char* function);

// Whether the current GL clears a texture with glClearTexImage: GL 4.4 or ARB_clear_texture, and
// the entry point loaded (GLEW loads it only where the extension is listed).
inline bool canClearTextures() {
  return (GLEW_VERSION_4_4 || GLEW_ARB_clear_texture) && glClearTexImage != nullptr;
}

// Whether no GL error is pending; otherwise reads it (it is told, so not lost) and fails with
// "<function>: an earlier GL call left <name> unread; nothing was done". A call that then does GL
// work can tell its own errors from the host's.
bool noPendingError(const char* function);

// For a call that did GL work of its own after noPendingError(): whether the GL took it; otherwise
// fails with "<function>: <what> failed with <error name>". One error read: the state was clear.
bool noErrorFrom(const char* function, const char* what);

// The GL's name for an error code, such as "GL_INVALID_OPERATION"; hex for an unknown one, in a
// buffer of the calling thread's.
const char* glErrorName(GLenum error);

// checkFramebufferStatus()'s line for a status, or null for a status it has none for.
const char* framebufferStatusText(GLenum status);

// The same words for an incomplete status, and "status 0x...." for one the table has none for, in
// a buffer of the calling thread's: what a refusal says of a framebuffer.
const char* framebufferStatusWords(GLenum status);

// The GL's names of a texture target, an internal format and a filter ("GL_TEXTURE_3D"), or
// "target 0x....", "format 0x....", "filter 0x...." for one the layer has no name for, in a buffer
// of the calling thread's: what a refusal says a texture is.
const char* targetName(GLenum target);

const char* formatName(GLenum format);

const char* filterName(GLenum filter);

// The name of a query target that counts ("GL_SAMPLES_PASSED"), or "counting".
const char* queryName(GLenum target);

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

// ---- The parts of a context (contexts.cpp) ------------------------------------------------------

// The most outputs a run draws into: as many as any GL of today has.
constexpr int outputLimit = 32;

// What the kernel layer keeps for a context beyond what its GL offers comes in parts, one for
// each file that keeps something (its programs, framebuffers and caches), each defined in that
// file: a struct with `static constexpr Part part`, reached with layerPart<T>(), made at its first
// use in the context and freed with it.
enum class Part {
  textures, framebuffers, kernels, reductions, histograms, transfers, hostPasses, iterations,
  elementwise, scans,
  buffers,
  barriers,
  compute,
  computeScans,
  sorts
};

constexpr int partCount = 15;

// Everything the kernel layer knows of one context: what its GL offers, and its parts. Made with
// the context (gpgpu::Context::layer, above) and freed with it, on its thread; the GL objects of
// the parts go with the GL context itself. Reached through layer(), from the calling thread's
// current context: no file of the layer keeps any of it in a global of its own, so threads with
// contexts of their own never share any of it.
struct LayerState {
  // What the GL offers, read at the first gpgpu... call after the bring-up (gl.cpp).
  bool glRead = false;
  GlOffers gl{};
  // gpgpuOwnState(): the host makes no GL calls of its own between the layer's, so the layer sets
  // aside and puts back none of the GL's state, and keeps here what it left current instead of
  // asking: the program, the viewport and the active texture unit. Every path of the layer that
  // changes one of them without putting it back writes it here.
  bool owned = false;
  GLuint ownProgram = 0;
  GLint ownViewport[4] = {};
  GLint ownActiveUnit = GL_TEXTURE0;
  unsigned ownedSince = 0;  // counts the times it was made owned: what the layer asked of its
                           // textures while owned holds until the next
  void* parts[partCount] = {};
  void (*freeParts[partCount])(void* part) = {};
};

// A new LayerState, for a context that is being brought up; and its release.
LayerState* newLayer();

void releaseLayer(Context* context);

// The calling thread's context's LayerState; only where requireContext() or requireGl() said yes.
LayerState& layer();

// Whether the calling thread's context's state is the layer's own (gpgpuOwnState()); false where it
// has no context up. What the set-aside guards ask before they read anything.
bool stateOwned();

// On an owned context, the record of the draw framebuffer's attachments is dropped, so that the
// next run attaches its outputs afresh and asks the framebuffer's status: called where the layer
// gives a name new storage, as a host's own glTexImage2D would leave the record stale.
void forgetAttachments();

// The calling thread's context's part T, made at its first use there; only where requireGl() said
// yes.
template <typename T>
T& layerPart() {
  LayerState& state = layer();
  constexpr int index = static_cast<int>(T::part);
  if (state.parts[index] == nullptr) {
    state.parts[index] = new T();
    state.freeParts[index] = [](void* part) { delete static_cast<T*>(part); };
  }
  return *static_cast<T*>(state.parts[index]);
}

// ---- Bring-up and release (init.cpp) ------------------------------------------------------------

enum class DebugSetting;

// Why the calling thread may not bring a context up while another holds what it would replace
// (a forked child's copy, or a failed glInit()'s remains on another thread); null when it may.
const char* heldElsewhere();

// The way of getting a context GPGPU_CONTEXT and GPGPU_DEVICE ask for; null, with a line through
// report(), for a setting not understood.
const ContextWay* chosenContextWay();

// The bring-up glInit() and gpgpuInit() share, up to the library's own objects: a context
// current, GLEW loaded, the framebuffer extension and GL 2.0's shader queries there, and debug
// output on where it is asked for. A failure says why through report(); what was made by then
// stays for releaseContext().
bool bringUpContext(DebugSetting debug, const ContextWay* way);

// The library's framebuffer object made and bound, and the projection and viewport of a
// width x height domain.
void setUpDomain(int width, int height);

// The calling thread's context becomes the original interface's one, which fb names (and yTexID,
// once its input texture is made).
void holdAsOriginal();

// Releases the calling thread's context, whatever state its bring-up left it in; nothing where it
// holds none. threadEnding when the thread is exiting.
void releaseContext(bool threadEnding = false);

// ---- Formats (formats.cpp) ----------------------------------------------------------------------

// The most formats the layer's table may have.
constexpr int formatLimit = 32;

// The row of the layer's table of formats for an internal format, or null; the number of a row of
// it; and "GL_R32F, GL_RG32F, ..." for a refusal.
const gpgpuFormatInfo* findFormat(GLenum internalFormat);

int formatIndex(const gpgpuFormatInfo& format);

const char* formatList();

// ---- Textures (textures.cpp) --------------------------------------------------------------------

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

// Whether the rectangle width x height at (x, y) is a rectangle of at least one texel inside the
// texture of shape; otherwise sets the error, "<function>: the rectangle ... is not inside texture
// <texture>, W x H".
bool checkRectangle(const char* function, GLuint texture, const TextureShape& shape, int x, int y,
                    int width, int height);

// Whether a side (named name: "width", "height") of a texture or a domain is at least 1 and at
// most limit, the GL's limitName; otherwise sets the error saying which it is not.
bool checkSide(const char* function, const char* name, int side, int limit, const char* limitName);

// The filter and wrap of the texture bound to GL_TEXTURE_2D, in both directions: GL_NEAREST and
// GL_CLAMP_TO_EDGE for the layer's own textures, whatever a host gives gpgpuSetSampling().
void setBoundSampling(GLint filter, GLint wrap);

// The sampling the original interface gives its textures, setupTexture()'s and gpgpuInit()'s
// input texture, on the texture bound to GL_TEXTURE_2D: the settings hosts written against it rely
// on, linear filtering, and GL_CLAMP rather than GL_CLAMP_TO_EDGE for its edge behaviour. Linear
// filtering is exact only as far as the rasteriser hits texel centres (llvmpipe misses by parts in
// 10^5 at sizes that are no power of two); a kernel that needs every float exact sets GL_NEAREST
// on its own textures.
inline void setOriginalSampling() { setBoundSampling(GL_LINEAR, GL_CLAMP); }

// Notes that name was just made a width x height 2D texture by the layer in the current context,
// so that checkTexture() and the transfers ask it fewer questions. Allocates only at a name larger
// than any before.
void rememberTexture(GLuint name, GLint width, GLint height);

// On an owned context: texture name is about to get new storage from the layer (allocateTexels(),
// setupTexture()), so what the layer keeps of it and of the run framebuffer's attachments is
// dropped, and the next check or run asks the GL again. Nothing on a careful context.
void newStorage(GLuint name);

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

// ---- What a host may have begun (host_passes.cpp) -----------------------------------------------

// For a call that draws or dispatches work of the layer's own (a run, a reduction, a histogram):
// false, with the error set naming it, while the host has begun what would take that work in and
// cannot be set aside: a conditional render, which would discard it by its query's result, or a
// query that counts samples, primitives or shader invocations, which would count it (ending one
// loses what it counted, and it cannot go on). A timer query is left to time the layer's work
// with the host's, which is what a host timing its work asks for.
bool hostPassesAllowed(const char* function, const GlOffers& gl);

// ---- GLSL (glsl.cpp) ----------------------------------------------------------------------------

// The number of a source's #version directive, 0 where it has none (GLSL 1.10 then), and whether
// it names the ES profile. White space and comments may come before the directive, as the
// preprocessor allows.
long glslVersion(const char* source, bool* esProfile);

// The #version line of a GLSL ES source ("#version 300 es\n", "#version 100\n"), or "" for
// desktop GLSL, which links with the shared vertex stage whatever its version.
std::string esVersionLine(const char* source);

// The first of the integer sampler and unsigned type names GLSL 1.30 brought that source uses,
// or null. Before 1.30 the compiler knows none of them, and says only "syntax error, unexpected
// NEW_IDENTIFIER" where one stands.
const char* integerTypeBefore130(const char* source);

// The length the source declares an array uniform with, where it gives it as a number:
// "uniform float w[3];" or "uniform float[3] w;". 0 where it does not (a macro, a constant
// expression), or the declaration is not found.
GLint declaredLength(const char* source, const std::string& name);

// The tokens of the first statement of the source (up to its ';', '{' or '}') that has both the
// word keyword ("uniform", "buffer") and the word name: "layout ( r32f ) readonly uniform image2D
// a", say. Empty where there is none (a declaration made through a macro).
std::vector<std::string> declarationOf(const char* source, const std::string& name,
                                       const char* keyword);

// ---- Kernels made of generated sources (kernel.cpp, elementwise.cpp) -----------------------------

// The out variable of a generated source that writes output i: "gpgpuOutput<i>", bound to
// location i when its kernel is linked.
std::string outputName(int i);

// A kernel from a compiled fragment shader, by the path of gpgpuCreateKernel(): the layer's vertex
// stage linked in, its uniforms, samplers and output kinds read. bindsOutputs for a generated
// source whose outputs are named by outputName(). The shader stays the caller's; null, with the
// error set (the linker's log verbatim), where it does not make one.
gpgpuKernel* linkKernel(const char* function, const GlOffers& gl, const char* fragmentSource,
                        GLuint shader, bool bindsOutputs);

// ---- Set-aside guards (scoped_state.cpp) --------------------------------------------------------

// Each reads the host's state it would change, changes only what differs from what the layer's
// work needs, and puts the host's back when its scope ends. Every piece is read with one query and
// put back with one call, never through glPushAttrib() or glPushClientAttrib(): the attribute
// stacks are a host's too (they may be near their depth), and a push that fails leaves nothing to
// pop.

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

// Without direct state access: the texture bound to GL_TEXTURE_2D of the active unit for the
// length of a scope, and the host's put back after.
class BoundTexture {
 public:
  explicit BoundTexture(GLuint texture);
  ~BoundTexture();
  BoundTexture(const BoundTexture&) = delete;
  BoundTexture& operator=(const BoundTexture&) = delete;

 private:
  GLint previous_ = 0;
};

// What an image unit has bound, read from the GL and put back as it was.
struct ImageUnitBinding {
  GLint name = 0, level = 0, layer = 0, access = GL_READ_ONLY, format = GL_R8;
  GLboolean layered = GL_FALSE;

  static ImageUnitBinding of(GLuint unit);
  void putBack(GLuint unit) const;
};

// What an indexed binding of target (GL_SHADER_STORAGE_BUFFER or GL_UNIFORM_BUFFER) has bound,
// with its range, read from the GL and put back as it was: a range of size 0 is a binding of the
// whole buffer (glBindBufferBase), or of none.
struct BufferRangeBinding {
  GLint buffer = 0;
  GLint64 start = 0, size = 0;

  static BufferRangeBinding of(GLenum target, GLuint index);
  void putBack(GLenum target, GLuint index) const;
};

// For the length of a scope: the host's shader storage buffer bindings, the generic one and the
// indexed ones from first (count of them, at most `most`) with their ranges, which a compute pass
// of the layer's binds its buffers to, read and put back after. On an owned context, where they
// are the layer's, none unless onOwned asks them put back there too.
class StorageBufferSetAside {
 public:
  enum class OnOwned { leave, putBack };
  static constexpr int most = 3;
  explicit StorageBufferSetAside(GLuint first = 0, int count = 1,
                                 OnOwned onOwned = OnOwned::leave);
  ~StorageBufferSetAside();
  StorageBufferSetAside(const StorageBufferSetAside&) = delete;
  StorageBufferSetAside& operator=(const StorageBufferSetAside&) = delete;

 private:
  bool skip_;
  GLuint first_;
  int count_;
  GLint generic_ = 0;
  BufferRangeBinding indexed_[most];
};

// For the length of a scope: the host's image units 0 to count - 1 (at most `most`), which a
// compute pass of the layer's binds its textures to, read and put back after, on any context.
class ImageUnitsSetAside {
 public:
  static constexpr int most = 5;
  explicit ImageUnitsSetAside(int count);
  ~ImageUnitsSetAside();
  ImageUnitsSetAside(const ImageUnitsSetAside&) = delete;
  ImageUnitsSetAside& operator=(const ImageUnitsSetAside&) = delete;

 private:
  int count_;
  ImageUnitBinding units_[most];
};

// For the length of a scope: the host's colour clamping of target (GL_CLAMP_FRAGMENT_COLOR or
// GL_CLAMP_READ_COLOR) set to plain where the host turned it on (GL_TRUE), which would clamp float
// values to [0, 1]; the GL's default clamps fixed-point buffers only, where it changes nothing.
// One query, none where the GL has no glClampColor (GlOffers::clampColor).
class ColourClampSetAside {
 public:
  ColourClampSetAside(const GlOffers& gl, GLenum target, GLenum plain);
  ~ColourClampSetAside();
  ColourClampSetAside(const ColourClampSetAside&) = delete;
  ColourClampSetAside& operator=(const ColourClampSetAside&) = delete;

 private:
  void(GLAPIENTRY* clampColor_)(GLenum, GLenum);
  GLenum target_;
  GLint host_ = GL_FIXED_ONLY;
};

// For the length of a read or an upload on a compatibility profile (compatibility true): the
// host's glPixelTransfer colour scales and biases and its colour map, which the GL applies to
// every colour component it reads or unpacks, at the GL's defaults, and put back after. Nine
// queries; a setting is changed only where the host left it otherwise. Integer formats are never
// transformed, and a core profile has none of it.
class PixelTransferSetAside {
 public:
  explicit PixelTransferSetAside(bool compatibility);
  ~PixelTransferSetAside();
  PixelTransferSetAside(const PixelTransferSetAside&) = delete;
  PixelTransferSetAside& operator=(const PixelTransferSetAside&) = delete;

 private:
  bool compatibility_;
  GLfloat saved_[8] = {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  GLboolean map_ = GL_FALSE;
};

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
// change it set to what a tightly packed copy needs, and put back after. Only a setting that is
// not the GL's default costs more than its query; an alignment is left as it is where it divides
// the rows.
class PixelStoreSetAside {
 public:
  PixelStoreSetAside(const PixelStore& store, bool packInvert, size_t rowBytes);
  ~PixelStoreSetAside();
  PixelStoreSetAside(const PixelStoreSetAside&) = delete;
  PixelStoreSetAside& operator=(const PixelStoreSetAside&) = delete;

 private:
  const PixelStore& store_;
  bool alignmentChanged_ = false;
  GLint saved_[7] = {};  // binding, row length, skip rows, skip pixels, swap, alignment, invert
};

// For the length of a run's draw: the host's rasterisation state that would keep the triangle
// from covering every output texel once with the kernel's own values, though none of it is a
// per-fragment test: the capabilities given (culling, stipple, smoothing, rasterizer discard, clip
// planes), polygon modes other than GL_FILL, and fragment colour clamping. Each is read, and only
// what differs from what a run needs is changed and put back, so that a host that leaves them as
// glInit() does pays for the reads alone. At most 64 capabilities.
class RasterisationSetAside {
 public:
  RasterisationSetAside(const GlOffers& gl, const GLenum* capabilities, int count);
  ~RasterisationSetAside();
  RasterisationSetAside(const RasterisationSetAside&) = delete;
  RasterisationSetAside& operator=(const RasterisationSetAside&) = delete;

 private:
  const GLenum* capabilities_;
  uint64_t turnedOff_ = 0;  // bit i: capabilities_[i] was on
  GLint polygonMode_[2] = {GL_FILL, GL_FILL};
  bool filled_ = false;  // the polygon modes were changed to GL_FILL
  ColourClampSetAside clamp_;
};

// For the length of a pass of the layer's own (a reduction, a histogram, a download that does not
// block): the host's bindings, viewport and per-fragment state set aside, and the GL's defaults
// for a plain draw of one program into a framebuffer of this layer's: no test, no blending, no
// culling, filled polygons, every channel written, colours and reads unclamped. The pack and
// unpack pixel-store state is the GL's default too (no buffer bound), and so are the colour
// scales, biases and map of glPixelTransfer; the host's transform feedback is paused. Texture
// units 0 and 1 are free to bind (their bindings and sampler objects come back); unit 0 is active.
// On an owned context nothing is read or put back: the state is already as a pass needs it, and
// what the layer keeps a record of (its program, viewport and active unit) is set back from the
// record at the end, with the vertex array unbound; a pass that turns a capability on turns it
// off again itself. The bindings of units 0 and 1 and the framebuffers stay as the pass left them.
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
  GLint polygonMode_[2] = {};
  GLint blend_[6] = {};  // source and destination factors, RGB and alpha; the two equations
  GLboolean colorMask_[4] = {};
  GLboolean caps_[capCount] = {};
  bool samplerObjects_;
  ColourClampSetAside clampFragment_, clampRead_;
  // Rows of one byte: any alignment the host set is taken back to 1, which suits every row.
  PixelStoreSetAside pack_, unpack_;
  PixelTransferSetAside transfer_;
  bool owned_;
};

// ---- Storage buffers (buffers.cpp) --------------------------------------------------------------

// Whether buffer is one gpgpuCreateBuffer() made in the calling thread's context and still there;
// its size to *bytes. Otherwise sets the error "<function>: <role> <buffer> is ..." saying what it
// is instead: 0, deleted, the host's own GL buffer, or one made in another context. The GL error
// state must be clear.
bool checkBuffer(const char* function, const char* role, GLuint buffer, size_t* bytes);

// ---- What dispatches wrote, and the barriers before its next use (barriers.cpp) -----------------

// Shader writes through images and storage blocks are not ordered with the GL's later commands
// until glMemoryBarrier() says for which kind of use. A dispatch records what it may have written;
// each of the layer's calls that uses a texture or a buffer calls these first with the barrier bit
// of that use, which is issued, once, only where a dispatch wrote the object since that bit was
// last issued. Nothing is asked of the GL: where no dispatch wrote anything, a call costs a load.
void wroteTexture(GLuint texture);
void wroteBuffer(GLuint buffer);
void beforeTextureUse(GLuint texture, GLbitfield barrier);
void beforeBufferUse(GLuint buffer, GLbitfield barrier);
// The same in two steps, for a call that uses several objects and issues one barrier for all:
// the bits of barrier the object still needs, 0 where none; and the barrier of those bits.
GLbitfield barrierNeeded(GLuint name, bool texture, GLbitfield barrier);
void placeBarrier(GLbitfield barrier);
// A texture or buffer deleted: its record goes with it, so that a name made again is new.
void forgetWrites(GLuint name, bool texture);
// Whether the calling thread's context is up and a dispatch's write is still without some barrier:
// for the original interface's transfers, which ask nothing more where none is.
bool writesPending();

// ---- Framebuffers (framebuffers.cpp) ------------------------------------------------------------

// The status of a framebuffer with texture as its one attachment: whether the context renders to
// its format. The host's draw framebuffer is put back.
GLenum renderStatus(GLuint texture);

// Binds the framebuffer runs draw into for drawing, with outputs as its draw buffers, and gives
// its status. The outputs stay attached after the run (see framebuffers.cpp).
GLenum attachOutputs(const GlOffers& gl, const GLuint* outputs, int outputCount);

// Takes a texture about to be deleted off the framebuffer runs draw into, where it would otherwise
// live on, storage and all, until the next run.
void detachFromRuns(const GlOffers& gl, GLuint texture);

// The rectangle of texture read with glReadPixels in the transfer format and type of its format
// (the layer's table), tightly packed, through the layer's read framebuffer, into pixels: a host
// pointer, or an offset into the GL_PIXEL_PACK_BUFFER bound now. The host's read framebuffer, read
// clamping and glPixelTransfer settings are put back after; the pack settings are the caller's to
// set aside. The texture is taken off the framebuffer again, so that the framebuffer keeps no
// deleted texture's storage alive, and no later read finds a texture it was not given. Needs
// GL 3.0 or ARB_framebuffer_object. False with the error set for an incomplete framebuffer.
bool readThroughFramebuffer(const char* function, const GlOffers& gl, GLuint texture, int x, int y,
                            int width, int height, const gpgpuFormatInfo& format, void* pixels);

// ---- Scans on the compute path (scan_compute.cpp) ----------------------------------------------

// Whether the scans (and what rests on them: compaction, sorting) of the calling thread's context
// take the compute path: where its GL has compute shaders (GL 4.3 and GLSL 4.30,
// GlOffers::computeShaders), else the fragment path, which every GL the layer runs on has. Only
// where requireGl() said yes.
bool scanOnCompute();

// gpgpuScan() and gpgpuCompact() on the compute path, once the public function has checked every
// argument: the same results, an integer's bit for bit.
int computeScan(const char* function, const GlOffers& gl, GLuint texture,
                const gpgpuFormatInfo& format, int x, int y, int w, int h, int op, int exclusive,
                GLuint output);

int computeCompact(const char* function, const GlOffers& gl, GLuint texture,
                   const TextureShape& shape, int x, int y, int w, int h, GLuint keep,
                   const TextureShape& keepShape, int channel, GLuint output,
                   const TextureShape& outShape, unsigned* count);

}  // namespace gpgpu

#endif
