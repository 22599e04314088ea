// Stable sorts of a one-channel texture's rectangle, ascending in numpy's order, on the GPU, with a
// second texture's texels moved along.
//
// The rectangle's texels are one sequence, as a texel array lays them out (a row's texels from the
// left, rows from the bottom up), and a sort orders them by a key: an unsigned integer that orders
// as numpy orders the values. A float's key comes from its bits, -0.0 and 0.0 alike, every NaN
// above +inf, so that a comparison never meets a NaN and a GL that flushes subnormals in its
// comparisons still tells them from zero; an int is offset by 2^31; uints and bytes are their own.
// Ties keep the order of the sequence, so the result is fully determined: the two paths below give
// the same texels, bit for bit.
//
// Where the GL has compute shaders (GL 4.3: llvmpipe), a radix sort: the keys go into a texture
// read and written as an image (see sequenceWidth), then passes of 8 bits each from the lowest, as many as the format's keys have (one for
// bytes, two for halves, four for 32 bits). A pass splits the sequence into chunks, one invocation
// each: every chunk counts its digits, a scan of the counts, digit by digit over the chunks, gives
// each chunk's first place for each digit, and every chunk then writes its keys there in its own
// order, which keeps the pass stable. Per key and pass, two reads and a write: the sort's cost
// grows with n times the passes. The last pass writes the keys' texels into the rectangle itself,
// through an image, where they can be made from the keys. Measured on llvmpipe at 2^20 uint32
// keys (load average near 14): 14 ms, 15 times one copy pass of the keys and a fifth of
// numpy.sort's time; the network took 388 times the pass. Storage buffers for the keys took half
// as long again.
//
// Elsewhere (GL 3.0 to 4.2, softpipe's GL 3.3 among them), a bitonic network over (key, index)
// pairs in a ping-pong of textures, a pass for each of its log2(n) (log2(n) + 1) / 2 steps.
//
// Either way, what moves along is the texel's index in the sequence (or, for float keys alone,
// their own bits); at the end a pass writes the texels back in the new order, gathered from copies
// of the rectangles where keys cannot be made from their sort keys.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "internal.h"
#include "passes.h"

using gpgpu::Target;

namespace {

// The head of the compute path's programs: GLSL 4.30's, with where element i of a sequence is
// (see sequenceWidth).
std::string computeHead() {
  return std::string("#version 430\n") + gpgpu::bitHelpers +
         "ivec2 cell(uint i) { return ivec2(int(i & 16383u), int(i >> 14)); }\n";
}

// Whether a sort takes the compute path: where the scans do (a GL with compute shaders), and the
// textures' rows hold the rectangle's keys in rows of 2^14 (see sequenceWidth): every rectangle
// where the GL's GL_MAX_TEXTURE_SIZE is 16384, as GL 4.3 promises at least.
bool computePathTaken(const gpgpu::GlOffers& g, int64_t texels) {
  return gpgpu::scanOnCompute() && (texels + (1 << 14) - 1) / (1 << 14) <= g.maxTextureSize;
}

// What the sorts made in a context, at their first use; gone with the context.
struct SortState {
  static constexpr gpgpu::Part part = gpgpu::Part::sorts;
  GLuint vertexArray = 0;  // empty: the passes' vertices come from gl_VertexID
  std::map<std::string, GLuint> programs;  // by fragment or compute source
  // The network's (key, index) ping-pong, and the copies of the keys and values by domain
  // (floats, ints, uints).
  Target network[2], keyCopy[3], valueCopy[3];
  // The radix sort's storage: keys and what moves with them, each a ping-pong of GL_R32UI
  // textures of rows of sequenceWidth, reached as images; the chunks' counts of each digit and
  // each digit's total, in storage buffers. Kept at the largest size asked.
  GLuint keyImages[2] = {}, payloadImages[2] = {}, counts = 0, totals = 0;
  int keyRows = 0, payloadRows = 0;
  GLsizeiptr countBytes = 0;
};

// The program of fragment (with head's version, as its vertex shader), built at its first use; 0
// with the error set.
GLuint programOf(const char* function, SortState& state, const std::string& head,
                 const std::string& fragment) {
  const auto found = state.programs.find(fragment);
  if (found != state.programs.end()) return found->second;
  const GLuint program = gpgpu::buildPassProgram(
      function, (head + gpgpu::wholeViewportVertex).c_str(), fragment.c_str());
  if (program == 0) return 0;
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, "source"), 0);
  glUniform1i(glGetUniformLocation(program, "sorted"), 1);
  state.programs.emplace(fragment, program);
  return program;
}

GLuint computeProgramOf(const char* function, SortState& state, const std::string& text) {
  const auto found = state.programs.find(text);
  if (found != state.programs.end()) return found->second;
  const GLuint program = gpgpu::buildComputeProgram(function, text);
  if (program == 0) return 0;
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, "source"), 0);
  state.programs.emplace(text, program);
  return program;
}

bool sortableKeys(const gpgpuFormatInfo& format) {
  switch (format.internalFormat) {
    case GL_R32F: case GL_R16F: case GL_R32I: case GL_R32UI: case GL_R8: return true;
    default: return false;
  }
}

const char* outputType(int kind) {
  return kind == GPGPU_KIND_INT ? "ivec4" : kind == GPGPU_KIND_UINT ? "uvec4" : "vec4";
}

// ---- The network (the fragment path) ------------------------------------------------------------

// The keys (see the top of the file) and each texel's index, as (key, index) texels.
std::string networkKeySource(int kind) {
  std::string text = gpgpu::programHead();
  text += std::string("uniform ") + gpgpu::sourceCode[kind].sampler + " source;\n";
  text +=
      "uniform ivec2 origin;\nuniform int width;\n"
      "out uvec4 result;\n"
      "void main() {\n"
      "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
      "  int i = p.y * width + p.x;\n"
      "  ivec2 at = origin + p;\n"
      "  uint k;\n";
  switch (kind) {
    case GPGPU_KIND_FLOAT:
      text +=
          "  float v = texelFetch(source, at, 0).x;\n"
          "  k = isNaNBits(v) ? 0xffffffffu : offset(key(v));\n";
      break;
    case GPGPU_KIND_INT: text += "  k = offset(texelFetch(source, at, 0).x);\n"; break;
    case GPGPU_KIND_UINT: text += "  k = texelFetch(source, at, 0).x;\n"; break;
    default: text += "  k = uint(round(texelFetch(source, at, 0).x * 255.0));\n"; break;
  }
  text += "  result = uvec4(k, uint(i), 0u, 0u);\n}\n";
  return text;
}

// One comparator step of a bitonic network over the n elements (key, index) in every comparator
// the lower place takes the lesser: a step of distance j pairs i with i ^ j, the first step of a
// block of size block pairs i with its mirror i ^ (block - 1). Places from n on hold virtual
// elements above every key, which no comparator ever moves: an element paired with one keeps its
// own. Ties of keys go by the index, so the order is stable.
const char networkStepSource[] =
    "uniform usampler2D source;\n"
    "uniform int width;\nuniform int n;\nuniform int mask;\n"
    "out uvec4 result;\n"
    "uvec4 at(int i) { return texelFetch(source, ivec2(i % width, i / width), 0); }\n"
    "bool less(uvec4 a, uvec4 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }\n"
    "void main() {\n"
    "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "  int i = p.y * width + p.x;\n"
    "  int partner = i ^ mask;\n"
    "  uvec4 a = at(i);\n"
    "  if (partner >= n) { result = a; return; }\n"
    "  uvec4 b = at(partner);\n"
    "  bool lower = i < partner;\n"
    "  result = (less(b, a) == lower) ? b : a;\n"
    "}\n";

// A copy of the rectangle of a texture of kind into a scratch texture of its domain, texel i at
// (i % width, i / width) as the rectangle has it.
std::string copySource(int kind) {
  return gpgpu::programHead() + "uniform " + gpgpu::sourceCode[kind].sampler + " source;\n" +
         "uniform ivec2 origin;\nout " + outputType(kind) + " result;\n" +
         "void main() { result = texelFetch(source, origin + ivec2(gl_FragCoord.xy), 0); }\n";
}

// The gather back: texel i of the rectangle takes the copy's texel at the sorted element i's
// index, read from the network's last texture or, on the compute path, from the sequence of
// indices in rows of 2^14 (see sequenceWidth).
std::string gatherSortedSource(int kind, bool fromSequence) {
  std::string text = gpgpu::programHead();
  text += std::string("uniform ") + gpgpu::sourceCode[kind].sampler + " source;\n";
  text += "uniform usampler2D sorted;\n";
  text += std::string("uniform ivec4 rect;\nout ") + outputType(kind) + " result;\n";
  text +=
      "void main() {\n"
      "  ivec2 p = ivec2(gl_FragCoord.xy) - rect.xy;\n";
  text += fromSequence ? "  int j = p.y * rect.z + p.x;\n"
                         "  int from = int(texelFetch(sorted, ivec2(j & 16383, j >> 14), 0).x);\n"
                       : "  int from = int(texelFetch(sorted, p, 0).y);\n";
  text +=
      "  result = texelFetch(source, ivec2(from % rect.z, from / rect.z), 0);\n"
      "}\n";
  return text;
}

int copyDomain(int kind) {
  return kind == GPGPU_KIND_INT ? 1 : kind == GPGPU_KIND_UINT ? 2 : 0;
}

const GLenum copyFormats[3] = {GL_RGBA32F, GL_RGBA32I, GL_RGBA32UI};

// Copies the rectangle of texture (of kind) into target; false with the error set.
bool copyRect(const char* function, SortState& o, Target& target, GLuint texture, int kind,
              int x, int y, int w, int h) {
  const GLuint program = programOf(function, o, gpgpu::programHead(), copySource(kind));
  if (program == 0) return false;
  if (!gpgpu::prepareTarget(function, target, copyFormats[copyDomain(kind)], 1, w, h)) {
    return false;
  }
  glViewport(0, 0, w, h);
  glBindTexture(GL_TEXTURE_2D, texture);
  glUseProgram(program);
  glUniform2i(glGetUniformLocation(program, "origin"), x, y);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  return true;
}

// Binds texture as the one output, with the viewport on the rectangle; false with the error set.
bool drawInto(const char* function, const gpgpu::GlOffers& g, GLuint texture, int x, int y, int w,
              int h) {
  const GLenum status = gpgpu::attachOutputs(g, &texture, 1);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    return gpgpu::fail("%s: texture %u cannot be drawn into: %s", function, texture,
                       gpgpu::framebufferStatusWords(status));
  }
  glViewport(x, y, w, h);
  return true;
}

// Writes the copy of a texture's rectangle back into it in the sorted order, the indices from the
// network's last texture (sorted, a Target) or from the radix sort's sequence of them (indices);
// false with the error set.
bool gatherSorted(const char* function, const gpgpu::GlOffers& g, SortState& o,
                  const Target& copy, const Target* sorted, GLuint indices, GLuint texture,
                  int kind, int x, int y, int w, int h) {
  const bool fromSequence = sorted == nullptr;
  const GLuint program =
      programOf(function, o, gpgpu::programHead(), gatherSortedSource(kind, fromSequence));
  if (program == 0 || !drawInto(function, g, texture, x, y, w, h)) return false;
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, fromSequence ? indices : sorted->texture[0]);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, copy.texture[0]);
  glUseProgram(program);
  glUniform4i(glGetUniformLocation(program, "rect"), x, y, w, h);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  return true;
}

// The network's passes, and the texels written back; false with the error set.
bool networkSort(const char* function, const gpgpu::GlOffers& g, SortState& o, GLuint keys,
                 int kind, GLuint values, int valueKind, int x, int y, int w, int h) {
  const int n = w * h;
  GLuint program = programOf(function, o, gpgpu::programHead(), networkKeySource(kind));
  if (program == 0) return false;
  Target* last = &o.network[0];
  if (!gpgpu::prepareTarget(function, *last, GL_RG32UI, 1, w, h)) return false;
  glViewport(0, 0, w, h);
  glBindTexture(GL_TEXTURE_2D, keys);
  glUseProgram(program);
  glUniform2i(glGetUniformLocation(program, "origin"), x, y);
  glUniform1i(glGetUniformLocation(program, "width"), w);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  program = programOf(function, o, gpgpu::programHead(), gpgpu::programHead() + networkStepSource);
  if (program == 0) return false;
  int pass = 1;
  for (int block = 2; block / 2 < n; block *= 2) {
    for (int step = block / 2; step >= 1; step /= 2, ++pass) {
      Target& target = o.network[pass % 2];
      if (!gpgpu::prepareTarget(function, target, GL_RG32UI, 1, w, h)) return false;
      glViewport(0, 0, w, h);
      glBindTexture(GL_TEXTURE_2D, last->texture[0]);
      glUseProgram(program);
      glUniform1i(glGetUniformLocation(program, "width"), w);
      glUniform1i(glGetUniformLocation(program, "n"), n);
      glUniform1i(glGetUniformLocation(program, "mask"), step == block / 2 ? block - 1 : step);
      glDrawArrays(GL_TRIANGLES, 0, 3);
      last = &target;
    }
  }
  Target& keyCopy = o.keyCopy[copyDomain(kind)];
  if (!copyRect(function, o, keyCopy, keys, kind, x, y, w, h)) return false;
  if (values != 0) {
    Target& valueCopy = o.valueCopy[copyDomain(valueKind)];
    if (!copyRect(function, o, valueCopy, values, valueKind, x, y, w, h) ||
        !gatherSorted(function, g, o, valueCopy, last, 0, values, valueKind, x, y, w, h)) {
      return false;
    }
  }
  return gatherSorted(function, g, o, keyCopy, last, 0, keys, kind, x, y, w, h);
}

// ---- The radix sort (the compute path) ----------------------------------------------------------

constexpr int digitBits = 8, radix = 1 << digitBits;
// The keys and what moves with them are a sequence in rows of 2^14 texels of GL_R32UI textures:
// element i at (i & 16383, i >> 14), with no division; 2^28 elements in the rows of a GL 4.3's
// least GL_MAX_TEXTURE_SIZE, every texel of a texture of that size. Textures read through images,
// not storage buffers: llvmpipe reads a buffer an invocation at a time, and its blocks hold 2^25
// keys.
constexpr int sequenceWidth = 1 << 14;
// The keys' loading pass, in workgroups of 64 columns of 16 texels.
constexpr int loadColumns = 64, loadRows = 16;
// The chunks of a pass, one invocation each, in workgroups of chunkGroup: llvmpipe runs a
// workgroup on one thread, 8 invocations side by side, so workgroups of 8 spread the chunks over
// as many threads as there are. At most maxChunks chunks, of at least minChunk keys: each chunk
// writes and reads radix counts a pass, which stay a small part of its keys' work.
constexpr int chunkGroup = 8, maxChunks = 1024, minChunk = 1024;

// The bits of each kind's keys: a byte's 8, a half's 16 (its own order, from the float it is read
// as), 32 for the others.
int keyBitsOf(const gpgpuFormatInfo& format) {
  if (format.kind == GPGPU_KIND_NORMALISED) return 8;
  return format.elementBytes == 2 ? 16 : 32;
}

// What moves with the keys through the passes: nothing where the keys give the texels back and
// no values move (ints, uints, bytes), a float's own bits where they do not (-0.0 and 0.0 have one
// key, NaNs one for all), and otherwise the index in the sequence.
enum class Payload { none, bits, index };

// The pass that reads the rectangle's keys (see the top of the file) into the sequence at image
// unit 0, and what moves with them into that at 1.
std::string loadSource(int kind, int keyBits, Payload payload) {
  std::string text = computeHead();
  text += "layout(local_size_x = 64) in;\n";
  text += std::string("uniform ") + gpgpu::sourceCode[kind].sampler + " source;\n";
  text +=
      "uniform ivec2 origin;\nuniform int width, height;\n"
      "layout(r32ui, binding = 0) uniform writeonly uimage2D keys;\n"
      "layout(r32ui, binding = 1) uniform writeonly uimage2D payload;\n"
      "void store(int i, uint k) { imageStore(keys, cell(uint(i)), uvec4(k)); }\n";
  if (kind == GPGPU_KIND_FLOAT && keyBits == 16) {
    // A half's key from its bits, made from the float32 the GL reads it as (exactly): the
    // magnitude's bits added to or taken from 0x8000, so that -0.0 and 0.0 have one key; every
    // NaN 0xffff, above +inf's 0xfc00.
    text +=
        "uint halfKey(float v) {\n"
        "  uint b = floatBitsToUint(v);\n"
        "  uint e = (b >> 23) & 0xffu, m = (b >> 13) & 0x3ffu, magnitude = 0u;\n"
        "  if (e == 255u) {\n"
        "    if ((b & 0x7fffffu) != 0u) return 0xffffu;\n"
        "    magnitude = 0x7c00u;\n"
        "  } else if (e >= 113u) {\n"
        "    magnitude = ((e - 112u) << 10) | m;\n"
        "  } else if (e >= 103u) {\n"
        "    magnitude = (0x400u | m) >> (113u - e);  // a subnormal half\n"
        "  }\n"
        "  return (b >> 31) != 0u ? 0x8000u - magnitude : 0x8000u + magnitude;\n"
        "}\n";
  }
  // An invocation a column of 16 texels of the rectangle: no division of the index by the
  // width, which a CPU's vector units do not have and llvmpipe makes lane by lane.
  text +=
      "void main() {\n"
      "  int x = int(gl_GlobalInvocationID.x);\n"
      "  if (x >= width) return;\n"
      "  int first = int(gl_WorkGroupID.y) * 16;\n"
      "  for (int y = first; y < min(first + 16, height); ++y) {\n"
      "  int i = y * width + x;\n"
      "  ivec2 at = origin + ivec2(x, y);\n";
  switch (kind) {
    case GPGPU_KIND_FLOAT:
      text += "  float v = texelFetch(source, at, 0).x;\n";
      text += keyBits == 16 ? "  store(i, halfKey(v));\n"
                            : "  store(i, isNaNBits(v) ? 0xffffffffu : offset(key(v)));\n";
      break;
    case GPGPU_KIND_INT: text += "  store(i, offset(texelFetch(source, at, 0).x));\n"; break;
    case GPGPU_KIND_UINT: text += "  store(i, texelFetch(source, at, 0).x);\n"; break;
    default: text += "  store(i, uint(round(texelFetch(source, at, 0).x * 255.0)));\n"; break;
  }
  if (payload == Payload::bits) {
    text += "  imageStore(payload, cell(uint(i)), uvec4(floatBitsToUint(v)));\n";
  }
  if (payload == Payload::index) text += "  imageStore(payload, cell(uint(i)), uvec4(uint(i)));\n";
  text += "  }\n}\n";
  return text;
}

// The uniforms of a pass over the chunks: the keys, the keys a chunk holds (the last may hold
// fewer), the chunks, and the pass's lowest bit.
const char chunkUniforms[] =
    "layout(local_size_x = 8) in;\n"
    "uniform uint n, chunk, chunks, shift;\n";

// Four elements of a sequence from i, a multiple of four, all in one row: four texels read, where
// a buffer's reads would go an invocation at a time.
const char quadHelper[] =
    "#define quad(sequence, i) uvec4(imageLoad(sequence, cell(i)).x, \\\n"
    "    imageLoad(sequence, cell(i) + ivec2(1, 0)).x, imageLoad(sequence, cell(i) + ivec2(2, 0)).x, \\\n"
    "    imageLoad(sequence, cell(i) + ivec2(3, 0)).x)\n";

// Each chunk's count of each digit, into counts[digit * chunks + chunk]: the order in which the
// scan then goes over them.
std::string countSource() {
  return computeHead() + chunkUniforms +
         "layout(r32ui, binding = 0) uniform readonly uimage2D keys;\n" + quadHelper +
         "layout(std430, binding = 4) writeonly buffer Counts { uint counts[]; };\n"
         "void main() {\n"
         "  uint c = gl_GlobalInvocationID.x;\n"
         "  if (c >= chunks) return;\n"
         "  uint tally[256];\n"
         "  for (int d = 0; d < 256; ++d) tally[d] = 0u;\n"
         "  uint last = min(c * chunk + chunk, n);\n"
         "  for (uint i = c * chunk; i < last; i += 4u) {\n"
         "    uvec4 d = (quad(keys, i) >> shift) & 255u;\n"
         "    tally[d.x] += 1u;\n"
         "    if (i + 1u < last) tally[d.y] += 1u;\n"
         "    if (i + 2u < last) tally[d.z] += 1u;\n"
         "    if (i + 3u < last) tally[d.w] += 1u;\n"
         "  }\n"
         "  for (uint d = 0u; d < 256u; ++d) counts[d * chunks + c] = tally[d];\n"
         "}\n";
}

// Each digit's counts over the chunks, made exclusive sums in place (where its keys of each chunk
// begin, among those of the digit), and the digit's total.
std::string scanSource() {
  return computeHead() + chunkUniforms +
         "layout(std430, binding = 4) buffer Counts { uint counts[]; };\n"
         "layout(std430, binding = 5) writeonly buffer Totals { uint totals[]; };\n"
         "void main() {\n"
         "  uint d = gl_GlobalInvocationID.x;\n"
         "  uint sum = 0u;\n"
         "  for (uint c = 0u; c < chunks; ++c) {\n"
         "    uint count = counts[d * chunks + c];\n"
         "    counts[d * chunks + c] = sum;\n"
         "    sum += count;\n"
         "  }\n"
         "  totals[d] = sum;\n"
         "}\n";
}

// The image format, and the image type, of each key format's texture (see scatterSource()).
const char* imageLayout(const gpgpuFormatInfo& format) {
  switch (format.internalFormat) {
    case GL_R32F: return "layout(r32f) uniform writeonly image2D";
    case GL_R16F: return "layout(r16f) uniform writeonly image2D";
    case GL_R32I: return "layout(r32i) uniform writeonly iimage2D";
    case GL_R32UI: return "layout(r32ui) uniform writeonly uimage2D";
    default: return "layout(r8) uniform writeonly image2D";
  }
}

// A texel of keys of kind from its sorted key k, or, for float keys, from the bits that moved
// with it: an int from its offset key with no conversion of a negative int relied on, a byte's n
// as n / 255, which the texture's conversion takes back to n exactly.
std::string texelOf(int kind, Payload payload, const char* bits) {
  if (payload == Payload::bits) return std::string("vec4(uintBitsToFloat(") + bits + "))";
  switch (kind) {
    case GPGPU_KIND_INT:
      return "ivec4(k >= 0x80000000u ? int(k - 0x80000000u) : int(k) - 0x7fffffff - 1)";
    case GPGPU_KIND_UINT: return "uvec4(k)";
    default: return "vec4(float(k) / 255.0)";
  }
}

// Each chunk's keys (and what moves with them) written to their places: a digit's keys begin
// after those of every lower digit, its chunk's after those of the chunks before, and within the
// chunk they keep their order. The last pass of keys that give their texels back (see texelOf())
// writes those into the keys texture's rectangle as an image, instead of the keys into a
// sequence, which saves a pass over them all.
std::string scatterSource(const gpgpuFormatInfo& format, Payload payload, bool last) {
  const bool image = last && (payload != Payload::index || format.kind != GPGPU_KIND_FLOAT);
  const bool moving = payload == Payload::index || (payload == Payload::bits && !image);
  const bool reading = moving || (image && payload == Payload::bits);
  std::string text = computeHead() + chunkUniforms;
  text +=
      "layout(r32ui, binding = 0) uniform readonly uimage2D keys;\n"
      "layout(r32ui, binding = 1) uniform readonly uimage2D payload;\n"
      "layout(r32ui, binding = 2) uniform writeonly uimage2D keysOut;\n"
      "layout(r32ui, binding = 3) uniform writeonly uimage2D payloadOut;\n" + std::string(quadHelper) +
      "layout(std430, binding = 4) readonly buffer Counts { uint counts[]; };\n"
      "layout(std430, binding = 5) readonly buffer Totals { uint totals[]; };\n"
      "shared uint starts[256];\n"
      "uint place[256];  // each digit's next place, the invocation's own\n";
  if (image) {
    // A place's texel, at / width and the rest, by a double's reciprocal of the width (off by at
    // most one, which the rest puts right) rather than an integer division, which llvmpipe makes
    // lane by lane.
    text += std::string(imageLayout(format)) + " target;\n";  // at image unit 4
    text +=
        "uniform ivec4 rect;\nuniform double reciprocal;\n"
        "ivec2 texelAt(uint at) {\n"
        "  int row = int(double(at) * reciprocal);\n"
        "  int column = int(at) - row * rect.z;\n"
        "  if (column < 0) { row -= 1; column += rect.z; }\n"
        "  if (column >= rect.z) { row += 1; column -= rect.z; }\n"
        "  return rect.xy + ivec2(column, row);\n"
        "}\n";
  }
  text +=
      "void put(uint k, uint moved) {\n"
      "  uint d = (k >> shift) & 255u;\n"
      "  uint at = place[d];\n"
      "  place[d] = at + 1u;\n";
  if (image) {
    text += "  imageStore(target, texelAt(at), " + texelOf(format.kind, payload, "moved") + ");\n";
  } else {
    text += "  imageStore(keysOut, cell(at), uvec4(k));\n";
  }
  if (moving) text += "  imageStore(payloadOut, cell(at), uvec4(moved));\n";
  text +=
      "}\n"
      "void main() {\n"
      "  if (gl_LocalInvocationIndex == 0u) {\n"
      "    uint sum = 0u;\n"
      "    for (int d = 0; d < 256; ++d) {\n"
      "      starts[d] = sum;\n"
      "      sum += totals[d];\n"
      "    }\n"
      "  }\n"
      "  barrier();\n"
      "  uint c = gl_GlobalInvocationID.x;\n"
      "  if (c >= chunks) return;\n"
      "  for (uint d = 0u; d < 256u; ++d) place[d] = starts[d] + counts[d * chunks + c];\n"
      "  uint last = min(c * chunk + chunk, n);\n"
      "  // Four keys a read; a chunk begins at a multiple of four.\n"
      "  for (uint i = c * chunk; i < last; i += 4u) {\n"
      "    uvec4 k = quad(keys, i);\n";
  text += reading ? "    uvec4 m = quad(payload, i);\n" : "    uvec4 m = uvec4(0u);\n";
  text +=
      "    put(k.x, m.x);\n"
      "    if (i + 1u < last) put(k.y, m.y);\n"
      "    if (i + 2u < last) put(k.z, m.z);\n"
      "    if (i + 3u < last) put(k.w, m.w);\n"
      "  }\n"
      "}\n";
  return text;
}

// A sequence's texture (see sequenceWidth) made, or grown from the held rows, to hold at least
// rows.
void prepareSequence(GLuint& texture, int rows, int held) {
  if (texture == 0) {
    texture = gpgpu::makePassTexture();
    held = 0;
  }
  if (rows > held) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32UI, sequenceWidth, rows, 0, GL_RED_INTEGER,
                 GL_UNSIGNED_INT, nullptr);
  }
}

// The buffer made, or grown from the held bytes, to hold at least bytes.
void prepareBuffer(GLuint& buffer, GLsizeiptr bytes, GLsizeiptr held) {
  if (buffer == 0) {
    glGenBuffers(1, &buffer);
    held = 0;
  }
  if (bytes > held) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, bytes, nullptr, GL_DYNAMIC_COPY);
  }
}

// The uniforms of a pass over the chunks, in its program, in use.
void setChunkUniforms(GLuint program, int n, int chunk, int chunks, int shift) {
  glUniform1ui(glGetUniformLocation(program, "n"), static_cast<GLuint>(n));
  glUniform1ui(glGetUniformLocation(program, "chunk"), static_cast<GLuint>(chunk));
  glUniform1ui(glGetUniformLocation(program, "chunks"), static_cast<GLuint>(chunks));
  glUniform1ui(glGetUniformLocation(program, "shift"), static_cast<GLuint>(shift));
}

// The radix sort's passes, and the texels written back; false with the error set.
bool radixSort(const char* function, const gpgpu::GlOffers& g, SortState& o, GLuint keys,
               const gpgpuFormatInfo& format, GLuint values, int valueKind, int x, int y, int w,
               int h) {
  const int n = w * h, kind = format.kind, keyBits = keyBitsOf(format);
  const bool floats = kind == GPGPU_KIND_FLOAT;
  const Payload payload = values != 0 ? Payload::index : floats ? Payload::bits : Payload::none;
  // Chunks of a multiple of four keys, which the passes read four at a time, from rows of a
  // multiple of four.
  const int chunk = (std::max(minChunk, (n + maxChunks - 1) / maxChunks) + 3) / 4 * 4;
  const int chunks = (n + chunk - 1) / chunk;
  // The host's generic storage buffer binding and indexed ones 4 and 5, and image units 0 to 4,
  // which the passes bind, put back after, on an owned context too.
  const gpgpu::StorageBufferSetAside bindings(4, 2, gpgpu::StorageBufferSetAside::OnOwned::putBack);
  const gpgpu::ImageUnitsSetAside images(5);
  const int rows = (n + sequenceWidth - 1) / sequenceWidth;
  const GLsizeiptr countBytes = static_cast<GLsizeiptr>(chunks) * radix * 4;
  for (int i = 0; i < 2; ++i) prepareSequence(o.keyImages[i], rows, o.keyRows);
  o.keyRows = std::max(o.keyRows, rows);
  // Only a sort that moves something along needs the textures of what moves.
  if (payload != Payload::none) {
    for (int i = 0; i < 2; ++i) prepareSequence(o.payloadImages[i], rows, o.payloadRows);
    o.payloadRows = std::max(o.payloadRows, rows);
  }
  prepareBuffer(o.counts, countBytes, o.countBytes);
  prepareBuffer(o.totals, radix * 4, radix * 4);
  o.countBytes = std::max(o.countBytes, countBytes);
  if (!gpgpu::noErrorFrom(function, "making the sort's scratch textures and buffers")) return false;
  // Binds the sequences a pass reads (from) at image units 0 and 1 and writes at 2 and 3; units of
  // what does not move are left as they are, never read.
  const auto bindSequences = [&](int from) {
    glBindImageTexture(0, o.keyImages[from], 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
    glBindImageTexture(2, o.keyImages[1 - from], 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
    if (payload == Payload::none) return;
    glBindImageTexture(1, o.payloadImages[from], 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
    glBindImageTexture(3, o.payloadImages[1 - from], 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
  };
  constexpr GLbitfield betweenPasses =
      GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT;

  GLuint program = computeProgramOf(function, o, loadSource(kind, keyBits, payload));
  if (program == 0) return false;
  bindSequences(0);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, o.counts);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 5, o.totals);
  glBindTexture(GL_TEXTURE_2D, keys);
  glUseProgram(program);
  glUniform2i(glGetUniformLocation(program, "origin"), x, y);
  glUniform1i(glGetUniformLocation(program, "width"), w);
  glUniform1i(glGetUniformLocation(program, "height"), h);
  // At most 65535 workgroups a dimension, as GL 4.3 promises: far beyond any GL_MAX_TEXTURE_SIZE.
  glDispatchCompute(static_cast<GLuint>((w + loadColumns - 1) / loadColumns),
                    static_cast<GLuint>((h + loadRows - 1) / loadRows), 1);
  glMemoryBarrier(betweenPasses);

  // Where the texels are gathered, from copies made before anything writes either texture: the
  // keys may be the values too.
  const bool image = payload != Payload::index || !floats;
  Target& valueCopy = o.valueCopy[copyDomain(valueKind)];
  Target& keyCopy = o.keyCopy[copyDomain(kind)];
  if ((values != 0 && !copyRect(function, o, valueCopy, values, valueKind, x, y, w, h)) ||
      (!image && !copyRect(function, o, keyCopy, keys, kind, x, y, w, h))) {
    return false;
  }

  const GLuint count = computeProgramOf(function, o, countSource());
  const GLuint scan = count == 0 ? 0 : computeProgramOf(function, o, scanSource());
  const GLuint scatter = scan == 0 ? 0 : computeProgramOf(function, o, scatterSource(format, payload, false));
  const GLuint lastScatter =
      scatter == 0 ? 0 : computeProgramOf(function, o, scatterSource(format, payload, true));
  if (lastScatter == 0) return false;
  if (image) {
    glBindImageTexture(4, keys, 0, GL_FALSE, 0, GL_WRITE_ONLY, format.internalFormat);
    glUseProgram(lastScatter);
    glUniform1i(glGetUniformLocation(lastScatter, "target"), 4);
    glUniform4i(glGetUniformLocation(lastScatter, "rect"), x, y, w, h);
    glUniform1d(glGetUniformLocation(lastScatter, "reciprocal"), 1.0 / w);
  }
  const GLuint chunkGroups = static_cast<GLuint>((chunks + chunkGroup - 1) / chunkGroup);
  int from = 0;
  for (int shift = 0; shift < keyBits; shift += digitBits, from = 1 - from) {
    bindSequences(from);
    glUseProgram(count);
    setChunkUniforms(count, n, chunk, chunks, shift);
    glDispatchCompute(chunkGroups, 1, 1);
    glMemoryBarrier(betweenPasses);
    glUseProgram(scan);
    setChunkUniforms(scan, n, chunk, chunks, shift);
    glDispatchCompute(radix / chunkGroup, 1, 1);
    glMemoryBarrier(betweenPasses);
    const GLuint program = shift + digitBits < keyBits ? scatter : lastScatter;
    glUseProgram(program);
    setChunkUniforms(program, n, chunk, chunks, shift);
    glDispatchCompute(chunkGroups, 1, 1);
    glMemoryBarrier(betweenPasses);
  }
  // Whatever reads the keys texture or the indices next (the gathers, a download, a host's own
  // draw) sees the stores.
  glMemoryBarrier(GL_ALL_BARRIER_BITS);
  if (values == 0) return true;
  // What moved with the keys, where the last pass wrote it: the indices.
  const GLuint indices = o.payloadImages[from];
  if (!gatherSorted(function, g, o, valueCopy, nullptr, indices, values, valueKind, x, y, w, h)) {
    return false;
  }
  return image || gatherSorted(function, g, o, keyCopy, nullptr, indices, keys, kind, x, y, w, h);
}

}  // namespace

int gpgpuSort(GLuint keys, int x, int y, int w, int h, GLuint values) {
  static const char function[] = "gpgpuSort";
  gpgpu::TextureShape shape{}, valueShape{};
  const gpgpu::GlOffers* g = gpgpu::checkResultSource(function, keys, &shape);
  if (g == nullptr) return 0;
  if (!sortableKeys(*shape.format)) {
    return gpgpu::fail(
        "%s: keys %u is %s, and sorts take one-channel keys: GL_R32F, GL_R16F, GL_R32I, GL_R32UI "
        "or GL_R8",
        function, keys, shape.format->name);
  }
  if (!gpgpu::checkRectangle(function, keys, shape, x, y, w, h)) return 0;
  if (static_cast<int64_t>(w) * h > (1ll << 30)) {
    return gpgpu::fail("%s: the rectangle %d x %d holds more than 2^30 texels", function, w, h);
  }
  if (values != 0 && (!gpgpu::checkTexture(function, "values", values, &valueShape) ||
                      !gpgpu::checkSampled(function, "values", values, *valueShape.format) ||
                      !gpgpu::checkRectangle(function, values, valueShape, x, y, w, h))) {
    return 0;
  }
  if (values != 0) gpgpu::beforeTextureUse(values, GL_TEXTURE_FETCH_BARRIER_BIT);
  if (!gpgpu::hostPassesAllowed(function, *g)) return 0;
  const int valueKind = values != 0 ? valueShape.format->kind : 0;
  SortState& o = gpgpu::layerPart<SortState>();
  {
    gpgpu::PassSetAside aside(*g);
    if (o.vertexArray == 0) glGenVertexArrays(1, &o.vertexArray);
    glBindVertexArray(o.vertexArray);
    const bool onCompute = computePathTaken(*g, static_cast<int64_t>(w) * h);
    // The radix sort stores the sorted keys through an image, which a dispatch's own writes to
    // them must come before.
    if (onCompute) gpgpu::beforeTextureUse(keys, GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    const bool sorted =
        onCompute
            ? radixSort(function, *g, o, keys, *shape.format, values, valueKind, x, y, w, h)
            : networkSort(function, *g, o, keys, shape.format->kind, values, valueKind, x, y, w,
                          h);
    if (!sorted) return 0;
  }
  if (!gpgpu::noErrorFrom(function, "the sort")) return 0;
  gpgpu::clearError();
  return 1;
}
