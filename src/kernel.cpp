// Kernels: a host's fragment shader, linked with the layer's own vertex stage, drawn once over its
// outputs.
//
// What a kernel knows of its program is read once, when it is made: its active uniforms with
// their types, sizes and declared lengths, locations, a texture unit for each sampler, and the
// kind (float, int, uint) of each output where the GL tells it. A run then checks its
// textures, sets the few pieces of state a draw needs and puts the host's back, and allocates
// nothing: every list it walks was sized when the kernel was made.

#include "internal.h"
#include "uniforms.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using gpgpu::checkKernel;
using gpgpu::checkSamplerKind;
using gpgpu::kindAsSeen;
using gpgpu::kindWords;
using gpgpu::outputLimit;
using gpgpu::typeOf;
using gpgpu::Uniform;
using gpgpu::valueKind;

namespace {

// The vertex stage linked into every kernel, the layer's own, so that none of the host's vertex
// state reaches a run: its matrices, texture matrices, texture coordinate generation, current
// attributes. A run draws one triangle given in clip coordinates, (-1, -1), (3, -1), (-1, 3),
// whose inside is the viewport's square and more (one triangle, not a quad of two, leaves no
// diagonal whose fragments two triangles share between them), and gl_TexCoord[0].st is the
// point's place in the viewport from 0 to 1: at a fragment, its texel's centre. The corners are
// given by glVertex, which sets generic attribute 0 and no current state of the host's.
constexpr char vertexSource[] =
    "#version 110\n"
    "attribute vec4 gpgpuVertex;\n"
    "void main() {\n"
    "  gl_Position = gpgpuVertex;\n"
    "  gl_TexCoord[0] = vec4(0.5 * gpgpuVertex.xy + 0.5, 0.0, 1.0);\n"
    "}\n";

constexpr char vertexAttribute[] = "gpgpuVertex";

// GLSL ES links only with shaders of its own version, and has no gl_TexCoord: a kernel in it gets
// a vertex stage of its version that gives the position alone.
constexpr char esVertexBody100[] =
    "attribute vec4 gpgpuVertex;\nvoid main() { gl_Position = gpgpuVertex; }\n";

constexpr char esVertexBody300[] = "in vec4 gpgpuVertex;\nvoid main() { gl_Position = gpgpuVertex; }\n";

// A vertex shader compiled from source; 0, with the error set, where it does not compile.
GLuint compileVertexStage(const char* function, const char* source) {
  std::string log;
  const GLuint shader = gpgpu::compileShader(GL_VERTEX_SHADER, source, &log);
  if (shader == 0) {
    gpgpu::fail("%s: the kernel layer's own vertex shader did not compile: %s", function,
                log.empty() ? "the GL gave no log" : log.c_str());
  }
  return shader;
}

// What a kernel's program is given before its link: the vertex stage's attribute, and, for a
// generated source, its out variables at the locations of its outputs' order (GLSL 1.30 has no
// layout qualifiers to say them in the source).
void bindVertex(GLuint program) { glBindAttribLocation(program, 0, vertexAttribute); }

void bindWithOutputs(GLuint program) {
  bindVertex(program);
  // A location at or beyond GL_MAX_DRAW_BUFFERS is the GL's GL_INVALID_VALUE.
  GLint drawBuffers = 0;
  glGetIntegerv(GL_MAX_DRAW_BUFFERS, &drawBuffers);
  for (int i = 0; i < drawBuffers && i < outputLimit; ++i) {
    glBindFragDataLocation(program, static_cast<GLuint>(i), gpgpu::outputName(i).c_str());
  }
}

// The most capabilities a run turns off while it draws, should the host have left them on:
// culling, polygon stipple and smoothing, rasterizer discard, and user clip planes (a vertex shader
// that writes no gl_ClipVertex leaves their effect undefined). Room for them all on any GL.
constexpr int rasterCapabilityLimit = 64;

// What kernels need of a context beyond what its GL offers: made or read at the first kernel made
// in it, and gone with it.
struct KernelState {
  static constexpr gpgpu::Part part = gpgpu::Part::kernels;
  bool made = false;
  GLuint vertexShader = 0;  // the shared vertex stage, attached to every desktop GLSL kernel
  GLint combinedUnits = 0;  // GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS: every unit is below it
  GLenum rasterCapabilities[rasterCapabilityLimit] = {};
  int rasterCapabilityCount = 0;
};

// This context's KernelState, made at its first kernel; null, with the error set, where the
// vertex stage does not compile. The GL error state must be clear.
const KernelState* kernelState(const char* function) {
  KernelState& kernelContext = gpgpu::layerPart<KernelState>();
  if (kernelContext.made) return &kernelContext;
  KernelState context;
  context.vertexShader = compileVertexStage(function, vertexSource);
  if (context.vertexShader == 0) return nullptr;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &context.combinedUnits);
  GLint clipPlanes = 0;
  glGetIntegerv(GL_MAX_CLIP_PLANES, &clipPlanes);
  int& n = context.rasterCapabilityCount;
  for (GLenum capability : {GL_CULL_FACE, GL_POLYGON_STIPPLE, GL_POLYGON_SMOOTH}) {
    context.rasterCapabilities[n++] = capability;
  }
  if (GLEW_VERSION_3_0 || GLEW_EXT_transform_feedback) {
    context.rasterCapabilities[n++] = GL_RASTERIZER_DISCARD;
  }
  for (GLint i = 0; i < clipPlanes && n < rasterCapabilityLimit; ++i) {
    context.rasterCapabilities[n++] = GL_CLIP_PLANE0 + static_cast<GLenum>(i);
  }
  context.made = true;
  kernelContext = context;
  return &kernelContext;
}

// The kind of each out variable of the program, by location, where the GL answers program
// interface queries. The fixed outputs, gl_FragColor and gl_FragData, are floats at every
// location.
void readOutputKinds(const gpgpu::GlOffers& gl, gpgpuKernel* kernel) {
  if (!gl.programInterfaceQuery) return;
  GLint count = 0;
  glGetProgramInterfaceiv(kernel->program, GL_PROGRAM_OUTPUT, GL_ACTIVE_RESOURCES, &count);
  for (GLint i = 0; i < count; ++i) {
    static const GLenum properties[] = {GL_TYPE, GL_LOCATION, GL_ARRAY_SIZE};
    GLint values[3] = {0, -1, 1};
    glGetProgramResourceiv(kernel->program, GL_PROGRAM_OUTPUT, static_cast<GLuint>(i), 3,
                           properties, 3, nullptr, values);
    char name[16] = {};
    glGetProgramResourceName(kernel->program, GL_PROGRAM_OUTPUT, static_cast<GLuint>(i),
                             sizeof name, nullptr, name);
    const int seen = valueKind(typeOf(static_cast<GLenum>(values[0])));
    if (strncmp(name, "gl_FragColor", 12) == 0 || strncmp(name, "gl_FragData", 11) == 0) {
      for (int& k : kernel->outputKinds) k = GPGPU_KIND_FLOAT;
      continue;
    }
    for (GLint l = values[1]; l >= 0 && l < values[1] + values[2] && l < outputLimit; ++l) {
      kernel->outputKinds[l] = seen;
    }
  }
}

// The out variable at output i's location is of its texture's kind, where the GL said which.
bool checkOutputKind(const char* function, const gpgpuKernel* kernel, int i, GLuint texture,
                     const gpgpuFormatInfo& format) {
  const int wanted = kernel->outputKinds[i];
  if (wanted == 0 || wanted == kindAsSeen(format)) return true;
  return gpgpu::fail(
      "%s: the kernel writes %s values at output location %d, and output %u is %s, %s %s "
      "texture; a float, half or normalised texture takes a vec4, an int one an ivec4, a uint one "
      "a uvec4",
      function, kindWords(wanted), i, texture, format.name,
      gpgpu::articleFor(kindWords(kindAsSeen(format))), kindWords(kindAsSeen(format)));
}

}  // namespace

void gpgpu::drawTriangle() {
  glBegin(GL_TRIANGLES);
  glVertex2f(-1.0f, -1.0f);
  glVertex2f(3.0f, -1.0f);
  glVertex2f(-1.0f, 3.0f);
  glEnd();
}

bool gpgpu::checkRun(const gpgpu::GlOffers& gl, const char* function, const gpgpuKernel* kernel,
                     const GLuint* outputs, int outputCount, gpgpu::TextureShape* shape) {
  // A reduction's program is its first pass, which writes blocks of partial results, not a
  // texel of each output at its own place.
  if (kernel->reduceOp != 0) {
    return gpgpu::fail("%s: the kernel is a reduction's; gpgpuRunReduction() runs it", function);
  }
  if (kernel->compute) {
    return gpgpu::fail("%s: the kernel is a compute kernel, which gpgpuDispatch() runs", function);
  }
  if (outputs == nullptr) return gpgpu::fail("%s: outputs is NULL", function);
  const int limit = gl.maxOutputs < outputLimit ? gl.maxOutputs : outputLimit;
  if (outputCount < 1 || outputCount > limit) {
    return gpgpu::fail("%s: outputCount %d is not within 1 to %d, this GL's GL_MAX_DRAW_BUFFERS",
                       function, outputCount, limit);
  }
  if (!gl.framebufferObject) {
    return gpgpu::fail(
        "%s: a run needs GL 3.0 or GL_ARB_framebuffer_object, and this GL has "
        "neither",
        function);
  }
  if (!gpgpu::noPendingError(function)) return false;
  for (int i = 0; i < outputCount; ++i) {
    gpgpu::TextureShape output{};
    if (!gpgpu::checkTexture(function, "output", outputs[i], &output)) return false;
    if (!checkOutputKind(function, kernel, i, outputs[i], *output.format)) return false;
    if (i == 0) {
      *shape = output;
    } else if (output.width != shape->width || output.height != shape->height) {
      return gpgpu::fail(
          "%s: output %u is %d x %d, output %u %d x %d; a run's outputs are of one "
          "size",
          function, outputs[i], output.width, output.height, outputs[0], shape->width,
          shape->height);
    }
    for (int j = 0; j < i; ++j) {
      if (outputs[j] == outputs[i]) {
        return gpgpu::fail("%s: output %u is given twice", function, outputs[i]);
      }
    }
  }
  if (shape->width > gl.maxViewport[0] || shape->height > gl.maxViewport[1]) {
    return gpgpu::fail("%s: the outputs' %d x %d is beyond this GL's GL_MAX_VIEWPORT_DIMS, %d x %d",
                       function, shape->width, shape->height, static_cast<int>(gl.maxViewport[0]),
                       static_cast<int>(gl.maxViewport[1]));
  }
  for (size_t s = 0; s < kernel->samplers.size(); ++s) {
    const Uniform& sampler = kernel->uniforms[kernel->samplers[s]];
    const GLuint input = kernel->inputs[s];
    if (input == 0) {
      return gpgpu::fail("%s: sampler '%s' has no texture; gpgpuSetTexture() gives it one",
                         function, sampler.name.c_str());
    }
    // Checked in full again, as the host may have deleted the texture since it was set and made
    // the name another (a 3D texture, one of a format the layer does not take, or of a kind the
    // sampler does not read), which the sampler would read as zeros or undefined values.
    gpgpu::TextureShape inputShape{};
    if (!gpgpu::checkTexture(function, "input", input, &inputShape)) {
      const std::string reason = gpgpu::lastError();
      return gpgpu::fail("%s; it is the texture of sampler '%s', which gpgpuSetTexture() set",
                         reason.c_str(), sampler.name.c_str());
    }
    if (!checkSamplerKind(function, sampler, input, *inputShape.format, true)) return false;
    if (!gpgpu::checkSampled(function, "input", input, *inputShape.format)) {
      const std::string reason = gpgpu::lastError();
      return gpgpu::fail("%s; it is the texture of sampler '%s'", reason.c_str(),
                         sampler.name.c_str());
    }
    for (int i = 0; i < outputCount; ++i) {
      if (outputs[i] == input) {
        return gpgpu::fail(
            "%s: output %u is also the input of sampler '%s', a feedback loop "
            "whose result the GL leaves undefined",
            function, input, sampler.name.c_str());
      }
    }
  }
  // All is checked: what a dispatch wrote to an input is what the run samples (the outputs'
  // barrier is attachOutputs()').
  GLbitfield barrier = 0;
  for (GLuint input : kernel->inputs) {
    barrier |= gpgpu::barrierNeeded(input, true, GL_TEXTURE_FETCH_BARRIER_BIT);
  }
  gpgpu::placeBarrier(barrier);
  return true;
}

bool gpgpu::runCapabilities(const char* function, const GLenum** capabilities, int* count) {
  const KernelState* context = kernelState(function);
  if (context == nullptr) return false;
  *capabilities = context->rasterCapabilities;
  *count = context->rasterCapabilityCount;
  return true;
}

gpgpuKernel* gpgpu::linkKernel(const char* function, const gpgpu::GlOffers& gl,
                               const char* fragmentSource, GLuint shader, bool bindsOutputs) {
  const KernelState* context = kernelState(function);
  if (context == nullptr) return nullptr;
  const gpgpu::GlOffers* g = &gl;
  // The vertex stage: the shared one, or one of the kernel's own GLSL ES version.
  GLuint vertexShader = context->vertexShader;
  const std::string esVersion = gpgpu::esVersionLine(fragmentSource);
  if (!esVersion.empty()) {
    const std::string source =
        esVersion + (esVersion == "#version 100\n" ? esVertexBody100 : esVertexBody300);
    vertexShader = compileVertexStage(function, source.c_str());
    if (vertexShader == 0) return nullptr;
  }
  const GLuint stages[2] = {vertexShader, shader};
  std::string log;
  const GLuint program = gpgpu::linkProgram(stages, 2, bindsOutputs ? bindWithOutputs : bindVertex,
                                            &log);
  if (vertexShader != context->vertexShader) glDeleteShader(vertexShader);
  if (program == 0) {
    if (log.empty())
      gpgpu::fail("%s: the kernel did not link, and the GL gave no log", function);
    else
      gpgpu::failVerbatim(log.c_str());
    return nullptr;
  }

  gpgpuKernel* kernel = new (std::nothrow) gpgpuKernel;
  if (kernel == nullptr) {
    glDeleteProgram(program);
    gpgpu::fail("%s: no memory for the kernel", function);
    return nullptr;
  }
  kernel->program = program;
  kernel->serial = gpgpu::currentSerial();
  const gpgpu::SamplerLimit samplers = {g->textureUnits, "GL_MAX_TEXTURE_IMAGE_UNITS",
                                         "a fragment shader"};
  bool made = gpgpu::readUniforms(samplers, context->combinedUnits, kernel);
  gpgpu::readDeclaredLengths(kernel, fragmentSource);
  if (made) readOutputKinds(*g, kernel);
  const GLenum error = glGetError();
  if (made && error != GL_NO_ERROR) {
    made = gpgpu::fail("%s: making the kernel failed with %s", function, gpgpu::glErrorName(error));
  }
  if (!made) {
    glDeleteProgram(program);
    delete kernel;
    return nullptr;
  }
  return kernel;
}

gpgpuKernel* gpgpuCreateKernel(const char* fragmentSource) {
  static const char function[] = "gpgpuCreateKernel";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr) return nullptr;
  if (fragmentSource == nullptr) {
    gpgpu::fail("%s: fragmentSource is NULL", function);
    return nullptr;
  }
  if (!gpgpu::noPendingError(function)) return nullptr;
  const KernelState* context = kernelState(function);
  if (context == nullptr) return nullptr;

  std::string log;
  const GLuint shader = gpgpu::compileShader(GL_FRAGMENT_SHADER, fragmentSource, &log);
  if (shader == 0) {
    const char* integerType = gpgpu::integerTypeBefore130(fragmentSource);
    if (log.empty()) {
      gpgpu::fail("%s: the fragment shader did not compile, and the GL gave no log", function);
    } else if (integerType != nullptr && log.find("unexpected NEW_IDENTIFIER") != std::string::npos) {
      // The compiler's words alone do not say that the name it did not know is a type of a later
      // GLSL; the log stays first and whole.
      bool esProfile = false;
      const long version = gpgpu::glslVersion(fragmentSource, &esProfile);
      gpgpu::fail("%s%s%s: the kernel uses %s, and integer samplers and types (isampler2D, "
                  "usampler2D, uint, uvec2 to uvec4) need #version 130 or later; its source "
                  "says %s",
                  log.c_str(), log.back() == '\n' ? "" : "\n", function, integerType,
                  version == 0 ? "no #version, which is GLSL 1.10"
                               : ("#version " + std::to_string(version)).c_str());
    } else {
      gpgpu::failVerbatim(log.c_str());
    }
    return nullptr;
  }
  gpgpuKernel* kernel = gpgpu::linkKernel(function, *g, fragmentSource, shader, false);
  glDeleteShader(shader);
  if (kernel != nullptr) gpgpu::clearError();
  return kernel;
}

int gpgpuRun(gpgpuKernel* kernel, const GLuint* outputs, int outputCount) {
  static const char function[] = "gpgpuRun";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !checkKernel(function, kernel)) return 0;
  kernel->timed = false;
  gpgpu::TextureShape shape{};
  if (!gpgpu::checkRun(*g, function, kernel, outputs, outputCount, &shape)) return 0;
  // Made with the kernel, in its context, which checkKernel() found is this one.
  const KernelState* context = kernelState(function);
  if (context == nullptr) return 0;
  if (!gpgpu::hostPassesAllowed(function, *g)) return 0;
  const gpgpu::TransformFeedbackPaused paused(*g);  // ends after the host's program is back

  // The host's state a run changes, to be put back; on an owned context, what the layer left,
  // which it keeps, and nothing is put back.
  gpgpu::LayerState& state = gpgpu::layer();
  const bool owned = state.owned;
  GLint drawFramebuffer = 0, viewport[4] = {}, program = 0, activeUnit = 0;
  if (owned) {
    program = static_cast<GLint>(state.ownProgram);
    for (int i = 0; i < 4; ++i) viewport[i] = state.ownViewport[i];
    activeUnit = state.ownActiveUnit;
  } else {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  }

  const GLenum status = gpgpu::attachOutputs(*g, outputs, outputCount);
  const bool complete = status == GL_FRAMEBUFFER_COMPLETE;
  if (complete) {
    const GLsizei inputCount = static_cast<GLsizei>(kernel->inputs.size());
    // The active unit's 2D binding is what transferFromTexture() reads and a host's glTexImage2D
    // changes, so it is put back should the active unit be one of the samplers'.
    GLint activeBinding = 0;
    bool activeIsInput = false;
    if (inputCount > 0 && !owned) {
      glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit);
      activeIsInput = activeUnit > GL_TEXTURE0 && activeUnit <= GL_TEXTURE0 + inputCount;
      if (activeIsInput) glGetIntegerv(GL_TEXTURE_BINDING_2D, &activeBinding);
    }
    if (inputCount > 0 && g->multiBind) {
      glBindTextures(1, inputCount, kernel->inputs.data());
    } else if (inputCount > 0) {
      for (GLsizei s = 0; s < inputCount; ++s) {
        glActiveTexture(GL_TEXTURE1 + static_cast<GLenum>(s));
        glBindTexture(GL_TEXTURE_2D, kernel->inputs[static_cast<size_t>(s)]);
      }
      glActiveTexture(static_cast<GLenum>(activeUnit));
    }
    // The program and viewport are changed, and put back, only where the host's differ from the
    // run's: a host that runs one kernel over a domain of its outputs' size pays for neither.
    // Putting the host's program back is most of a small run's host time on llvmpipe, though not
    // in glUseProgram: after any change of program, as after a change of a uniform or an input,
    // llvmpipe stores a new copy of its fragment state at the next draw (measured: a 1 x 1 run
    // of 66 000 instructions, 21 000 with the kernel's program left in use). The host's state
    // after a run is the layer's promise, so it is paid.
    const bool programChanges = static_cast<GLuint>(program) != kernel->program;
    const bool viewportChanges = viewport[0] != 0 || viewport[1] != 0 ||
                                 viewport[2] != shape.width || viewport[3] != shape.height;
    if (programChanges) glUseProgram(kernel->program);
    if (viewportChanges) glViewport(0, 0, shape.width, shape.height);
    {
      const gpgpu::RasterisationSetAside setAside(*g, context->rasterCapabilities,
                                                  context->rasterCapabilityCount);
      if (kernel->timing) glQueryCounter(kernel->timer[0], GL_TIMESTAMP);
      gpgpu::drawTriangle();
      if (kernel->timing) glQueryCounter(kernel->timer[1], GL_TIMESTAMP);
    }
    if (owned) {
      // Left as the run set them: the next run of this kernel over this size changes neither.
      state.ownProgram = kernel->program;
      state.ownViewport[0] = state.ownViewport[1] = 0;
      state.ownViewport[2] = shape.width;
      state.ownViewport[3] = shape.height;
    } else {
      if (programChanges) glUseProgram(static_cast<GLuint>(program));
      if (activeIsInput) glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(activeBinding));
      if (viewportChanges) glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    }
  }
  if (!owned) glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFramebuffer));

  if (!complete) {
    glGetError();  // what the incomplete framebuffer made the GL record is told by its status
    return gpgpu::fail("%s: the outputs make an incomplete framebuffer: %s", function,
                       gpgpu::framebufferStatusWords(status));
  }
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) {
    return gpgpu::fail("%s: the run failed with %s", function, gpgpu::glErrorName(error));
  }
  kernel->timed = kernel->timing;
  gpgpu::clearError();
  return 1;
}

int gpgpuTimeRuns(gpgpuKernel* kernel, int enabled) {
  static const char function[] = "gpgpuTimeRuns";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !checkKernel(function, kernel)) return 0;
  if (!enabled) {
    kernel->timing = false;
    kernel->timed = false;
    gpgpu::clearError();
    return 1;
  }
  if (!g->timerQuery) {
    return gpgpu::fail("%s: this GL has no timer query (neither GL 3.3 nor GL_ARB_timer_query)",
                       function);
  }
  if (kernel->timer[0] == 0) {
    if (!gpgpu::noPendingError(function)) return 0;
    glGenQueries(2, kernel->timer);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
      glDeleteQueries(2, kernel->timer);
      kernel->timer[0] = kernel->timer[1] = 0;
      return gpgpu::fail("%s: making the timer queries failed with %s", function,
                         gpgpu::glErrorName(error));
    }
  }
  kernel->timing = true;
  gpgpu::clearError();
  return 1;
}

double gpgpuRunSeconds(const gpgpuKernel* kernel) {
  static const char function[] = "gpgpuRunSeconds";
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !checkKernel(function, kernel)) return -1.0;
  if (!g->timerQuery) {
    gpgpu::fail("%s: this GL has no timer query (neither GL 3.3 nor GL_ARB_timer_query)", function);
    return -1.0;
  }
  if (!kernel->timing) {
    gpgpu::fail("%s: the kernel's runs are not timed; gpgpuTimeRuns(kernel, 1) times them",
                function);
    return -1.0;
  }
  if (!kernel->timed) {
    gpgpu::fail("%s: the kernel has not run since its runs were timed, or its last run failed",
                function);
    return -1.0;
  }
  GLuint64 start = 0, end = 0;
  glGetQueryObjectui64v(kernel->timer[0], GL_QUERY_RESULT, &start);
  glGetQueryObjectui64v(kernel->timer[1], GL_QUERY_RESULT, &end);
  gpgpu::clearError();
  return end > start ? static_cast<double>(end - start) * 1e-9 : 0.0;
}

void gpgpuDestroyKernel(gpgpuKernel* kernel) {
  if (kernel == nullptr) {
    gpgpu::clearError();
    return;
  }
  // Of a context released since, the GL objects went with it; of another thread's context, they
  // are left to go with that context, as no GL call may be made there, and the error says so.
  const bool ours = gpgpu::contextIsUp() && kernel->serial == gpgpu::currentSerial();
  if (!ours && gpgpu::ofAnotherThread("gpgpuDestroyKernel", "kernel", kernel->serial)) {
    delete kernel;
    return;
  }
  if (ours && gpgpu::requireGl("gpgpuDestroyKernel") != nullptr) {
    if (kernel->timer[0] != 0) glDeleteQueries(2, kernel->timer);
    gpgpu::LayerState& state = gpgpu::layer();
    if (state.owned && state.ownProgram == kernel->program) {
      // Left in use by its last run, it would live on, flagged for deletion, until another runs.
      glUseProgram(0);
      state.ownProgram = 0;
    }
    glDeleteProgram(kernel->program);
    // Mesa's llvmpipe keeps a deleted program's compiled code until the commands that drew with
    // it are flushed: without this, a host that makes and drops kernels in a loop keeps about
    // 100 KiB for each until its next transfer.
    glFlush();
    gpgpu::clearError();
  } else if (!ours) {
    gpgpu::clearError();
  }
  delete kernel;
}
