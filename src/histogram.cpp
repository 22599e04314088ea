// Histograms of a texture, on the GPU.
//
// A histogram works out each value's bin directly from the range, then makes it right by the
// edges beside it (a search only where the range is such that the arithmetic can be further off),
// so that the bins are those of the edges exactly, whatever the rounding of a division would say
// (see histogramFind). Where the GL has compute shaders, workgroups count tiles in shared memory
// and add them to a buffer; elsewhere it draws one point per texel, with additive blending, into a
// row of float counters per 2^24 texels (a float counts exactly up to 2^24). Measured on llvmpipe
// at 2048 x 2048 and 256 bins, each bin found by a binary search of the edges: the points took 460
// to 510 ms, 15 times numpy.histogram; the compute shader 24 ms, 4 times a compute shader that
// bins bytes directly. With the direct bin the compute shader took 7 to 10 ms (1.4 times that
// one); with a byte's bin looked up (or the byte itself, where each byte has a bin), and the
// channel and the tile constants of the program, it is at that one's time (see
// docs/performance.md). Both need GL 3.0 (texelFetch, gl_VertexID, float render
// targets), which every GL the library runs on has; neither depends on what the host left bound
// or enabled (see PassSetAside in internal.h).
//
// Every format of the layer's table is counted, each value read as its key, as the reductions
// read it (see passes.h and reduce.cpp).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "internal.h"
#include "passes.h"

using gpgpu::sourceCode;
using gpgpu::sourceCount;
using gpgpu::Target;

namespace {

constexpr int pointsPerRow = 1 << 24;    // points counted in one row: a float holds 2^24 exactly
constexpr int pointsPerInstance = 4096;  // a histogram's points, in instances of this many

// How a histogram's program finds a bin (see histogramFind and EdgeKeys::finding).
constexpr int corrected = 0, searched = 1, tabled = 2, everyByte = 3, findings = 4;

// A value's bin is worked out directly, floor((v - low) * bins / (high - low)) in float, and then
// put right by comparing its key with the lower edges of that bin and of the next: the rounding of
// the float arithmetic and of the edges can put a value beside an edge one bin off, never the
// comparisons. Where the guess can be further off than that (see EdgeKeys::finding: a range of
// a few float32 ulps split into many bins, whose rounded edges repeat, or one too wide for a
// float's arithmetic), the programs built with SEARCHING search the bins the two comparisons have
// not ruled out, so the counts are those of the edges exactly whatever the arithmetic says. A
// byte, which has 256 values only, takes its bin from a table of them made on the CPU by the same
// edges (programs built with TABLED): a lookup in place of the guess and its correction, exact
// whatever the range. The keys are compared (see programHead() and
// sourceCode), so that a subnormal value is not taken for zero by a GL that flushes them, and an
// integer is compared as itself; the edges come as keys already (see edgeKeys()): the lower edges
// of the first reach bins, then the highest key counted, first and last being the lowest and that
// highest. Bins past reach have lower edges beyond every key, and are never found.
const char histogramUniforms[] =
    "uniform int bins, reach;\n"
    "uniform uint first, last;\n"
    "uniform float origin, scale;\n"
    "#ifdef TABLED\n"
    "uniform int byteBins[256];  // each byte's bin, -1 for none\n"
    "#endif\n";
const char histogramFind[] =
    "#ifdef SEARCHING\n"
    "// The last bin of low to high whose lower edge is at most k, that of low being so.\n"
    "int searchBin(uint k, int low, int high) {\n"
    "  while (low < high) {\n"
    "    int middle = (low + high + 1) / 2;\n"
    "    if (edge(middle) <= k) low = middle; else high = middle - 1;\n"
    "  }\n"
    "  return low;\n"
    "}\n"
    "#endif\n"
    "int binOf(ivec2 p) {\n"
    "  uint k;\n"
    "#if defined(EVERY_BYTE)\n"
    "  keyAt(p, k);  // a byte's is always a key\n"
    "  return int(k);\n"
    "#elif defined(TABLED)\n"
    "  keyAt(p, k);\n"
    "  return byteBins[k];\n"
    "#else\n"
    "  if (!keyAt(p, k) || k < first || k > last) return -1;\n"
    "  float t = estimate(k);\n"
    "  // NaN or below 1 is bin 0, beyond the last bin the last: edge(0) <= k <= last.\n"
    "  int b = t >= 1.0 ? (t < float(reach) ? int(t) : reach - 1) : 0;\n"
    "#ifdef SEARCHING\n"
    "  if (k < edge(b)) {  // b is above 0 here, as edge(0) is first\n"
    "    b -= 1;\n"
    "    if (k < edge(b)) b = searchBin(k, 0, b - 1);\n"
    "  } else if (b < reach - 1 && k >= edge(b + 1)) {\n"
    "    b += 1;\n"
    "    if (b < reach - 1 && k >= edge(b + 1)) b = searchBin(k, b + 1, reach - 1);\n"
    "  }\n"
    "  return b;\n"
    "#else\n"
    "  // Without branches: a GL that runs invocations side by side under a mask (llvmpipe) runs\n"
    "  // both sides of every if. edge(reach) is last, so b + 1 is always an edge.\n"
    "  uvec2 both = edgesOf(b);\n"
    "  uint lower = both.x, upper = both.y;\n"
    "  return b - (k < lower ? 1 : 0) + (k >= upper && b < reach - 1 ? 1 : 0);\n"
    "#endif\n"
    "#endif\n"
    "}\n";

// The direct bin, in float, from a value's key, for each kind of source (see directBin()): a float
// texel's value comes back from its key's bits (a subnormal one may flush to zero here, which only
// moves the guess); an integer's or a byte's from its distance to the lowest key counted, worked
// out in integers first so that a float's 24 bits need only hold the distance.
const char* const estimateCode[sourceCount] = {
    "",
    "float estimate(uint k) {\n"
    "  int i = int(k ^ 0x80000000u);\n"
    "  float v = intBitsToFloat(i >= 0 ? i : (-i) | int(0x80000000u));\n"
    "  return (v - origin) * scale;\n"
    "}\n",
    "float estimate(uint k) { return float(k - first) * scale + origin; }\n",
    "float estimate(uint k) { return float(k - first) * scale + origin; }\n",
    "float estimate(uint k) { return float(k - first) * scale + origin; }\n",
};

// The edges, in a row of a texture: texel b holds the lower edges of bins b and b + 1 (see
// edgeTexels()), both bins' edges in one texelFetch(). A texture, not a storage buffer, for the
// compute shader too: llvmpipe reads a buffer at an index that differs between invocations one
// invocation at a time, a texture's texels side by side (measured: a third less time).
const char histogramEdges[] =
    "uniform usampler2D edges;\n"
    "uint edge(int b) { return texelFetch(edges, ivec2(b, 0), 0).r; }\n"
    "uvec2 edgesOf(int b) { return texelFetch(edges, ivec2(b, 0), 0).rg; }\n";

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

// The source of a histogram's shader: its head, the source's sampler and keys, the bin, body. The
// channel is a constant of the program, not a uniform: a component picked by a uniform is a
// choice among the four made at every texel, where a constant one is read alone. So is a compute
// shader's tile side (0 for the points), whose loops the compiler then lays out in full; and
// wholeTiles leaves out the test of each texel against the texture's sides, for tiles that cover
// the texture exactly; there a compute shader reads bytes with textureGather(), four texels a
// call (llvmpipe at 2048 x 2048: a tenth less time than one texelFetch() a texel).
std::string histogramSource(const std::string& head, int finding, int source, int channel,
                            int tile, bool wholeTiles, const char* body) {
  static const char* const defines[findings] = {"", "#define SEARCHING\n", "#define TABLED\n",
                                                  "#define EVERY_BYTE\n"};
  return head + defines[finding] + (wholeTiles ? "#define WHOLE_TILES\n" : "") +
         (wholeTiles && (finding == everyByte || finding == tabled) ? "#define GATHER\n" : "") +
         "const int tileSide = " + std::to_string(tile) + ";\n" + "uniform " +
         sourceCode[source].sampler + " source;\n" + "const int channel = " +
         std::to_string(channel) + ";\n" + sourceCode[source].key + histogramUniforms +
         estimateCode[source] + histogramEdges + histogramFind + body;
}

// Where the GL has compute shaders (GL 4.3; llvmpipe has them, softpipe's GL 3.3 not): each
// workgroup of 8 x 8 invocations counts a tile of texels into counters of its own in shared
// memory, then adds those to the buffer's, so that the atomic additions on the buffer are one per
// bin and tile. The tile is the largest of 256, 128 and 64 texels a side that still makes 64
// workgroups, enough for every thread of a software GL: on llvmpipe at 2048 x 2048 the workgroups
// of 256 x 256 took a seventh less time than those of 64 x 64, whose set-up, barriers and additions
// to the buffer are sixteen times as many.
constexpr int computeBinLimit = 4096;

int computeTile(int width, int height) {
  for (int tile = 256; tile > 64; tile /= 2) {
    if (static_cast<int64_t>((width + tile - 1) / tile) * ((height + tile - 1) / tile) >= 64) {
      return tile;
    }
  }
  return 64;
}

const char histogramComputeBody[] =
    "layout(local_size_x = 8, local_size_y = 8) in;\n"
    "uniform ivec2 size;\n"
    "layout(std430, binding = 0) buffer Counts { uint counts[]; };\n"
    "// Bins of a byte each are 256, known to the compiler: their loops are laid out in full.\n"
    "#ifdef EVERY_BYTE\n"
    "#define TILE_BINS 256\n"
    "shared uint tile[256];\n"
    "#else\n"
    "#define TILE_BINS bins\n"
    "shared uint tile[4096];\n"
    "#endif\n"
    "void main() {\n"
    "  int me = int(gl_LocalInvocationIndex);\n"
    "  for (int b = me; b < TILE_BINS; b += 64) tile[b] = 0u;\n"
    "  barrier();\n"
    "#ifdef GATHER\n"
    "  // Bytes four at a time: each invocation takes blocks of 2 x 2 texels, read in one\n"
    "  // textureGather() at the corner they share.\n"
    "  ivec2 origin = ivec2(gl_WorkGroupID.xy) * tileSide + 2 * ivec2(gl_LocalInvocationID.xy);\n"
    "  for (int j = 0; j < tileSide; j += 16) {\n"
    "    for (int i = 0; i < tileSide; i += 16) {\n"
    "      vec2 at = vec2(origin + ivec2(i + 1, j + 1)) / vec2(size);\n"
    "      uvec4 k = uvec4(round(textureGather(source, at, channel) * 255.0));\n"
    "#ifdef EVERY_BYTE\n"
    "      for (int c = 0; c < 4; ++c) atomicAdd(tile[k[c]], 1u);\n"
    "#else\n"
    "      for (int c = 0; c < 4; ++c) {\n"
    "        int b = byteBins[k[c]];\n"
    "        if (b >= 0) atomicAdd(tile[b], 1u);\n"
    "      }\n"
    "#endif\n"
    "    }\n"
    "  }\n"
    "#else\n"
    "  ivec2 base = ivec2(gl_WorkGroupID.xy) * tileSide + ivec2(gl_LocalInvocationID.xy);\n"
    "  for (int j = 0; j < tileSide; j += 8) {\n"
    "    for (int i = 0; i < tileSide; i += 8) {\n"
    "      ivec2 p = base + ivec2(i, j);\n"
    "      #ifndef WHOLE_TILES\n"
    "      if (p.x >= size.x || p.y >= size.y) continue;\n"
    "      #endif\n"
    "#ifdef EVERY_BYTE\n"
    "      atomicAdd(tile[binOf(p)], 1u);\n"
    "#else\n"
    "      int b = binOf(p);\n"
    "      if (b >= 0) atomicAdd(tile[b], 1u);\n"
    "#endif\n"
    "    }\n"
    "  }\n"
    "#endif\n"
    "  barrier();\n"
    "  for (int b = me; b < TILE_BINS; b += 64) if (tile[b] != 0u) atomicAdd(counts[b], tile[b]);\n"
    "}\n";

const char histogramFragmentBody[] =
    "out vec4 count;\n"
    "void main() { count = vec4(1.0); }\n";

// A histogram's program, for one kind of source, and its uniforms.
struct HistogramProgram {
  GLuint program = 0;
  GLint width = -1, texels = -1, bins = -1, reach = -1, rows = -1, size = -1;
  GLint first = -1, last = -1, origin = -1, scale = -1, byteBins = -1;
};

// The keys a histogram's bins are found by (see histogramFind): the lower edges of the first
// reach bins, then the highest key counted. reach is 0 when no value of the format is counted.
// origin and scale give the direct bin: (v - origin) * scale for a float texel's value v, and
// (k - keys[0]) * scale + origin for the key k of an integer. finding says how the guess is made
// right: by the edges beside it (corrected), or by a search where it can be more than a bin off
// (searched); a byte's bin is not guessed but looked up in byteBins (tabled).
struct EdgeKeys {
  std::vector<GLuint> keys;
  int reach = 0;
  float origin = 0.0f, scale = 0.0f;
  int finding = searched;
  std::vector<GLint> byteBins;  // tabled: the bin of each byte, -1 for a byte not counted
};

// What the histograms made in a context, at their first use; gone with the context.
struct HistogramState {
  static constexpr gpgpu::Part part = gpgpu::Part::histograms;
  GLuint vertexArray = 0;  // empty: the points come from gl_VertexID
  // Per kind of source, way of finding bins and channel; a compute shader's also by whether its
  // tiles cover the texture exactly.
  HistogramProgram points[sourceCount][findings][4];
  std::map<int, HistogramProgram> compute;  // by computeVariant()
  GLuint edges = 0;
  GLuint computeCounts = 0;  // the compute shader's counters, of room for computeBins
  int computeBins = 0;
  // The edges of the last call, for a histogram asked again of the same bins and range.
  EdgeKeys lastEdges;
  int edgesKind = -1, edgesBins = 0;
  double edgesLow = 0.0, edgesHigh = 0.0;
  Target counts;
};


// A double as the nearest float within float's finite range (a range's end beyond it, say).
float finiteFloat(double value) {
  const double most = std::numeric_limits<float>::max();
  return static_cast<float>(std::min(std::max(value, -most), most));
}

// The direct bin's origin and scale (see EdgeKeys) for the keys of kind found already, and whether
// the guess can be more than a bin off. It is at most one off when what the float arithmetic
// and the edges' roundings can move a value by, in bins, is well below one: each of the float
// operations (the conversion of a distance, the subtraction, the product, and origin's and
// scale's own roundings) rounds by at most 2^-24 of its result, which is within about bins of a
// value counted; a float edge is within half a float32 ulp of its double, and a double edge
// within a few double ulps of numpy's exact one; a GL that flushes subnormals moves a float by
// less than FLT_MIN. Beyond the floats' range (a width overflowing a float, a scale below the
// normal floats) the arithmetic says nothing, and the bins are searched.
void directBin(int kind, int bins, double low, double high, EdgeKeys& edges) {
  const double delta = high - low, most = std::numeric_limits<float>::max();
  const double least = std::numeric_limits<float>::min();
  if (!std::isfinite(delta)) return;
  const double extent = std::max(std::fabs(low), std::fabs(high)), perValue = bins / delta;
  double moved = bins * std::ldexp(1.0, -20);  // the float operations' roundings, in bins
  if (kind == GPGPU_KIND_FLOAT) {
    edges.origin = finiteFloat(low);
    edges.scale = finiteFloat(perValue);
    // Half an ulp of float32 at the range's largest end, for the edges and for origin, and the
    // subtraction's rounding, at most an ulp of twice that; and the subnormals flushed.
    const double ulp = std::ldexp(1.0, std::ilogb(std::max(extent, least)) - 23);
    moved += (8.0 * ulp + 4.0 * least) * perValue;
    const bool near = 2.0 * extent <= most && perValue >= least && perValue <= most;
    edges.finding = near && moved <= 0.5 ? corrected : searched;
    return;
  }
  const double unit = kind == GPGPU_KIND_NORMALISED ? 1.0 / 255.0 : 1.0;
  edges.origin = finiteFloat((gpgpu::valueOfKey(kind, edges.keys[0]) - low) / delta * bins);
  edges.scale = finiteFloat(unit * perValue);
  moved += std::ldexp(extent, -48) * perValue;
  const bool near = unit * perValue >= least && unit * perValue <= most;
  edges.finding = near && moved <= 0.5 ? corrected : searched;
  if (kind == GPGPU_KIND_NORMALISED) {
    // Each byte's bin by the edges: the last whose lower edge is at most the byte, none for one
    // below the first edge or above the highest byte counted.
    edges.finding = tabled;
    edges.byteBins.assign(256, -1);
    const GLuint last = edges.keys[static_cast<size_t>(edges.reach)];
    int bin = 0;
    for (GLuint k = edges.keys[0]; k <= last; ++k) {
      while (bin + 1 < edges.reach && edges.keys[static_cast<size_t>(bin) + 1] <= k) ++bin;
      edges.byteBins[k] = bin;
    }
    // Bins of a byte each, 256 of them, are the bytes themselves: no lookup is needed.
    bool identity = true;
    for (GLint k = 0; k < 256 && identity; ++k) identity = edges.byteBins[k] == k;
    if (identity) edges.finding = everyByte;
  }
}

// The uniforms that find a bin (see histogramFind), in p's program, in use.
void setBinUniforms(const HistogramProgram& p, int bins, const EdgeKeys& edges) {
  glUniform1i(p.bins, bins);
  glUniform1i(p.reach, edges.reach);
  glUniform1ui(p.first, edges.keys[0]);
  glUniform1ui(p.last, edges.keys[static_cast<size_t>(edges.reach)]);
  glUniform1f(p.origin, edges.origin);
  glUniform1f(p.scale, edges.scale);
  if (edges.finding == tabled) glUniform1iv(p.byteBins, 256, edges.byteBins.data());
}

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
  EdgeKeys result{};
  result.reach = bins;
  if (kind == GPGPU_KIND_FLOAT) {
    for (double edge : edges) {
      const float rounded = static_cast<float>(edge);
      int32_t bits = 0;
      std::memcpy(&bits, &rounded, sizeof bits);
      const int64_t key = bits >= 0 ? bits : -(bits & 0x7fffffff);
      result.keys.push_back(static_cast<GLuint>(key + (1ll << 31)));
    }
    directBin(kind, bins, low, high, result);
    return result;
  }
  const uint64_t keyCount = kind == GPGPU_KIND_NORMALISED ? 256 : 1ull << 32;
  // The least key whose value is at least (above, if strictly) edge; keyCount if none is.
  const auto leastKey = [&](double edge, bool strictly) {
    uint64_t first = 0, beyond = keyCount;
    while (first < beyond) {
      const uint64_t middle = first + (beyond - first) / 2;
      const double value = gpgpu::valueOfKey(kind, middle);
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
  if (result.reach > 0) directBin(kind, bins, low, high, result);
  return result;
}

// The edges' texels (see histogramEdges): each key beside the next, the last beside 0.
std::vector<GLuint> edgeTexels(const EdgeKeys& edges) {
  std::vector<GLuint> texels;
  texels.reserve(2 * edges.keys.size());
  for (size_t i = 0; i < edges.keys.size(); ++i) {
    texels.push_back(edges.keys[i]);
    texels.push_back(i + 1 < edges.keys.size() ? edges.keys[i + 1] : 0u);
  }
  return texels;
}

// A histogram's program for source and channel, built at its first use: points drawn (compute
// false) or a compute shader; false with the error set if the GL will not build it.
bool histogramProgram(const char* function, int source, int finding, int channel, bool compute,
                      int tile, bool wholeTiles, HistogramProgram& p) {
  if (p.program != 0) return true;
  if (!compute) {
    const std::string vertex = histogramSource(gpgpu::programHead(), finding, source, channel,
                                               0, false, histogramVertexBody);
    p.program = gpgpu::buildPassProgram(function, vertex.c_str(),
                                        (gpgpu::programHead() + histogramFragmentBody).c_str());
    if (p.program == 0) return false;
  } else {
    const std::string text =
        histogramSource(std::string("#version 430\n") + gpgpu::bitHelpers, finding, source,
                        channel, tile, wholeTiles, histogramComputeBody);
    p.program = gpgpu::buildComputeProgram(function, text);
    if (p.program == 0) return false;
  }
  glUseProgram(p.program);
  glUniform1i(glGetUniformLocation(p.program, "source"), 0);
  glUniform1i(glGetUniformLocation(p.program, "edges"), 1);
  p.width = glGetUniformLocation(p.program, "width");
  p.texels = glGetUniformLocation(p.program, "texels");
  p.bins = glGetUniformLocation(p.program, "bins");
  p.reach = glGetUniformLocation(p.program, "reach");
  p.rows = glGetUniformLocation(p.program, "rows");
  p.size = glGetUniformLocation(p.program, "size");
  p.first = glGetUniformLocation(p.program, "first");
  p.last = glGetUniformLocation(p.program, "last");
  p.origin = glGetUniformLocation(p.program, "origin");
  p.scale = glGetUniformLocation(p.program, "scale");
  p.byteBins = glGetUniformLocation(p.program, "byteBins");
  return true;
}

// The histogram by the compute shader, into counts; the host's state set aside, and its shader
// storage buffer bindings here.
bool computeHistogram(const char* function, HistogramState& o, GLuint texture,
                      const gpgpu::TextureShape& shape, int channel, int bins,
                      const EdgeKeys& edges, unsigned int* counts) {
  const int tile = computeTile(shape.width, shape.height);
  const bool wholeTiles = shape.width % tile == 0 && shape.height % tile == 0;
  const int variant =
      (((shape.format->kind * findings + edges.finding) * 4 + channel) * 512 + tile) * 2 +
      (wholeTiles ? 1 : 0);
  HistogramProgram& p = o.compute[variant];
  if (!histogramProgram(function, shape.format->kind, edges.finding, channel, true, tile,
                        wholeTiles, p)) {
    return false;
  }
  if (o.computeCounts == 0) glGenBuffers(1, &o.computeCounts);
  const gpgpu::StorageBufferSetAside buffers;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, o.computeCounts);
  if (o.computeBins < bins) {
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bins * sizeof(GLuint)), nullptr,
                 GL_STREAM_READ);
    o.computeBins = bins;
  }
  gpgpu::zeroStorage(static_cast<GLsizeiptr>(bins * sizeof(GLuint)));
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, o.computeCounts);
  glBindTexture(GL_TEXTURE_2D, texture);
  glUseProgram(p.program);
  setBinUniforms(p, bins, edges);
  glUniform2i(p.size, shape.width, shape.height);
  glDispatchCompute(static_cast<GLuint>((shape.width + tile - 1) / tile),
                    static_cast<GLuint>((shape.height + tile - 1) / tile), 1);
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(bins * sizeof(GLuint)),
                     counts);
  return true;
}

}  // namespace

int gpgpuHistogram(GLuint texture, int channel, int bins, double low, double high,
                   unsigned int* counts) {
  static const char function[] = "gpgpuHistogram";
  gpgpu::TextureShape shape{};
  const gpgpu::GlOffers* g = gpgpu::checkResultSource(function, texture, &shape);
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

  HistogramState& o = gpgpu::layerPart<HistogramState>();
  if (o.edgesKind != format.kind || o.edgesBins != bins || o.edgesLow != low ||
      o.edgesHigh != high) {
    o.edgesKind = -1;
    o.lastEdges = edgeKeys(format.kind, bins, low, high);
    o.edgesKind = format.kind;
    o.edgesBins = bins;
    o.edgesLow = low;
    o.edgesHigh = high;
  }
  const EdgeKeys& edges = o.lastEdges;
  if (edges.reach == 0) {
    // The range holds no value of the format (a uint texture's range of -5 to -1, say).
    std::fill(counts, counts + bins, 0u);
    gpgpu::clearError();
    return 1;
  }
  const int source = format.kind;
  const int64_t texels = static_cast<int64_t>(shape.width) * shape.height;
  const int rows = static_cast<int>((texels + pointsPerRow - 1) / pointsPerRow);
  std::vector<float> tallies;
  if (!gpgpu::hostPassesAllowed(function, *g)) return 0;
  {
    gpgpu::PassSetAside aside(*g);
    if (edges.finding == corrected || edges.finding == searched) {
      // A byte's bin comes from its table, which the program's uniforms hold: no edges to read.
      glActiveTexture(GL_TEXTURE1);
      if (o.edges == 0) o.edges = gpgpu::makePassTexture();
      glBindTexture(GL_TEXTURE_2D, o.edges);
      const std::vector<GLuint> pairs = edgeTexels(edges);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RG32UI, edges.reach + 1, 1, 0, GL_RG_INTEGER,
                   GL_UNSIGNED_INT, pairs.data());
      glActiveTexture(GL_TEXTURE0);
      if (!gpgpu::noErrorFrom(function, "setting up the bin edges")) return 0;
    }
    if (g->computeShaders && bins <= computeBinLimit) {
      std::vector<GLuint> computed(static_cast<size_t>(bins));
      if (!computeHistogram(function, o, texture, shape, channel, bins, edges,
                            computed.data()) ||
          !gpgpu::noErrorFrom(function, "the histogram")) {
        return 0;
      }
      std::copy(computed.begin(), computed.end(), counts);
      gpgpu::clearError();
      return 1;
    }
    HistogramProgram& p = o.points[source][edges.finding][channel];
    if (!histogramProgram(function, source, edges.finding, channel, false, 0, false, p)) return 0;
    if (!gpgpu::prepareTarget(function, o.counts, GL_R32F, 1, bins, rows)) return 0;
    tallies.resize(static_cast<size_t>(bins) * static_cast<size_t>(rows));
    static const float zero[4] = {};
    glViewport(0, 0, bins, rows);
    glClearBufferfv(GL_COLOR, 0, zero);
    glBindTexture(GL_TEXTURE_2D, texture);
    if (o.vertexArray == 0) glGenVertexArrays(1, &o.vertexArray);
    glBindVertexArray(o.vertexArray);
    glUseProgram(p.program);
    glUniform1i(p.width, shape.width);
    glUniform1i(p.texels, static_cast<GLint>(texels));
    setBinUniforms(p, bins, edges);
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
    // Off again for an owned context, where the state after a pass is the layer's to keep.
    glDisable(GL_PROGRAM_POINT_SIZE);
    glDisable(GL_BLEND);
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
