// kernel_bench: what the kernel layer (gpgpu/kernel.h) costs beside what it stands for.
//
// Three pairings, each timed side by side in one process, the two contenders taking turns in one
// loop on the same textures and host buffers:
//   - whole-texture transfers, gpgpuUpload() and gpgpuDownload() against transferToTexture() and
//     transferFromTexture(), at 64², 256², 1024² and 2048² texels: the checks a transfer of the
//     layer makes should cost nothing that shows (target: 0.98 of the throughput or more);
//   - a run of a 1 x 1 kernel, where the GPU has next to nothing to do and the run is all
//     overhead, against the same GL calls written here by hand (target: at most 1.2 times the
//     time), and, for information, against the least a host writes by hand for one pass;
//   - the heat example's steps on its default 256² plate, against the same calls by hand and
//     against the steps as the earlier heat example wrote them with <gpgpu/util.h>, both textures
//     attached once and the draw buffer switched (target: at most 1.02 times the time), and, for
//     information, timed (gpgpuTimeRuns()) against the same calls by hand with the two timestamps
//     a timed run takes;
//   - 200 Jacobi sweeps at 256² and 1024², gpgpuIterate() against a loop of gpgpuSetTexture() and
//     gpgpuRun(), for information; and gpgpuIterateUntil() testing every 10 sweeps (a tolerance
//     that never holds, so the same 200 sweeps run) against gpgpuIterate() (target: at most 1.10
//     times the time).
// Each pairing runs for a while in every repetition, the repetitions of all pairings in a fresh
// random order each time. In a round each contender takes one turn; a repetition's figure is the
// median over its rounds of the ratio within a round, and the tables hold the median of those
// figures over the repetitions.
//
// Before any timing, the heap is watched (heap_count.h): the allocations on this thread during 16
// uploads, downloads and runs once a kernel exists, through the layer and through the same work
// done without it. The layer must make none of its own: none from libgpgpu.so's code, no more in
// all than the same GL calls made without it, and none large enough for a staging copy.
//
//     kernel_bench [repetitions [seconds]]      defaults: 9 repetitions, 0.3 s per pairing in each
//
// Exit status: 0 when the layer made no allocation of its own; 1 when it did; 2 for a bad command
// line or when the context, a texture, a kernel or a check of the results failed. The timing
// targets are printed as met or missed and do not change the status: they are figures, and a
// loaded machine is no fault of the library.

#include <gpgpu/kernel.h>
#include <gpgpu/kernel.hpp>
#include <gpgpu/util.h>

#include "failure.h"
#include "heap_count.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) { bench::fail("kernel_bench", what); }

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// ---------------------------------------------------------------------------------------------
// The kernels. The 1 x 1 run is the saxpy example's kernel; the heat step is the heat example's,
// the same text as examples/heat.cpp.

const char* const saxpySource = R"(#version 120
uniform sampler2D x;
uniform sampler2D y;
uniform float alpha;
void main() {
  vec2 at = gl_TexCoord[0].st;
  gl_FragColor = alpha * texture2D(x, at) + texture2D(y, at);
}
)";

const char* const heatSource = R"(#version 120
uniform sampler2D field;
uniform vec2 texel;  // one texel, in texture coordinates
uniform vec2 last;   // the index of the last texel on each axis
void main() {
  vec2 at = gl_TexCoord[0].st;
  vec2 cell = gl_FragCoord.xy - 0.5;
  float here = texture2D(field, at).r;
  if (cell.x < 0.5 || cell.y < 0.5 || cell.x > last.x - 0.5 || cell.y > last.y - 0.5) {
    gl_FragColor = vec4(here, 0.0, 0.0, 1.0);
    return;
  }
  float left = texture2D(field, at - vec2(texel.x, 0.0)).r;
  float right = texture2D(field, at + vec2(texel.x, 0.0)).r;
  float below = texture2D(field, at - vec2(0.0, texel.y)).r;
  float above = texture2D(field, at + vec2(0.0, texel.y)).r;
  gl_FragColor = vec4(0.25 * ((left + right) + (below + above)), 0.0, 0.0, 1.0);
}
)";

// The vertex stage the layer links into every kernel (kernel.cpp), for the by-hand runs that make
// the same calls: one triangle in clip coordinates, whatever the matrices.
const char* const vertexSource = R"(#version 110
attribute vec4 gpgpuVertex;
void main() {
  gl_Position = gpgpuVertex;
  gl_TexCoord[0] = vec4(0.5 * gpgpuVertex.xy + 0.5, 0.0, 1.0);
}
)";

// The by-hand side's own program of the same source: with the layer's vertex stage for the same
// calls, or with the fixed-function one, as hosts of the original interface write it.
GLuint buildProgram(const char* source, bool layersVertexStage) {
  const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  const GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  GLuint vertexShader = 0;
  if (layersVertexStage) {
    vertexShader = glCreateShader(GL_VERTEX_SHADER);
    glShaderSource(vertexShader, 1, &vertexSource, nullptr);
    glCompileShader(vertexShader);
    glAttachShader(program, vertexShader);
    glBindAttribLocation(program, 0, "gpgpuVertex");
  }
  glLinkProgram(program);
  glDeleteShader(shader);
  if (vertexShader != 0) glDeleteShader(vertexShader);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  check(linked == GL_TRUE, "the by-hand program does not link");
  return program;
}

GLuint makeTexture(int width, int height) {
  GLuint texture = 0;
  check(gpgpuCreateTexture(width, height, &texture) == 1, "gpgpuCreateTexture failed");
  return texture;
}

// ---------------------------------------------------------------------------------------------
// Transfers: one texture per size, with host buffers that are touched before timing so that no
// page fault lands inside a measurement.

constexpr int sides[] = {64, 256, 1024, 2048};

struct Domain {
  int side = 0;
  size_t floats = 0;
  GLuint texture = 0;
  std::vector<float> source;  // what is uploaded
  std::vector<float> target;  // where downloads land
};

std::vector<Domain> makeDomains() {
  std::vector<Domain> domains;
  for (const int side : sides) {
    Domain d;
    d.side = side;
    d.floats = 4u * static_cast<size_t>(side) * static_cast<size_t>(side);
    d.source.resize(d.floats);
    for (size_t i = 0; i < d.floats; ++i) d.source[i] = static_cast<float>(i % 65521) * 0.5f - 1e3f;
    d.target.assign(d.floats, 0.0f);
    d.texture = makeTexture(side, side);
    // Each way in, each way out: what the other interface wrote, this one reads.
    check(gpgpuUpload(d.texture, 0, 0, side, side, d.source.data(), d.floats) == 1, "gpgpuUpload");
    glBindTexture(GL_TEXTURE_2D, d.texture);
    transferFromTexture(d.target.data());
    check(d.target == d.source,
          "gpgpuUpload's texels did not come back through transferFromTexture");
    std::fill(d.target.begin(), d.target.end(), 0.0f);
    transferToTexture(d.source.data(), side, side, d.texture);
    check(gpgpuDownload(d.texture, 0, 0, side, side, d.target.data(), d.floats) == 1,
          "gpgpuDownload");
    check(d.target == d.source,
          "transferToTexture's texels did not come back through gpgpuDownload");
    domains.push_back(std::move(d));
  }
  return domains;
}

// ---------------------------------------------------------------------------------------------
// A run by hand. The yardstick of gpgpuRun() makes the GL calls gpgpuRun() makes for the same
// effect, as a host would write them knowing its own state: a framebuffer of its own with the
// output attached and checked, the samplers' textures bound to their units from 1 up, the
// program (linked with the layer's vertex stage), the viewport of the output, the layer's one
// triangle in clip coordinates, everything put back, and the GL's error read; and, for a timed run
// (gpgpuTimeRuns()), a timestamp on either side of the draw, the pair gpgpuRunSeconds() reads.
// What the layer adds is what it does not know and must check or look up: that the kernel and
// textures (inputs included) are what they should be, their sizes, the host's rasterisation state
// (to set aside what would drop fragments) and the state it puts back.

struct ByHand {
  GLuint framebuffer = 0;
  GLuint timestamps[2] = {0, 0};
  GLint libraryFramebuffer = 0;
  int domainWidth = 0, domainHeight = 0;
};

ByHand makeByHand(int domainWidth, int domainHeight) {
  ByHand b;
  b.domainWidth = domainWidth;
  b.domainHeight = domainHeight;
  glGenQueries(2, b.timestamps);
  glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &b.libraryFramebuffer);
  glGenFramebuffersEXT(1, &b.framebuffer);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, b.framebuffer);
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(b.libraryFramebuffer));
  return b;
}

void drawSquare(float left, float bottom, float right, float top) {
  glBegin(GL_QUADS);
  glTexCoord2f(0.0f, 0.0f); glVertex2f(left, bottom);
  glTexCoord2f(1.0f, 0.0f); glVertex2f(right, bottom);
  glTexCoord2f(1.0f, 1.0f); glVertex2f(right, top);
  glTexCoord2f(0.0f, 1.0f); glVertex2f(left, top);
  glEnd();
}

void runByHand(const ByHand& b, GLuint program, const GLuint* inputs, int inputCount,
               GLuint output, int width, int height, bool timed = false) {
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, b.framebuffer);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, output, 0);
  if (glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT) != GL_FRAMEBUFFER_COMPLETE_EXT) {
    fail("the by-hand framebuffer is incomplete");
  }
  if (GLEW_ARB_multi_bind) {  // as the layer binds, where the GL can
    glBindTextures(1, inputCount, inputs);
  } else {
    for (int i = 0; i < inputCount; ++i) {
      glActiveTexture(GL_TEXTURE1 + static_cast<GLenum>(i));
      glBindTexture(GL_TEXTURE_2D, inputs[i]);
    }
    glActiveTexture(GL_TEXTURE0);
  }
  glUseProgram(program);
  glViewport(0, 0, width, height);
  if (timed) glQueryCounter(b.timestamps[0], GL_TIMESTAMP);
  // The layer's triangle, given in clip coordinates to its vertex stage.
  glBegin(GL_TRIANGLES);
  glVertex2f(-1.0f, -1.0f);
  glVertex2f(3.0f, -1.0f);
  glVertex2f(-1.0f, 3.0f);
  glEnd();
  if (timed) glQueryCounter(b.timestamps[1], GL_TIMESTAMP);
  glUseProgram(0);
  glViewport(0, 0, b.domainWidth, b.domainHeight);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(b.libraryFramebuffer));
  if (glGetError() != GL_NO_ERROR) fail("the by-hand run made a GL error");
}

// ---------------------------------------------------------------------------------------------
// The 1 x 1 run: the saxpy kernel on 1 x 1 textures. Beside the same calls by hand, the least a
// host writes by hand for one pass, for information: one that leaves the state as the draw left
// it and times nothing, with the program, the textures, the attachment and one quad in the
// domain's projection (a 1 x 1 output under glInit()'s projection covers its texel exactly), as
// examples/saxpy_gl.cpp writes it.

struct OnePixel {
  GLuint inputs[2] = {0, 0}, output = 0;
  gpgpuKernel* kernel = nullptr;
  GLuint program = 0;      // fixed-function vertex stage: the least by hand
  GLuint sameProgram = 0;  // the layer's vertex stage: the same calls
  ByHand byHand;
};

OnePixel makeOnePixel(const ByHand& byHand) {
  OnePixel p;
  p.byHand = byHand;
  for (GLuint& input : p.inputs) input = makeTexture(1, 1);
  p.output = makeTexture(1, 1);
  const float x[4] = {1, 2, 3, 4}, y[4] = {10, 20, 30, 40};
  check(gpgpuUpload(p.inputs[0], 0, 0, 1, 1, x, 4) && gpgpuUpload(p.inputs[1], 0, 0, 1, 1, y, 4),
        "1 x 1 upload");
  p.kernel = gpgpuCreateKernel(saxpySource);
  check(p.kernel != nullptr, "the saxpy kernel");
  const float alpha = 2.0f;
  check(gpgpuSetTexture(p.kernel, "x", p.inputs[0]) &&
            gpgpuSetTexture(p.kernel, "y", p.inputs[1]) &&
            gpgpuSetFloats(p.kernel, "alpha", 1, &alpha),
        "the saxpy kernel's inputs");
  p.program = buildProgram(saxpySource, false);
  p.sameProgram = buildProgram(saxpySource, true);
  for (GLuint program : {p.program, p.sameProgram}) {
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "x"), 1);
    glUniform1i(glGetUniformLocation(program, "y"), 2);
    glUniform1f(glGetUniformLocation(program, "alpha"), alpha);
  }
  glUseProgram(0);
  return p;
}

void runOnePixelLibrary(OnePixel& p) {
  if (gpgpuRun(p.kernel, &p.output, 1) != 1) fail("gpgpuRun");
}

void runOnePixelSameCalls(OnePixel& p) {
  runByHand(p.byHand, p.sameProgram, p.inputs, 2, p.output, 1, 1);
}

void runOnePixelLeast(OnePixel& p) {
  glUseProgram(p.program);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, p.inputs[0]);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, p.inputs[1]);
  glActiveTexture(GL_TEXTURE0);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, p.output,
                            0);
  drawSquare(0.0f, 0.0f, 1.0f, 1.0f);
}

void leaveOnePixelLeast() {
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, 0, 0);
  glUseProgram(0);
}

// An owned context for a turn: the state glInit() left (the library's framebuffer, the plate's
// viewport, no program) saved, and put back after the layer gives the state back.
struct SavedState {
  GLint drawFramebuffer = 0, readFramebuffer = 0, viewport[4] = {}, program = 0, unit = 0;
} savedState;

void enterOwned() {
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &savedState.drawFramebuffer);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &savedState.readFramebuffer);
  glGetIntegerv(GL_VIEWPORT, savedState.viewport);
  glGetIntegerv(GL_CURRENT_PROGRAM, &savedState.program);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &savedState.unit);
  check(gpgpuOwnState(1) == 1, "gpgpuOwnState(1)");
}

void leaveOwned() {
  check(gpgpuOwnState(0) == 1, "gpgpuOwnState(0)");
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(savedState.drawFramebuffer));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(savedState.readFramebuffer));
  glViewport(savedState.viewport[0], savedState.viewport[1], savedState.viewport[2],
             savedState.viewport[3]);
  glUseProgram(static_cast<GLuint>(savedState.program));
  glActiveTexture(static_cast<GLenum>(savedState.unit));
}

// Each way computes alpha * x + y into the output.
void checkOnePixel(OnePixel& p) {
  const float expected[4] = {12, 24, 36, 48};
  for (void (*run)(OnePixel&) : {runOnePixelLibrary, runOnePixelSameCalls, runOnePixelLeast}) {
    const float zero[4] = {0, 0, 0, 0};
    float result[4] = {-1, -1, -1, -1};
    check(gpgpuUpload(p.output, 0, 0, 1, 1, zero, 4) == 1, "1 x 1 upload");
    run(p);
    if (run == runOnePixelLeast) leaveOnePixelLeast();
    check(gpgpuDownload(p.output, 0, 0, 1, 1, result, 4) == 1, "1 x 1 download");
    check(std::memcmp(result, expected, sizeof expected) == 0, "a 1 x 1 run computed otherwise");
  }
}

// ---------------------------------------------------------------------------------------------
// The heat steps. The library's side is the heat example's step, on gpgpu/kernel.hpp: the
// kernel's sampler set to the field just computed, and a run into the other texture
// (gpgpuSetTexture() and gpgpuRun() underneath). Two yardsticks with the same shader: the
// same calls by hand (runByHand() above), and the step as the earlier heat example wrote it with
// the original interface: a framebuffer of its own with both textures attached once, and per step
// the draw buffer switched, the field bound and one quad drawn in the domain's projection. That
// one's set-up and tear-down (binding its framebuffer, program and unit, then the library's back)
// happen outside the timed steps. For information, a third: the same calls without the pair of
// timestamps, which tells what the timing of every run costs.

constexpr int plateSide = 256;

struct Heat {
  GLuint textures[2] = {0, 0};
  int current = 0;
  gpgpu::Kernel kernel{heatSource};  // as examples/heat.cpp holds it
  GLuint program = 0;      // fixed-function vertex stage: the earlier example's steps
  GLuint sameProgram = 0;  // the layer's vertex stage: the same calls
  GLuint framebuffer = 0;  // both textures attached, for the earlier example's steps
  ByHand byHand;
};

Heat makeHeat(const ByHand& byHand) {
  Heat h;
  h.byHand = byHand;
  std::vector<float> field(4u * plateSide * plateSide, 0.0f);
  for (int x = 0; x < plateSide; ++x) {
    field[4u * (static_cast<size_t>(plateSide - 1) * plateSide + x)] =
        std::sin(3.14159265f * static_cast<float>(x) / (plateSide - 1));
  }
  for (GLuint& texture : h.textures) {
    texture = makeTexture(plateSide, plateSide);
    check(gpgpuUpload(texture, 0, 0, plateSide, plateSide, field.data(), field.size()) == 1,
          "heat upload");
  }
  const float texel[2] = {1.0f / plateSide, 1.0f / plateSide};
  const float last[2] = {plateSide - 1.0f, plateSide - 1.0f};
  h.kernel.set("texel", {texel[0], texel[1]}).set("last", {last[0], last[1]});
  // Unit 1, as the layer gives a kernel's first sampler, for both by-hand ways.
  h.program = buildProgram(heatSource, false);
  h.sameProgram = buildProgram(heatSource, true);
  for (GLuint program : {h.program, h.sameProgram}) {
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "field"), 1);
    glUniform2fv(glGetUniformLocation(program, "texel"), 1, texel);
    glUniform2fv(glGetUniformLocation(program, "last"), 1, last);
  }
  glUseProgram(0);
  glGenFramebuffersEXT(1, &h.framebuffer);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, h.framebuffer);
  for (int i = 0; i < 2; ++i) {
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT + i, GL_TEXTURE_2D,
                              h.textures[i], 0);
  }
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  check(glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT) == GL_FRAMEBUFFER_COMPLETE_EXT,
        "the by-hand heat framebuffer is incomplete");
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(h.byHand.libraryFramebuffer));
  return h;
}

void stepHeatLibrary(Heat& h) {
  try {
    h.kernel.set("field", h.textures[h.current]);
    h.kernel.run(&h.textures[1 - h.current], 1);
  } catch (const gpgpu::Error&) {
    fail("a heat step through the layer");
  }
  h.current = 1 - h.current;
}

void stepHeatSameCalls(Heat& h, bool timed = false) {
  runByHand(h.byHand, h.sameProgram, &h.textures[h.current], 1, h.textures[1 - h.current], plateSide,
            plateSide, timed);
  h.current = 1 - h.current;
}

void enterHeatEarlier(Heat& h) {
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, h.framebuffer);
  glUseProgram(h.program);
  glActiveTexture(GL_TEXTURE1);
}

void stepHeatEarlier(Heat& h) {
  // A texture is never read while it is drawn into.
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT + (1 - h.current));
  glBindTexture(GL_TEXTURE_2D, h.textures[h.current]);
  drawSquare(0.0f, 0.0f, static_cast<float>(plateSide), static_cast<float>(plateSide));
  h.current = 1 - h.current;
}

void leaveHeatEarlier(Heat& h) {
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(0);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(h.byHand.libraryFramebuffer));
}

// A few steps each way from the same field give the same field, to the bit.
void checkHeat(Heat& h) {
  const size_t floats = 4u * plateSide * plateSide;
  std::vector<float> start(floats), viaLibrary(floats), byHand(floats);
  check(gpgpuDownload(h.textures[h.current], 0, 0, plateSide, plateSide, start.data(), floats),
        "heat download");
  auto stepsFromStart = [&](int way, std::vector<float>& result) {
    h.current = 0;
    for (GLuint texture : h.textures) {
      check(gpgpuUpload(texture, 0, 0, plateSide, plateSide, start.data(), floats), "heat upload");
    }
    if (way == 2) enterHeatEarlier(h);
    for (int i = 0; i < 8; ++i) {
      way == 0 ? stepHeatLibrary(h) : way == 1 ? stepHeatSameCalls(h) : stepHeatEarlier(h);
    }
    if (way == 2) leaveHeatEarlier(h);
    check(gpgpuDownload(h.textures[h.current], 0, 0, plateSide, plateSide, result.data(), floats),
          "heat download");
  };
  stepsFromStart(0, viaLibrary);
  check(viaLibrary != start, "the heat steps changed nothing");
  for (int way = 1; way <= 2; ++way) {
    stepsFromStart(way, byHand);
    check(viaLibrary == byHand, "the heat steps differ between the layer and by hand");
  }
}

// ---------------------------------------------------------------------------------------------
// The heap check, before the timings and with nothing else running.

constexpr int operationsCounted = 16;
constexpr size_t noThreshold = static_cast<size_t>(-1);

struct HeapRow {
  std::string what;
  heap::Tally library;
  heap::Tally without;
  const char* withoutName;
  bool sameCalls;  // the work without the layer makes the same GL calls, so its count is a bound
};

template <typename Library, typename Without>
HeapRow countBoth(std::string what, size_t threshold, const char* withoutName, Library&& library,
                  Without&& without) {
  // The first call of a path may make lasting state in the GL (a cached conversion, say): one of
  // each, uncounted, so that neither side pays for it.
  library(0);
  without(0);
  HeapRow row{std::move(what), {}, {}, withoutName, true};
  row.library = heap::count(threshold, [&] {
    for (int i = 0; i < operationsCounted; ++i) library(i);
  });
  row.without = heap::count(threshold, [&] {
    for (int i = 0; i < operationsCounted; ++i) without(i);
  });
  return row;
}

std::vector<HeapRow> measureHeap(std::vector<Domain>& domains, OnePixel& p, Heat& h) {
  std::vector<HeapRow> rows;
  for (Domain& d : domains) {
    const int side = d.side, quarter = side / 2;
    const size_t large = d.floats * sizeof(float) / 4;
    const std::string size = std::to_string(side) + "²";
    // Uploads alternate the whole texture and its lower-left quarter: an allocation that could
    // hold the quarter can only be a staging copy or new storage.
    auto uploadSide = [&](int i) { return i % 2 == 0 ? quarter : side; };
    rows.push_back(countBoth(
        "upload " + size + ", whole and quarter", large, "transferToTexture",
        [&](int i) {
          gpgpuUpload(d.texture, 0, 0, uploadSide(i), uploadSide(i), d.source.data(), d.floats);
        },
        [&](int i) {
          transferToTexture(d.source.data(), uploadSide(i), uploadSide(i), d.texture);
        }));
    glBindTexture(GL_TEXTURE_2D, d.texture);
    rows.push_back(countBoth(
        "download " + size + ", whole", large, "transferFromTexture",
        [&](int) { gpgpuDownload(d.texture, 0, 0, side, side, d.target.data(), d.floats); },
        [&](int) { transferFromTexture(d.target.data()); }));
    if (glGetTextureSubImage != nullptr) {
      rows.push_back(countBoth(
          "download " + size + ", quarter", large, "glGetTextureSubImage",
          [&](int) { gpgpuDownload(d.texture, 0, 0, quarter, quarter, d.target.data(), d.floats); },
          [&](int) {
            glGetTextureSubImage(d.texture, 0, 0, 0, 0, quarter, quarter, 1, GL_RGBA, GL_FLOAT,
                                 static_cast<GLsizei>(d.floats * sizeof(float)), d.target.data());
          }));
    }
  }
  rows.push_back(countBoth("run 1 x 1", noThreshold, "the same calls by hand",
                           [&](int) { runOnePixelLibrary(p); },
                           [&](int) { runOnePixelSameCalls(p); }));
  glFinish();
  glFinish();
  rows.push_back(countBoth("heat step 256²", noThreshold, "the same calls by hand",
                           [&](int) { stepHeatLibrary(h); }, [&](int) { stepHeatSameCalls(h); }));
  glFinish();
  // The earlier example's steps bind their framebuffer and program once around all of them, and
  // make other calls than a run: their count is for comparison, not a bound.
  enterHeatEarlier(h);
  stepHeatEarlier(h);
  leaveHeatEarlier(h);
  HeapRow earlier{"heat step 256²", {}, {}, "the earlier example's steps", false};
  earlier.library = heap::count(noThreshold, [&] {
    for (int i = 0; i < operationsCounted; ++i) stepHeatLibrary(h);
  });
  earlier.without = heap::count(noThreshold, [&] {
    enterHeatEarlier(h);
    for (int i = 0; i < operationsCounted; ++i) stepHeatEarlier(h);
    leaveHeatEarlier(h);
  });
  rows.push_back(earlier);
  glFinish();
  if (glGetError() != GL_NO_ERROR || gpgpuError() != nullptr) fail("the counted work failed");
  return rows;
}

bool reportHeap(const std::vector<HeapRow>& rows) {
  std::printf("\nHeap: allocations on the calling thread per operation (%d of each counted, after "
              "one of each uncounted)\n\n"
              "| operation | layer | without it | in libgpgpu | data-sized | without it, by |\n"
              "|---|---|---|---|---|---|\n",
              operationsCounted);
  bool kept = true;
  for (const HeapRow& row : rows) {
    const double n = operationsCounted;
    std::printf("| %s | %.2f | %.2f | %lu | %lu | %s |\n", row.what.c_str(), row.library.calls / n,
                row.without.calls / n, row.library.fromLibrary, row.library.atLeast,
                row.withoutName);
    kept = kept && row.library.fromLibrary == 0 && row.library.atLeast == 0 &&
           (!row.sameCalls || row.library.calls <= row.without.calls);
  }
  std::printf("\nlayer's own allocations per upload, download and run: %s\n",
              kept ? "none (target met)" : "SOME (target missed)");
  return kept;
}

// ---------------------------------------------------------------------------------------------
// Jacobi sweeps of the 5-point Laplace stencil between two textures, jacobiSteps of them in one
// operation: through one gpgpuIterate(), through as many runs, and through gpgpuIterateUntil()
// with a test every 10 sweeps that never ends the call early.

constexpr int jacobiSteps = 200;

constexpr char jacobiSource[] =
    "#version 130\n"
    "uniform sampler2D u;\n"
    "out vec4 result;\n"
    "vec4 at(ivec2 p) { return texelFetch(u, clamp(p, ivec2(0), textureSize(u, 0) - 1), 0); }\n"
    "void main() {\n"
    "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "  result = 0.25 * (at(p + ivec2(1, 0)) + at(p - ivec2(1, 0)) + at(p + ivec2(0, 1)) +\n"
    "                   at(p - ivec2(0, 1)));\n"
    "}\n";

struct Jacobi {
  int side = 0;
  GLuint textures[2] = {0, 0};
  gpgpuKernel* kernel = nullptr;
};

Jacobi makeJacobi(int side) {
  Jacobi j;
  j.side = side;
  j.kernel = gpgpuCreateKernel(jacobiSource);
  check(j.kernel != nullptr, "the Jacobi kernel");
  std::vector<float> field(4u * side * side);
  for (size_t i = 0; i < field.size(); ++i) field[i] = static_cast<float>(i % 97) / 97.0f;
  for (GLuint& texture : j.textures) {
    texture = makeTexture(side, side);
    check(gpgpuUpload(texture, 0, 0, side, side, field.data(), field.size()) == 1,
          "Jacobi upload");
  }
  return j;
}

// An even count of sweeps leaves the result where it began, in textures[0], whichever way.
void sweepsIterated(Jacobi& j) {
  check(gpgpuIterate(j.kernel, "u", j.textures[0], j.textures[1], jacobiSteps) == 1,
        "gpgpuIterate");
}

void sweepsRun(Jacobi& j) {
  for (int i = 0; i < jacobiSteps; ++i) {
    gpgpuSetTexture(j.kernel, "u", j.textures[i % 2]);
    gpgpuRun(j.kernel, &j.textures[1 - i % 2], 1);
  }
}

void sweepsUntil(Jacobi& j) {
  int steps = 0;
  check(gpgpuIterateUntil(j.kernel, "u", j.textures[0], j.textures[1], jacobiSteps, 10, -1.0,
                          &steps) == 1 && steps == jacobiSteps,
        "gpgpuIterateUntil");
}

// The three ways from the same field give the same field, to the bit.
void checkJacobi(Jacobi& j) {
  const size_t floats = 4u * j.side * j.side;
  std::vector<float> start(floats), results[3];
  check(gpgpuDownload(j.textures[0], 0, 0, j.side, j.side, start.data(), floats), "download");
  for (int way = 0; way < 3; ++way) {
    for (GLuint texture : j.textures) {
      check(gpgpuUpload(texture, 0, 0, j.side, j.side, start.data(), floats), "upload");
    }
    way == 0 ? sweepsIterated(j) : way == 1 ? sweepsRun(j) : sweepsUntil(j);
    results[way].resize(floats);
    check(gpgpuDownload(j.textures[0], 0, 0, j.side, j.side, results[way].data(), floats),
          "download");
  }
  check(results[0] != start, "the Jacobi sweeps changed nothing");
  check(results[0] == results[1] && results[0] == results[2],
        "the Jacobi sweeps differ between gpgpuIterate, gpgpuRun and gpgpuIterateUntil");
}

// ---------------------------------------------------------------------------------------------
// The timings. A pairing's two contenders take turns inside one loop, which goes first
// alternating, so that a slow spell of the machine falls on both alike. Transfers are timed one
// by one, the first of each turn uncounted (it may still pay for the cache the other left); a run
// is only queued by the GL, so a turn of runs is timed as a whole up to glFinish() and divided
// by its length.

struct Contender {
  std::function<void()> operation;
  std::function<void()> enter = [] {};  // untimed, before a turn
  std::function<void()> leave = [] {};  // untimed, after it
};

struct Pairing {
  std::string name;
  Contender library, yardstick;
  int turnLength;
  bool untilFinished;          // a turn is timed as a whole, up to glFinish()
  double limit;                // the target: at most this time ratio; 0 for none
  std::vector<double> ratios;  // per repetition: the median of its rounds' time ratios
  std::vector<double> libraryTimes, yardstickTimes;  // per repetition, each one's median
};

double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void runRepetition(Pairing& pairing, double minimumSeconds) {
  Contender* contenders[2] = {&pairing.library, &pairing.yardstick};
  std::vector<double> times[2], ratios;  // per operation, by turn; and their ratio, by round
  int first = 0;
  glFinish();
  const Clock::time_point begin = Clock::now();
  while (secondsSince(begin) < minimumSeconds || ratios.size() < 8) {
    double turnTime[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const int which = first ^ turn;
      Contender& c = *contenders[which];
      c.enter();
      if (pairing.untilFinished) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < pairing.turnLength; ++i) c.operation();
        glFinish();
        turnTime[which] = secondsSince(start) / pairing.turnLength;
      } else {
        double counted = 0;
        for (int i = 0; i < pairing.turnLength; ++i) {
          const Clock::time_point start = Clock::now();
          c.operation();
          const double elapsed = secondsSince(start);
          if (i > 0) counted += elapsed;
        }
        turnTime[which] = counted / (pairing.turnLength - 1);
      }
      c.leave();
      times[which].push_back(turnTime[which]);
    }
    // Within a round the two ran a moment apart, so the ratio of a round sees the machine alike on
    // both sides, however its load comes and goes between rounds.
    ratios.push_back(turnTime[0] / turnTime[1]);
    first ^= 1;
  }
  pairing.libraryTimes.push_back(median(times[0]));
  pairing.yardstickTimes.push_back(median(times[1]));
  pairing.ratios.push_back(median(ratios));
}

// The ratios of one pairing as median and range over the repetitions.
struct Spread {
  double median, low, high;
};

Spread spreadOf(const std::vector<double>& values) {
  return {median(values), *std::min_element(values.begin(), values.end()),
          *std::max_element(values.begin(), values.end())};
}

}  // namespace

int main(int argc, char** argv) {
  long repetitions = 9;
  double seconds = 0.3;
  char* end = nullptr;
  if (argc > 3 || (argc > 1 && ((repetitions = std::strtol(argv[1], &end, 10)) < 1 ||
                                *end != '\0' || repetitions > 1000)) ||
      (argc > 2 && (!((seconds = std::strtod(argv[2], &end)) > 0) || *end != '\0' ||
                    seconds > 60))) {
    std::fputs("usage: kernel_bench [repetitions [seconds]]\n", stderr);
    return 2;
  }

  // The heat example's domain: its plate, which is also the viewport the by-hand steps draw in.
  if (gpgpuInit(nullptr, plateSide, plateSide) != 1) fail("gpgpuInit failed");
  check(heap::findLibraryCode(), "libgpgpu.so is not among the loaded objects");
  std::printf("GL_RENDERER: %s\nGL_VERSION: %s\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
              reinterpret_cast<const char*>(glGetString(GL_VERSION)));

  std::vector<Domain> domains = makeDomains();
  const ByHand byHand = makeByHand(plateSide, plateSide);
  OnePixel onePixel = makeOnePixel(byHand);
  checkOnePixel(onePixel);
  {
    // And on an owned context, which computes the same.
    const float zero[4] = {0, 0, 0, 0}, expected[4] = {12, 24, 36, 48};
    float result[4] = {-1, -1, -1, -1};
    enterOwned();
    check(gpgpuUpload(onePixel.output, 0, 0, 1, 1, zero, 4) == 1, "1 x 1 upload");
    runOnePixelLibrary(onePixel);
    check(gpgpuDownload(onePixel.output, 0, 0, 1, 1, result, 4) == 1, "1 x 1 download");
    leaveOwned();
    check(std::memcmp(result, expected, sizeof expected) == 0, "an owned 1 x 1 run computed otherwise");
  }
  Heat heat = makeHeat(byHand);
  checkHeat(heat);
  const bool heapKept = reportHeap(measureHeap(domains, onePixel, heat));
  std::fflush(stdout);

  std::vector<Pairing> pairings;
  for (Domain& d : domains) {
    Domain* p = &d;
    pairings.push_back({"upload " + std::to_string(d.side) + "²",
                        {[p] {
                          gpgpuUpload(p->texture, 0, 0, p->side, p->side, p->source.data(),
                                      p->floats);
                        }},
                        {[p] {
                          transferToTexture(p->source.data(), p->side, p->side, p->texture);
                        }},
                        4, false, 1 / 0.98, {}, {}, {}});
    // transferFromTexture() reads the bound texture; gpgpuDownload() leaves that binding alone.
    auto bind = [p] { glBindTexture(GL_TEXTURE_2D, p->texture); };
    pairings.push_back({"download " + std::to_string(d.side) + "²",
                        {[p] {
                          gpgpuDownload(p->texture, 0, 0, p->side, p->side, p->target.data(),
                                        p->floats);
                        }},
                        {[p] { transferFromTexture(p->target.data()); }, bind},
                        4, false, 1 / 0.98, {}, {}, {}});
  }
  for (Domain& d : domains) {
    if (d.side != 64) continue;
    Domain* p = &d;
    // Checked transfers on an owned context against the unchecked original ones.
    pairings.push_back({"upload 64², owned",
                        {[p] {
                           gpgpuUpload(p->texture, 0, 0, p->side, p->side, p->source.data(),
                                       p->floats);
                         },
                         enterOwned, leaveOwned},
                        {[p] {
                          transferToTexture(p->source.data(), p->side, p->side, p->texture);
                        }},
                        4, false, 1 / 0.95, {}, {}, {}});
    auto bind = [p] { glBindTexture(GL_TEXTURE_2D, p->texture); };
    pairings.push_back({"download 64², owned",
                        {[p] {
                           gpgpuDownload(p->texture, 0, 0, p->side, p->side, p->target.data(),
                                         p->floats);
                         },
                         enterOwned, leaveOwned},
                        {[p] { transferFromTexture(p->target.data()); }, bind},
                        4, false, 1 / 0.95, {}, {}, {}});
  }
  OnePixel* o = &onePixel;
  pairings.push_back({"run 1 x 1, against the same calls by hand",
                      {[o] { runOnePixelLibrary(*o); }},
                      {[o] { runOnePixelSameCalls(*o); }},
                      64, true, 1.2, {}, {}, {}});
  pairings.push_back({"run 1 x 1, against the least by hand",
                      {[o] { runOnePixelLibrary(*o); }},
                      {[o] { runOnePixelLeast(*o); }, [] {}, leaveOnePixelLeast},
                      64, true, 0, {}, {}, {}});
  // The same on an owned context (gpgpuOwnState()): the layer then sets aside nothing of the
  // host's, and the yardstick is the least by hand, which puts nothing back either. A turn takes
  // the state over and gives it back, untimed, so that the other pairings find what glInit() left.
  pairings.push_back({"run 1 x 1 owned, against the least by hand",
                      {[o] { runOnePixelLibrary(*o); }, enterOwned, leaveOwned},
                      {[o] { runOnePixelLeast(*o); }, [] {}, leaveOnePixelLeast},
                      64, true, 1.05, {}, {}, {}});
  Heat* h = &heat;
  pairings.push_back({"heat step 256², against the same calls by hand",
                      {[h] { stepHeatLibrary(*h); }},
                      {[h] { stepHeatSameCalls(*h); }},
                      16, true, 1.02, {}, {}, {}});
  pairings.push_back({"heat step 256², timed, against the same calls by hand, timed",
                      {[h] { stepHeatLibrary(*h); }, [h] { h->kernel.timeRuns(true); },
                       [h] { h->kernel.timeRuns(false); }},
                      {[h] { stepHeatSameCalls(*h, true); }},
                      16, true, 0, {}, {}, {}});
  pairings.push_back({"heat step 256², against the earlier example's steps",
                      {[h] { stepHeatLibrary(*h); }},
                      {[h] { stepHeatEarlier(*h); }, [h] { enterHeatEarlier(*h); },
                       [h] { leaveHeatEarlier(*h); }},
                      16, true, 1.02, {}, {}, {}});

  // Unique owners: the pairings keep pointers to them.
  Jacobi jacobis[2] = {makeJacobi(256), makeJacobi(1024)};
  for (Jacobi& j : jacobis) {
    checkJacobi(j);
    Jacobi* p = &j;
    const std::string side = std::to_string(j.side) + "²";
    pairings.push_back({"Jacobi " + std::to_string(jacobiSteps) + " sweeps " + side +
                            ", gpgpuIterate against a loop of gpgpuRun",
                        {[p] { sweepsIterated(*p); }},
                        {[p] { sweepsRun(*p); }},
                        1, true, 0, {}, {}, {}});
    pairings.push_back({"Jacobi " + std::to_string(jacobiSteps) + " sweeps " + side +
                            ", gpgpuIterateUntil testing every 10 against gpgpuIterate",
                        {[p] { sweepsUntil(*p); }},
                        {[p] { sweepsIterated(*p); }},
                        1, true, 1.10, {}, {}, {}});
  }

  std::printf("\n%ld repetitions of every pairing, %.2f s each, in a random order each time\n",
              repetitions, seconds);
  std::mt19937 shuffle(20261223);
  std::vector<Pairing*> order;
  for (Pairing& pairing : pairings) order.push_back(&pairing);
  for (long r = 0; r < repetitions; ++r) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (Pairing* pairing : order) runRepetition(*pairing, seconds);
    std::printf("repetition %ld of %ld done\n", r + 1, repetitions);
    std::fflush(stdout);
  }
  if (glGetError() != GL_NO_ERROR) fail("the timed work made a GL error");

  std::printf("\nTransfers: the layer against the original transfers, as throughput (above 1 the "
              "layer was the faster); median of the repetitions' ratios, and their range\n\n"
              "| transfer | texels | gpgpu / original | range | GB/s gpgpu, original |\n"
              "|---|---|---|---|---|\n");
  bool transfersMet = true;
  for (Pairing& pairing : pairings) {
    if (pairing.untilFinished) continue;
    const Spread time = spreadOf(pairing.ratios);
    transfersMet = transfersMet && time.median <= pairing.limit;
    const size_t space = pairing.name.find(' ');
    const int side = std::atoi(pairing.name.c_str() + space + 1);
    const double bytes = 16.0 * side * side;
    std::printf("| %s | %s | %.3f | %.3f .. %.3f | %.2f, %.2f |\n",
                pairing.name.substr(0, space).c_str(), pairing.name.substr(space + 1).c_str(),
                1 / time.median, 1 / time.high, 1 / time.low,
                bytes / median(pairing.libraryTimes) / 1e9,
                bytes / median(pairing.yardstickTimes) / 1e9);
  }
  std::printf("\nRuns: the layer against GL written by hand, as time (below 1 the layer was the "
              "faster)\n\n"
              "| pairing | gpgpu / by hand | range | µs a run, gpgpu and by hand |\n"
              "|---|---|---|---|\n");
  for (Pairing& pairing : pairings) {
    if (!pairing.untilFinished) continue;
    const Spread time = spreadOf(pairing.ratios);
    std::printf("| %s | %.3f | %.3f .. %.3f | %.2f, %.2f |\n", pairing.name.c_str(), time.median,
                time.low, time.high, 1e6 * median(pairing.libraryTimes),
                1e6 * median(pairing.yardstickTimes));
  }
  std::printf("\ngpgpuUpload / gpgpuDownload >= 0.98 of the original transfers at every size: %s\n",
              transfersMet ? "met" : "MISSED");
  for (Pairing& pairing : pairings) {
    if (!pairing.untilFinished || pairing.limit == 0) continue;
    std::printf("%s: gpgpu / by hand <= %.2f: %s\n", pairing.name.c_str(), pairing.limit,
                median(pairing.ratios) <= pairing.limit ? "met" : "MISSED");
  }

  for (Domain& d : domains) gpgpuDeleteTexture(d.texture);
  for (Jacobi& j : jacobis) {
    for (GLuint texture : j.textures) gpgpuDeleteTexture(texture);
    gpgpuDestroyKernel(j.kernel);
  }
  gpgpuDestroyKernel(onePixel.kernel);
  { const gpgpu::Kernel released = std::move(heat.kernel); }
  gpgpuDeInit();
  return heapKept ? 0 : 1;
}
