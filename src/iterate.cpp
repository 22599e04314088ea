// Iterations: many runs of one kernel in one call, each reading what the one before wrote, the two
// textures taking turns as input and output.
//
// Everything a run checks is checked once, before the first step, with the run's own checks, and
// the host's state a run sets aside is set aside once for the whole call: a step is a bind of a
// framebuffer, a bind of the input and a draw. Each of the two textures is attached once per call
// to a framebuffer of its own, so no step changes an attachment, and both are taken off again at
// the end, so that neither framebuffer keeps a texture the host deletes later alive.
//
// gpgpuIterateUntil() measures convergence on the GPU. Where the GL has compute shaders, one
// dispatch finds the largest absolute difference of the two textures over every channel, as an
// unsigned key, and one number is read back. Elsewhere a pass of its own finds it for each block
// of 4 x 4 texels into a scratch texture of a sixteenth of their size, and the maximum reduction
// (reduce.cpp) brings that down to the few texels it reads back. An integer or normalised
// texture's difference is taken between the texels' keys, in unsigned integers, so that it is
// exact; a float one's is a float's, and a NaN in it wins the maximum, which then never holds as
// at most the tolerance.

#include <cstdint>
#include <cstring>
#include <string>

#include "internal.h"
#include "passes.h"
#include "uniforms.h"

namespace {

// What iterations made in a context, at their first use; gone with the context.
struct IterateState {
  static constexpr gpgpu::Part part = gpgpu::Part::iterations;
  GLuint framebuffer[2] = {};  // first's and second's, attached for the length of a call
  GLuint scratchFramebuffer = 0;  // the scratch texture's, attached once it is made
  GLuint difference[GPGPU_KIND_NORMALISED + 1] = {};  // the difference pass, per kind of texture
  GLint differenceSize[GPGPU_KIND_NORMALISED + 1] = {};  // its uniform size's location
  GLint differenceTileSide[GPGPU_KIND_NORMALISED + 1] = {};  // and tileSide's, of a compute test
  GLuint largest = 0;  // the compute test's counter, a storage buffer of one uint
  GLuint vertexArray = 0;  // empty: the difference pass's vertices come from gl_VertexID
  // The largest difference of each block, kept at the largest size asked.
  GLuint scratch = 0;
  GLint scratchWidth = 0, scratchHeight = 0;
};

// The side of the block of texels one fragment of the difference pass takes in: the pass writes
// one texel for each block, the largest difference in it, so that the reduction after it starts
// from a sixteenth of the texels. Larger blocks leave a software rasteriser, which shades each
// tile of the output on one thread, too few tiles to share out (measured on llvmpipe at 256² and
// 1024²: 8 x 8 blocks cost twice what 4 x 4 do, 2 x 2 no less).
constexpr int differenceBlock = 4;

// The difference of two texels per kind, as an unsigned key that orders as the differences do.
// Of floats, the bits of the absolute difference: non-negative floats order as their bits, and a
// NaN's bits are above an infinity's, so the largest key is a NaN wherever one is. Of integers,
// the distance of their keys (see bitHelpers): an int's key is the int + 2^31, so the distance of
// two keys is the distance of the ints, which may be as large as 2^32 - 1 and is exact only in
// unsigned arithmetic.
std::string differenceFunctions(int kind) {
  std::string source;
  if (kind == GPGPU_KIND_FLOAT) {
    source +=
        "uniform sampler2D a, b;\n"
        "uvec4 difference(ivec2 p) {\n"
        "  ivec4 bits = floatBitsToInt(abs(texelFetch(a, p, 0) - texelFetch(b, p, 0)));\n"
        "  return uvec4(bits & ivec4(0x7fffffff));\n"
        "}\n";
  } else {
    if (kind == GPGPU_KIND_INT) {
      source +=
          "uniform isampler2D a, b;\n"
          "uvec4 keys(ivec4 v) {\n"
          "  return uvec4(offset(v.x), offset(v.y), offset(v.z), offset(v.w));\n"
          "}\n"
          "uvec4 keysA(ivec2 p) { return keys(texelFetch(a, p, 0)); }\n"
          "uvec4 keysB(ivec2 p) { return keys(texelFetch(b, p, 0)); }\n";
    } else if (kind == GPGPU_KIND_UINT) {
      source +=
          "uniform usampler2D a, b;\n"
          "uvec4 keysA(ivec2 p) { return texelFetch(a, p, 0); }\n"
          "uvec4 keysB(ivec2 p) { return texelFetch(b, p, 0); }\n";
    } else {
      // A byte n reads as n / 255, within a rounding of it, which round() undoes exactly.
      source +=
          "uniform sampler2D a, b;\n"
          "uvec4 keysA(ivec2 p) { return uvec4(round(texelFetch(a, p, 0) * 255.0)); }\n"
          "uvec4 keysB(ivec2 p) { return uvec4(round(texelFetch(b, p, 0) * 255.0)); }\n";
    }
    source +=
        "uvec4 difference(ivec2 p) {\n"
        "  uvec4 x = keysA(p), y = keysB(p), d;\n"
        "  for (int c = 0; c < 4; ++c) d[c] = x[c] >= y[c] ? x[c] - y[c] : y[c] - x[c];\n"
        "  return d;\n"
        "}\n";
  }
  return source;
}

std::string differenceSource(int kind) {
  return gpgpu::programHead() + differenceFunctions(kind) +
         "uniform ivec2 size;\n"
         "out uvec4 result;\n"
         "void main() {\n"
         "  ivec2 block = BLOCK * ivec2(gl_FragCoord.xy);\n"
         "  uint largest = 0u;\n"
         "  for (int j = 0; j < BLOCK; ++j) {\n"
         "    for (int i = 0; i < BLOCK; ++i) {\n"
         "      ivec2 p = block + ivec2(i, j);\n"
         "      if (any(greaterThanEqual(p, size))) continue;\n"
         "      uvec4 d = difference(p);\n"
         "      largest = max(largest, max(max(d.x, d.y), max(d.z, d.w)));\n"
         "    }\n"
         "  }\n"
         "  result = uvec4(largest);\n"
         "}\n";
}

// Where the GL has compute shaders (GL 4.3), the test is one dispatch instead of the difference
// pass and the reduction's passes after it: each workgroup of 8 x 8 invocations takes the largest
// difference of a tile of tileSide² texels, into shared memory and then into the one counter of a
// storage buffer, by atomicMax() on the unsigned keys (which order as the differences do), and
// that one number is read back. On llvmpipe every pass costs a wake-up of its threads and a wait
// for them, most of a test at the sizes iterations run at; one dispatch pays for one.
std::string differenceComputeSource(int kind) {
  return std::string("#version 430\n") + gpgpu::bitHelpers + differenceFunctions(kind) +
         "layout(local_size_x = 8, local_size_y = 8) in;\n"
         "uniform ivec2 size;\n"
         "uniform int tileSide;\n"
         "layout(std430, binding = 0) buffer Largest { uint largest; };\n"
         "shared uint most;\n"
         "void main() {\n"
         "  if (gl_LocalInvocationIndex == 0u) most = 0u;\n"
         "  barrier();\n"
         "  ivec2 base = ivec2(gl_WorkGroupID.xy) * tileSide + ivec2(gl_LocalInvocationID.xy);\n"
         "  uint m = 0u;\n"
         "  for (int j = 0; j < tileSide; j += 8) {\n"
         "    for (int i = 0; i < tileSide; i += 8) {\n"
         "      ivec2 p = base + ivec2(i, j);\n"
         "      if (any(greaterThanEqual(p, size))) continue;\n"
         "      uvec4 d = difference(p);\n"
         "      m = max(m, max(max(d.x, d.y), max(d.z, d.w)));\n"
         "    }\n"
         "  }\n"
         "  atomicMax(most, m);\n"
         "  barrier();\n"
         "  if (gl_LocalInvocationIndex == 0u) atomicMax(largest, most);\n"
         "}\n";
}

// The tile side of the compute test: the largest of 128 down to 8 texels that still makes 64
// workgroups, enough for every thread of a software GL, as a histogram's tiles are chosen.
int differenceTile(int width, int height) {
  for (int tile = 128; tile > 8; tile /= 2) {
    if (static_cast<int64_t>((width + tile - 1) / tile) * ((height + tile - 1) / tile) >= 64) {
      return tile;
    }
  }
  return 8;
}

// The difference pass for textures of kind, built at its first use; false with the error set
// where the GL will not build it.
bool differenceProgram(const char* function, IterateState& state, int kind) {
  if (state.difference[kind] != 0) return true;
  GLuint program = 0;
  if (gpgpu::layer().gl.computeShaders) {
    program = gpgpu::buildComputeProgram(function, differenceComputeSource(kind));
  } else {
    std::string fragment = differenceSource(kind);
    const std::string block = std::to_string(differenceBlock);
    for (size_t at = fragment.find("BLOCK"); at != std::string::npos;
         at = fragment.find("BLOCK")) {
      fragment.replace(at, 5, block);
    }
    program = gpgpu::buildPassProgram(
        function, (gpgpu::programHead() + gpgpu::wholeViewportVertex).c_str(), fragment.c_str());
  }
  if (program == 0) return false;
  // On an owned context the program in use is the layer's record, not asked.
  const gpgpu::LayerState& layer = gpgpu::layer();
  GLint previous = static_cast<GLint>(layer.ownProgram);
  if (!layer.owned) glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, "a"), 0);
  glUniform1i(glGetUniformLocation(program, "b"), 1);
  state.differenceSize[kind] = glGetUniformLocation(program, "size");
  state.differenceTileSide[kind] = glGetUniformLocation(program, "tileSide");
  glUseProgram(static_cast<GLuint>(previous));
  state.difference[kind] = program;
  return gpgpu::noErrorFrom(function, "building the difference pass");
}

// The value of a difference's key (see differenceFunctions()) for textures of kind.
double keyValue(int kind, uint32_t key) {
  if (kind == GPGPU_KIND_FLOAT) {
    float value = 0.0f;
    std::memcpy(&value, &key, sizeof value);  // a NaN's bits stay a NaN
    return value;
  }
  return kind == GPGPU_KIND_NORMALISED ? key / 255.0 : key;
}

// The difference pass of kind made current, reading first and second (units 0 and 1), over
// textures of shape; the active unit left at 0, as the passes leave it.
void useDifference(const IterateState& state, int kind, GLuint first, GLuint second,
                   const gpgpu::TextureShape& shape) {
  glBindTexture(GL_TEXTURE_2D, first);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, second);
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(state.difference[kind]);
  glUniform2i(state.differenceSize[kind], shape.width, shape.height);
}

// The largest absolute difference of the texels of first and second over every channel, into
// *largest: a value of the textures' kind (a normalised byte's n counting n / 255), NaN where a
// float difference is one. False with the error set where the GL fails it.
bool largestDifference(const char* function, const gpgpu::GlOffers& gl, IterateState& state,
                       GLuint first, GLuint second, const gpgpu::TextureShape& shape,
                       double* largest) {
  const int kind = shape.format->kind;
  if (gl.computeShaders) {
    GLuint key = 0;
    {
      gpgpu::PassSetAside aside(gl);
      const gpgpu::StorageBufferSetAside buffers;
      if (state.largest == 0) {
        glGenBuffers(1, &state.largest);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, state.largest);
        glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(GLuint), nullptr, GL_STREAM_READ);
      }
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, state.largest);
      gpgpu::zeroStorage(sizeof(GLuint));
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, state.largest);
      useDifference(state, kind, first, second, shape);
      const int tile = differenceTile(shape.width, shape.height);
      glUniform1i(state.differenceTileSide[kind], tile);
      glDispatchCompute(static_cast<GLuint>((shape.width + tile - 1) / tile),
                        static_cast<GLuint>((shape.height + tile - 1) / tile), 1);
      glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
      glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, sizeof key, &key);
    }
    if (!gpgpu::noErrorFrom(function, "the test of convergence")) return false;
    *largest = keyValue(kind, key);
    return true;
  }
  const int blocksWide = (shape.width + differenceBlock - 1) / differenceBlock;
  const int blocksHigh = (shape.height + differenceBlock - 1) / differenceBlock;
  GLuint& scratch = state.scratch;
  {
    gpgpu::PassSetAside aside(gl);
    if (scratch == 0) scratch = gpgpu::makePassTexture();
    glBindTexture(GL_TEXTURE_2D, scratch);
    GLint& w = state.scratchWidth;
    GLint& h = state.scratchHeight;
    if (w < blocksWide || h < blocksHigh) {
      w = w > blocksWide ? w : blocksWide;
      h = h > blocksHigh ? h : blocksHigh;
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R32UI, w, h, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
      const GLenum error = glGetError();
      if (error != GL_NO_ERROR) {
        w = h = 0;
        return gpgpu::fail("%s: the GL did not allocate a %d x %d scratch texture: %s", function,
                           blocksWide, blocksHigh, gpgpu::glErrorName(error));
      }
      gpgpu::rememberTexture(scratch, w, h);
      if (state.scratchFramebuffer == 0) glGenFramebuffers(1, &state.scratchFramebuffer);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, state.scratchFramebuffer);
      glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, scratch, 0);
    }
    if (state.vertexArray == 0) glGenVertexArrays(1, &state.vertexArray);
    glBindVertexArray(state.vertexArray);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, state.scratchFramebuffer);
    useDifference(state, kind, first, second, shape);
    glViewport(0, 0, blocksWide, blocksHigh);
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }
  if (!gpgpu::noErrorFrom(function, "the difference pass")) return false;
  double maxima[4] = {};
  if (!gpgpuReduce(scratch, 0, 0, blocksWide, blocksHigh, GPGPU_MAX, maxima)) {
    const std::string reason = gpgpu::lastError();
    return gpgpu::fail("%s: the reduction of the difference failed: %s", function,
                       reason.c_str());
  }
  *largest = keyValue(kind, static_cast<uint32_t>(maxima[0]));
  return true;
}

// What both calls check before the first step, with nothing run where one fails: a run's checks
// with first as the sampler's texture and second as the output, and those of an iteration. The
// sampler's index goes to *index and the textures' shape to *shape.
bool checkIteration(const gpgpu::GlOffers& gl, const char* function, gpgpuKernel* kernel,
                    const char* sampler, GLuint first, GLuint second, size_t* index,
                    gpgpu::TextureShape* shape) {
  if (sampler == nullptr) return gpgpu::fail("%s: sampler is NULL", function);
  size_t s = 0;
  while (s < kernel->samplers.size() &&
         kernel->uniforms[kernel->samplers[s]].name != sampler) {
    ++s;
  }
  if (s == kernel->samplers.size()) {
    std::string names;
    for (size_t i : kernel->samplers) {
      names += (names.empty() ? "'" : ", '") + kernel->uniforms[i].name + "'";
    }
    return gpgpu::fail("%s: '%s' is no sampler the kernel reads; its samplers are %s", function,
                       sampler, names.empty() ? "none" : names.c_str());
  }
  if (first == second) {
    return gpgpu::fail(
        "%s: first and second are both texture %u; an iteration reads one and writes the other",
        function, first);
  }
  for (size_t t = 0; t < kernel->inputs.size(); ++t) {
    if (t == s || (kernel->inputs[t] != first && kernel->inputs[t] != second)) continue;
    return gpgpu::fail(
        "%s: texture %u is also the texture of sampler '%s', which would read it while the "
        "iteration writes it",
        function, kernel->inputs[t], kernel->uniforms[kernel->samplers[t]].name.c_str());
  }
  if (!gpgpu::noPendingError(function)) return false;
  gpgpu::TextureShape one{}, other{};
  if (!gpgpu::checkTexture(function, "first", first, &one) ||
      !gpgpu::checkTexture(function, "second", second, &other)) {
    return false;
  }
  if (one.width != other.width || one.height != other.height || one.format != other.format) {
    return gpgpu::fail(
        "%s: first %u is %d x %d %s, second %u %d x %d %s; an iteration's textures are of one "
        "size and format",
        function, first, one.width, one.height, one.format->name, second, other.width,
        other.height, other.format->name);
  }
  const gpgpu::Uniform& uniform = kernel->uniforms[kernel->samplers[s]];
  if (!gpgpu::checkSamplerKind(function, uniform, first, *one.format, false) ||
      !gpgpu::checkSampled(function, "first", first, *one.format) ||
      !gpgpu::checkSampled(function, "second", second, *one.format)) {
    return false;
  }
  // The run's own checks, of every other sampler's texture too, as step 0 would make them.
  const GLuint kept = kernel->inputs[s];
  kernel->inputs[s] = first;
  const bool runs = gpgpu::checkRun(gl, function, kernel, &second, 1, shape);
  kernel->inputs[s] = kept;
  if (!runs) return false;
  // The two textures take turns at being read and drawn into, each both ways.
  const GLbitfield bothWays = GL_TEXTURE_FETCH_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT;
  gpgpu::placeBarrier(gpgpu::barrierNeeded(first, true, bothWays) |
                      gpgpu::barrierNeeded(second, true, bothWays));
  *index = s;
  return true;
}

// The difference pass needs what the reductions need.
bool checkConvergenceGl(const char* function) {
  if (!GLEW_VERSION_3_0) {
    return gpgpu::fail(
        "%s: a test of convergence needs GL 3.0 (texelFetch, gl_VertexID, float render targets), "
        "and this GL is older",
        function);
  }
  if (!GLEW_VERSION_3_3 &&
      !(GLEW_ARB_shader_bit_encoding && (GLEW_VERSION_3_1 || GLEW_ARB_draw_instanced))) {
    return gpgpu::fail(
        "%s: a test of convergence needs GL 3.3, or GL_ARB_shader_bit_encoding and instanced "
        "draws (GL 3.1 or GL_ARB_draw_instanced), and this GL has neither",
        function);
  }
  return true;
}

// Both calls: up to most steps; where every is above 0, a test after each step that is a multiple
// of it, which ends the call where the largest difference is at most tolerance. The steps run go
// to *ran, as they are run.
int iterate(const char* function, gpgpuKernel* kernel, const char* sampler, GLuint first,
            GLuint second, int most, int every, double tolerance, int* ran) {
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !gpgpu::checkKernel(function, kernel)) return 0;
  kernel->timed = false;
  size_t s = 0;
  gpgpu::TextureShape shape{};
  if (!checkIteration(*g, function, kernel, sampler, first, second, &s, &shape)) return 0;
  const GLenum* capabilities = nullptr;
  int capabilityCount = 0;
  if (!gpgpu::runCapabilities(function, &capabilities, &capabilityCount)) return 0;
  if (!gpgpu::hostPassesAllowed(function, *g)) return 0;
  IterateState& state = gpgpu::layerPart<IterateState>();
  if (every > 0) {
    if (!checkConvergenceGl(function) ||
        !differenceProgram(function, state, shape.format->kind)) {
      return 0;
    }
  }
  if (most == 0) {
    gpgpu::clearError();
    return 1;
  }
  const gpgpu::TransformFeedbackPaused paused(*g);  // ends after the host's program is back

  // The host's state the steps change, to be put back; on an owned context, what the layer's
  // record says it left, and nothing is put back.
  gpgpu::LayerState& layer = gpgpu::layer();
  const bool owned = layer.owned;
  GLint drawFramebuffer = 0, viewport[4] = {}, program = 0, activeUnit = 0, activeBinding = 0;
  const GLsizei inputCount = static_cast<GLsizei>(kernel->inputs.size());
  bool activeIsInput = false;
  if (owned) {
    program = static_cast<GLint>(layer.ownProgram);
    for (int i = 0; i < 4; ++i) viewport[i] = layer.ownViewport[i];
    activeUnit = layer.ownActiveUnit;
  } else {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit);
    activeIsInput = activeUnit > GL_TEXTURE0 && activeUnit <= GL_TEXTURE0 + inputCount;
    if (activeIsInput) glGetIntegerv(GL_TEXTURE_BINDING_2D, &activeBinding);
  }

  if (state.framebuffer[0] == 0) glGenFramebuffers(2, state.framebuffer);
  const GLuint textures[2] = {first, second};
  GLenum status = GL_FRAMEBUFFER_COMPLETE;
  for (int i = 0; i < 2; ++i) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, state.framebuffer[i]);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[i],
                           0);
    const GLenum buffer = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &buffer);
    const GLenum made = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
    if (made != GL_FRAMEBUFFER_COMPLETE) status = made;
  }

  bool failed = false;
  int done = 0;
  if (status == GL_FRAMEBUFFER_COMPLETE) {
    const GLuint unit = static_cast<GLuint>(kernel->uniforms[kernel->samplers[s]].unit);
    for (GLsizei t = 0; t < inputCount; ++t) {
      if (static_cast<size_t>(t) == s) continue;
      glActiveTexture(GL_TEXTURE1 + static_cast<GLenum>(t));
      glBindTexture(GL_TEXTURE_2D, kernel->inputs[static_cast<size_t>(t)]);
    }
    glActiveTexture(GL_TEXTURE0 + unit);
    // As for a run, the program and viewport change only where the host's differ.
    const bool programChanges = static_cast<GLuint>(program) != kernel->program;
    const bool viewportChanges = viewport[0] != 0 || viewport[1] != 0 ||
                                 viewport[2] != shape.width || viewport[3] != shape.height;
    if (programChanges) glUseProgram(kernel->program);
    if (viewportChanges) glViewport(0, 0, shape.width, shape.height);
    if (owned) {
      // The record, which a test's passes set the program and viewport back from, and which the
      // next run finds.
      layer.ownProgram = kernel->program;
      layer.ownViewport[0] = layer.ownViewport[1] = 0;
      layer.ownViewport[2] = shape.width;
      layer.ownViewport[3] = shape.height;
      layer.ownActiveUnit = static_cast<GLint>(GL_TEXTURE0 + unit);
    }
    {
      const gpgpu::RasterisationSetAside setAside(*g, capabilities, capabilityCount);
      if (kernel->timing) glQueryCounter(kernel->timer[0], GL_TIMESTAMP);
      while (done < most) {
        const int from = done % 2;  // step 0 reads first
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, state.framebuffer[1 - from]);
        glBindTexture(GL_TEXTURE_2D, textures[from]);
        gpgpu::drawTriangle();
        ++done;
        if (every <= 0 || done % every != 0 || done == most) continue;
        // The steps' own errors are told as the steps', not as the test's.
        const GLenum error = glGetError();
        if (error != GL_NO_ERROR) {
          failed = gpgpu::fail("%s: step %d failed with %s", function, done - 1,
                               gpgpu::glErrorName(error));
          break;
        }
        double largest = 0.0;
        if (!largestDifference(function, *g, state, first, second, shape, &largest)) {
          failed = true;
          break;
        }
        if (largest <= tolerance) break;  // never for a NaN
        if (owned && s != 0) {
          // The test's passes bound units 0 and 1 and put nothing back: unit 1 is the first
          // sampler's, which the steps do not bind.
          glActiveTexture(GL_TEXTURE1);
          glBindTexture(GL_TEXTURE_2D, kernel->inputs[0]);
        }
        glActiveTexture(GL_TEXTURE0 + unit);
        if (owned) layer.ownActiveUnit = static_cast<GLint>(GL_TEXTURE0 + unit);
      }
      if (kernel->timing) glQueryCounter(kernel->timer[1], GL_TIMESTAMP);
    }
    if (!owned) {
      if (programChanges) glUseProgram(static_cast<GLuint>(program));
      if (viewportChanges) glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
      glActiveTexture(static_cast<GLenum>(activeUnit));
      if (activeIsInput) glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(activeBinding));
    }
  }
  // Neither framebuffer keeps a texture past the call: the host may delete it with the GL's own
  // call, which would leave the storage alive while it is attached.
  for (int i = 0; i < 2; ++i) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, state.framebuffer[i]);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  }
  if (!owned) glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFramebuffer));
  *ran = done;

  if (status != GL_FRAMEBUFFER_COMPLETE) {
    glGetError();  // what the incomplete framebuffer made the GL record is told by its status
    return gpgpu::fail("%s: first and second make an incomplete framebuffer: %s", function,
                       gpgpu::framebufferStatusWords(status));
  }
  if (failed) return 0;
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) {
    return gpgpu::fail("%s: the steps failed with %s", function, gpgpu::glErrorName(error));
  }
  kernel->timed = kernel->timing;
  gpgpu::clearError();
  return 1;
}

}  // namespace

int gpgpuIterate(gpgpuKernel* kernel, const char* sampler, GLuint first, GLuint second,
                 int steps) {
  static const char function[] = "gpgpuIterate";
  if (steps < 0) return gpgpu::fail("%s: steps is %d, below 0", function, steps);
  int ran = 0;
  return iterate(function, kernel, sampler, first, second, steps, 0, 0.0, &ran);
}

int gpgpuIterateUntil(gpgpuKernel* kernel, const char* sampler, GLuint first, GLuint second,
                      int most, int every, double tolerance, int* steps) {
  static const char function[] = "gpgpuIterateUntil";
  if (steps == nullptr) return gpgpu::fail("%s: steps is NULL", function);
  *steps = 0;
  if (most < 0) return gpgpu::fail("%s: most is %d, below 0", function, most);
  if (every < 1) return gpgpu::fail("%s: every is %d, below 1", function, every);
  return iterate(function, kernel, sampler, first, second, most, every, tolerance, steps);
}
