// Reductions (sum, minimum, maximum per channel) and histograms of a texture, on the GPU.
//
// A reduction draws passes of a program of its own: each output texel of a pass combines a block
// of 4 x 4 texels of the pass before, by a balanced tree (pairs, then pairs of pairs), into a
// scratch texture of the layer's, until at most 64 texels are left; those are read back and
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
// neither depends on what the host left bound or enabled (see SetAside in results.h).
//
// What a pass knows of a texture's format is its number of channels and the kind of its values
// (a Format); today every texture of the layer is GL_RGBA32F, floats of four channels.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"
#include "layer.h"
#include "results.h"
#include "state.h"

namespace {

constexpr int blockSide = 4;     // a pass reduces blocks of 4 x 4 texels to one
constexpr int finishLimit = 64;  // at most this many texels are read back and finished on the CPU
constexpr int pointsPerRow = 1 << 24;    // points counted in one row: a float holds 2^24 exactly
constexpr int pointsPerInstance = 4096;  // a histogram's points, in instances of this many

// What a reduction needs of a texture's format.
enum class ValueKind { floating, signedInteger, unsignedInteger, normalised };
struct Format {
  int channels;
  ValueKind kind;
};

// The layer's textures are all GL_RGBA32F today; a texture of another format is refused by
// checkTexture() before this is asked. Integer formats will reduce by the same passes with
// isampler2D or usampler2D and integer scratch textures for their minimum and maximum; their sum,
// exact while within 2^53, needs partial sums wider than the 32 bits a texel holds, and is not
// written yet.
Format formatOf(GLint /*internalFormat*/) { return {4, ValueKind::floating}; }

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

const char bitHelpers[] =
    "int key(float v) { int b = floatBitsToInt(v); return b >= 0 ? b : -(b & 0x7fffffff); }\n"
    "bool isNaNBits(float v) { return (floatBitsToInt(v) & 0x7fffffff) > 0x7f800000; }\n";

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

// The bins are found by comparing keys (see programHead()), so that a subnormal value is not
// taken for zero by a GL that flushes them; the edges come as their keys already.
const char histogramVertexBody[] =
    "uniform sampler2D source;\n"
    "uniform isampler2D edges;  // the keys of the bins + 1 edges, along x\n"
    "uniform int width, texels, channel, bins, rows;\n"
    "void main() {\n"
    "  int id = INSTANCE * 4096 + gl_VertexID;\n"
    "  float v = texelFetch(source, ivec2(id % width, id / width), 0)[channel];\n"
    "  int k = key(v);\n"
    "  gl_PointSize = 1.0;\n"
    "  if (id >= texels || isNaNBits(v) || k < texelFetch(edges, ivec2(0, 0), 0).r ||\n"
    "      k > texelFetch(edges, ivec2(bins, 0), 0).r) {\n"
    "    gl_Position = vec4(2.0, 2.0, 0.0, 1.0);  // outside the view: not counted\n"
    "    return;\n"
    "  }\n"
    "  // The last bin whose lower edge is at most v; the top edge belongs to the last bin.\n"
    "  int low = 0, high = bins - 1;\n"
    "  while (low < high) {\n"
    "    int middle = (low + high + 1) / 2;\n"
    "    if (texelFetch(edges, ivec2(middle, 0), 0).r <= k) low = middle; else high = middle - 1;\n"
    "  }\n"
    "  int row = id / 16777216;\n"
    "  gl_Position = vec4((2.0 * float(low) + 1.0) / float(bins) - 1.0,\n"
    "                     (2.0 * float(row) + 1.0) / float(rows) - 1.0, 0.0, 1.0);\n"
    "}\n";

// Where the GL has compute shaders (GL 4.3; llvmpipe has them, softpipe's GL 3.3 not): each
// workgroup counts a tile of 64 x 64 texels into counters of its own in shared memory, then adds
// those to the buffer's, so that the atomic additions on the buffer are one per bin and tile.
constexpr int computeTile = 64, computeBinLimit = 4096;
const char histogramComputeBody[] =
    "layout(local_size_x = 16, local_size_y = 16) in;\n"
    "uniform sampler2D source;\n"
    "uniform isampler2D edges;\n"
    "uniform int channel, bins;\n"
    "uniform ivec2 size;\n"
    "layout(std430, binding = 0) buffer Counts { uint counts[]; };\n"
    "shared uint tile[4096];\n"
    "int binOf(float v) {\n"
    "  int k = key(v);\n"
    "  if (isNaNBits(v) || k < texelFetch(edges, ivec2(0, 0), 0).r ||\n"
    "      k > texelFetch(edges, ivec2(bins, 0), 0).r) return -1;\n"
    "  int low = 0, high = bins - 1;\n"
    "  while (low < high) {\n"
    "    int middle = (low + high + 1) / 2;\n"
    "    if (texelFetch(edges, ivec2(middle, 0), 0).r <= k) low = middle; else high = middle - 1;\n"
    "  }\n"
    "  return low;\n"
    "}\n"
    "void main() {\n"
    "  int me = int(gl_LocalInvocationIndex);\n"
    "  for (int b = me; b < bins; b += 256) tile[b] = 0u;\n"
    "  barrier();\n"
    "  ivec2 base = ivec2(gl_WorkGroupID.xy) * 64 + ivec2(gl_LocalInvocationID.xy);\n"
    "  for (int j = 0; j < 64; j += 16) {\n"
    "    for (int i = 0; i < 64; i += 16) {\n"
    "      ivec2 p = base + ivec2(i, j);\n"
    "      if (p.x >= size.x || p.y >= size.y) continue;\n"
    "      int b = binOf(texelFetch(source, p, 0)[channel]);\n"
    "      if (b >= 0) atomicAdd(tile[b], 1u);\n"
    "    }\n"
    "  }\n"
    "  barrier();\n"
    "  for (int b = me; b < bins; b += 256) if (tile[b] != 0u) atomicAdd(counts[b], tile[b]);\n"
    "}\n";

const char histogramFragmentBody[] =
    "out vec4 count;\n"
    "void main() { count = vec4(1.0); }\n";

// A texture the layer draws into, with the framebuffer it stays attached to: attaching once and
// binding the framebuffer costs no change of attachment per pass.
struct Target {
  GLuint texture = 0, framebuffer = 0;
  GLint width = 0, height = 0;
};

// What the passes made in this context, at their first use; gone with the context.
struct Objects {
  unsigned generation = 0;
  GLuint vertexArray = 0;  // empty: the passes' vertices come from gl_VertexID
  GLuint reduce[3] = {};
  GLint reduceRect[3] = {};
  GLuint histogram = 0;
  GLint histogramWidth = -1, histogramTexels = -1, histogramChannel = -1, histogramBins = -1;
  GLint histogramRows = -1;
  GLuint edges = 0;
  GLuint histogramCompute = 0;  // and its uniforms, and its counters' buffer
  GLint computeChannel = -1, computeBins = -1, computeSize = -1;
  GLuint computeCounts = 0;
  Target scratch[2];  // the passes' ping-pong: odd passes write the first, even the second
  Target counts;
};
Objects objects;

Objects& current() {
  if (objects.generation != gpgpu::contextGeneration()) {
    objects = Objects{};
    objects.generation = gpgpu::contextGeneration();
  }
  return objects;
}

std::string infoLog(GLuint object, bool program) {
  GLint length = 0;
  (program ? glGetProgramiv : glGetShaderiv)(object, GL_INFO_LOG_LENGTH, &length);
  std::string log(length > 0 ? static_cast<size_t>(length) : 1, '\0');
  GLsizei written = 0;
  (program ? glGetProgramInfoLog : glGetShaderInfoLog)(object, static_cast<GLsizei>(log.size()),
                                                       &written, &log[0]);
  log.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return log;
}

// A program of the layer's own from its two shaders; 0 with the error set if the GL will not
// build it (which a GL 3.0 should not do: the error then holds the GL's log for a report).
GLuint buildProgram(const char* function, const char* vertex, const char* fragment) {
  const GLuint program = glCreateProgram();
  const char* sources[2] = {vertex, fragment};
  const GLenum stages[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
  for (int i = 0; i < 2; ++i) {
    const GLuint shader = glCreateShader(stages[i]);
    glShaderSource(shader, 1, &sources[i], nullptr);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (!compiled) {
      gpgpu::fail("%s: the layer's own %s shader did not compile on this GL: %s", function,
                  i == 0 ? "vertex" : "fragment", infoLog(shader, false).c_str());
      glDeleteShader(shader);
      glDeleteProgram(program);
      return 0;
    }
    glAttachShader(program, shader);
    glDeleteShader(shader);  // goes with the program
  }
  glLinkProgram(program);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    gpgpu::fail("%s: the layer's own program did not link on this GL: %s", function,
                infoLog(program, true).c_str());
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

// A 2D texture of the layer's with no mipmaps (texelFetch() reads an incomplete one as zeros).
GLuint makeTexture() {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return name;
}

// The target made, or grown, to hold at least width x height texels of internalFormat; kept
// between calls at the largest size asked, so that a loop of reductions allocates nothing. Bound
// for drawing; false with the error set when the GL will not allocate it.
bool prepareTarget(const char* function, Target& target, GLint internalFormat, GLenum format,
                   int width, int height) {
  if (target.texture == 0) {
    target.texture = makeTexture();
    glGenFramebuffers(1, &target.framebuffer);
  }
  if (target.width < width || target.height < height) {
    const int w = target.width > width ? target.width : width;
    const int h = target.height > height ? target.height : height;
    glBindTexture(GL_TEXTURE_2D, target.texture);
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, w, h, 0, format, GL_FLOAT, nullptr);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
      target.width = target.height = 0;
      return gpgpu::fail("%s: the GL did not allocate a %d x %d scratch texture: %s", function, w,
                         h, gpgpu::glErrorName(error));
    }
    target.width = w;
    target.height = h;
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.framebuffer);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.texture,
                           0);
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.framebuffer);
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
const gpgpu::Gl* enterResult(const char* function, GLuint texture, gpgpu::TextureShape* shape) {
  const gpgpu::Gl* g = gpgpu::enter(function);
  if (g == nullptr || !needGl30(function) || !gpgpu::noPendingError(function) ||
      !gpgpu::checkTexture(function, "texture", texture, shape)) {
    return nullptr;
  }
  return g;
}

// The GL error of the call's own work, if any.
bool noErrorFrom(const char* function, const char* what) {
  const GLenum error = glGetError();
  if (error == GL_NO_ERROR) return true;
  return gpgpu::fail("%s: %s failed with %s", function, what, gpgpu::glErrorName(error));
}

// The float32 sum of count values of one channel, by the same pairwise tree as the passes, so
// that a sum is float32's whether or not a pass ran (an overflow is an infinity either way).
float pairwiseSum(const float* partials, int first, int count, int channel) {
  if (count == 1) return partials[4 * first + channel];
  const int half = count / 2;
  return pairwiseSum(partials, first, half, channel) +
         pairwiseSum(partials, first + half, count - half, channel);
}

// Combines the last partials on the CPU; a NaN among them is the minimum's and maximum's result,
// as it was in the passes.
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

int ceilDiv(int a, int b) { return (a + b - 1) / b; }

}  // namespace

int gpgpuReduce(GLuint texture, int x, int y, int width, int height, int op, double* result) {
  static const char function[] = "gpgpuReduce";
  gpgpu::TextureShape shape{};
  const gpgpu::Gl* g = enterResult(function, texture, &shape);
  if (g == nullptr) return 0;
  if (op != GPGPU_SUM && op != GPGPU_MIN && op != GPGPU_MAX) {
    return gpgpu::fail("%s: op %d is none of GPGPU_SUM (%d), GPGPU_MIN (%d), GPGPU_MAX (%d)",
                       function, op, GPGPU_SUM, GPGPU_MIN, GPGPU_MAX);
  }
  if (result == nullptr) return gpgpu::fail("%s: result is NULL", function);
  if (width < 1 || height < 1) {
    return gpgpu::fail("%s: the rectangle's size %d x %d is empty; width and height are at least 1",
                       function, width, height);
  }
  if (x < 0 || y < 0 || static_cast<int64_t>(x) + width > shape.width ||
      static_cast<int64_t>(y) + height > shape.height) {
    return gpgpu::fail("%s: the rectangle %d x %d at (%d, %d) is not inside texture %u, %d x %d",
                       function, width, height, x, y, texture, shape.width, shape.height);
  }
  const Format format = formatOf(GL_RGBA32F);

  Objects& o = current();
  float partials[4 * finishLimit];
  int rect[4] = {x, y, width, height};
  {
    gpgpu::SetAside aside(*g);
    const int index = op - GPGPU_SUM;
    if (o.reduce[index] == 0) {
      o.reduce[index] = buildProgram(function, (programHead() + vertexBody).c_str(),
                                     reduceSource(operations[index]).c_str());
      if (o.reduce[index] == 0) return 0;
      glUseProgram(o.reduce[index]);
      glUniform1i(glGetUniformLocation(o.reduce[index], "source"), 0);
      o.reduceRect[index] = glGetUniformLocation(o.reduce[index], "rect");
    }
    if (o.vertexArray == 0) glGenVertexArrays(1, &o.vertexArray);
    glBindVertexArray(o.vertexArray);
    glUseProgram(o.reduce[index]);

    GLuint source = texture;
    for (int pass = 0; static_cast<int64_t>(rect[2]) * rect[3] > finishLimit; ++pass) {
      const int w = ceilDiv(rect[2], blockSide), h = ceilDiv(rect[3], blockSide);
      Target& target = o.scratch[pass % 2];
      // The first scratch holds the first pass's output, the largest it is ever asked for.
      if (!prepareTarget(function, target, GL_RGBA32F, GL_RGBA, w, h)) return 0;
      glBindTexture(GL_TEXTURE_2D, source);
      glUniform4i(o.reduceRect[index], rect[0], rect[1], rect[2], rect[3]);
      glViewport(0, 0, w, h);
      glDrawArrays(GL_TRIANGLES, 0, 3);
      source = target.texture;
      rect[0] = rect[1] = 0;
      rect[2] = w;
      rect[3] = h;
    }
    if (source == texture) {
      if (!gpgpu::readRectangle(function, texture, rect[0], rect[1], rect[2], rect[3], GL_RGBA,
                                partials)) {
        return 0;
      }
    } else {
      const Target& last = source == o.scratch[0].texture ? o.scratch[0] : o.scratch[1];
      glBindFramebuffer(GL_READ_FRAMEBUFFER, last.framebuffer);
      glReadPixels(0, 0, rect[2], rect[3], GL_RGBA, GL_FLOAT, partials);
    }
  }
  if (!noErrorFrom(function, "the reduction")) return 0;
  finish(op, partials, rect[2] * rect[3], format.channels, result);
  gpgpu::clearError();
  return 1;
}

namespace {

// The bin edges as numpy.linspace(low, high, bins + 1) works them out, in double, then rounded to
// the texels' float, as numpy.histogram compares a float32 array with edges of its own type; each
// as its key, the integer that orders as the float does (programHead() says how).
std::vector<GLint> binEdgeKeys(int bins, double low, double high) {
  std::vector<GLint> keys(static_cast<size_t>(bins) + 1);
  const double delta = high - low, step = delta / bins;
  for (int b = 0; b <= bins; ++b) {
    // Two roundings, the product's and the sum's, as numpy's y = arange * step; y += start.
    double edge =
        step != 0.0 ? static_cast<double>(b) * step : static_cast<double>(b) / bins * delta;
    edge += low;
    const float rounded = static_cast<float>(b == bins ? high : edge);
    int32_t bits = 0;
    std::memcpy(&bits, &rounded, sizeof bits);
    keys[static_cast<size_t>(b)] = bits >= 0 ? bits : -(bits & 0x7fffffff);
  }
  return keys;
}

// The histogram by the compute shader, into counts; the edges are bound to unit 1 already and the
// host's state set aside but for the shader storage buffer bindings, which are put back here.
bool computeHistogram(const char* function, Objects& o, GLuint texture,
                      const gpgpu::TextureShape& shape, int channel, int bins,
                      unsigned int* counts) {
  if (o.histogramCompute == 0) {
    const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
    const std::string source = std::string("#version 430\n") + bitHelpers + histogramComputeBody;
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (!compiled) {
      gpgpu::fail("%s: the layer's own compute shader did not compile on this GL: %s", function,
                  infoLog(shader, false).c_str());
      glDeleteShader(shader);
      return false;
    }
    o.histogramCompute = glCreateProgram();
    glAttachShader(o.histogramCompute, shader);
    glDeleteShader(shader);
    glLinkProgram(o.histogramCompute);
    GLint linked = GL_FALSE;
    glGetProgramiv(o.histogramCompute, GL_LINK_STATUS, &linked);
    if (!linked) {
      gpgpu::fail("%s: the layer's own compute program did not link on this GL: %s", function,
                  infoLog(o.histogramCompute, true).c_str());
      glDeleteProgram(o.histogramCompute);
      o.histogramCompute = 0;
      return false;
    }
    glUseProgram(o.histogramCompute);
    glUniform1i(glGetUniformLocation(o.histogramCompute, "source"), 0);
    glUniform1i(glGetUniformLocation(o.histogramCompute, "edges"), 1);
    o.computeChannel = glGetUniformLocation(o.histogramCompute, "channel");
    o.computeBins = glGetUniformLocation(o.histogramCompute, "bins");
    o.computeSize = glGetUniformLocation(o.histogramCompute, "size");
    glGenBuffers(1, &o.computeCounts);
  }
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
  glUseProgram(o.histogramCompute);
  glUniform1i(o.computeChannel, channel);
  glUniform1i(o.computeBins, bins);
  glUniform2i(o.computeSize, shape.width, shape.height);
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
  const gpgpu::Gl* g = enterResult(function, texture, &shape);
  if (g == nullptr) return 0;
  const Format format = formatOf(GL_RGBA32F);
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

  const int64_t texels = static_cast<int64_t>(shape.width) * shape.height;
  const int rows = static_cast<int>((texels + pointsPerRow - 1) / pointsPerRow);
  const std::vector<GLint> edges = binEdgeKeys(bins, low, high);
  std::vector<float> tallies(static_cast<size_t>(bins) * static_cast<size_t>(rows));
  Objects& o = current();
  {
    gpgpu::SetAside aside(*g);
    if (o.histogram == 0) {
      o.histogram = buildProgram(function, (programHead() + histogramVertexBody).c_str(),
                                 (programHead() + histogramFragmentBody).c_str());
      if (o.histogram == 0) return 0;
      glUseProgram(o.histogram);
      glUniform1i(glGetUniformLocation(o.histogram, "source"), 0);
      glUniform1i(glGetUniformLocation(o.histogram, "edges"), 1);
      o.histogramWidth = glGetUniformLocation(o.histogram, "width");
      o.histogramTexels = glGetUniformLocation(o.histogram, "texels");
      o.histogramChannel = glGetUniformLocation(o.histogram, "channel");
      o.histogramBins = glGetUniformLocation(o.histogram, "bins");
      o.histogramRows = glGetUniformLocation(o.histogram, "rows");
    }
    if (o.vertexArray == 0) glGenVertexArrays(1, &o.vertexArray);
    glActiveTexture(GL_TEXTURE1);
    if (o.edges == 0) o.edges = makeTexture();
    glBindTexture(GL_TEXTURE_2D, o.edges);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32I, bins + 1, 1, 0, GL_RED_INTEGER, GL_INT, edges.data());
    glActiveTexture(GL_TEXTURE0);
    if (!noErrorFrom(function, "setting up the bin edges")) return 0;
    if (GLEW_VERSION_4_3 && bins <= computeBinLimit) {
      std::vector<GLuint> computed(static_cast<size_t>(bins));
      if (!computeHistogram(function, o, texture, shape, channel, bins, computed.data()) ||
          !noErrorFrom(function, "the histogram")) {
        return 0;
      }
      std::copy(computed.begin(), computed.end(), counts);
      gpgpu::clearError();
      return 1;
    }
    if (!prepareTarget(function, o.counts, GL_R32F, GL_RED, bins, rows)) return 0;
    static const float zero[4] = {};
    glViewport(0, 0, bins, rows);
    glClearBufferfv(GL_COLOR, 0, zero);
    glBindTexture(GL_TEXTURE_2D, texture);
    glBindVertexArray(o.vertexArray);
    glUseProgram(o.histogram);
    glUniform1i(o.histogramWidth, shape.width);
    glUniform1i(o.histogramTexels, static_cast<GLint>(texels));
    glUniform1i(o.histogramChannel, channel);
    glUniform1i(o.histogramBins, bins);
    glUniform1i(o.histogramRows, rows);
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
  if (!noErrorFrom(function, "the histogram")) return 0;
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
