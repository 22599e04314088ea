// compute_bench: what a dispatch of the layer (gpgpuDispatch()) costs the host beside the same GL
// calls written by hand.
//
// One kernel, one work group of 64 invocations that add to a storage buffer and to an image and
// read both back in the next dispatch, so that each dispatch reads what the one before wrote and
// needs the barrier GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT before it.
// The layer finds that itself; by hand the host places it. By hand, each dispatch is what the
// layer's amounts to on the GL: glUseProgram, glBindImageTexture, glBindBufferBase, the barrier
// and glDispatchCompute, with the program and bindings the host's own, made once.
//
// Two pairings, each timed side by side in one process, the two contenders taking turns in one
// loop on the same objects: on an owned context (gpgpuOwnState(1)), where the layer sets aside
// nothing of the host's (target: at most 1.1 times the time by hand), and on a careful context,
// where it reads and puts back the host's program, image unit, storage binding and generic
// binding around every dispatch (for information). A turn is a batch of dispatches, timed from
// the first call to the last, with glFinish() after it outside the time; a round is one turn of
// each, and its figure the ratio of their times. A repetition's figure is the median over its
// rounds, and the table holds the median of those over the repetitions, with their range. The
// machine's load average is printed beside it.
//
//     compute_bench [repetitions [seconds]]    defaults: 9 repetitions, 0.3 s per pairing in each
//
// Exit status: 0 when every dispatch computed what the CPU says; 2 for a bad command line, a
// failed bring-up or kernel, or a wrong result. The target is printed as met or missed and does
// not change the status.

#include <gpgpu/gpgpu.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "failure.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) { bench::fail("compute_bench", what); }

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

constexpr int invocations = 64;
constexpr int batch = 100;  // dispatches in a turn

const char* const source =
    "layout(local_size_x = 64) in;\n"
    "layout(r32ui) uniform uimage2D counts;\n"
    "layout(std430) buffer Totals { uint totals[]; };\n"
    "void main() {\n"
    "  ivec2 p = ivec2(int(gl_GlobalInvocationID.x), 0);\n"
    "  uint n = imageLoad(counts, p).x + 1u;\n"
    "  imageStore(counts, p, uvec4(n));\n"
    "  totals[gl_GlobalInvocationID.x] += n;\n"
    "}\n";

std::string fullSource() {
  return std::string(GLEW_VERSION_4_3 ? "#version 430\n"
                                      : "#version 330\n"
                                        "#extension GL_ARB_compute_shader : require\n"
                                        "#extension GL_ARB_shader_storage_buffer_object : "
                                        "require\n"
                                        "#extension GL_ARB_shader_image_load_store : require\n") +
         source;
}

// What both contenders dispatch on.
struct Objects {
  gpgpuKernel* kernel = nullptr;
  GLuint program = 0;  // the same shader, linked by hand
  GLuint image = 0, buffer = 0;
  unsigned dispatches = 0;  // by both, so far: each adds one to every count
};

Objects objects;

void make() {
  const std::string text = fullSource();
  objects.kernel = gpgpuCreateComputeKernel(text.c_str());
  check(objects.kernel != nullptr, "gpgpuCreateComputeKernel");
  check(gpgpuCreateTextureFormat(invocations, 1, GL_R32UI, &objects.image),
        "gpgpuCreateTextureFormat");
  check(gpgpuCreateBuffer(invocations * 4, &objects.buffer), "gpgpuCreateBuffer");
  check(gpgpuSetImage(objects.kernel, "counts", objects.image, GPGPU_READ_WRITE) &&
            gpgpuSetBuffer(objects.kernel, "Totals", objects.buffer),
        "binding the kernel's image and buffer");
  const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
  const char* texts[] = {text.c_str()};
  glShaderSource(shader, 1, texts, nullptr);
  glCompileShader(shader);
  objects.program = glCreateProgram();
  glAttachShader(objects.program, shader);
  glLinkProgram(objects.program);
  glDeleteShader(shader);
  GLint linked = GL_FALSE;
  glGetProgramiv(objects.program, GL_LINK_STATUS, &linked);
  check(linked == GL_TRUE, "linking the program by hand");
  // The layer gives its images units from 0 up and its blocks bindings from 0 up; by hand the
  // same, set once.
  glShaderStorageBlockBinding(objects.program,
                              glGetProgramResourceIndex(objects.program, GL_SHADER_STORAGE_BLOCK,
                                                        "Totals"),
                              0);
  GLint previous = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
  glUseProgram(objects.program);
  glUniform1i(glGetUniformLocation(objects.program, "counts"), 0);
  glUseProgram(static_cast<GLuint>(previous));
  check(glGetError() == GL_NO_ERROR, "the program by hand");
}

// A turn of the layer's dispatches; the seconds of the calls.
double layerTurn() {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < batch; ++i) {
    if (!gpgpuDispatch(objects.kernel, 1, 1, 1)) fail("gpgpuDispatch");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  glFinish();
  objects.dispatches += batch;
  return seconds;
}

// The same dispatches by hand, each with the barrier the one before left it needing.
double handTurn() {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < batch; ++i) {
    glUseProgram(objects.program);
    glBindImageTexture(0, objects.image, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, objects.buffer);
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
    glDispatchCompute(1, 1, 1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The layer's next use of what the hand's dispatches wrote finds no record of them: they are
  // made to be done before its turn, as a host mixing the two would have to.
  glMemoryBarrier(GL_ALL_BARRIER_BITS);
  glUseProgram(0);
  glFinish();
  objects.dispatches += batch;
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

struct Pairing {
  const char* name;
  bool owned;
  double limit;  // the target ratio, or 0 for none
  std::vector<double> ratios, layerTimes, handTimes;
};

void repetition(Pairing& pairing, double seconds) {
  std::vector<double> ratios, layer, hand;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int round = 0; Clock::now() < end || round < 3; ++round) {
    // Which contender goes first alternates, so that neither always follows the other's finish.
    double l = 0.0, h = 0.0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + round) % 2 == 0) {
        if (pairing.owned) check(gpgpuOwnState(1) == 1, "gpgpuOwnState(1)");
        l = layerTurn();
        if (pairing.owned) check(gpgpuOwnState(0) == 1, "gpgpuOwnState(0)");
      } else {
        h = handTurn();
      }
    }
    ratios.push_back(l / h);
    layer.push_back(l / batch);
    hand.push_back(h / batch);
  }
  pairing.ratios.push_back(median(ratios));
  pairing.layerTimes.push_back(median(layer));
  pairing.handTimes.push_back(median(hand));
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 9;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0.3;
  if (repetitions < 1 || repetitions > 1000 || !(seconds > 0.0) || seconds > 60.0) {
    std::fputs("usage: compute_bench [repetitions [seconds]]  (1 to 1000, 0 to 60 s)\n", stderr);
    return 2;
  }
  check(gpgpuInit(nullptr, 1, 1), "gpgpuInit");
  make();
  layerTurn();  // warm-up: the driver's compiled variants, its pools
  handTurn();
  std::vector<Pairing> pairings = {{"dispatch, owned context", true, 1.1, {}, {}, {}},
                                   {"dispatch, careful context", false, 0.0, {}, {}, {}}};
  for (int r = 0; r < repetitions; ++r) {
    // In a fresh order each repetition.
    if (r % 2 == 1) std::reverse(pairings.begin(), pairings.end());
    for (Pairing& pairing : pairings) repetition(pairing, seconds);
  }

  // Every count was added to once by each dispatch of either contender.
  std::vector<unsigned> counts(invocations), totals(invocations);
  check(gpgpuDownloadBytes(objects.image, 0, 0, invocations, 1, counts.data(), invocations * 4) &&
            gpgpuDownloadBuffer(objects.buffer, 0, totals.data(), invocations * 4),
        "reading the results back");
  const unsigned n = objects.dispatches;
  const unsigned expectedTotal = static_cast<unsigned>(static_cast<unsigned long long>(n) * (n + 1) / 2);
  for (int i = 0; i < invocations; ++i) {
    if (counts[static_cast<size_t>(i)] != n || totals[static_cast<size_t>(i)] != expectedTotal) {
      fail("a dispatch computed otherwise than the CPU");
    }
  }

  double load[3] = {};
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1.0;
    std::fclose(file);
  }
  std::printf("%s; %d repetitions; %d dispatches a turn; load average %.2f %.2f %.2f\n\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)), repetitions, batch,
              load[0], load[1], load[2]);
  std::printf("| pairing | time ratio, layer / by hand | range | us a dispatch, layer, by hand "
              "| target |\n|---|---|---|---|---|\n");
  std::sort(pairings.begin(), pairings.end(),
            [](const Pairing& a, const Pairing& b) { return a.owned > b.owned; });
  for (const Pairing& pairing : pairings) {
    const double ratio = median(pairing.ratios);
    const double low = *std::min_element(pairing.ratios.begin(), pairing.ratios.end());
    const double high = *std::max_element(pairing.ratios.begin(), pairing.ratios.end());
    std::string target = "for information";
    if (pairing.limit > 0.0) {
      target = ratio <= pairing.limit ? "at most 1.1: met" : "at most 1.1: MISSED";
    }
    std::printf("| %s | %.3f | %.3f .. %.3f | %.2f, %.2f | %s |\n", pairing.name, ratio, low,
                high, 1e6 * median(pairing.layerTimes), 1e6 * median(pairing.handTimes),
                target.c_str());
  }
  gpgpuDestroyKernel(objects.kernel);
  glDeleteProgram(objects.program);
  gpgpuDeleteTexture(objects.image);
  gpgpuDeleteBuffer(objects.buffer);
  gpgpuDeInit();
  return 0;
}
