// Prefix scans (running sums, minima and maxima per channel) of a texture's rectangle, on the GPU.
//
// The rectangle's texels are one sequence, as a texel array lays them out: a row's texels from the
// left, rows from the bottom up. A scan cuts the sequence into blocks of 8 texels: a pass writes
// each block's total (a pairwise tree) into a scratch texture, and so on level by level until a
// level fits a block; then, from the top down, a pass a level writes each element's prefix, the
// tree of its block's elements up to it combined with its block's prefix from the level above,
// at the first level straight into the output's rectangle, or, where the output is the texture
// itself or an integer sum's range is to be checked first, into a scratch texture of the
// rectangle's shape, which one more pass writes into the output. A float sum's error so grows with the depth of the trees (about
// 1.33 log2 n additions on a texel's way, see gpgpu.h), not with n as a running sum's does, and
// the minimum and maximum, which only pick, are exact. Each pass reads about eight texels a
// fragment at most, where a log-step scan (texel i combining i - 1, i - 2, i - 4, ... of the pass
// before) drew ceil(log2 n) passes over the whole rectangle: at 2048 x 2048 on llvmpipe 7.5 copy
// passes' time instead of 70.
//
// Integer sums are carried in 64 bits a channel (two 32-bit halves in two scratch textures, added
// in 16-bit parts so that no 32-bit addition ever overflows), which holds every partial sum of at
// most 2^30 texels exactly. Before anything is written, one more pass marks every texel whose sum
// leaves the format's range, and a minimum over the marks (gpgpuReduce()) gives the first place:
// the refusal is found on the GPU without reading the sums back.
//
// This is the fragment path, which a GL without compute shaders takes (see scanOnCompute() in
// internal.h, and scan_compute.cpp for the other). It needs GL 3.0 and a float's bits in a
// shader, as the reductions do (passes.h).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal.h"
#include "passes.h"

using gpgpu::Target;

namespace {

const char vertexBody[] =
    "// One triangle over the whole viewport, from gl_VertexID alone: no vertex array is read.\n"
    "void main() {\n"
    "  gl_Position = vec4(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0, 0.0,"
    " 1.0);\n"
    "}\n";

// What a scan carries from pass to pass: floats (float and half textures, and normalised ones for
// a minimum or maximum, whose n / 255 a float holds and a byte gets back exactly), ints, uints, or
// an integer sum's 64-bit halves.
enum class Domain { floats, ints, uints, wide };

Domain domainOf(int kind, int op) {
  if (op == GPGPU_SUM && (kind == GPGPU_KIND_INT || kind == GPGPU_KIND_UINT)) return Domain::wide;
  if (kind == GPGPU_KIND_INT) return Domain::ints;
  if (kind == GPGPU_KIND_UINT) return Domain::uints;
  return Domain::floats;
}

// A 64-bit two's complement value per channel, in halves; additions go by 16-bit parts, so that
// each carry is told without relying on how a GL wraps a 32-bit unsigned overflow.
const char wideHelpers[] =
    "struct Wide { uvec4 lo, hi; };\n"
    "uvec4 addCarry(uvec4 a, uvec4 b, out uvec4 carry) {\n"
    "  uvec4 m = uvec4(0xffffu);\n"
    "  uvec4 l = (a & m) + (b & m);\n"
    "  uvec4 h = (a >> 16) + (b >> 16) + (l >> 16);\n"
    "  carry = h >> 16;\n"
    "  return (l & m) | ((h & m) << 16);\n"
    "}\n"
    "Wide combine(Wide a, Wide b) {\n"
    "  uvec4 c, ignored;\n"
    "  Wide r;\n"
    "  r.lo = addCarry(a.lo, b.lo, c);\n"
    "  r.hi = addCarry(addCarry(a.hi, b.hi, ignored), c, ignored);\n"
    "  return r;\n"
    "}\n"
    // An int's bits as a uint, by way of its key: no conversion of a negative int is relied on.
    "uvec4 bitsOf(ivec4 v) {\n"
    "  return uvec4(offset(v.x), offset(v.y), offset(v.z), offset(v.w)) ^ uvec4(0x80000000u);\n"
    "}\n"
    "int intOf(uint bits) {\n"
    "  return bits >= 0x80000000u ? int(bits - 0x80000000u) - 0x7fffffff - 1 : int(bits);\n"
    "}\n";

// The minimum and maximum pick one of two values; between equal ones the earlier wins, and a NaN
// wins over everything after it, which is numpy's maximum.accumulate. Floats are compared by
// their bits ordered as integers (bitHelpers), so that -0.0 and 0.0 tie and a GL that flushes
// subnormals in comparisons (llvmpipe does) still tells 1e-40 from 0.
const char floatPick[] =
    "bool wins(float a, float b) { return !isNaNBits(a) && (isNaNBits(b) || key(b) BETTER key(a)); "
    "}\n"
    "vec4 combine(vec4 a, vec4 b) {\n"
    "  return mix(a, b, bvec4(wins(a.x, b.x), wins(a.y, b.y), wins(a.z, b.z), wins(a.w, b.w)));\n"
    "}\n";

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

// The declarations every pass over a domain shares: the carried type T, its combine(), and
// load(j), the j-th texel of the sequence read from source (a host texture when FIRST is defined,
// converted to the domain; a scratch texture otherwise) whose rows are width texels from origin.
std::string domainHead(Domain domain, int op, int kind, bool first) {
  std::string text = gpgpu::programHead();
  const char* sampler = gpgpu::sourceCode[kind].sampler;
  text += "uniform ivec2 origin;\nuniform int width;\n";
  text += "ivec2 place(int j) { return origin + ivec2(j % width, j / width); }\n";
  if (domain == Domain::wide) {
    text += wideHelpers;
    text += "#define T Wide\n";
    if (first) {
      text += std::string("uniform ") + sampler + " source;\n";
      text += kind == GPGPU_KIND_INT
                  ? "Wide loadAt(ivec2 p) {\n"
                    "  ivec4 v = texelFetch(source, p, 0);\n"
                    "  Wide w;\n"
                    "  w.lo = bitsOf(v);\n"
                    "  w.hi = uvec4(lessThan(v, ivec4(0))) * 0xffffffffu;\n"
                    "  return w;\n"
                    "}\n"
                  : "Wide loadAt(ivec2 p) {\n"
                    "  Wide w;\n"
                    "  w.lo = texelFetch(source, p, 0);\n"
                    "  w.hi = uvec4(0u);\n"
                    "  return w;\n"
                    "}\n";
    } else {
      text += "uniform usampler2D source, sourceHigh;\n"
              "Wide loadAt(ivec2 p) {\n"
              "  Wide w;\n"
              "  w.lo = texelFetch(source, p, 0);\n"
              "  w.hi = texelFetch(sourceHigh, p, 0);\n"
              "  return w;\n"
              "}\n";
    }
    text += "Wide load(int j) { return loadAt(place(j)); }\n";
    text += "Wide none() { Wide w; w.lo = uvec4(0u); w.hi = uvec4(0u); return w; }\n";
    return text;
  }
  const char* type = domain == Domain::floats ? "vec4" : domain == Domain::ints ? "ivec4" : "uvec4";
  text += std::string("#define T ") + type + "\n";
  // The scratch textures of a domain are sampled as the source is.
  text += std::string("uniform ") + sampler + " source;\n";
  text += "T loadAt(ivec2 p) { return texelFetch(source, p, 0); }\n";
  text += "T load(int j) { return loadAt(place(j)); }\n";
  // none(): what pads a block past the sequence's end and stands for the prefix before the first
  // block, leaving every combination's bits as they are (a float sum's is -0.0, -0.0 included).
  const bool min = op == GPGPU_MIN;
  const char* none = op == GPGPU_SUM ? (domain == Domain::floats ? "T(-0.0)" : "T(0u)")
                     : domain == Domain::floats
                         ? (min ? "T(uintBitsToFloat(0x7f800000u))" : "T(uintBitsToFloat(0xff800000u))")
                     : domain == Domain::ints ? (min ? "T(0x7fffffff)" : "T(-0x7fffffff - 1)")
                                              : (min ? "T(0xffffffffu)" : "T(0u)");
  text += std::string("T none() { return ") + none + "; }\n";
  if (op == GPGPU_SUM) {
    text += "T combine(T a, T b) { return a + b; }\n";
  } else if (domain == Domain::floats) {
    std::string pick = floatPick;
    replaceAll(pick, "BETTER", op == GPGPU_MIN ? "<" : ">");
    text += pick;
  } else {
    text += std::string("T combine(T a, T b) { return ") + (op == GPGPU_MIN ? "min" : "max") +
            "(a, b); }\n";
  }
  return text;
}

// The fragment path's blocks: a pass writes each block of blockLength consecutive elements' total
// (a pairwise tree), level by level until a level fits a block; then, from the top down, a pass
// writes each element's prefix: the pairwise tree of its block's elements up to it (those after
// it taken as none()), combined with its block's exclusive prefix from the level above. A
// fragment reads its block's eight elements whatever its place in it, so that the invocations
// side by side take the same branches. Blocks of 4 (fewer reads a fragment, twice the levels)
// were no faster on llvmpipe at 2048 x 2048.
constexpr int blockLength = 8;
constexpr int blockLevels = 12;  // 8^11 > 2^30 texels

// next(j, bound): element j at the cursor, which walks the sequence's rows from origin, or none()
// from bound on; and tree(start, bound), the pairwise tree of the block from start, from the
// cursor set by the caller. Where the rows' width is a multiple of the block's length (aligned),
// no block crosses a row: the cursor never wraps, and a pass finds a block's place and its
// elements' from its own without a division, which llvmpipe does one lane at a time.
std::string blockWalk(bool aligned) {
  std::string text =
      "uniform int count;\nuniform int outWidth;\n"
      "ivec2 cursor;\n"
      "T next(int j, int bound) {\n"
      "  T v = none();\n"
      "  if (j < bound) v = loadAt(cursor);\n"
      "  cursor.x += 1;\n";
  if (!aligned) {
    text += "  if (cursor.x == origin.x + width) { cursor.x = origin.x; cursor.y += 1; }\n";
  }
  text +=
      "  return v;\n"
      "}\n"
      "T tree(int start, int bound) {\n";
  std::vector<std::string> level;
  for (int j = 0; j < blockLength; ++j) {
    const std::string e = "e" + std::to_string(j);
    text += "  T " + e + " = next(start + " + std::to_string(j) + ", bound);\n";
    level.push_back(e);
  }
  while (level.size() > 1) {
    std::vector<std::string> pairs;
    for (size_t j = 0; j < level.size(); j += 2) {
      pairs.push_back("combine(" + level[j] + ", " + level[j + 1] + ")");
    }
    level = pairs;
  }
  return text + "  return " + level[0] + ";\n}\n";
}

std::string blockOutputs(Domain domain) {
  return domain == Domain::wide ? "out uvec4 low;\nout uvec4 high;\n" : "out T result;\n";
}

const char* blockWrite(Domain domain) {
  return domain == Domain::wide ? "  low = v.lo;\n  high = v.hi;\n}\n" : "  result = v;\n}\n";
}

// The cursor at element start of the sequence.
const char cursorAtStart[] = "  cursor = origin + ivec2(start % width, start / width);\n";

// A level's block totals, one a fragment, in rows of outWidth (aligned: the sequence's rows, each
// of width / blockLength blocks).
std::string blockTotalSource(Domain domain, int op, int kind, bool first, bool aligned) {
  const std::string length = std::to_string(blockLength);
  std::string text =
      domainHead(domain, op, kind, first) + blockWalk(aligned) + blockOutputs(domain);
  text +=
      "void main() {\n"
      "  ivec2 f = ivec2(gl_FragCoord.xy);\n"
      "  int t = f.y * outWidth + f.x;\n";
  text += aligned ? "  cursor = origin + ivec2(f.x * " + length + ", f.y);\n"
                  : "  int start = t * " + length + ";\n" + cursorAtStart;
  text += "  T v = tree(t * " + length + ", count);\n";
  return text + blockWrite(domain);
}

// The identity an exclusive scan puts first, in the output's own type.
const char* identityOf(int kind, int op) {
  if (op == GPGPU_SUM) return kind == GPGPU_KIND_INT ? "ivec4(0)" : kind == GPGPU_KIND_UINT
                                                                        ? "uvec4(0u)"
                                                                        : "vec4(0.0)";
  const bool min = op == GPGPU_MIN;
  switch (kind) {
    case GPGPU_KIND_INT: return min ? "ivec4(0x7fffffff)" : "ivec4(-0x7fffffff - 1)";
    case GPGPU_KIND_UINT: return min ? "uvec4(0xffffffffu)" : "uvec4(0u)";
    case GPGPU_KIND_NORMALISED: return min ? "vec4(1.0)" : "vec4(0.0)";
    default: return min ? "vec4(uintBitsToFloat(0x7f800000u))" : "vec4(uintBitsToFloat(0xff800000u))";
  }
}

// A level's prefixes, inclusive (exclusive 0) or exclusive (1), one a fragment in rows of
// outWidth; the blocks' exclusive prefixes come from prefixes (and prefixesHigh), in rows of
// prefixWidth, where above is 1. direct: the first level's straight into an output of kind (half:
// of a half format), at corner, the identity first where exclusive: a pass less and no scratch
// texture written and read (see blockedScan).
std::string blockPrefixSource(Domain domain, int op, int kind, bool first, bool aligned,
                              bool direct = false, bool half = false) {
  const std::string length = std::to_string(blockLength);
  std::string text =
      domainHead(domain, op, kind, first) + blockWalk(aligned) + blockOutputs(domain);
  text += "uniform int exclusive;\nuniform int above;\nuniform int prefixWidth;\n"
          "uniform ivec2 corner;\n";
  if (domain == Domain::wide) {
    text +=
        "uniform usampler2D prefixes, prefixesHigh;\n"
        "T prefixOf(ivec2 p) {\n"
        "  Wide w;\n"
        "  w.lo = texelFetch(prefixes, p, 0);\n"
        "  w.hi = texelFetch(prefixesHigh, p, 0);\n"
        "  return w;\n"
        "}\n";
  } else {
    text += std::string("uniform ") +
            (domain == Domain::floats ? "sampler2D" : domain == Domain::ints ? "isampler2D"
                                                                             : "usampler2D") +
            " prefixes;\nT prefixOf(ivec2 p) { return texelFetch(prefixes, p, 0); }\n";
  }
  text +=
      "void main() {\n"
      "  ivec2 p = ivec2(gl_FragCoord.xy) - corner;\n"
      "  int i = p.y * outWidth + p.x;\n";
  // The level above holds the blocks in the sequence's own rows where they are aligned.
  text += aligned ? "  int start = i - (p.x & " + std::to_string(blockLength - 1) +
                        ");\n"
                        "  cursor = origin + ivec2(p.x - (p.x & " +
                        std::to_string(blockLength - 1) +
                        "), p.y);\n"
                        "  ivec2 at = ivec2(p.x / " + length + ", p.y);\n"
                  : "  int block = i / " + length + ";\n  int start = block * " + length +
                        ";\n" + cursorAtStart +
                        "  ivec2 at = ivec2(block % prefixWidth, block / prefixWidth);\n";
  text +=
      "  T v = tree(start, i + 1 - exclusive);\n"
      "  if (above != 0 && start > 0) v = combine(prefixOf(at), v);\n";
  if (direct) {
    text += std::string("  if (exclusive != 0 && i == 0) v = ") + identityOf(kind, op) + ";\n";
    if (half && op == GPGPU_SUM) {
      // As the store pass does (storeSource): past half's range an infinity, as numpy's.
      text +=
          "  vec4 infinity = vec4(uintBitsToFloat(0x7f800000u));\n"
          "  v = mix(v, sign(v) * infinity, greaterThanEqual(abs(v), vec4(65520.0)));\n";
    }
  }
  return text + blockWrite(domain);
}


// The last pass: the scan (shifted by one for an exclusive one) into the output's rectangle, drawn
// with the viewport on it; rect is the rectangle (x, y, width, height).
std::string storeSource(Domain domain, int op, int kind, bool half) {
  std::string text = domainHead(domain, op, kind, false);
  const char* out = kind == GPGPU_KIND_INT ? "ivec4" : kind == GPGPU_KIND_UINT ? "uvec4" : "vec4";
  text += std::string("out ") + out + " result;\n";
  text += "uniform ivec4 rect;\nuniform int shift;\n";
  text += "void main() {\n";
  text += "  ivec2 p = ivec2(gl_FragCoord.xy) - rect.xy;\n";
  text += "  int j = p.y * rect.z + p.x - shift;\n";
  text += std::string("  if (j < 0) { result = ") + identityOf(kind, op) + "; return; }\n";
  text += "  T v = load(j);\n";
  if (domain == Domain::wide) {
    text += kind == GPGPU_KIND_INT
                ? "  result = ivec4(intOf(v.lo.x), intOf(v.lo.y), intOf(v.lo.z), intOf(v.lo.w));\n"
                : "  result = v.lo;\n";
  } else if (half && op == GPGPU_SUM) {
    // A float32 sum past half's range is an infinity in half, as numpy's float16 sum is; a GL's
    // own conversion may instead clamp it to 65504 (llvmpipe's does on some paths). From 65520 a
    // float rounds to infinity to nearest.
    text +=
        "  vec4 infinity = vec4(uintBitsToFloat(0x7f800000u));\n"
        "  result = mix(v, sign(v) * infinity, greaterThanEqual(abs(v), vec4(65520.0)));\n";
  } else {
    text += "  result = v;\n";
  }
  text += "}\n";
  return text;
}

// The marks of an integer sum's range: each texel i below count whose sum leaves the format's
// range in one of its channels is marked with i, every other with 0xffffffff.
std::string markSource(int kind) {
  std::string text = domainHead(Domain::wide, GPGPU_SUM, kind, false);
  text += "out uvec4 result;\nuniform int count;\nuniform int channels;\n";
  text +=
      "void main() {\n"
      "  int i = int(gl_FragCoord.y) * width + int(gl_FragCoord.x);\n"
      "  Wide v = load(i);\n"
      "  bool outside = false;\n"
      "  for (int c = 0; c < channels; ++c) {\n";
  text += kind == GPGPU_KIND_INT
              ? "    outside = outside || v.hi[c] != (v.lo[c] >= 0x80000000u ? 0xffffffffu : 0u);\n"
              : "    outside = outside || v.hi[c] != 0u;\n";
  text +=
      "  }\n"
      "  result = uvec4(i < count && outside ? uint(i) : 0xffffffffu);\n"
      "}\n";
  return text;
}

// What the scans made in a context, at their first use; gone with the context.
struct ScanState {
  static constexpr gpgpu::Part part = gpgpu::Part::scans;
  GLuint vertexArray = 0;  // empty: the passes' vertices come from gl_VertexID
  std::map<std::string, GLuint> programs;  // by fragment source
  // The ping-pong of each domain (RGBA32F, RGBA32I, RGBA32UI, and two RGBA32UI for an integer
  // sum's halves: a target's textures are made with it, so one of a single texture cannot serve
  // the halves), and the marks of an integer sum's range.
  Target scratch[4][2], marks;
  // The blocks' totals and exclusive prefixes of the levels above the first, by domain.
  Target totals[4][blockLevels], prefixes[4][blockLevels];
  // A compaction's flags and counts, one channel: its gather's bisection reads a quarter of the
  // memory a four-channel texture would take.
  Target flags, counts, countTotals[blockLevels], countPrefixes[blockLevels];
  Target rowBounds;  // a compaction's sources of each output row's first and last texel
};

// The program of fragment, built at its first use; 0 with the error set.
GLuint programOf(const char* function, ScanState& state, const std::string& fragment) {
  const auto found = state.programs.find(fragment);
  if (found != state.programs.end()) return found->second;
  const GLuint program = gpgpu::buildPassProgram(
      function, (gpgpu::programHead() + vertexBody).c_str(), fragment.c_str());
  if (program == 0) return 0;
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, "source"), 0);
  glUniform1i(glGetUniformLocation(program, "sourceHigh"), 1);
  glUniform1i(glGetUniformLocation(program, "prefixes"), 2);
  glUniform1i(glGetUniformLocation(program, "prefixesHigh"), 3);
  state.programs.emplace(fragment, program);
  return program;
}

void bindSources(const Target* from, GLuint texture) {
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, from != nullptr ? from->texture[1] : 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, from != nullptr ? from->texture[0] : texture);
}

// Texture units 2 and 3, where the block passes read the level above's prefixes, set aside for
// the length of a scope (PassSetAside frees units 0 and 1): the host's textures and sampler
// objects there come back, and no sampler object of the host's makes the layer's textures
// incomplete meanwhile.
class PrefixUnitsSetAside {
 public:
  PrefixUnitsSetAside() : samplers_(GLEW_VERSION_3_3 || GLEW_ARB_sampler_objects) {
    for (int u = 0; u < 2; ++u) {
      glActiveTexture(GL_TEXTURE2 + u);
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &textures_[u]);
      if (samplers_) {
        glGetIntegerv(GL_SAMPLER_BINDING, &samplerObjects_[u]);
        if (samplerObjects_[u] != 0) glBindSampler(2 + u, 0);
      }
    }
    glActiveTexture(GL_TEXTURE0);
  }
  ~PrefixUnitsSetAside() {
    for (int u = 0; u < 2; ++u) {
      glActiveTexture(GL_TEXTURE2 + u);
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(textures_[u]));
      if (samplers_ && samplerObjects_[u] != 0) {
        glBindSampler(2 + u, static_cast<GLuint>(samplerObjects_[u]));
      }
    }
    glActiveTexture(GL_TEXTURE0);
  }
  PrefixUnitsSetAside(const PrefixUnitsSetAside&) = delete;
  PrefixUnitsSetAside& operator=(const PrefixUnitsSetAside&) = delete;

 private:
  bool samplers_;
  GLint textures_[2] = {}, samplerObjects_[2] = {};
};

void setShape(GLuint program, int originX, int originY, int width) {
  glUniform2i(glGetUniformLocation(program, "origin"), originX, originY);
  glUniform1i(glGetUniformLocation(program, "width"), width);
}

// Where the first level's prefixes may go straight into the output: another texture than the
// source, and no integer sum, whose range is checked before anything is written.
struct DirectOutput {
  GLuint output;
  int exclusive;
  bool half;
};

// The inclusive prefixes of a sequence of w x h elements into the domain's first scratch target,
// in the sequence's rows of w from (0, 0): of texture's rectangle at (x, y) where from is null,
// else of from's textures from (0, 0). The programs of kind; null with the error set. With the
// pass state set aside, the vertex array bound. Where direct is given, the prefixes (exclusive
// where it says) go into direct's output at the rectangle instead, and the scratch target
// returned is not written.
const Target* blockedScan(const char* function, const gpgpu::GlOffers& g, ScanState& o,
                          Domain domain, int op, int kind, GLuint texture, const Target* from,
                          int x, int y, int w, int h, const DirectOutput* direct = nullptr) {
  const int d = static_cast<int>(domain);
  // A compaction's counts (a uint sum from a target, not the host's texture) in one channel.
  const bool counting = domain == Domain::uints && op == GPGPU_SUM;
  const GLenum format = counting                  ? GL_R32UI
                        : domain == Domain::floats ? GL_RGBA32F
                        : domain == Domain::ints   ? GL_RGBA32I
                                                   : GL_RGBA32UI;
  Target* const totals = counting ? o.countTotals : o.totals[d];
  Target* const prefixes = counting ? o.countPrefixes : o.prefixes[d];
  Target& first = counting ? o.counts : o.scratch[d][0];
  const int halves = domain == Domain::wide ? 2 : 1;
  // Each level in rows of widths[l]. Where a level's rows hold whole blocks (aligned), the totals
  // of the level above lie in the same rows, a block's place in them its own place divided by the
  // block's length (see blockWalk()); the other levels' rows, which are the layer's to choose,
  // are made of whole blocks, so that the level they feed is aligned in turn.
  int sizes[blockLevels] = {w * h}, widths[blockLevels] = {w};
  bool aligned[blockLevels] = {};
  const int widest = g.maxTextureSize / blockLength * blockLength;
  int levels = 1;
  while (sizes[levels - 1] > blockLength) {
    const int l = levels - 1;
    sizes[l + 1] = (sizes[l] + blockLength - 1) / blockLength;
    aligned[l] = widths[l] % blockLength == 0;
    const int whole = (sizes[l + 1] + blockLength - 1) / blockLength * blockLength;
    widths[l + 1] = aligned[l] ? widths[l] / blockLength : whole < widest ? whole : widest;
    ++levels;
  }
  const auto rows = [&](int l) { return (sizes[l] + widths[l] - 1) / widths[l]; };
  const bool host = from == nullptr;
  PrefixUnitsSetAside units;
  // The sources of level l: the sequence itself, or the level's totals.
  const auto bindLevel = [&](int l) {
    bindSources(l == 0 ? from : &totals[l], l == 0 && host ? texture : 0);
  };
  const auto shape = [&](GLuint program, int l) {
    setShape(program, l == 0 && host ? x : 0, l == 0 && host ? y : 0, widths[l]);
    glUniform1i(glGetUniformLocation(program, "count"), sizes[l]);
  };
  for (int l = 0; l + 1 < levels; ++l) {
    const GLuint program =
        programOf(function, o, blockTotalSource(domain, op, kind, l == 0 && host, aligned[l]));
    if (program == 0) return nullptr;
    Target& target = totals[l + 1];
    if (!gpgpu::prepareTarget(function, target, format, halves, widths[l + 1], rows(l + 1))) {
      return nullptr;
    }
    glViewport(0, 0, widths[l + 1], rows(l + 1));
    bindLevel(l);
    glUseProgram(program);
    shape(program, l);
    glUniform1i(glGetUniformLocation(program, "outWidth"), widths[l + 1]);
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }
  for (int l = levels - 1; l >= 0; --l) {
    const bool straight = l == 0 && direct != nullptr;
    const GLuint program = programOf(
        function, o,
        blockPrefixSource(domain, op, kind, l == 0 && host, aligned[l] && l + 1 < levels,
                          straight,
                          straight && direct->half));
    if (program == 0) return nullptr;
    if (straight) {
      const GLenum status = gpgpu::attachOutputs(g, &direct->output, 1);
      if (status != GL_FRAMEBUFFER_COMPLETE) {
        gpgpu::fail("%s: output %u cannot be drawn into: %s", function, direct->output,
                    gpgpu::framebufferStatusWords(status));
        return nullptr;
      }
      glViewport(x, y, w, h);
    } else {
      Target& target = l == 0 ? first : prefixes[l];
      if (!gpgpu::prepareTarget(function, target, format, halves, widths[l], rows(l))) {
        return nullptr;
      }
      glViewport(0, 0, widths[l], rows(l));
    }
    bindLevel(l);
    const bool above = l + 1 < levels;
    for (int u = 0; u < 2; ++u) {
      glActiveTexture(GL_TEXTURE2 + u);
      glBindTexture(GL_TEXTURE_2D, above ? prefixes[l + 1].texture[u] : 0);
    }
    glActiveTexture(GL_TEXTURE0);
    glUseProgram(program);
    shape(program, l);
    glUniform1i(glGetUniformLocation(program, "outWidth"), widths[l]);
    // The levels above the first give exclusive prefixes: each block's prefix of those before.
    glUniform1i(glGetUniformLocation(program, "exclusive"),
                l > 0 ? 1 : straight ? direct->exclusive : 0);
    glUniform2i(glGetUniformLocation(program, "corner"), straight ? x : 0, straight ? y : 0);
    glUniform1i(glGetUniformLocation(program, "above"), above ? 1 : 0);
    glUniform1i(glGetUniformLocation(program, "prefixWidth"), above ? widths[l + 1] : 1);
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }
  return &first;
}

// A compaction's keep flags: 1 where the keep texel's channel is non-zero, else 0, into the first
// channel. A float is zero by its bits, so that -0.0 is zero and a NaN is not, whatever a GL's
// comparisons make of a NaN.
std::string flagSource(int keepKind) {
  std::string text = gpgpu::programHead();
  text += std::string("uniform ") + gpgpu::sourceCode[keepKind].sampler + " source;\n";
  text +=
      "uniform ivec2 origin;\nuniform int width;\nuniform int channel;\n"
      "out uvec4 result;\n"
      "void main() {\n"
      "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
      "  int i = p.y * width + p.x;\n"
      "  ivec2 at = origin + ivec2(i % width, i / width);\n";
  text += keepKind == GPGPU_KIND_FLOAT || keepKind == GPGPU_KIND_NORMALISED
              ? "  bool kept = (floatBitsToUint(texelFetch(source, at, 0)[channel]) & 0x7fffffffu) "
                "!= 0u;\n"
              : "  bool kept = texelFetch(source, at, 0)[channel] != 0;\n";
  if (keepKind == GPGPU_KIND_UINT) text.replace(text.rfind("!= 0;"), 5, "!= 0u;");
  text += "  result = uvec4(kept ? 1u : 0u, 0u, 0u, 0u);\n}\n";
  return text;
}

// The bisections of a compaction's gather: the place of the texel of the rectangle holding the
// wanted-th kept one, the first whose count of kept texels up to it (counts, non-decreasing, in
// the rectangle's rows) reaches wanted, over the rows' last counts from lowRow to highRow, then
// over the row found from lowX (in lowRow) to highX (in highRow). Two bisections in two
// dimensions and not one over the sequence: llvmpipe divides integers one lane at a time, and a
// place in the sequence made a division and a remainder of each step's index (measured at 2048 x
// 2048 on llvmpipe: the compaction 25 copy passes' time before, 18 after). A scatter, one point
// per texel drawn to its place, read fewer counts but was five times slower still: llvmpipe's
// points cost about 100 ns each.
const char gatherSearch[] =
    "uniform usampler2D counts;\n"
    "uniform ivec4 rect;\nuniform int outputWidth;\nuniform int count;\n"
    "ivec2 sourceOf(uint wanted, ivec4 bounds) {\n"
    "  int low = bounds.x, high = bounds.z;\n"
    "  while (low < high) {\n"
    "    int middle = (low + high) >> 1;\n"
    "    if (texelFetch(counts, ivec2(rect.z - 1, middle), 0).x >= wanted) high = middle;\n"
    "    else low = middle + 1;\n"
    "  }\n"
    "  int row = low;\n"
    "  low = row == bounds.x ? bounds.y : 0;\n"
    "  high = row == bounds.z ? bounds.w : rect.z - 1;\n"
    "  while (low < high) {\n"
    "    int middle = (low + high) >> 1;\n"
    "    if (texelFetch(counts, ivec2(middle, row), 0).x >= wanted) high = middle;\n"
    "    else low = middle + 1;\n"
    "  }\n"
    "  return ivec2(low, row);\n"
    "}\n";

// The places of the sources of each output row's first and last texel, (row, x, row, x), one a
// fragment in a row: every other texel of the output row has its source between them, so that
// its own bisections search a row or two of the rectangle and not all of it (where half the
// texels are kept, about 13 reads a texel instead of 22: at 2048 x 2048 the compaction 14 copy
// passes' time instead of 18).
std::string rowBoundsSource() {
  std::string text = gpgpu::programHead() + gatherSearch;
  text +=
      "out uvec4 result;\n"
      "void main() {\n"
      "  int first = int(gl_FragCoord.x) * outputWidth;\n"
      "  int last = min(first + outputWidth, count) - 1;\n"
      "  ivec4 everywhere = ivec4(0, 0, rect.w - 1, rect.z - 1);\n"
      "  ivec2 a = sourceOf(uint(first + 1), everywhere), b = sourceOf(uint(last + 1), everywhere);\n"
      "  result = uvec4(a.y, a.x, b.y, b.x);\n"
      "}\n";
  return text;
}

// A compaction's gather: output texel k (counted in the output's own rows, of outputWidth) takes
// the texel of the rectangle holding the (k + 1)-th kept one, searched between its row's bounds.
std::string gatherSource(int kind) {
  std::string text = gpgpu::programHead() + gatherSearch;
  const char* out = kind == GPGPU_KIND_INT ? "ivec4" : kind == GPGPU_KIND_UINT ? "uvec4" : "vec4";
  text += std::string("uniform ") + gpgpu::sourceCode[kind].sampler + " source;\n";
  text += "uniform usampler2D bounds;\n";
  text += std::string("out ") + out + " result;\n";
  text +=
      "void main() {\n"
      "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
      "  int k = p.y * outputWidth + p.x;\n"
      "  if (k >= count) discard;\n"
      "  ivec2 at = sourceOf(uint(k + 1), ivec4(texelFetch(bounds, ivec2(p.y, 0), 0)));\n"
      "  result = texelFetch(source, rect.xy + at, 0);\n"
      "}\n";
  return text;
}

}  // namespace

int gpgpuScan(GLuint texture, int x, int y, int w, int h, int op, int exclusive, GLuint output) {
  static const char function[] = "gpgpuScan";
  gpgpu::TextureShape shape{}, outShape{};
  const gpgpu::GlOffers* g = gpgpu::checkResultSource(function, texture, &shape);
  if (g == nullptr) return 0;
  if (op != GPGPU_SUM && op != GPGPU_MIN && op != GPGPU_MAX) {
    return gpgpu::fail("%s: op %d is none of GPGPU_SUM (%d), GPGPU_MIN (%d), GPGPU_MAX (%d)",
                       function, op, GPGPU_SUM, GPGPU_MIN, GPGPU_MAX);
  }
  if (exclusive != 0 && exclusive != 1) {
    return gpgpu::fail("%s: exclusive is %d, and must be 0 (inclusive) or 1 (exclusive)",
                       function, exclusive);
  }
  if (!gpgpu::checkRectangle(function, texture, shape, x, y, w, h)) return 0;
  const gpgpuFormatInfo& format = *shape.format;
  if (op == GPGPU_SUM && format.kind == GPGPU_KIND_NORMALISED) {
    return gpgpu::fail(
        "%s: texture %u is %s, whose texels hold bytes n / 255 from 0 to 1: a running sum leaves "
        "that range after a few texels, and a byte cannot hold it; scan a float or integer copy",
        function, texture, format.name);
  }
  const int64_t texels = static_cast<int64_t>(w) * h;
  if (texels > (1ll << 30)) {
    // Beyond what an integer sum's 64 bits provably hold; no GL of today has textures this large.
    return gpgpu::fail("%s: the rectangle %d x %d holds more than 2^30 texels", function, w, h);
  }
  if (!gpgpu::checkTexture(function, "output", output, &outShape)) return 0;
  if (outShape.format != shape.format) {
    return gpgpu::fail("%s: output %u is %s, and texture %u is %s: they must be of one format",
                       function, output, outShape.format->name, texture, format.name);
  }
  if (!gpgpu::checkRectangle(function, output, outShape, x, y, w, h)) return 0;
  if (!gpgpu::hostPassesAllowed(function, *g)) return 0;
  if (gpgpu::scanOnCompute()) {
    return gpgpu::computeScan(function, *g, texture, format, x, y, w, h, op, exclusive, output);
  }

  const int n = static_cast<int>(texels);
  const Domain domain = domainOf(format.kind, op);
  ScanState& o = gpgpu::layerPart<ScanState>();
  const Target* last = nullptr;
  {
    gpgpu::PassSetAside aside(*g);
    if (o.vertexArray == 0) glGenVertexArrays(1, &o.vertexArray);
    glBindVertexArray(o.vertexArray);
    glViewport(0, 0, w, h);
    // Into a scratch texture where the output is the input (a pass reads the texture it draws
    // into nowhere), or where an integer sum's range is to be checked before anything is
    // written; straight into the output otherwise.
    if (domain != Domain::wide && output != texture) {
      const DirectOutput direct{output, exclusive, format.elementBytes == 2};
      if (blockedScan(function, *g, o, domain, op, format.kind, texture, nullptr, x, y, w, h,
                      &direct) == nullptr) {
        return 0;
      }
    } else {
      last = blockedScan(function, *g, o, domain, op, format.kind, texture, nullptr, x, y, w, h);
      if (last == nullptr) return 0;
    }
    if (domain == Domain::wide) {
      const GLuint program = programOf(function, o, markSource(format.kind));
      if (program == 0) return 0;
      if (!gpgpu::prepareTarget(function, o.marks, GL_R32UI, 1, w, h)) return 0;
      glViewport(0, 0, w, h);
      bindSources(last, 0);
      glUseProgram(program);
      setShape(program, 0, 0, w);
      // An exclusive scan never writes the sum of the whole rectangle.
      glUniform1i(glGetUniformLocation(program, "count"), n - exclusive);
      glUniform1i(glGetUniformLocation(program, "channels"), format.channels);
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
  }
  if (!gpgpu::noErrorFrom(function, "the scan")) return 0;
  if (last == nullptr) {  // written straight into the output
    gpgpu::clearError();
    return 1;
  }
  if (domain == Domain::wide) {
    double first = 0;
    if (gpgpuReduce(o.marks.texture[0], 0, 0, w, h, GPGPU_MIN, &first) == 0) return 0;
    if (first < 4294967295.0) {
      const int at = static_cast<int>(first);
      const bool isInt = format.kind == GPGPU_KIND_INT;
      return gpgpu::fail(
          "%s: the running sum of texture %u leaves %s's range (%s) at texel (%d, %d), the "
          "%d-th of the rectangle counted from 0; nothing was written: scan into a wider format "
          "or a smaller rectangle",
          function, texture, format.name,
          isInt ? "-2147483648 to 2147483647" : "0 to 4294967295", x + at % w, y + at / w, at);
    }
  }
  {
    gpgpu::PassSetAside aside(*g);
    const GLuint program = programOf(function, o, storeSource(domain, op, format.kind, format.elementBytes == 2));
    if (program == 0) return 0;
    const GLenum status = gpgpu::attachOutputs(*g, &output, 1);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      return gpgpu::fail("%s: output %u cannot be drawn into: %s", function, output,
                         gpgpu::framebufferStatusWords(status));
    }
    glBindVertexArray(o.vertexArray);
    glViewport(x, y, w, h);
    bindSources(last, 0);
    glUseProgram(program);
    setShape(program, 0, 0, w);
    glUniform4i(glGetUniformLocation(program, "rect"), x, y, w, h);
    glUniform1i(glGetUniformLocation(program, "shift"), exclusive);
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }
  if (!gpgpu::noErrorFrom(function, "the scan")) return 0;
  gpgpu::clearError();
  return 1;
}

int gpgpuCompact(GLuint texture, int x, int y, int w, int h, GLuint keep, int channel,
                 GLuint output, unsigned* count) {
  static const char function[] = "gpgpuCompact";
  gpgpu::TextureShape shape{}, keepShape{}, outShape{};
  const gpgpu::GlOffers* g = gpgpu::checkResultSource(function, texture, &shape);
  if (g == nullptr) return 0;
  if (count == nullptr) return gpgpu::fail("%s: count is NULL", function);
  if (!gpgpu::checkRectangle(function, texture, shape, x, y, w, h)) return 0;
  if (static_cast<int64_t>(w) * h > (1ll << 30)) {
    return gpgpu::fail("%s: the rectangle %d x %d holds more than 2^30 texels", function, w, h);
  }
  if (!gpgpu::checkTexture(function, "keep", keep, &keepShape) ||
      !gpgpu::checkSampled(function, "keep", keep, *keepShape.format) ||
      !gpgpu::checkRectangle(function, keep, keepShape, x, y, w, h)) {
    return 0;
  }
  gpgpu::beforeTextureUse(keep, GL_TEXTURE_FETCH_BARRIER_BIT);
  if (channel < 0 || channel >= keepShape.format->channels) {
    return gpgpu::fail("%s: channel %d is not a channel of keep %u, %s, which has %d (0 to %d)",
                       function, channel, keep, keepShape.format->name,
                       keepShape.format->channels, keepShape.format->channels - 1);
  }
  if (!gpgpu::checkTexture(function, "output", output, &outShape)) return 0;
  if (outShape.format != shape.format) {
    return gpgpu::fail("%s: output %u is %s, and texture %u is %s: they must be of one format",
                       function, output, outShape.format->name, texture, shape.format->name);
  }
  if (output == texture) {
    // The gather reads the rectangle's texels while it writes the output's.
    return gpgpu::fail("%s: output %u is the texture itself; compact into another texture",
                       function, output);
  }
  if (!gpgpu::hostPassesAllowed(function, *g)) return 0;
  if (gpgpu::scanOnCompute()) {
    return gpgpu::computeCompact(function, *g, texture, shape, x, y, w, h, keep, keepShape,
                                 channel, output, outShape, count);
  }

  const int n = w * h;
  ScanState& o = gpgpu::layerPart<ScanState>();
  GLuint kept[4] = {};
  {
    gpgpu::PassSetAside aside(*g);
    if (o.vertexArray == 0) glGenVertexArrays(1, &o.vertexArray);
    glBindVertexArray(o.vertexArray);
    // The flags into a one-channel target, their inclusive sums after.
    GLuint program = programOf(function, o, flagSource(keepShape.format->kind));
    if (program == 0) return 0;
    const Target* last = &o.flags;
    if (!gpgpu::prepareTarget(function, o.flags, GL_R32UI, 1, w, h)) return 0;
    glViewport(0, 0, w, h);
    bindSources(nullptr, keep);
    glUseProgram(program);
    setShape(program, x, y, w);
    glUniform1i(glGetUniformLocation(program, "channel"), channel);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    last = blockedScan(function, *g, o, Domain::uints, GPGPU_SUM, GPGPU_KIND_UINT, 0, last, 0, 0,
                       w, h);
    if (last == nullptr) return 0;
    // The whole count is the last texel's: one texel read back.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, last->framebuffer);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels((n - 1) % w, (n - 1) / w, 1, 1, GL_RGBA_INTEGER, GL_UNSIGNED_INT, kept);
    const int64_t room = static_cast<int64_t>(outShape.width) * outShape.height;
    if (kept[0] > room) {
      *count = kept[0];
      return gpgpu::fail(
          "%s: %u texels are kept, and output %u, %d x %d, holds %lld; nothing was written: "
          "make an output of at least %u texels",
          function, kept[0], output, outShape.width, outShape.height,
          static_cast<long long>(room), kept[0]);
    }
    if (kept[0] > 0) {
      const int rows = static_cast<int>((kept[0] + outShape.width - 1) / outShape.width);
      const auto common = [&](GLuint p) {
        glUseProgram(p);
        glUniform1i(glGetUniformLocation(p, "counts"), 1);
        glUniform1i(glGetUniformLocation(p, "bounds"), 2);
        glUniform4i(glGetUniformLocation(p, "rect"), x, y, w, h);
        glUniform1i(glGetUniformLocation(p, "outputWidth"), outShape.width);
        glUniform1i(glGetUniformLocation(p, "count"), static_cast<int>(kept[0]));
      };
      PrefixUnitsSetAside units;
      program = programOf(function, o, rowBoundsSource());
      if (program == 0) return 0;
      if (!gpgpu::prepareTarget(function, o.rowBounds, GL_RGBA32UI, 1, rows, 1)) return 0;
      glViewport(0, 0, rows, 1);
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, last->texture[0]);
      glActiveTexture(GL_TEXTURE0);
      common(program);
      glDrawArrays(GL_TRIANGLES, 0, 3);
      program = programOf(function, o, gatherSource(shape.format->kind));
      if (program == 0) return 0;
      const GLenum status = gpgpu::attachOutputs(*g, &output, 1);
      if (status != GL_FRAMEBUFFER_COMPLETE) {
        return gpgpu::fail("%s: output %u cannot be drawn into: %s", function, output,
                           gpgpu::framebufferStatusWords(status));
      }
      glViewport(0, 0, outShape.width, rows);
      glActiveTexture(GL_TEXTURE2);
      glBindTexture(GL_TEXTURE_2D, o.rowBounds.texture[0]);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, texture);
      common(program);
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
  }
  if (!gpgpu::noErrorFrom(function, "the compaction")) return 0;
  *count = kept[0];
  gpgpu::clearError();
  return 1;
}
