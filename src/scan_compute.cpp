// Scans and compaction on the compute path, where the GL has compute shaders (GL 4.3): a
// reduce-then-scan over a tree of chunks, with no barrier inside a workgroup.
//
// The sequence (a rectangle's texels, as scan.cpp takes them) is cut into chunks of chunkLength
// consecutive elements, one chunk an invocation. A reduce dispatch writes each chunk's total into
// a storage buffer, the next level's sequence, and so on up until a level fits one chunk. Then a
// scan dispatch per level, from the top down, turns each level's totals into the exclusive
// prefixes of the chunks below it (in place), and the last one, over the texture itself, writes
// each element's prefix into the output image. Inside a chunk the prefixes go by a Sklansky
// network (each element of a chunk's upper half combined with the last of its lower half, at each
// of log2 chunkLength levels), its totals by a pairwise tree; each prefix written is the chunk's
// exclusive prefix combined with the element's prefix in the chunk. So a texel goes through at
// most 5 additions a level on the way up (the totals), 5 in the network where its way and the
// prefix's meet, and 1 a level on the way down: 6 m - 1 in all for m levels (the header's bound,
// about 1.2 log2 n), and the minimum and maximum, which only pick, are exact. Integers, minima
// and maxima, whose results no order changes, take a running combination along the chunk in a
// loop instead, which builds far faster.
//
// Why no shared memory: llvmpipe runs a workgroup's invocations eight at a time, and switches
// between them at every barrier(); a scan of a workgroup's totals in shared memory costs a
// handful of barriers a workgroup, which at 2048 x 2048 took longer than the whole of the passes
// here. Chunks of consecutive elements need no barrier at all, and the levels above the first are
// small (a 32nd, a 1024th, ...).
//
// Integer sums are carried in 64 bits a channel, as on the fragment path, added with uaddCarry;
// the last scan dispatch runs first without writing, marking the first element whose inclusive
// sum leaves the format's range with an atomicMin, and writes only where none does. Compaction
// scans keep flags (counted in 32 bits: at most 2^30 texels), reads back the count, and scatters
// each kept texel to its place with imageStore.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "internal.h"
#include "passes.h"

namespace {

constexpr int chunkLength = 32;  // elements an invocation takes: a power of two
constexpr int localSize = 64;    // invocations a workgroup
constexpr int levelLimit = 8;    // 32^7 > 2^30 texels: levels above the first's

// What a scan carries, as on the fragment path: floats (float and half textures, and normalised
// ones for a minimum or maximum), ints, uints (and a compaction's counts), or an integer sum's 64
// bits in halves.
enum class Carried { floats, ints, uints, wide };

// What one scan is: the carried domain, the op, the texture's kind and channels.
struct Scan {
  Carried carried;
  int op;
  int kind;
  int channels;
};

// The GLSL type of channels components: the scalar for one, the vector of two or four.
std::string vectorOf(const char* scalar, const char* vector, int channels) {
  return channels == 1 ? std::string(scalar) : vector + std::to_string(channels);
}

std::string floatType(int channels) { return vectorOf("float", "vec", channels); }
std::string intType(int channels) { return vectorOf("int", "ivec", channels); }
std::string uintType(int channels) { return vectorOf("uint", "uvec", channels); }

// A texelFetch's vec4 taken to the channels of the carried type.
const char* swizzle(int channels) {
  return channels == 1 ? ".x" : channels == 2 ? ".xy" : "";
}

// A carried value of the channels widened to an imageStore's four.
std::string widened(const std::string& value, const std::string& zero, int channels) {
  if (channels == 4) return value;
  const std::string type = zero == "0.0" ? "vec4" : zero == "0" ? "ivec4" : "uvec4";
  return type + "(" + value + (channels == 1 ? ", " + zero + ", " + zero + ", " + zero
                                             : ", " + zero + ", " + zero) +
         ")";
}

// The carried type T, its combine(earlier, later) and none(), the identity that pads a chunk past
// the sequence's end and stands for the prefix before the first chunk (a float sum's is -0.0,
// which leaves every sum's bits as they are, -0.0 itself included).
std::string carriedHead(const Scan& s) {
  std::string text;
  const int n = s.channels;
  if (s.carried == Carried::wide) {
    const std::string u = uintType(n);
    text += "struct Wide { " + u + " lo; " + u + " hi; };\n#define T Wide\n";
    text += "T none() { T w; w.lo = " + u + "(0u); w.hi = " + u + "(0u); return w; }\n";
    text +=
        "T combine(T a, T b) {\n"
        "  T r;\n"
        "  " + u + " carry, ignored;\n"
        "  r.lo = uaddCarry(a.lo, b.lo, carry);\n"
        "  r.hi = uaddCarry(uaddCarry(a.hi, b.hi, ignored), carry, ignored);\n"
        "  return r;\n"
        "}\n";
    return text;
  }
  const bool min = s.op == GPGPU_MIN;
  if (s.carried == Carried::floats) {
    const std::string f = floatType(n);
    text += "#define T " + f + "\n";
    if (s.op == GPGPU_SUM) {
      text += "T none() { return T(-0.0); }\nT combine(T a, T b) { return a + b; }\n";
      return text;
    }
    text += std::string("T none() { return T(uintBitsToFloat(") +
            (min ? "0x7f800000u" : "0xff800000u") + ")); }\n";
    // As on the fragment path: the earlier of equal values stays, a NaN wins over everything
    // after it, and floats are compared by their bits ordered as integers.
    text += std::string("bool wins(float a, float b) { return !isNaNBits(a) && (isNaNBits(b) || "
                        "key(b) ") +
            (min ? "<" : ">") + " key(a)); }\n";
    if (n == 1) {
      text += "T combine(T a, T b) { return wins(a, b) ? b : a; }\n";
    } else {
      text += "T combine(T a, T b) {\n  T r;\n";
      text += "  for (int c = 0; c < " + std::to_string(n) +
              "; ++c) r[c] = wins(a[c], b[c]) ? b[c] : a[c];\n  return r;\n}\n";
    }
    return text;
  }
  const bool ints = s.carried == Carried::ints;
  const std::string t = ints ? intType(n) : uintType(n);
  text += "#define T " + t + "\n";
  if (s.op == GPGPU_SUM) {
    text += "T none() { return T(0u); }\nT combine(T a, T b) { return a + b; }\n";
    return text;
  }
  const char* identity = ints ? (min ? "0x7fffffff" : "(-0x7fffffff - 1)")
                              : (min ? "0xffffffffu" : "0u");
  text += std::string("T none() { return T(") + identity + "); }\n";
  text += std::string("T combine(T a, T b) { return ") + (min ? "min" : "max") + "(a, b); }\n";
  return text;
}

// Where a pass stands: level 0 reads the texture's rectangle (or, for a compaction, the keep
// flags of keep's), the levels above a storage buffer of the level below's totals.
enum class Stage { reduce, scan, check, compact };

std::string imageFormat(const gpgpuFormatInfo& f) {
  static const char* const byChannels[5] = {"", "r", "rg", "", "rgba"};
  std::string text = byChannels[f.channels];
  if (f.kind == GPGPU_KIND_NORMALISED) return text + "8";
  if (f.kind == GPGPU_KIND_INT) return text + "32i";
  if (f.kind == GPGPU_KIND_UINT) return text + "32ui";
  return text + (f.elementBytes == 2 ? "16f" : "32f");
}

// The source of one dispatch. level0: it reads the texture (or keep); else values[]. keepKind is
// the keep texture's kind for a compaction, format the texture's (the output image's).
std::string passSource(const Scan& s, Stage stage, bool level0, bool exclusive,
                       const gpgpuFormatInfo& format, int keepKind) {
  std::string text = "#version 430\n";
  text += gpgpu::bitHelpers;
  text += "layout(local_size_x = " + std::to_string(localSize) + ") in;\n";
  text += carriedHead(s);
  text += "uniform int count;\nuniform int chunkLength;\n";
  // The level's own sequence, and the totals of its chunks (the level above): written by a
  // reduce, read back as the chunks' exclusive prefixes by a scan.
  text += "layout(std430, binding = 1) buffer Values { T values[]; };\n";
  text += "layout(std430, binding = 2) buffer Totals { T totals[]; };\n";
  if (stage == Stage::check) text += "layout(std430, binding = 3) buffer First { uint first; };\n";
  const int kind = s.kind;
  const int n = s.channels;
  if (level0) {
    // A compaction's sequence is keep's flags.
    const bool flags = keepKind != 0;
    const int readKind = flags ? keepKind : kind;
    text += std::string("uniform ") + gpgpu::sourceCode[readKind].sampler + " source;\n";
    text += "uniform ivec2 origin;\nuniform int width;\n";
    if (flags) {
      text += std::string("#define TEXEL ") +
              (format.kind == GPGPU_KIND_INT ? "ivec4" : format.kind == GPGPU_KIND_UINT ? "uvec4" : "vec4") + "\n";
      text += std::string("uniform int channel;\nuniform ") + gpgpu::sourceCode[format.kind].sampler +
              " texels;\nuniform int outputWidth;\n";
      // A NaN keeps and -0.0 does not: a float is zero by its bits, whatever a GL's comparisons
      // make of a NaN.
      text += "T load(ivec2 p) {\n";
      text += readKind == GPGPU_KIND_FLOAT || readKind == GPGPU_KIND_NORMALISED
                  ? "  return (floatBitsToUint(texelFetch(source, p, 0)[channel]) & 0x7fffffffu) "
                    "!= 0u ? 1u : 0u;\n"
                  : std::string("  return texelFetch(source, p, 0)[channel] != ") +
                        (readKind == GPGPU_KIND_UINT ? "0u" : "0") + " ? 1u : 0u;\n";
      text += "}\n";
    } else if (s.carried == Carried::wide) {
      const std::string u = uintType(n);
      text += "T load(ivec2 p) {\n  T w;\n";
      if (kind == GPGPU_KIND_INT) {
        text += "  ivec4 v = texelFetch(source, p, 0);\n";
        // An int's bits as a uint by way of its key: no conversion of a negative int relied on.
        text += "  uvec4 bits = uvec4(offset(v.x), offset(v.y), offset(v.z), offset(v.w)) ^ "
                "uvec4(0x80000000u);\n";
        text += "  w.lo = bits" + std::string(swizzle(n)) + ";\n";
        text += "  w.hi = " + u + "(lessThan(v, ivec4(0))" + swizzle(n) + ") * 0xffffffffu;\n";
      } else {
        text += "  w.lo = texelFetch(source, p, 0)" + std::string(swizzle(n)) + ";\n";
        text += "  w.hi = " + u + "(0u);\n";
      }
      text += "  return w;\n}\n";
    } else {
      text += std::string("T load(ivec2 p) { return texelFetch(source, p, 0)") + swizzle(n) +
              "; }\n";
    }
  }
  if (level0 && (stage == Stage::scan || stage == Stage::compact)) {
    const gpgpuFormatInfo& f = format;
    const char* image = f.kind == GPGPU_KIND_INT ? "iimage2D"
                        : f.kind == GPGPU_KIND_UINT ? "uimage2D" : "image2D";
    text += "layout(" + imageFormat(f) + ", binding = 0) writeonly uniform " + image +
            " result;\n";
  }
  if (level0 && stage == Stage::scan) {
    const std::string zero = kind == GPGPU_KIND_INT ? "0" : kind == GPGPU_KIND_UINT ? "0u" : "0.0";
    // The identity of an exclusive scan's first texel, in the output's own type (a float sum's
    // is 0.0, as numpy's).
    std::string identity;
    if (s.op == GPGPU_SUM) {
      identity = widened(kind == GPGPU_KIND_INT ? intType(n) + "(0)"
                         : kind == GPGPU_KIND_UINT ? uintType(n) + "(0u)" : floatType(n) + "(0.0)",
                         zero, n);
    } else if (kind == GPGPU_KIND_NORMALISED) {
      identity = s.op == GPGPU_MIN ? "vec4(1.0)" : "vec4(0.0)";
    } else {
      identity = widened("none()", zero, n);
    }
    if (s.carried == Carried::wide && kind == GPGPU_KIND_INT) {
      text += "int intOf(uint bits) {\n"
              "  return bits >= 0x80000000u ? int(bits - 0x80000000u) - 0x7fffffff - 1 : int(bits);\n"
              "}\n";
    }
    text += "void put(ivec2 p, T v) {\n";
    if (s.carried == Carried::wide) {
      if (kind == GPGPU_KIND_INT) {
        // The low half's bits as an int, by arithmetic: no conversion of a large uint relied on.
        std::string parts;
        for (int c = 0; c < n; ++c) {
          parts += std::string(c ? ", " : "") + "intOf(v.lo" +
                   (n == 1 ? "" : "[" + std::to_string(c) + "]") + ")";
        }
        text += "  imageStore(result, p, " + widened(intType(n) + "(" + parts + ")", zero, n) +
                ");\n";
      } else {
        text += "  imageStore(result, p, " + widened("v.lo", zero, n) + ");\n";
      }
    } else if (format.elementBytes == 2 && s.op == GPGPU_SUM) {
      // A float32 sum past half's range is an infinity in half, as numpy's float16 sum; a GL's
      // own conversion may clamp it to 65504 instead. From 65520 a float rounds to infinity.
      text += "  T infinity = T(uintBitsToFloat(0x7f800000u));\n";
      text += n == 1 ? "  v = abs(v) >= 65520.0 ? sign(v) * infinity : v;\n"
                     : "  v = mix(v, sign(v) * infinity, greaterThanEqual(abs(v), T(65520.0)));\n";
      text += "  imageStore(result, p, " + widened("v", zero, n) + ");\n";
    } else {
      text += "  imageStore(result, p, " + widened("v", zero, n) + ");\n";
    }
    text += "}\n";
    text += "void putIdentity(ivec2 p) { imageStore(result, p, " + identity + "); }\n";
  }
  if (stage == Stage::check) {
    text += "uniform int checked;\n";
    text += "void mark(int i, T v) {\n  bool outside = false;\n";
    for (int c = 0; c < n; ++c) {
      const std::string lo = n == 1 ? "v.lo" : "v.lo[" + std::to_string(c) + "]";
      const std::string hi = n == 1 ? "v.hi" : "v.hi[" + std::to_string(c) + "]";
      text += kind == GPGPU_KIND_INT
                  ? "  outside = outside || " + hi + " != (" + lo +
                        " >= 0x80000000u ? 0xffffffffu : 0u);\n"
                  : "  outside = outside || " + hi + " != 0u;\n";
    }
    text += "  if (outside && i < checked) atomicMin(first, uint(i));\n}\n";
  }

  text +=
      "void main() {\n"
      "  int chunk = int((gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * " +
      std::to_string(localSize) + "u + gl_LocalInvocationIndex);\n"
      "  int start = chunk * " + std::to_string(chunkLength) + ";\n"
      "  if (start >= count) return;\n";
  if (level0) {
    text +=
        "  ivec2 at = origin + ivec2(start % width, start / width);\n"
        "  int rowEnd = origin.x + width;\n";
  }
  std::string body;
  if (s.carried != Carried::floats || s.op != GPGPU_SUM) {
    // Integers, minima and maxima come out the same in any order: a running combination along
    // the chunk, in a loop, which a GL compiles far faster than the network below. Each element
    // is read before its place is written, so the output may be the input.
    const bool writesImage = level0 && stage == Stage::scan;
    const std::string read = level0 ? "load(at)" : "values[i]";
    if (stage == Stage::reduce) {
      body += "  T run = none();\n";
    } else {
      body += "  T run = chunk > 0 ? totals[chunk] : none();\n";
    }
    if (stage == Stage::compact) {
      // Where the chunk's first kept texel goes, stepped along the output's rows from there.
      body += "  int k = int(run);\n  ivec2 to = ivec2(k % outputWidth, k / outputWidth);\n"
              "  ivec2 lastAt = ivec2(-1);\n  TEXEL last = TEXEL(0);\n";
    }
    // The chunk's length a uniform: a loop of a constant count is unrolled, which made each
    // program take LLVM a few hundred milliseconds on llvmpipe.
    body += "  for (int j = 0; j < chunkLength; ++j) {\n"
            "    int i = start + j;\n"
            "    if (i >= count) break;\n"
            "    T e = " + read + ";\n";
    if (stage == Stage::scan && exclusive) {
      body += writesImage ? "    if (i == 0) putIdentity(at); else put(at, run);\n"
                          : "    values[i] = run;\n";
    }
    body += "    run = combine(run, e);\n";
    if (stage == Stage::scan && !exclusive) {
      body += writesImage ? "    put(at, run);\n" : "    values[i] = run;\n";
    } else if (stage == Stage::check) {
      body += "    mark(i, run);\n";
    } else if (stage == Stage::compact) {
      body +=
          "    TEXEL texel = texelFetch(texels, at, 0);\n"
          // An unkept texel stores the last kept one of the chunk again where it went (or,
          // before the chunk's first, outside the image, which the GL ignores): a store under a
          // branch that differs between invocations, or one outside the image, took twice as
          // long on llvmpipe.
          "    if (e != 0u) { last = texel; lastAt = to; }\n"
          "    imageStore(result, lastAt, last);\n"
          "    to.x += int(e);\n"
          "    if (to.x == outputWidth) { to.x = 0; to.y += 1; }\n";
    }
    if (level0) body += "    at.x += 1;\n    if (at.x == rowEnd) { at.x = origin.x; at.y += 1; }\n";
    body += "  }\n";
    if (stage == Stage::reduce) {
      body += "  totals[chunk] = run;\n";
    } else if (!level0) {
      // The total of a level, one past its end: a compaction's count.
      body += "  if (count <= start + " + std::to_string(chunkLength) + ") values[count] = run;\n";
    }
    return text + body + "}\n";
  }
  // Float sums: straight-line code over the chunk's elements (prefixes p0 ... p31), a pairwise
  // tree for a total and Sklansky's network for the prefixes.
  // Loads element j (and, at level 0, keeps its place as q<j>), padding with none() past count.
  auto load = [&](int j) {
    const std::string jj = std::to_string(j);
    if (level0) {
      body += "  ivec2 q" + jj + " = at;\n";
      body += "  T p" + jj + " = none();\n  if (start + " + jj + " < count) p" + jj + " = load(at);\n";
      if (j + 1 < chunkLength) {
        body += "  at.x += 1;\n  if (at.x == rowEnd) { at.x = origin.x; at.y += 1; }\n";
      }
    } else {
      body += "  T p" + jj + " = none();\n  if (start + " + jj + " < count) p" + jj +
              " = values[start + " + jj + "];\n";
    }
  };
  if (stage == Stage::reduce) {
    // A pairwise tree, loading as it goes, so that few values are live at once.
    std::function<void(int, int)> reduce = [&](int lo, int hi) {
      if (hi - lo == 1) return load(lo);
      const int mid = (lo + hi) / 2;
      reduce(lo, mid);
      reduce(mid, hi);
      body += "  p" + std::to_string(lo) + " = combine(p" + std::to_string(lo) + ", p" +
              std::to_string(mid) + ");\n";
    };
    reduce(0, chunkLength);
    body += "  totals[chunk] = p0;\n}\n";
    return text + body;
  }
  // A scan: each prefix is written as soon as the network is done with it.
  const bool writesImage = level0 && stage == Stage::scan;
  // The prefix of the chunks before is combined with each element's prefix in the chunk as it is
  // written: one addition more on any texel's way, where folding it into the first element would
  // take it through the network's five.
  auto finished = [&](int j) {
    const std::string jj = std::to_string(j);
    const std::string index = "start + " + jj;
    const std::string value = "combine(before, p" + jj + ")";
    if (!exclusive) {
      body += writesImage ? "  if (" + index + " < count) put(q" + jj + ", " + value + ");\n"
                          : "  if (" + index + " < count) values[" + index + "] = " + value + ";\n";
    } else if (j + 1 < chunkLength) {
      const std::string next = std::to_string(j + 1);
      body += writesImage
                  ? "  if (" + index + " + 1 < count) put(q" + next + ", " + value + ");\n"
                  : "  if (" + index + " + 1 <= count) values[" + index + " + 1] = " + value +
                        ";\n";
    } else if (!writesImage) {
      // The total of the last chunk of a level, one past its end.
      body += "  if (" + index + " + 1 == count) values[count] = " + value + ";\n";
    }
  };
  // Every element is loaded before anything is written: the output may be the input, and an
  // exclusive scan writes each prefix one place on.
  for (int j = 0; j < chunkLength; ++j) load(j);
  body += "  T before = chunk > 0 ? totals[chunk] : none();\n";
  if (exclusive) {
    body += writesImage ? "  if (chunk == 0) putIdentity(q0); else put(q0, before);\n"
                        : "  values[start] = before;\n";
  }
  // Sklansky's network: final says the range gets no more combinations from levels above it.
  std::function<void(int, int, bool)> scan = [&](int lo, int hi, bool final) {
    if (hi - lo == 1) {
      if (final) finished(lo);
      return;
    }
    const int mid = (lo + hi) / 2;
    scan(lo, mid, final);
    scan(mid, hi, false);
    for (int j = mid; j < hi; ++j) {
      body += "  p" + std::to_string(j) + " = combine(p" + std::to_string(mid - 1) + ", p" +
              std::to_string(j) + ");\n";
      if (final) finished(j);
    }
  };
  scan(0, chunkLength, true);
  body += "}\n";
  return text + body;
}

// What the compute path made in a context, at its first use; gone with the context.
struct ComputeScanState {
  static constexpr gpgpu::Part part = gpgpu::Part::computeScans;
  std::map<std::string, GLuint> programs;  // by source
  GLuint levels[levelLimit] = {};  // the totals of each level above the first, and the prefixes
  GLsizeiptr sizes[levelLimit] = {};
  GLuint first = 0;  // the first element whose integer sum leaves its range
};

GLuint programOf(const char* function, ComputeScanState& state, const std::string& source) {
  const auto found = state.programs.find(source);
  if (found != state.programs.end()) return found->second;
  const GLuint program = gpgpu::buildComputeProgram(function, source);
  if (program == 0) return 0;
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, "source"), 0);
  glUniform1i(glGetUniformLocation(program, "texels"), 1);
  glUniform1i(glGetUniformLocation(program, "chunkLength"), chunkLength);
  state.programs.emplace(source, program);
  return program;
}

// The host's storage buffer bindings 1 to 3 (and the generic one) and image unit 0, which the
// passes bind, set aside for the length of a scope, on an owned context too. The rest of the
// state is PassSetAside's.
struct StorageSetAside {
  const gpgpu::StorageBufferSetAside buffers{1, 3, gpgpu::StorageBufferSetAside::OnOwned::putBack};
  const gpgpu::ImageUnitsSetAside image{1};
};

// A buffer of at least bytes, kept at the largest size asked.
void prepareBuffer(GLuint& buffer, GLsizeiptr& size, GLsizeiptr bytes) {
  if (buffer == 0) glGenBuffers(1, &buffer);
  if (size < bytes) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, bytes, nullptr, GL_DYNAMIC_COPY);
    size = bytes;
  }
}

void dispatchChunks(int elements) {
  const int chunks = (elements + chunkLength - 1) / chunkLength;
  const int groups = (chunks + localSize - 1) / localSize;
  const int across = groups < 32768 ? groups : 32768;
  glDispatchCompute(static_cast<GLuint>(across), static_cast<GLuint>((groups + across - 1) / across),
                    1);
}

// The level sizes of a sequence of n: sizes[0] = n, each next the chunks of the one before, up
// to one that fits a chunk (at least one level above the first where atLeastTwo); the count of
// levels.
int levelSizes(int n, bool atLeastTwo, int* sizes) {
  int levels = 1;
  sizes[0] = n;
  while (sizes[levels - 1] > chunkLength || (atLeastTwo && levels == 1)) {
    sizes[levels] = (sizes[levels - 1] + chunkLength - 1) / chunkLength;
    ++levels;
  }
  return levels;
}

void setInt(GLuint program, const char* name, int value) {
  glUniform1i(glGetUniformLocation(program, name), value);
}

// The reduces of the levels (of keep's flags in channel, where keepKind is a compaction's keep
// texture's kind, else 0), and the scans of every level above the first (in place, into the
// chunks' exclusive prefixes): all but the first level's scan. False with the error set.
bool upperLevels(const char* function, ComputeScanState& o, const Scan& s,
                 const gpgpuFormatInfo& format, int keepKind, int channel, int x, int y, int w,
                 const int* sizes, int levels, int elementBytes) {
  for (int l = 1; l < levels; ++l) {
    // Room for the count one past the end, and for the last chunk's reads past it.
    const int room = (sizes[l] + chunkLength) / chunkLength * chunkLength;
    prepareBuffer(o.levels[l], o.sizes[l], static_cast<GLsizeiptr>(room) * elementBytes);
  }
  for (int l = 0; l + 1 < levels; ++l) {
    const GLuint program = programOf(
        function, o, passSource(s, Stage::reduce, l == 0, false, format, keepKind));
    if (program == 0) return false;
    glUseProgram(program);
    setInt(program, "count", sizes[l]);
    if (l == 0) {
      glUniform2i(glGetUniformLocation(program, "origin"), x, y);
      setInt(program, "width", w);
      setInt(program, "channel", channel);
    } else {
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, o.levels[l]);
    }
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, o.levels[l + 1]);
    dispatchChunks(sizes[l]);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
  }
  for (int l = levels - 1; l >= 1; --l) {
    const GLuint program =
        programOf(function, o, passSource(s, Stage::scan, false, true, format, 0));
    if (program == 0) return false;
    glUseProgram(program);
    setInt(program, "count", sizes[l]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, o.levels[l]);
    if (l + 1 < levels) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, o.levels[l + 1]);
    dispatchChunks(sizes[l]);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
  }
  return true;
}

}  // namespace

bool gpgpu::scanOnCompute() {
  const GlOffers& gl = layer().gl;
  return gl.computeShaders;
}

int gpgpu::computeScan(const char* function, const GlOffers& gl, GLuint texture,
                       const gpgpuFormatInfo& format, int x, int y, int w, int h, int op,
                       int exclusive, GLuint output) {
  // The result is stored through an image, which a dispatch's own writes to it must come before.
  beforeTextureUse(output, GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  const int n = w * h;
  Scan s{};
  s.op = op;
  s.kind = format.kind;
  s.channels = format.channels;
  s.carried = op == GPGPU_SUM && (format.kind == GPGPU_KIND_INT || format.kind == GPGPU_KIND_UINT)
                  ? Carried::wide
              : format.kind == GPGPU_KIND_INT  ? Carried::ints
              : format.kind == GPGPU_KIND_UINT ? Carried::uints
                                               : Carried::floats;
  const int elementBytes = 4 * format.channels * (s.carried == Carried::wide ? 2 : 1);
  int sizes[levelLimit] = {};
  const int levels = levelSizes(n, false, sizes);
  ComputeScanState& o = layerPart<ComputeScanState>();
  {
    PassSetAside aside(gl);
    StorageSetAside storage;
    glBindTexture(GL_TEXTURE_2D, texture);
    if (!upperLevels(function, o, s, format, 0, 0, x, y, w, sizes, levels, elementBytes)) {
      return 0;
    }
    if (levels > 1) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, o.levels[1]);
    if (s.carried == Carried::wide) {
      const GLuint program =
          programOf(function, o, passSource(s, Stage::check, true, false, format, 0));
      if (program == 0) return 0;
      static const GLuint none = 0xffffffffu;
      if (o.first == 0) glGenBuffers(1, &o.first);
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, o.first);
      glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof none, &none, GL_DYNAMIC_READ);
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, o.first);
      glUseProgram(program);
      setInt(program, "count", n);
      // An exclusive scan never writes the sum of the whole rectangle.
      setInt(program, "checked", n - exclusive);
      glUniform2i(glGetUniformLocation(program, "origin"), x, y);
      setInt(program, "width", w);
      dispatchChunks(n);
      glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
      GLuint first = none;
      glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, sizeof first, &first);
      if (first != none) {
        if (!noErrorFrom(function, "the scan")) return 0;
        const int at = static_cast<int>(first);
        const bool isInt = format.kind == GPGPU_KIND_INT;
        return fail(
            "%s: the running sum of texture %u leaves %s's range (%s) at texel (%d, %d), the "
            "%d-th of the rectangle counted from 0; nothing was written: scan into a wider "
            "format or a smaller rectangle",
            function, texture, format.name,
            isInt ? "-2147483648 to 2147483647" : "0 to 4294967295", x + at % w, y + at / w, at);
      }
    }
    const GLuint program =
        programOf(function, o, passSource(s, Stage::scan, true, exclusive, format, 0));
    if (program == 0) return 0;
    glUseProgram(program);
    setInt(program, "count", n);
    glUniform2i(glGetUniformLocation(program, "origin"), x, y);
    setInt(program, "width", w);
    glBindImageTexture(0, output, 0, GL_FALSE, 0, GL_WRITE_ONLY, format.internalFormat);
    dispatchChunks(n);
    // Whatever reads the output next (a draw, a download, a texture fetch) sees the stores.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
  }
  if (!noErrorFrom(function, "the scan")) return 0;
  clearError();
  return 1;
}

int gpgpu::computeCompact(const char* function, const GlOffers& gl, GLuint texture,
                          const TextureShape& shape, int x, int y, int w, int h, GLuint keep,
                          const TextureShape& keepShape, int channel, GLuint output,
                          const TextureShape& outShape, unsigned* count) {
  beforeTextureUse(output, GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  const int n = w * h;
  const gpgpuFormatInfo& format = *shape.format;
  const Scan s{Carried::uints, GPGPU_SUM, GPGPU_KIND_UINT, 1};
  const int keepKind = keepShape.format->kind;
  int sizes[levelLimit] = {};
  const int levels = levelSizes(n, true, sizes);
  ComputeScanState& o = layerPart<ComputeScanState>();
  GLuint kept = 0;
  {
    PassSetAside aside(gl);
    StorageSetAside storage;
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, texture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, keep);
    // The flags' reduce reads the channel given.
    if (!upperLevels(function, o, s, format, keepKind, channel, x, y, w, sizes, levels, 4)) {
      return 0;
    }
    // The whole count is one past the top level's end.
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, o.levels[levels - 1]);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, static_cast<GLintptr>(sizes[levels - 1]) * 4, 4,
                       &kept);
    const int64_t room = static_cast<int64_t>(outShape.width) * outShape.height;
    if (kept > room) {
      if (!noErrorFrom(function, "the compaction")) return 0;
      *count = kept;
      return fail(
          "%s: %u texels are kept, and output %u, %d x %d, holds %lld; nothing was written: "
          "make an output of at least %u texels",
          function, kept, output, outShape.width, outShape.height, static_cast<long long>(room),
          kept);
    }
    if (kept > 0) {
      const GLuint program =
          programOf(function, o, passSource(s, Stage::compact, true, false, format, keepKind));
      if (program == 0) return 0;
      glUseProgram(program);
      setInt(program, "count", n);
      setInt(program, "channel", channel);
      setInt(program, "outputWidth", outShape.width);
      glUniform2i(glGetUniformLocation(program, "origin"), x, y);
      setInt(program, "width", w);
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, o.levels[1]);
      glBindImageTexture(0, output, 0, GL_FALSE, 0, GL_WRITE_ONLY, format.internalFormat);
      dispatchChunks(n);
      glMemoryBarrier(GL_ALL_BARRIER_BITS);
    }
  }
  if (!noErrorFrom(function, "the compaction")) return 0;
  *count = kept;
  clearError();
  return 1;
}
