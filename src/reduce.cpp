// Reductions (sum, minimum, maximum per channel) of a texture, on the GPU.
//
// A reduction draws passes of a program of its own: each output texel of a pass combines a block
// of 4 x 4 texels of the pass before, by a balanced tree (pairs, then pairs of pairs), into a
// scratch texture of the layer's, until at most 64 texels are left (at least one pass runs, so
// that what is read back is always of a scratch texture's format); those are read back and
// finished on the CPU, in float32 as on the GPU. The blocks at a rectangle's right and top edges
// hold fewer texels: the missing ones are zeros for a sum (adding zero is exact, so they add no
// rounding) and the block's first texel for a minimum or maximum. Sixteen texels per fragment keep
// the passes few (a 2048 x 2048 sum is four passes, the first writing a sixteenth of what it reads)
// and the per-fragment cost of a software rasteriser small beside the reads. A fused reduction
// (gpgpuCreateReduction) draws its first pass with a program of its own that evaluates the map
// where a pass would read a texel; for a float map, over runs of one row (see fusedRun).
//
// Every format of the layer's table reduces, read as a kernel reads it. Float and half textures
// reduce as floats, into float scratch textures. Integer and normalised ones reduce as unsigned
// 32-bit keys that order as their values do (an int offset by 2^31, a uint itself, a byte's n of
// n / 255), into integer scratch textures, so that no value is ever rounded: the minimum and
// maximum are keys, and the sum is carried exactly in 64 bits (see integerSumTail below).
//
// The reductions need GL 3.0 (texelFetch, gl_VertexID, float render targets), which every GL the
// library runs on has, and depend on nothing the host left bound or enabled (see PassSetAside in
// internal.h). What they share with the histograms is in passes.h.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "internal.h"
#include "passes.h"
#include "uniforms.h"

using gpgpu::partialKeys;
using gpgpu::sourceCode;
using gpgpu::sourceCount;
using gpgpu::Target;

namespace {

constexpr int blockSide = 4;     // a pass reduces blocks of 4 x 4 texels to one
// The first pass of a fused float map reduces runs of 64 texels of one row instead: a fragment
// then reads one stretch of each input's memory rather than four short ones, which is what a map
// of two or more inputs costs most in on a software rasteriser bound by its reads (measured in
// bench/elementwise_bench.cpp). The tree over a row is still pairwise, and the later blocks go on
// halving each axis, so no texel goes through more roundings than in a reduction of a texture.
constexpr int fusedRun = 64;
constexpr int finishLimit = 64;  // at most this many texels are read back and finished on the CPU

// The body of a reduction's fragment shader after its combine() and fill. rect is the source's
// rectangle (x, y, width, height).
const char reduceTail[] =
    "vec4 at(int i, int j) {\n"
    "  ivec2 q = block + ivec2(i, j);\n"
    "  return all(lessThan(q, rect.zw)) ? texelFetch(source, rect.xy + q, 0) : fill;\n"
    "}\n"
    "vec4 row(int j) { return combine(combine(at(0, j), at(1, j)), combine(at(2, j), at(3, j))); "
    "}\n"
    "void main() {\n"
    "  block = 4 * ivec2(gl_FragCoord.xy);\n"
    "  first = texelFetch(source, rect.xy + block, 0);\n"
    "  fill = FILL;\n"
    "  result = combine(combine(row(0), row(1)), combine(row(2), row(3)));\n"
    "}\n";

// Per operation: how two values combine, and what stands for a texel outside the rectangle. The
// minimum and maximum compare the floats' bits as ordered integers and pick one of the two, never
// computing a float: a GL that flushes subnormal floats to zero in arithmetic and comparisons
// (llvmpipe does) would otherwise take 1e-40 for 0 and return 0. GLSL's min() and max() also
// leave NaN undefined, which the bits tell apart exactly.
struct Operation {
  const char* name;
  const char* combine;
  const char* fill;
};

const Operation operations[] = {
    {"GPGPU_SUM", "vec4 combine(vec4 a, vec4 b) { return a + b; }\n", "vec4(0.0)"},
    {"GPGPU_MIN",
     "bool wins(float a, float b) { return !isNaNBits(a) && (isNaNBits(b) || key(b) < key(a)); }\n"
     "vec4 combine(vec4 a, vec4 b) {\n"
     "  return mix(a, b, bvec4(wins(a.x, b.x), wins(a.y, b.y), wins(a.z, b.z), wins(a.w, b.w)));\n"
     "}\n",
     "first"},
    {"GPGPU_MAX",
     "bool wins(float a, float b) { return !isNaNBits(a) && (isNaNBits(b) || key(b) > key(a)); }\n"
     "vec4 combine(vec4 a, vec4 b) {\n"
     "  return mix(a, b, bvec4(wins(a.x, b.x), wins(a.y, b.y), wins(a.z, b.z), wins(a.w, b.w)));\n"
     "}\n",
     "first"},
};

std::string reduceSource(const Operation& operation) {
  std::string source = gpgpu::programHead() +
                       "uniform sampler2D source;\n"
                       "uniform ivec4 rect;\n"
                       "out vec4 result;\n"
                       "ivec2 block;\n"
                       "vec4 first, fill;\n";
  source += operation.combine;
  std::string tail = reduceTail;
  tail.replace(tail.find("FILL"), 4, operation.fill);
  return source + tail;
}

// The integer passes: the keys of a block of 4 x 4 texels combined into one, each texel of the
// block outside the rectangle standing in as the block's first for a minimum or maximum, and
// adding nothing to a sum.
const char integerBlockHead[] =
    "uniform ivec4 rect;\n"
    "ivec2 block;\n"
    "bool inside(int i, int j) { return all(lessThan(block + ivec2(i, j), rect.zw)); }\n"
    "ivec2 texel(int i, int j) { return rect.xy + block + ivec2(i, j); }\n";

const char integerExtremeTail[] =
    "out uvec4 result;\n"
    "uvec4 first;\n"
    "uvec4 at(int i, int j) { return inside(i, j) ? keys(texel(i, j)) : first; }\n"
    "uvec4 row(int j) { return PICK(PICK(at(0, j), at(1, j)), PICK(at(2, j), at(3, j))); }\n"
    "void main() {\n"
    "  block = 4 * ivec2(gl_FragCoord.xy);\n"
    "  first = keys(texel(0, 0));\n"
    "  result = PICK(PICK(row(0), row(1)), PICK(row(2), row(3)));\n"
    "}\n";

// An integer sum is carried in 64 bits a channel, two 32-bit halves in the two outputs low and
// high, and each pass adds up its block in 16-bit limbs: a key (or a half) splits into 16-bit
// parts, the limbs of 16 texels add up to less than 16 x 2^16 = 2^20 each, the carries then taken
// up from the bottom add less than 2^5 more, and the limbs are put back together at 16 bits each.
// No 32-bit addition ever goes past 2^21, so the sums are exact whatever a GL does on an
// overflow, and the halves hold a block's sum exactly as long as it is below 2^64: keys are below
// 2^32, and gpgpuReduce() takes at most 2^30 texels, so every sum is below 2^62.
const char integerSumTail[] =
    "out uvec4 low;\n"
    "out uvec4 high;\n"
    "uvec4 limbs[4];\n"
    "void add(ivec2 p) {\n"
    "  uvec4 k = keys(p), mask = uvec4(0xffffu);\n"
    "  limbs[0] += k & mask;\n"
    "  limbs[1] += k >> 16;\n"
    "#ifdef HALVES\n"
    "  uvec4 h = texelFetch(sourceHigh, p, 0);\n"
    "  limbs[2] += h & mask;\n"
    "  limbs[3] += h >> 16;\n"
    "#endif\n"
    "}\n"
    "void main() {\n"
    "  block = 4 * ivec2(gl_FragCoord.xy);\n"
    "  for (int i = 0; i < 4; ++i) limbs[i] = uvec4(0u);\n"
    "  for (int j = 0; j < 4; ++j) {\n"
    "    for (int i = 0; i < 4; ++i) {\n"
    "      if (inside(i, j)) add(texel(i, j));\n"
    "    }\n"
    "  }\n"
    "  uvec4 mask = uvec4(0xffffu);\n"
    "  for (int i = 1; i < 4; ++i) {\n"
    "    limbs[i] += limbs[i - 1] >> 16;\n"
    "    limbs[i - 1] &= mask;\n"
    "  }\n"
    "  low = limbs[0] | (limbs[1] << 16);\n"
    "  high = limbs[2] | (limbs[3] << 16);\n"
    "}\n";

// The fragment shader of a pass of op (its index in operations) from source.
std::string passSource(int op, int source) {
  if (source == GPGPU_KIND_FLOAT) return reduceSource(operations[op]);
  std::string text = gpgpu::programHead() + "uniform " + sourceCode[source].sampler + " source;\n";
  if (op == 0 && source == partialKeys) {
    text = gpgpu::programHead() + "#define HALVES\nuniform usampler2D source, sourceHigh;\n";
  }
  text += sourceCode[source].keys;
  text += integerBlockHead;
  if (op == 0) return text + integerSumTail;
  std::string tail = integerExtremeTail;
  const char* pick = op == 1 ? "min" : "max";
  for (size_t at = tail.find("PICK"); at != std::string::npos; at = tail.find("PICK", at)) {
    tail.replace(at, 4, pick);
  }
  return text + tail;
}

}  // namespace

namespace {

// The pairwise tree of at(first, 0) up to at(first + count - 1, 0), count a power of two, as GLSL.
std::string runTree(int first, int count) {
  if (count == 1) return "at(" + std::to_string(first) + ")";
  return "combine(" + runTree(first, count / 2) + ", " + runTree(first + count / 2, count / 2) +
         ")";
}

}  // namespace

std::string gpgpu::fusedPassSource(int op, int kind, const std::string& head) {
  const int index = op - GPGPU_SUM;
  // The outputs of a kernel's program are bound by their generated names (see linkKernel).
  std::string text = programHead() + head +
                     "#define result gpgpuOutput0\n#define low gpgpuOutput0\n"
                     "#define high gpgpuOutput1\n";
  if (kind == GPGPU_KIND_FLOAT) {
    // A run of fusedRun texels of one row, combined by the same pairwise tree as a block; the
    // texels past the rectangle's right edge stand in as zeros or the run's first, as a block's.
    const std::string run = std::to_string(fusedRun);
    text += "uniform ivec4 rect;\nout vec4 result;\nivec2 block;\nvec4 first, fill;\n";
    text += operations[index].combine;
    text += "vec4 at(int i) {\n"
            "  ivec2 q = block + ivec2(i, 0);\n"
            "  return q.x < rect.z ? mapped(rect.xy + q, 0) : fill;\n"
            "}\n"
            "void main() {\n"
            "  block = ivec2(" + run + ", 1) * ivec2(gl_FragCoord.xy);\n"
            "  first = mapped(rect.xy + block, 0);\n"
            "  fill = " + operations[index].fill + ";\n"
            "  result = " + runTree(0, fusedRun) + ";\n"
            "}\n";
    return text;
  }
  text += kind == GPGPU_KIND_INT
              ? "uvec4 keys(ivec2 p) {\n"
                "  ivec4 v = mapped(p, 0);\n"
                "  return uvec4(offset(v.x), offset(v.y), offset(v.z), offset(v.w));\n"
                "}\n"
              : "uvec4 keys(ivec2 p) { return mapped(p, 0); }\n";
  text += integerBlockHead;
  if (index == 0) return text + integerSumTail;
  std::string tail = integerExtremeTail;
  const char* pick = index == 1 ? "min" : "max";
  for (size_t at = tail.find("PICK"); at != std::string::npos; at = tail.find("PICK", at)) {
    tail.replace(at, 4, pick);
  }
  return text + tail;
}

namespace {

// What the reductions made in a context, at their first use; gone with the context.
struct ReduceState {
  static constexpr gpgpu::Part part = gpgpu::Part::reductions;
  GLuint vertexArray = 0;  // empty: the passes' vertices come from gl_VertexID
  GLuint reduce[3][sourceCount] = {};  // per operation and source
  GLint reduceRect[3][sourceCount] = {};
  // The passes' ping-pong, of float partials and of integer ones: odd passes write the first,
  // even the second.
  Target scratch[2][2];
};

// The float32 sum of count values of one channel, by the same pairwise tree as the passes, so
// that a sum is float32's whether or not a pass ran (an overflow is an infinity either way).
float pairwiseSum(const float* partials, int first, int count, int channel) {
  if (count == 1) return partials[4 * first + channel];
  const int half = count / 2;
  return pairwiseSum(partials, first, half, channel) +
         pairwiseSum(partials, first + half, count - half, channel);
}

// Combines the last float partials on the CPU; a NaN among them is the minimum's and maximum's
// result, as it was in the passes.
void finish(int op, const float* partials, int count, int channels, double* result) {
  for (int c = 0; c < channels; ++c) {
    if (op == GPGPU_SUM) {
      result[c] = pairwiseSum(partials, 0, count, c);
      continue;
    }
    float value = partials[c];
    for (int i = 1; i < count && !std::isnan(value); ++i) {
      const float v = partials[4 * i + c];
      if (std::isnan(v) || (op == GPGPU_MIN ? v < value : v > value)) value = v;
    }
    result[c] = value;
  }
}

// Combines the last integer partials on the CPU: keys for a minimum or maximum, the 64-bit sums of
// keys (low and high halves) for a sum. A sum of ints is the sum of their keys less 2^31 a texel,
// and is exact in an int64: a sum of keys is below 2^62 (gpgpuReduce() takes at most 2^30 texels).
// False, with the error set, for an integer sum a double would not hold exactly.
bool finishIntegers(const char* function, int op, int kind, const GLuint* partials,
                    const GLuint* highs, int count, int channels, int64_t texels,
                    double* result) {
  double values[4];
  for (int c = 0; c < channels; ++c) {
    if (op != GPGPU_SUM) {
      GLuint key = partials[c];
      for (int i = 1; i < count; ++i) {
        const GLuint k = partials[4 * i + c];
        key = op == GPGPU_MIN ? std::min(key, k) : std::max(key, k);
      }
      values[c] = gpgpu::valueOfKey(kind, key);
      continue;
    }
    uint64_t keys = 0;
    for (int i = 0; i < count; ++i) {
      keys += static_cast<uint64_t>(highs[4 * i + c]) << 32 | partials[4 * i + c];
    }
    if (kind == GPGPU_KIND_NORMALISED) {
      values[c] = static_cast<double>(keys) / 255.0;  // below 2^38: exact before the division
      continue;
    }
    const int64_t sum = kind == GPGPU_KIND_INT ? static_cast<int64_t>(keys) - (texels << 31)
                                               : static_cast<int64_t>(keys);
    constexpr int64_t exactLimit = 1ll << 53;
    if (sum > exactLimit || sum < -exactLimit) {
      return gpgpu::fail(
          "%s: the sum of channel %d is %lld, beyond 2^53 (9007199254740992) in magnitude, where "
          "a double no longer holds every integer; reduce smaller rectangles and add their sums "
          "as integers",
          function, c, static_cast<long long>(sum));
    }
    values[c] = static_cast<double>(sum);
  }
  std::copy(values, values + channels, result);
  return true;
}

int ceilDiv(int a, int b) { return (a + b - 1) / b; }

}  // namespace

const gpgpu::SourceCode gpgpu::sourceCode[sourceCount] = {
    // The integer partials of the passes after the first.
    {"usampler2D", "uvec4 keys(ivec2 p) { return texelFetch(source, p, 0); }\n", ""},
    {"sampler2D", "",
     "bool keyAt(ivec2 p, out uint k) {\n"
     "  float v = texelFetch(source, p, 0)[channel];\n"
     "  k = offset(key(v));\n"
     "  return !isNaNBits(v);\n"
     "}\n"},
    {"isampler2D",
     "uvec4 keys(ivec2 p) {\n"
     "  ivec4 v = texelFetch(source, p, 0);\n"
     "  return uvec4(offset(v.x), offset(v.y), offset(v.z), offset(v.w));\n"
     "}\n",
     "bool keyAt(ivec2 p, out uint k) { k = offset(texelFetch(source, p, 0)[channel]); return "
     "true; }\n"},
    {"usampler2D", "uvec4 keys(ivec2 p) { return texelFetch(source, p, 0); }\n",
     "bool keyAt(ivec2 p, out uint k) { k = texelFetch(source, p, 0)[channel]; return true; }\n"},
    // A byte n reads as n / 255, within a rounding of it, which round() undoes exactly.
    {"sampler2D", "uvec4 keys(ivec2 p) { return uvec4(round(texelFetch(source, p, 0) * 255.0)); }\n",
     "bool keyAt(ivec2 p, out uint k) {\n"
     "  k = uint(round(texelFetch(source, p, 0)[channel] * 255.0));\n"
     "  return true;\n"
     "}\n"},
};

// offset(i) is i + 2^31, an int's key: unsigned, ordered as the ints are, and worked out by
// additions that stay in range, so that nothing rests on how a GL converts a negative int.
const char gpgpu::wholeViewportVertex[] =
    "// One triangle over the whole viewport, from gl_VertexID alone: no vertex array is read.\n"
    "void main() {\n"
    "  gl_Position = vec4(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0, 0.0,"
    " 1.0);\n"
    "}\n";

const char gpgpu::bitHelpers[] =
    "int key(float v) { int b = floatBitsToInt(v); return b >= 0 ? b : -(b & 0x7fffffff); }\n"
    "bool isNaNBits(float v) { return (floatBitsToInt(v) & 0x7fffffff) > 0x7f800000; }\n"
    "uint offset(int i) { return i >= 0 ? uint(i) + 0x80000000u : uint((i + 0x7fffffff) + 1); }\n";

// The version line, and what every program of the layer's shares: a float's bits as an integer
// that orders as the float does (-0 and +0 alike), NaN told by its bits, and the instance's index
// (see gpgpuHistogram()). GLSL 3.30 has them all; GL 3.0's GLSL 1.30 with ARB_shader_bit_encoding
// and ARB_draw_instanced, which Mesa offers everywhere.
std::string gpgpu::programHead() {
  std::string head = GLEW_VERSION_3_3 ? "#version 330\n#define INSTANCE gl_InstanceID\n"
                                      : "#version 130\n"
                                        "#extension GL_ARB_shader_bit_encoding : require\n"
                                        "#extension GL_ARB_draw_instanced : require\n"
                                        "#define INSTANCE gl_InstanceIDARB\n";
  return head + bitHelpers;
}

GLuint gpgpu::buildComputeProgram(const char* function, const std::string& compute) {
  const OwnStage stage = {GL_COMPUTE_SHADER, compute.c_str()};
  return buildOwnProgram(function, &stage, 1, nullptr);
}

// A program of the layer's own from its two shaders; 0 with the error set if the GL will not
// build it (which a GL 3.0 should not do: the error then holds the GL's log for a report).
GLuint gpgpu::buildPassProgram(const char* function, const char* vertex, const char* fragment) {
  const OwnStage stages[2] = {{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, fragment}};
  // An integer sum writes two outputs, every other program one; a name the shader lacks is
  // ignored.
  return buildOwnProgram(function, stages, 2, [](GLuint program) {
    glBindFragDataLocation(program, 0, "result");
    glBindFragDataLocation(program, 0, "count");
    glBindFragDataLocation(program, 0, "low");
    glBindFragDataLocation(program, 1, "high");
  });
}

GLuint gpgpu::makePassTexture() {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  setBoundSampling(GL_NEAREST, GL_CLAMP_TO_EDGE);
  return name;
}

bool gpgpu::prepareTarget(const char* function, Target& target, GLenum internalFormat, int textures,
                   int width, int height) {
  const gpgpuFormatInfo& format = *gpgpu::findFormat(internalFormat);
  if (target.framebuffer == 0) {
    for (int i = 0; i < textures; ++i) target.texture[i] = makePassTexture();
    glGenFramebuffers(1, &target.framebuffer);
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.framebuffer);
  if (target.width < width || target.height < height) {
    const int w = target.width > width ? target.width : width;
    const int h = target.height > height ? target.height : height;
    for (int i = 0; i < textures; ++i) {
      glBindTexture(GL_TEXTURE_2D, target.texture[i]);
      glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), w, h, 0,
                   format.transferFormat, format.transferType, nullptr);
    }
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
      target.width = target.height = 0;
      return gpgpu::fail("%s: the GL did not allocate a %d x %d scratch texture: %s", function, w,
                         h, gpgpu::glErrorName(error));
    }
    target.width = w;
    target.height = h;
    for (int i = 0; i < textures; ++i) {
      glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i),
                             GL_TEXTURE_2D, target.texture[i], 0);
    }
    static const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    glDrawBuffers(textures, buffers);
  }
  const GLenum status = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    return gpgpu::fail("%s: the layer's scratch framebuffer is incomplete: %s", function,
                       gpgpu::framebufferStatusWords(status));
  }
  return true;
}

namespace {

bool needGl30(const char* function) {
  if (!GLEW_VERSION_3_0) {
    return gpgpu::fail(
        "%s: needs GL 3.0 (texelFetch, gl_VertexID, float render targets), and "
        "this GL is older",
        function);
  }
  if (!GLEW_VERSION_3_3 &&
      !(GLEW_ARB_shader_bit_encoding && (GLEW_VERSION_3_1 || GLEW_ARB_draw_instanced))) {
    return gpgpu::fail(
        "%s: needs GL 3.3, or GL_ARB_shader_bit_encoding and instanced draws (GL "
        "3.1 or GL_ARB_draw_instanced), and this GL has neither",
        function);
  }
  return true;
}

}  // namespace

const gpgpu::GlOffers* gpgpu::checkResultSource(const char* function, GLuint texture,
                                                TextureShape* shape) {
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !needGl30(function) || !gpgpu::noPendingError(function) ||
      !gpgpu::checkTexture(function, "texture", texture, shape) ||
      !gpgpu::checkSampled(function, "texture", texture, *shape->format)) {
    return nullptr;
  }
  // Every pass of a result samples the texture.
  gpgpu::beforeTextureUse(texture, GL_TEXTURE_FETCH_BARRIER_BIT);
  return g;
}

void gpgpu::zeroStorage(GLsizeiptr bytes) {
  if (glClearBufferSubData != nullptr) {
    glClearBufferSubData(GL_SHADER_STORAGE_BUFFER, GL_R32UI, 0, bytes, GL_RED_INTEGER,
                         GL_UNSIGNED_INT, nullptr);
    return;
  }
  const std::vector<unsigned char> zeros(static_cast<size_t>(bytes), 0);
  glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, bytes, zeros.data());
}

double gpgpu::valueOfKey(int kind, uint64_t key) {
  if (kind == GPGPU_KIND_INT) return static_cast<double>(static_cast<int64_t>(key) - (1ll << 31));
  if (kind == GPGPU_KIND_NORMALISED) return static_cast<double>(key) / 255.0;
  return static_cast<double>(key);
}

int gpgpuReduce(GLuint texture, int x, int y, int width, int height, int op, double* result) {
  static const char function[] = "gpgpuReduce";
  gpgpu::TextureShape shape{};
  const gpgpu::GlOffers* g = gpgpu::checkResultSource(function, texture, &shape);
  if (g == nullptr) return 0;
  if (op != GPGPU_SUM && op != GPGPU_MIN && op != GPGPU_MAX) {
    return gpgpu::fail("%s: op %d is none of GPGPU_SUM (%d), GPGPU_MIN (%d), GPGPU_MAX (%d)",
                       function, op, GPGPU_SUM, GPGPU_MIN, GPGPU_MAX);
  }
  if (result == nullptr) return gpgpu::fail("%s: result is NULL", function);
  if (!gpgpu::checkRectangle(function, texture, shape, x, y, width, height)) return 0;
  return gpgpu::reducePasses(function, *g, op, shape.format->kind, shape.format->channels, texture,
                             nullptr, x, y, width, height, result);
}

int gpgpu::reducePasses(const char* function, const gpgpu::GlOffers& gl, int op, int kind,
                        int channels, GLuint texture, const gpgpuKernel* fused, int x, int y,
                        int width, int height, double* result) {
  const gpgpu::GlOffers* g = &gl;
  const int64_t texels = static_cast<int64_t>(width) * height;
  if (texels > (1ll << 30)) {
    // Beyond what an integer sum's 64 bits provably hold (see integerSumTail); no GL of today
    // has textures this large.
    return gpgpu::fail("%s: the rectangle %d x %d holds more than 2^30 texels", function, width,
                       height);
  }
  const int first = kind;
  const bool integer = first != GPGPU_KIND_FLOAT;
  const int later = integer ? partialKeys : GPGPU_KIND_FLOAT;
  const int index = op - GPGPU_SUM;
  const int textures = integer && op == GPGPU_SUM ? 2 : 1;  // a sum's halves

  ReduceState& o = gpgpu::layerPart<ReduceState>();
  float partials[4 * finishLimit];
  GLuint keys[4 * finishLimit], highs[4 * finishLimit];
  int rect[4] = {x, y, width, height};
  if (!gpgpu::hostPassesAllowed(function, *g)) return 0;
  {
    gpgpu::PassSetAside aside(*g);
    for (int source : {first, later}) {
      if (fused != nullptr && source == first && first != later) continue;
      if (o.reduce[index][source] != 0) continue;
      o.reduce[index][source] = gpgpu::buildPassProgram(
          function, (gpgpu::programHead() + gpgpu::wholeViewportVertex).c_str(), passSource(index, source).c_str());
      if (o.reduce[index][source] == 0) return 0;
      glUseProgram(o.reduce[index][source]);
      glUniform1i(glGetUniformLocation(o.reduce[index][source], "source"), 0);
      glUniform1i(glGetUniformLocation(o.reduce[index][source], "sourceHigh"), 1);
      o.reduceRect[index][source] = glGetUniformLocation(o.reduce[index][source], "rect");
    }
    if (o.vertexArray == 0) glGenVertexArrays(1, &o.vertexArray);
    glBindVertexArray(o.vertexArray);

    // At least one pass, so that what is read back is always partials of the scratch's format.
    const Target* last = nullptr;
    for (int pass = 0; pass == 0 || static_cast<int64_t>(rect[2]) * rect[3] > finishLimit;
         ++pass) {
      const bool run = pass == 0 && fused != nullptr && !integer;
      const int w = ceilDiv(rect[2], run ? fusedRun : blockSide);
      const int h = run ? rect[3] : ceilDiv(rect[3], blockSide);
      Target& target = o.scratch[integer][pass % 2];
      // The first scratch holds the first pass's output, the largest it is ever asked for.
      if (!gpgpu::prepareTarget(function, target, integer ? GL_RGBA32UI : GL_RGBA32F,
                                integer ? 2 : 1, w, h)) {
        return 0;
      }
      glViewport(0, 0, w, h);
      if (pass == 0 && fused != nullptr) {
        // The map's own program reads its inputs, at units 1 up as a run binds them, and draws
        // with the layer's vertex stage.
        for (size_t s = 0; s < fused->inputs.size(); ++s) {
          glActiveTexture(GL_TEXTURE1 + static_cast<GLenum>(s));
          glBindTexture(GL_TEXTURE_2D, fused->inputs[s]);
        }
        glActiveTexture(GL_TEXTURE0);
        glUseProgram(fused->program);
        glUniform4i(glGetUniformLocation(fused->program, "rect"), rect[0], rect[1], rect[2],
                    rect[3]);
        glBindVertexArray(0);
        gpgpu::drawTriangle();
        glBindVertexArray(o.vertexArray);
      } else {
        const int source = pass == 0 ? first : later;
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, last != nullptr ? last->texture[1] : 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, last != nullptr ? last->texture[0] : texture);
        glUseProgram(o.reduce[index][source]);
        glUniform4i(o.reduceRect[index][source], rect[0], rect[1], rect[2], rect[3]);
        glDrawArrays(GL_TRIANGLES, 0, 3);
      }
      last = &target;
      rect[0] = rect[1] = 0;
      rect[2] = w;
      rect[3] = h;
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, last->framebuffer);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    if (!integer) {
      glReadPixels(0, 0, rect[2], rect[3], GL_RGBA, GL_FLOAT, partials);
    } else {
      glReadPixels(0, 0, rect[2], rect[3], GL_RGBA_INTEGER, GL_UNSIGNED_INT, keys);
      if (textures == 2) {
        glReadBuffer(GL_COLOR_ATTACHMENT1);
        glReadPixels(0, 0, rect[2], rect[3], GL_RGBA_INTEGER, GL_UNSIGNED_INT, highs);
      }
    }
  }
  if (!gpgpu::noErrorFrom(function, "the reduction")) return 0;
  const int count = rect[2] * rect[3];
  if (!integer) {
    finish(op, partials, count, channels, result);
  } else if (!finishIntegers(function, op, kind, keys, highs, count, channels, texels, result)) {
    return 0;
  }
  gpgpu::clearError();
  return 1;
}
