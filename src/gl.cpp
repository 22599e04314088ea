// What the GL of a context offers, read once after its bring-up; the GL's words for its errors,
// framebuffer states, targets, formats, filters and queries; the one way the layer compiles and
// links a program and reads its log; and the checks of the GL's error state around the layer's
// own work.

#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace {

// A GL may say a version that includes a feature while GLEW loaded none of its entry points: GLEW
// loads them under the feature's own extension, and a GL whose version is overridden, or a driver
// that leaves an extension out, lists the version alone. A feature counts only with every entry
// point the layer calls for it.
template <typename... Entries>
bool loaded(Entries... entries) {
  return ((entries != nullptr) && ...);
}

}  // namespace

long gpgpu::contextGlslVersion() {
  const char* text = reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION));
  if (text == nullptr) return 110;
  char* end = nullptr;
  const long major = std::strtol(text, &end, 10);
  if (end == text || *end != '.') return 110;
  const long minor = std::strtol(end + 1, nullptr, 10);
  const long version = major * 100 + minor;
  return version < 110 ? 110 : version;
}

namespace {

void readGl(gpgpu::GlOffers& gl) {
  gl.directStateAccess =
      (GLEW_VERSION_4_5 || GLEW_ARB_direct_state_access) &&
      loaded(glTextureParameteri, glTextureSubImage2D, glGetTextureImage, glNamedFramebufferTexture);
  gl.getTextureSubImage = (GLEW_VERSION_4_5 || GLEW_ARB_get_texture_sub_image) &&
                          loaded(glGetTextureSubImage);
  gl.multiBind = (GLEW_VERSION_4_4 || GLEW_ARB_multi_bind) && loaded(glBindTextures);
  gl.clearTexture = gpgpu::canClearTextures();
  gl.timerQuery = (GLEW_VERSION_3_3 || GLEW_ARB_timer_query) &&
                  loaded(glQueryCounter, glGetQueryObjectui64v);
  gl.packInvert = GLEW_MESA_pack_invert;
  gl.clampColor = GLEW_VERSION_3_0 && glClampColor != nullptr               ? glClampColor
                  : GLEW_ARB_color_buffer_float && glClampColorARB != nullptr ? glClampColorARB
                                                                             : nullptr;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &gl.maxTextureSize);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, gl.maxViewport);
  GLint drawBuffers = 1, attachments = 1;
  glGetIntegerv(GL_MAX_DRAW_BUFFERS, &drawBuffers);
  glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &attachments);
  gl.maxOutputs = drawBuffers < attachments ? drawBuffers : attachments;
  glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &gl.textureUnits);
  gl.framebufferObject = (GLEW_VERSION_3_0 || GLEW_ARB_framebuffer_object) &&
                         loaded(glGenFramebuffers, glBindFramebuffer, glFramebufferTexture2D,
                                glCheckFramebufferStatus, glDeleteFramebuffers);
  gl.programInterfaceQuery =
      (GLEW_VERSION_4_3 || GLEW_ARB_program_interface_query) &&
      loaded(glGetProgramInterfaceiv, glGetProgramResourceiv, glGetProgramResourceName);
  GLint profile = 0;
  if (GLEW_VERSION_3_2) glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  gl.pixelTransfer = GLEW_VERSION_3_2   ? (profile & GL_CONTEXT_CORE_PROFILE_BIT) == 0
                     : GLEW_VERSION_3_1 ? GLEW_ARB_compatibility
                                        : true;
  // The queries a draw or a dispatch of the layer's would add to: each target as the GL has it.
  int& n = gl.countingQueryCount;
  n = 0;
  gl.countingQueries[n++] = GL_SAMPLES_PASSED;
  if (GLEW_VERSION_3_3 || GLEW_ARB_occlusion_query2) gl.countingQueries[n++] = GL_ANY_SAMPLES_PASSED;
  if (GLEW_VERSION_4_3 || GLEW_ARB_ES3_compatibility) {
    gl.countingQueries[n++] = GL_ANY_SAMPLES_PASSED_CONSERVATIVE;
  }
  if (GLEW_VERSION_3_0 || GLEW_EXT_transform_feedback) {
    gl.countingQueries[n++] = GL_PRIMITIVES_GENERATED;
  }
  if (GLEW_VERSION_4_6 || GLEW_ARB_pipeline_statistics_query) {
    // Those of the stages the layer's passes use; no pass has a tessellation or geometry stage.
    for (GLenum target : {GL_VERTICES_SUBMITTED_ARB, GL_PRIMITIVES_SUBMITTED_ARB,
                          GL_VERTEX_SHADER_INVOCATIONS_ARB, GL_CLIPPING_INPUT_PRIMITIVES_ARB,
                          GL_CLIPPING_OUTPUT_PRIMITIVES_ARB, GL_FRAGMENT_SHADER_INVOCATIONS_ARB,
                          GL_COMPUTE_SHADER_INVOCATIONS_ARB}) {
      gl.countingQueries[n++] = target;
    }
  }
  gl.conditionalRender =
      GLEW_VERSION_3_0 && loaded(glBeginConditionalRender, glEndConditionalRender);
  gl.pauseTransformFeedback = (GLEW_VERSION_4_0 || GLEW_ARB_transform_feedback2) &&
                              loaded(glPauseTransformFeedback, glResumeTransformFeedback);
  // The layer's own compute shaders are written in GLSL 4.30, which a GL made to say a later
  // version than its compiler knows (MESA_GL_VERSION_OVERRIDE on softpipe: GL 4.5, GLSL 4.00)
  // does not compile.
  gl.computeShaders =
      GLEW_VERSION_4_3 && gpgpu::contextGlslVersion() >= 430 &&
      loaded(glDispatchCompute, glMemoryBarrier, glBindImageTexture, glBindBufferBase,
             glBindBufferRange, glGetBufferSubData, glGetIntegeri_v, glGetInteger64i_v);
}

// The lines checkFramebufferStatus() writes for an incomplete framebuffer, which the layer's
// refusals say as well.
struct FramebufferMessage {
  GLenum status;
  const char* text;
};

// 0x8CD8 (the withdrawn duplicate-attachment status) has deliberately no entry.
constexpr FramebufferMessage framebufferMessages[] = {
    {GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT_EXT, "Framebuffer incomplete, incomplete attachment"},
    {GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT_EXT, "Framebuffer incomplete, missing attachment"},
    {GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT,
     "Framebuffer incomplete, attached images must have same dimensions"},
    {GL_FRAMEBUFFER_INCOMPLETE_FORMATS_EXT,
     "Framebuffer incomplete, attached images must have same format"},
    {GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER_EXT, "Framebuffer incomplete, missing draw buffer"},
    {GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER_EXT, "Framebuffer incomplete, missing read buffer"},
    {GL_FRAMEBUFFER_UNSUPPORTED_EXT, "Unsupported framebuffer format"},
};

struct EnumName {
  GLenum value;
  const char* name;
};

constexpr EnumName errorNames[] = {
    {GL_INVALID_ENUM, "GL_INVALID_ENUM"},
    {GL_INVALID_VALUE, "GL_INVALID_VALUE"},
    {GL_INVALID_OPERATION, "GL_INVALID_OPERATION"},
    {GL_STACK_OVERFLOW, "GL_STACK_OVERFLOW"},
    {GL_STACK_UNDERFLOW, "GL_STACK_UNDERFLOW"},
    {GL_OUT_OF_MEMORY, "GL_OUT_OF_MEMORY"},
    {GL_INVALID_FRAMEBUFFER_OPERATION, "GL_INVALID_FRAMEBUFFER_OPERATION"},
    {GL_CONTEXT_LOST, "GL_CONTEXT_LOST"},
};

// The targets and formats a refused texture may have, so that the refusal says what it is.
constexpr EnumName targetNames[] = {
    {GL_TEXTURE_1D, "GL_TEXTURE_1D"},
    {GL_TEXTURE_2D, "GL_TEXTURE_2D"},
    {GL_TEXTURE_3D, "GL_TEXTURE_3D"},
    {GL_TEXTURE_1D_ARRAY, "GL_TEXTURE_1D_ARRAY"},
    {GL_TEXTURE_2D_ARRAY, "GL_TEXTURE_2D_ARRAY"},
    {GL_TEXTURE_RECTANGLE, "GL_TEXTURE_RECTANGLE"},
    {GL_TEXTURE_CUBE_MAP, "GL_TEXTURE_CUBE_MAP"},
    {GL_TEXTURE_CUBE_MAP_ARRAY, "GL_TEXTURE_CUBE_MAP_ARRAY"},
    {GL_TEXTURE_BUFFER, "GL_TEXTURE_BUFFER"},
    {GL_TEXTURE_2D_MULTISAMPLE, "GL_TEXTURE_2D_MULTISAMPLE"},
    {GL_TEXTURE_2D_MULTISAMPLE_ARRAY, "GL_TEXTURE_2D_MULTISAMPLE_ARRAY"},
};

constexpr EnumName formatNames[] = {
    {GL_RGBA, "GL_RGBA"},
    {GL_RGB, "GL_RGB"},
    {GL_RGB8, "GL_RGB8"},
    {GL_RGB32F, "GL_RGB32F"},
    {GL_RGB16F, "GL_RGB16F"},
    {GL_RGB32I, "GL_RGB32I"},
    {GL_RGB32UI, "GL_RGB32UI"},
    {GL_RGBA16, "GL_RGBA16"},
    {GL_RGBA16I, "GL_RGBA16I"},
    {GL_RGBA8I, "GL_RGBA8I"},
    {GL_RGBA8UI, "GL_RGBA8UI"},
    {GL_R16, "GL_R16"},
    {GL_LUMINANCE, "GL_LUMINANCE"},
    {GL_ALPHA, "GL_ALPHA"},
    {GL_DEPTH_COMPONENT, "GL_DEPTH_COMPONENT"},
    {GL_DEPTH_COMPONENT24, "GL_DEPTH_COMPONENT24"},
    {GL_DEPTH_COMPONENT32F, "GL_DEPTH_COMPONENT32F"},
};

constexpr EnumName filterNames[] = {
    {GL_NEAREST, "GL_NEAREST"},
    {GL_LINEAR, "GL_LINEAR"},
    {GL_NEAREST_MIPMAP_NEAREST, "GL_NEAREST_MIPMAP_NEAREST"},
    {GL_LINEAR_MIPMAP_NEAREST, "GL_LINEAR_MIPMAP_NEAREST"},
    {GL_NEAREST_MIPMAP_LINEAR, "GL_NEAREST_MIPMAP_LINEAR"},
    {GL_LINEAR_MIPMAP_LINEAR, "GL_LINEAR_MIPMAP_LINEAR"},
};

thread_local char unknownName[32];

template <size_t count>
const char* nameOf(const EnumName (&names)[count], GLenum value, const char* kind) {
  for (const EnumName& known : names) {
    if (known.value == value) return known.name;
  }
  snprintf(unknownName, sizeof unknownName, "%s 0x%04X", kind, value);
  return unknownName;
}

}  // namespace

const gpgpu::GlOffers* gpgpu::requireGl(const char* function) {
  if (!requireContext(function)) return nullptr;
  LayerState& state = layer();
  if (!state.glRead) {
    readGl(state.gl);
    state.glRead = true;
  }
  return &state.gl;
}

const char* gpgpu::glErrorName(GLenum error) { return nameOf(errorNames, error, "GL error"); }

const char* gpgpu::framebufferStatusWords(GLenum status) {
  if (const char* text = framebufferStatusText(status)) return text;
  snprintf(unknownName, sizeof unknownName, "status 0x%04X", status);
  return unknownName;
}

bool gpgpu::noPendingError(const char* function) {
  const GLenum error = glGetError();
  if (error == GL_NO_ERROR) return true;
  return fail("%s: an earlier GL call left %s unread; nothing was done", function,
              glErrorName(error));
}

bool gpgpu::noErrorFrom(const char* function, const char* what) {
  const GLenum error = glGetError();
  if (error == GL_NO_ERROR) return true;
  return fail("%s: %s failed with %s", function, what, glErrorName(error));
}

const char* gpgpu::framebufferStatusText(GLenum status) {
  for (const FramebufferMessage& message : framebufferMessages) {
    if (message.status == status) return message.text;
  }
  return nullptr;
}

const char* gpgpu::targetName(GLenum target) { return nameOf(targetNames, target, "target"); }

const char* gpgpu::formatName(GLenum format) { return nameOf(formatNames, format, "format"); }

const char* gpgpu::filterName(GLenum filter) { return nameOf(filterNames, filter, "filter"); }

namespace {

struct QueryName {
  GLenum target;
  const char* name;
};

constexpr QueryName queryNames[] = {
    {GL_SAMPLES_PASSED, "GL_SAMPLES_PASSED"},
    {GL_ANY_SAMPLES_PASSED, "GL_ANY_SAMPLES_PASSED"},
    {GL_ANY_SAMPLES_PASSED_CONSERVATIVE, "GL_ANY_SAMPLES_PASSED_CONSERVATIVE"},
    {GL_PRIMITIVES_GENERATED, "GL_PRIMITIVES_GENERATED"},
    {GL_VERTICES_SUBMITTED_ARB, "GL_VERTICES_SUBMITTED"},
    {GL_PRIMITIVES_SUBMITTED_ARB, "GL_PRIMITIVES_SUBMITTED"},
    {GL_VERTEX_SHADER_INVOCATIONS_ARB, "GL_VERTEX_SHADER_INVOCATIONS"},
    {GL_CLIPPING_INPUT_PRIMITIVES_ARB, "GL_CLIPPING_INPUT_PRIMITIVES"},
    {GL_CLIPPING_OUTPUT_PRIMITIVES_ARB, "GL_CLIPPING_OUTPUT_PRIMITIVES"},
    {GL_FRAGMENT_SHADER_INVOCATIONS_ARB, "GL_FRAGMENT_SHADER_INVOCATIONS"},
    {GL_COMPUTE_SHADER_INVOCATIONS_ARB, "GL_COMPUTE_SHADER_INVOCATIONS"},
};

}  // namespace

const char* gpgpu::queryName(GLenum target) {
  for (const QueryName& known : queryNames) {
    if (known.target == target) return known.name;
  }
  return "counting";
}


std::string gpgpu::infoLog(GLuint object, bool program) {
  GLint length = 0;
  (program ? glGetProgramiv : glGetShaderiv)(object, GL_INFO_LOG_LENGTH, &length);
  std::string log(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  GLsizei written = 0;
  if (length > 0)
    (program ? glGetProgramInfoLog : glGetShaderInfoLog)(object, length, &written, &log[0]);
  log.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return log;
}

GLuint gpgpu::compileShader(GLenum stage, const char* source, std::string* log) {
  const GLuint shader = glCreateShader(stage);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled) return shader;
  *log = infoLog(shader, false);
  glDeleteShader(shader);
  return 0;
}

GLuint gpgpu::linkProgram(const GLuint* shaders, int count, void (*bind)(GLuint program),
                          std::string* log) {
  const GLuint program = glCreateProgram();
  for (int i = 0; i < count; ++i) glAttachShader(program, shaders[i]);
  if (bind != nullptr) bind(program);
  glLinkProgram(program);
  // The program keeps what it linked; the shaders are of no more use to it.
  for (int i = 0; i < count; ++i) glDetachShader(program, shaders[i]);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (linked) return program;
  *log = infoLog(program, true);
  glDeleteProgram(program);
  return 0;
}

GLuint gpgpu::buildOwnProgram(const char* function, const OwnStage* stages, int count,
                              void (*bind)(GLuint program)) {
  static const char* const stageWords[] = {"vertex", "fragment", "compute"};
  GLuint shaders[2] = {};
  std::string log;
  for (int i = 0; i < count; ++i) {
    const GLenum stage = stages[i].stage;
    shaders[i] = compileShader(stage, stages[i].source, &log);
    if (shaders[i] == 0) {
      for (int j = 0; j < i; ++j) glDeleteShader(shaders[j]);
      fail("%s: the layer's own %s shader did not compile on this GL: %s", function,
           stageWords[stage == GL_VERTEX_SHADER ? 0 : stage == GL_FRAGMENT_SHADER ? 1 : 2],
           log.c_str());
      return 0;
    }
  }
  const GLuint program = linkProgram(shaders, count, bind, &log);
  for (int i = 0; i < count; ++i) glDeleteShader(shaders[i]);
  if (program == 0) {
    fail("%s: the layer's own %sprogram did not link on this GL: %s", function,
         stages[0].stage == GL_COMPUTE_SHADER ? "compute " : "", log.c_str());
  }
  return program;
}
