// Reductions (sum, minimum, maximum per channel) and histograms of a texture, on the GPU.
//
// A reduction draws passes of a program of its own: each output texel of a pass combines a block
// of 4 x 4 texels of the pass before, by a balanced tree (pairs, then pairs of pairs), into a
// scratch texture of the layer's, until at most 64 texels are left (at least one pass runs, so
// that what is read back is always of a scratch texture's format); those are read back and
// finished on the CPU, in float32 as on the GPU. The blocks at a rectangle's right and top edges
// hold fewer texels: the missing ones are zeros for a sum (adding zero is exact, so they add no
// rounding) and the block's first texel for a minimum or maximum. Sixteen texels per fragment keep
// the passes few (a 2048 x 2048 sum is four passes, the first writing a sixteenth of what it reads)
// and the per-fragment cost of a software rasteriser small beside the reads.
//
// A histogram finds each value's bin by a binary search of the edges, so that the bins are those of
// the edges exactly, whatever the rounding of a division would say. Where the GL has compute
// shaders, workgroups count tiles in shared memory and add them to a buffer; elsewhere it draws
// one point per texel, with additive blending, into a row of float counters per 2^24 texels (a
// float counts exactly up to 2^24). Measured on llvmpipe at 2048 x 2048 and 256 bins: the points
// took 460 to 510 ms, 15 times numpy.histogram; the compute shader 32 ms, numpy's time. Both need
// GL 3.0 (texelFetch, gl_VertexID, float render targets), which every GL the library runs on has;
// neither depends on what the host left bound or enabled (see PassSetAside in internal.h).
//
// Every format of the layer's table reduces, read as a kernel reads it. Float and half textures
// reduce as floats, into float scratch textures. Integer and normalised ones reduce as unsigned
// 32-bit keys that order as their values do (an int offset by 2^31, a uint itself, a byte's n of
// n / 255), into integer scratch textures, so that no value is ever rounded: the minimum and
// maximum are keys, and the sum is carried exactly in 64 bits (see integerSumTail below).

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"
#include "internal.h"

namespace {

constexpr int blockSide = 4;     // a pass reduces blocks of 4 x 4 texels to one
constexpr int finishLimit = 64;  // at most this many texels are read back and finished on the CPU
constexpr int pointsPerRow = 1 << 24;    // points counted in one row: a float holds 2^24 exactly
constexpr int pointsPerInstance = 4096;  // a histogram's points, in instances of this many

// How a reduction reads a texture of each kind of format (the table's GPGPU_KIND_...), and what
// the passes after the first read: the scratch textures of float or of integer partials.
enum Source { floatSource, intSource, uintSource, normalisedSource, partialSource, sourceCount };

Source sourceOf(const gpgpuFormatInfo& format) {
  switch (format.kind) {
    case GPGPU_KIND_INT:
      return intSource;
    case GPGPU_KIND_UINT:
      return uintSource;
    case GPGPU_KIND_NORMALISED:
      return normalisedSource;
    default:
      return floatSource;
  }
}

// The sampler, and a texel's channels as keys (see programHead()), for each kind of source. A key
// of an integer or normalised texel orders as its value does; a float texel keeps its float.
struct SourceCode {
  const char* sampler;
  const char* keys;  // uvec4 keys(ivec2 p), for the integer passes
  const char* key;   // bool keyAt(ivec2 p, out uint k), for a histogram: false for a NaN
};
const SourceCode sourceCode[sourceCount] = {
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
    {"usampler2D", "uvec4 keys(ivec2 p) { return texelFetch(source, p, 0); }\n", ""},
};

const char vertexBody[] =
    "// One triangle over the whole viewport, from gl_VertexID alone: no vertex array is read.\n"
    "void main() {\n"
    "  gl_Position = vec4(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0, 0.0,"
    " 1.0);\n"
    "}\n";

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

// offset(i) is i + 2^31, an int's key: unsigned, ordered as the ints are, and worked out by
// additions that stay in range, so that nothing rests on how a GL converts a negative int.
const char bitHelpers[] =
    "int key(float v) { int b = floatBitsToInt(v); return b >= 0 ? b : -(b & 0x7fffffff); }\n"
    "bool isNaNBits(float v) { return (floatBitsToInt(v) & 0x7fffffff) > 0x7f800000; }\n"
    "uint offset(int i) { return i >= 0 ? uint(i) + 0x80000000u : uint((i + 0x7fffffff) + 1); }\n";

// The version line, and what every program of the layer's shares: a float's bits as an integer
// that orders as the float does (-0 and +0 alike), NaN told by its bits, and the instance's index
// (see gpgpuHistogram()). GLSL 3.30 has them all; GL 3.0's GLSL 1.30 with ARB_shader_bit_encoding
// and ARB_draw_instanced, which Mesa offers everywhere.
std::string programHead() {
  std::string head = GLEW_VERSION_3_3 ? "#version 330\n#define INSTANCE gl_InstanceID\n"
                                      : "#version 130\n"
                                        "#extension GL_ARB_shader_bit_encoding : require\n"
                                        "#extension GL_ARB_draw_instanced : require\n"
                                        "#define INSTANCE gl_InstanceIDARB\n";
  return head + bitHelpers;
}

std::string reduceSource(const Operation& operation) {
  std::string source = programHead() +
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
std::string passSource(int op, Source source) {
  if (source == floatSource) return reduceSource(operations[op]);
  std::string text = programHead() + "uniform " + sourceCode[source].sampler + " source;\n";
  if (op == 0 && source == partialSource) {
    text = programHead() + "#define HALVES\nuniform usampler2D source, sourceHigh;\n";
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

// The bins are found by comparing keys (see programHead() and sourceCode), so that a subnormal
// value is not taken for zero by a GL that flushes them, and an integer is compared as itself; the
// edges come as keys already (see edgeKeys()): the lower edges of the first reach bins, then the
// highest key counted. Bins past reach have lower edges beyond every key, and are never found.
const char histogramSearch[] =
    "uniform usampler2D edges;\n"
    "uniform int bins, reach;\n"
    "int binOf(ivec2 p) {\n"
    "  uint k;\n"
    "  if (!keyAt(p, k) || k < texelFetch(edges, ivec2(0, 0), 0).r ||\n"
    "      k > texelFetch(edges, ivec2(reach, 0), 0).r) return -1;\n"
    "  // The last bin whose lower edge is at most k; the top edge belongs to the last bin.\n"
    "  int low = 0, high = reach - 1;\n"
    "  while (low < high) {\n"
    "    int middle = (low + high + 1) / 2;\n"
    "    if (texelFetch(edges, ivec2(middle, 0), 0).r <= k) low = middle; else high = middle - 1;\n"
    "  }\n"
    "  return low;\n"
    "}\n";

const char histogramVertexBody[] =
    "uniform int width, texels, rows;\n"
    "void main() {\n"
    "  int id = INSTANCE * 4096 + gl_VertexID;\n"
    "  int bin = id < texels ? binOf(ivec2(id % width, id / width)) : -1;\n"
    "  gl_PointSize = 1.0;\n"
    "  if (bin < 0) {\n"
    "    gl_Position = vec4(2.0, 2.0, 0.0, 1.0);  // outside the view: not counted\n"
    "    return;\n"
    "  }\n"
    "  int row = id / 16777216;\n"
    "  gl_Position = vec4((2.0 * float(bin) + 1.0) / float(bins) - 1.0,\n"
    "                     (2.0 * float(row) + 1.0) / float(rows) - 1.0, 0.0, 1.0);\n"
    "}\n";

// The source of a histogram's shader: its head, the source's sampler and keys, the search, body.
std::string histogramSource(const std::string& head, Source source, const char* body) {
  return head + "uniform " + sourceCode[source].sampler + " source;\n" + "uniform int channel;\n" +
         sourceCode[source].key + histogramSearch + body;
}

// Where the GL has compute shaders (GL 4.3; llvmpipe has them, softpipe's GL 3.3 not): each
// workgroup counts a tile of 64 x 64 texels into counters of its own in shared memory, then adds
// those to the buffer's, so that the atomic additions on the buffer are one per bin and tile.
constexpr int computeTile = 64, computeBinLimit = 4096;
const char histogramComputeBody[] =
    "layout(local_size_x = 16, local_size_y = 16) in;\n"
    "uniform ivec2 size;\n"
    "layout(std430, binding = 0) buffer Counts { uint counts[]; };\n"
    "shared uint tile[4096];\n"
    "void main() {\n"
    "  int me = int(gl_LocalInvocationIndex);\n"
    "  for (int b = me; b < bins; b += 256) tile[b] = 0u;\n"
    "  barrier();\n"
    "  ivec2 base = ivec2(gl_WorkGroupID.xy) * 64 + ivec2(gl_LocalInvocationID.xy);\n"
    "  for (int j = 0; j < 64; j += 16) {\n"
    "    for (int i = 0; i < 64; i += 16) {\n"
    "      ivec2 p = base + ivec2(i, j);\n"
    "      if (p.x >= size.x || p.y >= size.y) continue;\n"
    "      int b = binOf(p);\n"
    "      if (b >= 0) atomicAdd(tile[b], 1u);\n"
    "    }\n"
    "  }\n"
    "  barrier();\n"
    "  for (int b = me; b < bins; b += 256) if (tile[b] != 0u) atomicAdd(counts[b], tile[b]);\n"
    "}\n";

const char histogramFragmentBody[] =
    "out vec4 count;\n"
    "void main() { count = vec4(1.0); }\n";

// Textures the reductions draw into (one, or two for an integer sum's halves), with the
// framebuffer they stay attached to: attaching once and binding the framebuffer costs no change of
// attachment per pass.
struct Target {
  GLuint texture[2] = {}, framebuffer = 0;
  GLint width = 0, height = 0;
};

// A histogram's program, for one kind of source, and its uniforms.
struct HistogramProgram {
  GLuint program = 0;
  GLint width = -1, texels = -1, channel = -1, bins = -1, reach = -1, rows = -1, size = -1;
};

// What the passes made in a context, at their first use; gone with the context.
struct Objects {
  static constexpr gpgpu::Part part = gpgpu::Part::reductions;
  GLuint vertexArray = 0;  // empty: the passes' vertices come from gl_VertexID
  GLuint reduce[3][sourceCount] = {};  // per operation and source
  GLint reduceRect[3][sourceCount] = {};
  HistogramProgram histogram[sourceCount];  // points, per kind of source
  HistogramProgram histogramCompute[sourceCount];
  GLuint edges = 0;
  GLuint computeCounts = 0;  // the compute shader's counters
  // The passes' ping-pong, of float partials and of integer ones: odd passes write the first,
  // even the second.
  Target scratch[2][2];
  Target counts;
};

Objects& current() { return gpgpu::layerPart<Objects>(); }

// A program of the layer's own from its two shaders; 0 with the error set if the GL will not
// build it (which a GL 3.0 should not do: the error then holds the GL's log for a report).
GLuint buildProgram(const char* function, const char* vertex, const char* fragment) {
  const gpgpu::OwnStage stages[2] = {{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, fragment}};
  // An integer sum writes two outputs, every other program one; a name the shader lacks is
  // ignored.
  return gpgpu::buildOwnProgram(function, stages, 2, [](GLuint program) {
    glBindFragDataLocation(program, 0, "result");
    glBindFragDataLocation(program, 0, "count");
    glBindFragDataLocation(program, 0, "low");
    glBindFragDataLocation(program, 1, "high");
  });
}

// A 2D texture of the layer's with no mipmaps (texelFetch() reads an incomplete one as zeros).
GLuint makeTexture() {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  gpgpu::setBoundSampling(GL_NEAREST, GL_CLAMP_TO_EDGE);
  return name;
}

// The target made, or grown, to hold at least width x height texels of format in each of its
// textures (textures of them); kept between calls at the largest size asked, so that a loop of
// reductions allocates nothing. Bound for drawing into all its textures; false with the error set
// when the GL will not allocate it.
bool prepareTarget(const char* function, Target& target, GLenum internalFormat, int textures,
                   int width, int height) {
  const gpgpuFormatInfo& format = *gpgpu::findFormat(internalFormat);
  if (target.framebuffer == 0) {
    for (int i = 0; i < textures; ++i) target.texture[i] = makeTexture();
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

// The checks both calls make before any GL work: a context of this thread, GL 3.0, no GL error
// left pending, and a texture the layer accepts, whose shape goes to shape.
const gpgpu::GlOffers* checkResultSource(const char* function, GLuint texture, gpgpu::TextureShape* shape) {
  const gpgpu::GlOffers* g = gpgpu::requireGl(function);
  if (g == nullptr || !needGl30(function) || !gpgpu::noPendingError(function) ||
      !gpgpu::checkTexture(function, "texture", texture, shape) ||
      !gpgpu::checkSampled(function, "texture", texture, *shape->format)) {
    return nullptr;
  }
  return g;
}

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

// A key's value (see sourceCode): an int's key is the int + 2^31, a byte's n stands for n / 255.
double valueOfKey(int kind, uint64_t key) {
  if (kind == GPGPU_KIND_INT) return static_cast<double>(static_cast<int64_t>(key) - (1ll << 31));
  if (kind == GPGPU_KIND_NORMALISED) return static_cast<double>(key) / 255.0;
  return static_cast<double>(key);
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
      values[c] = valueOfKey(kind, key);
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

int gpgpuReduce(GLuint texture, int x, int y, int width, int height, int op, double* result) {
  static const char function[] = "gpgpuReduce";
  gpgpu::TextureShape shape{};
  const gpgpu::GlOffers* g = checkResultSource(function, texture, &shape);
  if (g == nullptr) return 0;
  if (op != GPGPU_SUM && op != GPGPU_MIN && op != GPGPU_MAX) {
    return gpgpu::fail("%s: op %d is none of GPGPU_SUM (%d), GPGPU_MIN (%d), GPGPU_MAX (%d)",
                       function, op, GPGPU_SUM, GPGPU_MIN, GPGPU_MAX);
  }
  if (result == nullptr) return gpgpu::fail("%s: result is NULL", function);
  if (!gpgpu::checkRectangle(function, texture, shape, x, y, width, height)) return 0;
  const gpgpuFormatInfo& format = *shape.format;
  const int64_t texels = static_cast<int64_t>(width) * height;
  if (texels > (1ll << 30)) {
    // Beyond what an integer sum's 64 bits provably hold (see integerSumTail); no GL of today
    // has textures this large.
    return gpgpu::fail("%s: the rectangle %d x %d holds more than 2^30 texels", function, width,
                       height);
  }
  const Source first = sourceOf(format);
  const bool integer = first != floatSource;
  const Source later = integer ? partialSource : floatSource;
  const int index = op - GPGPU_SUM;
  const int textures = integer && op == GPGPU_SUM ? 2 : 1;  // a sum's halves

  Objects& o = current();
  float partials[4 * finishLimit];
  GLuint keys[4 * finishLimit], highs[4 * finishLimit];
  int rect[4] = {x, y, width, height};
  if (!gpgpu::hostPassesAllowed(function, *g)) return 0;
  {
    gpgpu::PassSetAside aside(*g);
    for (Source source : {first, later}) {
      if (o.reduce[index][source] != 0) continue;
      o.reduce[index][source] = buildProgram(function, (programHead() + vertexBody).c_str(),
                                             passSource(index, source).c_str());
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
      const int w = ceilDiv(rect[2], blockSide), h = ceilDiv(rect[3], blockSide);
      Target& target = o.scratch[integer][pass % 2];
      // The first scratch holds the first pass's output, the largest it is ever asked for.
      if (!prepareTarget(function, target, integer ? GL_RGBA32UI : GL_RGBA32F, integer ? 2 : 1, w,
                         h)) {
        return 0;
      }
      const Source source = pass == 0 ? first : later;
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, last != nullptr ? last->texture[1] : 0);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, last != nullptr ? last->texture[0] : texture);
      glUseProgram(o.reduce[index][source]);
      glUniform4i(o.reduceRect[index][source], rect[0], rect[1], rect[2], rect[3]);
      glViewport(0, 0, w, h);
      glDrawArrays(GL_TRIANGLES, 0, 3);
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
    finish(op, partials, count, format.channels, result);
  } else if (!finishIntegers(function, op, format.kind, keys, highs, count, format.channels,
                             texels, result)) {
    return 0;
  }
  gpgpu::clearError();
  return 1;
}

namespace {

// The keys a histogram's search compares with (see histogramSearch): the lower edges of the first
// reach bins, then the highest key counted. reach is 0 when no value of the format is counted.
struct EdgeKeys {
  std::vector<GLuint> keys;
  int reach;
};

// The bin edges as numpy.linspace(low, high, bins + 1) works them out, in double, as keys of a
// texture of kind. Float and half values are compared as float32 (a half converts to one
// exactly), with the edges rounded to float32, as numpy.histogram compares a float32 array with
// edges of its own type; each edge is its float's key. The values of the integer kinds (an int,
// a uint, a byte's n / 255) are compared with the double edges exactly, as numpy compares their
// float64 values: an edge's key is that of the least value at or above it, found by a binary
// search of the keys, and a bin whose edge is above every value has none (it is past reach).
EdgeKeys edgeKeys(int kind, int bins, double low, double high) {
  std::vector<double> edges(static_cast<size_t>(bins) + 1);
  const double delta = high - low, step = delta / bins;
  // The first edge is low itself, as numpy's is (0 * step + low) wherever the width is finite;
  // where it overflows a double, 0 * step would be NaN, and numpy counts from low still: it takes
  // a value in by low and high, and compares with the NaN edge only to move a value down a bin,
  // which a comparison with NaN never does.
  edges[0] = low;
  for (int b = 1; b < bins; ++b) {
    // Two roundings, the product's and the sum's, as numpy's y = arange * step; y += start.
    double edge =
        step != 0.0 ? static_cast<double>(b) * step : static_cast<double>(b) / bins * delta;
    edges[static_cast<size_t>(b)] = edge + low;
  }
  edges[static_cast<size_t>(bins)] = high;
  EdgeKeys result{{}, bins};
  if (kind == GPGPU_KIND_FLOAT) {
    for (double edge : edges) {
      const float rounded = static_cast<float>(edge);
      int32_t bits = 0;
      std::memcpy(&bits, &rounded, sizeof bits);
      const int64_t key = bits >= 0 ? bits : -(bits & 0x7fffffff);
      result.keys.push_back(static_cast<GLuint>(key + (1ll << 31)));
    }
    return result;
  }
  const uint64_t keyCount = kind == GPGPU_KIND_NORMALISED ? 256 : 1ull << 32;
  // The least key whose value is at least (above, if strictly) edge; keyCount if none is.
  const auto leastKey = [&](double edge, bool strictly) {
    uint64_t first = 0, beyond = keyCount;
    while (first < beyond) {
      const uint64_t middle = first + (beyond - first) / 2;
      const double value = valueOfKey(kind, middle);
      if (strictly ? value > edge : value >= edge) {
        beyond = middle;
      } else {
        first = middle + 1;
      }
    }
    return first;
  };
  result.reach = 0;
  for (int b = 0; b < bins; ++b) {
    const uint64_t key = leastKey(edges[static_cast<size_t>(b)], false);
    if (key == keyCount) break;
    result.keys.push_back(static_cast<GLuint>(key));
    ++result.reach;
  }
  const uint64_t aboveTop = leastKey(high, true);
  if (aboveTop == 0) result.reach = 0;  // every value is above the range
  result.keys.resize(static_cast<size_t>(result.reach));
  result.keys.push_back(static_cast<GLuint>(aboveTop - (aboveTop > 0 ? 1 : 0)));
  return result;
}

// A histogram's program for source, built at its first use: points drawn (compute false) or a
// compute shader; false with the error set if the GL will not build it.
bool histogramProgram(const char* function, Source source, bool compute, HistogramProgram& p) {
  if (p.program != 0) return true;
  if (!compute) {
    p.program =
        buildProgram(function, histogramSource(programHead(), source, histogramVertexBody).c_str(),
                     (programHead() + histogramFragmentBody).c_str());
    if (p.program == 0) return false;
  } else {
    const std::string text = histogramSource(std::string("#version 430\n") + bitHelpers, source,
                                             histogramComputeBody);
    const gpgpu::OwnStage stage = {GL_COMPUTE_SHADER, text.c_str()};
    p.program = gpgpu::buildOwnProgram(function, &stage, 1, nullptr);
    if (p.program == 0) return false;
  }
  glUseProgram(p.program);
  glUniform1i(glGetUniformLocation(p.program, "source"), 0);
  glUniform1i(glGetUniformLocation(p.program, "edges"), 1);
  p.width = glGetUniformLocation(p.program, "width");
  p.texels = glGetUniformLocation(p.program, "texels");
  p.channel = glGetUniformLocation(p.program, "channel");
  p.bins = glGetUniformLocation(p.program, "bins");
  p.reach = glGetUniformLocation(p.program, "reach");
  p.rows = glGetUniformLocation(p.program, "rows");
  p.size = glGetUniformLocation(p.program, "size");
  return true;
}

// The histogram by the compute shader, into counts; the edges are bound to unit 1 already and the
// host's state set aside but for the shader storage buffer bindings, which are put back here.
bool computeHistogram(const char* function, Objects& o, GLuint texture,
                      const gpgpu::TextureShape& shape, int channel, int bins, int reach,
                      unsigned int* counts) {
  const Source source = sourceOf(*shape.format);
  HistogramProgram& p = o.histogramCompute[source];
  if (!histogramProgram(function, source, true, p)) return false;
  if (o.computeCounts == 0) glGenBuffers(1, &o.computeCounts);
  GLint generic = 0, indexed = 0;
  GLint64 start = 0, size = 0;
  glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &generic);
  glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 0, &indexed);
  glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_START, 0, &start);
  glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_SIZE, 0, &size);
  const std::vector<GLuint> zeros(static_cast<size_t>(bins), 0u);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, o.computeCounts);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bins * sizeof(GLuint)),
               zeros.data(), GL_STREAM_READ);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, o.computeCounts);
  glBindTexture(GL_TEXTURE_2D, texture);
  glUseProgram(p.program);
  glUniform1i(p.channel, channel);
  glUniform1i(p.bins, bins);
  glUniform1i(p.reach, reach);
  glUniform2i(p.size, shape.width, shape.height);
  glDispatchCompute(static_cast<GLuint>((shape.width + computeTile - 1) / computeTile),
                    static_cast<GLuint>((shape.height + computeTile - 1) / computeTile), 1);
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(bins * sizeof(GLuint)),
                     counts);
  if (size > 0) {
    glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLuint>(indexed), start, size);
  } else {
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLuint>(indexed));
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, static_cast<GLuint>(generic));
  return true;
}

}  // namespace

int gpgpuHistogram(GLuint texture, int channel, int bins, double low, double high,
                   unsigned int* counts) {
  static const char function[] = "gpgpuHistogram";
  gpgpu::TextureShape shape{};
  const gpgpu::GlOffers* g = checkResultSource(function, texture, &shape);
  if (g == nullptr) return 0;
  const gpgpuFormatInfo& format = *shape.format;
  if (channel < 0 || channel >= format.channels) {
    return gpgpu::fail("%s: channel %d is not within 0 to %d, the texture's channels", function,
                       channel, format.channels - 1);
  }
  const int mostBins =
      (g->maxTextureSize - 1 < g->maxViewport[0]) ? g->maxTextureSize - 1 : g->maxViewport[0];
  if (bins < 1 || bins > mostBins) {
    return gpgpu::fail(
        "%s: bins %d is not within 1 to %d, what this GL's GL_MAX_TEXTURE_SIZE and "
        "GL_MAX_VIEWPORT_DIMS allow",
        function, bins, mostBins);
  }
  if (!std::isfinite(low) || !std::isfinite(high) || !(low < high)) {
    return gpgpu::fail("%s: the range %g to %g is not two finite values with low below high",
                       function, low, high);
  }
  if (counts == nullptr) return gpgpu::fail("%s: counts is NULL", function);

  const EdgeKeys edges = edgeKeys(format.kind, bins, low, high);
  if (edges.reach == 0) {
    // The range holds no value of the format (a uint texture's range of -5 to -1, say).
    std::fill(counts, counts + bins, 0u);
    gpgpu::clearError();
    return 1;
  }
  const Source source = sourceOf(format);
  const int64_t texels = static_cast<int64_t>(shape.width) * shape.height;
  const int rows = static_cast<int>((texels + pointsPerRow - 1) / pointsPerRow);
  std::vector<float> tallies(static_cast<size_t>(bins) * static_cast<size_t>(rows));
  Objects& o = current();
  if (!gpgpu::hostPassesAllowed(function, *g)) return 0;
  {
    gpgpu::PassSetAside aside(*g);
    if (o.vertexArray == 0) glGenVertexArrays(1, &o.vertexArray);
    glActiveTexture(GL_TEXTURE1);
    if (o.edges == 0) o.edges = makeTexture();
    glBindTexture(GL_TEXTURE_2D, o.edges);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32UI, edges.reach + 1, 1, 0, GL_RED_INTEGER,
                 GL_UNSIGNED_INT, edges.keys.data());
    glActiveTexture(GL_TEXTURE0);
    if (!gpgpu::noErrorFrom(function, "setting up the bin edges")) return 0;
    if (GLEW_VERSION_4_3 && bins <= computeBinLimit) {
      std::vector<GLuint> computed(static_cast<size_t>(bins));
      if (!computeHistogram(function, o, texture, shape, channel, bins, edges.reach,
                            computed.data()) ||
          !gpgpu::noErrorFrom(function, "the histogram")) {
        return 0;
      }
      std::copy(computed.begin(), computed.end(), counts);
      gpgpu::clearError();
      return 1;
    }
    HistogramProgram& p = o.histogram[source];
    if (!histogramProgram(function, source, false, p)) return 0;
    if (!prepareTarget(function, o.counts, GL_R32F, 1, bins, rows)) return 0;
    static const float zero[4] = {};
    glViewport(0, 0, bins, rows);
    glClearBufferfv(GL_COLOR, 0, zero);
    glBindTexture(GL_TEXTURE_2D, texture);
    glBindVertexArray(o.vertexArray);
    glUseProgram(p.program);
    glUniform1i(p.width, shape.width);
    glUniform1i(p.texels, static_cast<GLint>(texels));
    glUniform1i(p.channel, channel);
    glUniform1i(p.bins, bins);
    glUniform1i(p.reach, edges.reach);
    glUniform1i(p.rows, rows);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    glBlendEquation(GL_FUNC_ADD);
    glEnable(GL_PROGRAM_POINT_SIZE);
    // Instances of 4096 points, not one draw of them all: softpipe's vertex stage splits a draw
    // into runs of 4096 vertices and gives the vertices past the first run wrong gl_VertexIDs.
    const GLsizei instances =
        static_cast<GLsizei>((texels + pointsPerInstance - 1) / pointsPerInstance);
    (GLEW_VERSION_3_1 ? glDrawArraysInstanced : glDrawArraysInstancedARB)(
        GL_POINTS, 0, pointsPerInstance, instances);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, o.counts.framebuffer);
    glReadPixels(0, 0, bins, rows, GL_RED, GL_FLOAT, tallies.data());
  }
  if (!gpgpu::noErrorFrom(function, "the histogram")) return 0;
  for (int b = 0; b < bins; ++b) {
    uint64_t total = 0;
    for (int r = 0; r < rows; ++r) {
      total += static_cast<uint64_t>(tallies[static_cast<size_t>(r) * bins + b]);
    }
    counts[b] = static_cast<unsigned int>(total);  // at most the texels, which an int counts
  }
  gpgpu::clearError();
  return 1;
}
