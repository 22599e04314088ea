// elementwise_bench: elementwise kernels and fused reductions against what they stand in for.
//
// Measured side by side in one process, the contenders of a pairing taking turns in one loop on
// the same textures, each turn waited for with glFinish() (a reduction returns with its result):
//   - the fused dot product of two 2048 x 2048 GL_RGBA32F textures (gpgpuCreateReduction("vec4 x,
//     vec4 y", "float", "dot(x, y)", GPGPU_SUM)) against one gpgpuReduce() sum of one of them
//     (target: at most 1.25 times the time), and against an elementwise kernel writing the
//     products into a GL_R32F texture followed by gpgpuReduce() of that (target: ahead of it);
//     for information, the fused dot product of x with itself (x bound to both inputs: the same
//     fetches, half the bytes) against the sum;
//   - a run of an elementwise saxpy over 2048 x 2048 GL_RGBA32F against the same kernel written
//     by hand with gpgpuCreateKernel() (target: at most 1.02 times the time);
//   - making an elementwise kernel the first time (an operation not made before) against making
//     it again, the compiles of each counted at GLEW's glCompileShader entry point (target: the
//     second make compiles nothing); gpgpuCreateKernel() of the by-hand source for information.
// A round times each contender once, changing which goes first; a pairing's figure is the median
// over its rounds of the ratio within a round, so that the machine's load, which comes and goes,
// is alike on both sides of each ratio. The load average is printed before and after.
//
//     elementwise_bench [rounds]          default: 15
//
// Exit status: 0 when every measurement ran and every result was right (whether or not a target
// was met: a loaded machine is no fault of the library); 2 for a bad command line or a failure.

#include <gpgpu/kernel.hpp>

#include "failure.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int side = 2048;

[[noreturn]] void fail(const char* what) { bench::fail("elementwise_bench", what); }

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

double seconds(const std::function<void()>& work) {
  const Clock::time_point start = Clock::now();
  work();
  glFinish();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

struct Figures {
  double first, second, ratio;  // medians: each one's seconds, and second / first in a round
};

Figures pairing(int rounds, const std::function<void()>& first,
                const std::function<void()>& second) {
  std::vector<double> a, b, ratios;
  first();
  second();  // each once before timing: programs built, scratch textures allocated
  for (int round = 0; round < rounds; ++round) {
    double ta = 0, tb = 0;
    if (round % 2 == 0) {
      ta = seconds(first);
      tb = seconds(second);
    } else {
      tb = seconds(second);
      ta = seconds(first);
    }
    a.push_back(ta);
    b.push_back(tb);
    ratios.push_back(tb / ta);
  }
  return {median(a), median(b), median(ratios)};
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

int compiles = 0;
PFNGLCOMPILESHADERPROC realCompileShader = nullptr;

void GLAPIENTRY countingCompileShader(GLuint shader) {
  ++compiles;
  realCompileShader(shader);
}

// What a host writes by hand for the elementwise saxpy: the same reads, the same arithmetic.
const char* const saxpyByHand = R"(#version 130
uniform sampler2D x, y;
uniform float alpha;
out vec4 z;
void main() {
  ivec2 i = ivec2(gl_FragCoord.xy);
  z = alpha * texelFetch(x, i, 0) + texelFetch(y, i, 0);
}
)";

}  // namespace

int main(int argc, char** argv) {
  long rounds = 15;
  char* end = nullptr;
  if (argc > 2 || (argc == 2 && ((rounds = std::strtol(argv[1], &end, 10)) < 3 ||
                                 *end != '\0' || rounds > 1000))) {
    std::fputs("usage: elementwise_bench [rounds]\n", stderr);
    return 2;
  }
  const int n = static_cast<int>(rounds);
  check(gpgpuInit(nullptr, 4, 4) == 1, "gpgpuInit failed");
  std::printf("elementwise_bench on %s, GL %s; load average %s\n",
              reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
              reinterpret_cast<const char*>(glGetString(GL_VERSION)), loadAverage().c_str());
  {
    const size_t count = 4u * side * side;
    std::vector<float> xs(count), ys(count);
    std::mt19937 random(33);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (size_t k = 0; k < count; ++k) xs[k] = unit(random), ys[k] = unit(random);
    gpgpu::Texture x(side, side, xs), y(side, side, ys), z(side, side);
    gpgpu::Texture products(side, side, GL_R32F);

    // The dot product three ways.
    gpgpu::Reduction dot("vec4 x, vec4 y", "float", "dot(x, y)", GPGPU_SUM);
    dot.set("x", x).set("y", y);
    gpgpu::Elementwise multiply("vec4 x, vec4 y", "float p", "p = dot(x, y)");
    multiply.set("x", x).set("y", y);
    double fused = 0, separate = 0, sum[4] = {};
    const gpgpu::Rect all{0, 0, side, side};
    auto reduceOne = [&] {
      check(gpgpuReduce(x.name(), 0, 0, side, side, GPGPU_SUM, sum) == 1, "gpgpuReduce");
    };
    auto runFused = [&] { fused = dot.run(all)[0]; };
    auto runSeparate = [&] {
      multiply.run(products);
      check(gpgpuReduce(products.name(), 0, 0, side, side, GPGPU_SUM, &separate) == 1,
            "gpgpuReduce of the products");
    };
    double expected = 0;
    for (size_t k = 0; k < count; ++k) expected += static_cast<double>(xs[k]) * ys[k];
    runFused();
    runSeparate();
    // Float32 sums of 2^22 positive products: far inside 1e-4 of the exact sum for any
    // pairwise order, and a missed block or texel is off by more.
    check(std::fabs(fused - expected) <= 1e-4 * expected, "the fused dot product is wrong");
    check(std::fabs(separate - expected) <= 1e-4 * expected, "the separate dot product is wrong");

    std::printf("\n%-44s %10s %10s\n", "2048 x 2048 GL_RGBA32F", "median ms", "ratio");
    const Figures against = pairing(n, reduceOne, runFused);
    std::printf("%-44s %10.2f\n", "gpgpuReduce sum of x", against.first * 1e3);
    std::printf("%-44s %10.2f %10.2f  (target at most 1.25: %s)\n", "fused dot(x, y)",
                against.second * 1e3, against.ratio, verdict(against.ratio <= 1.25));
    // The same reads with half the bytes: x bound to both inputs, so that every second fetch
    // finds its texel in the cache. What this saves beside the figure above is the cost of the
    // second texture's bytes alone.
    gpgpu::Reduction square("vec4 x, vec4 y", "float", "dot(x, y)", GPGPU_SUM);
    square.set("x", x).set("y", x);
    const Figures twice = pairing(n, reduceOne, [&] { square.run(all); });
    std::printf("%-44s %10.2f %10.2f  (for information)\n", "fused dot(x, x), x bound twice",
                twice.second * 1e3, twice.ratio);
    const Figures behind = pairing(n, runSeparate, runFused);
    std::printf("%-44s %10.2f\n", "elementwise dot into R32F + gpgpuReduce", behind.first * 1e3);
    std::printf("%-44s %10.2f %10.2f  (target below 1: %s)\n", "fused dot(x, y)",
                behind.second * 1e3, behind.ratio, verdict(behind.ratio < 1));

    // An elementwise run against the same kernel by hand.
    gpgpu::Elementwise saxpy("vec4 x, vec4 y, uniform float alpha", "vec4 z",
                             "z = alpha * x + y");
    gpgpu::Kernel byHand(saxpyByHand);
    saxpy.set("x", x).set("y", y).set("alpha", 2.5f);
    byHand.set("x", x).set("y", y).set("alpha", 2.5f);
    const Figures run = pairing(n, [&] { byHand.run(z); }, [&] { saxpy.run(z); });
    std::printf("%-44s %10.2f\n", "saxpy by hand (gpgpuCreateKernel)", run.first * 1e3);
    std::printf("%-44s %10.2f %10.2f  (target at most 1.02: %s)\n", "saxpy elementwise",
                run.second * 1e3, run.ratio, verdict(run.ratio <= 1.02));
    const std::vector<float> out = z.download();
    check(out[5] == 2.5f * xs[5] + ys[5] || std::fabs(out[5] - (2.5f * xs[5] + ys[5])) <= 1e-6f,
          "the saxpy is wrong");
  }

  // Making a kernel: an operation no kernel had before, then the same again; each made, then
  // made and run once on 1 x 1 textures, as the driver may leave part of its compiling to the
  // first draw. A number of this run's own goes into every new operation, so that no earlier
  // run of the benchmark left it in Mesa's shader cache on disk.
  realCompileShader = __glewCompileShader;
  __glewCompileShader = countingCompileShader;
  const gpgpu::Texture one(1, 1, std::vector<float>{1, 2, 3, 4}), oneOut(1, 1);
  const GLuint ones[2] = {one.name(), one.name()};
  const long nonce = static_cast<long>(Clock::now().time_since_epoch().count() % 1000000007);
  struct Make {
    const char* what;
    std::vector<double> times, withRun;
    int compiles = 0;
  };
  Make makes[3] = {{"gpgpuCreateKernel, a new source", {}, {}},
                   {"gpgpuCreateElementwise, a new operation", {}, {}},
                   {"gpgpuCreateElementwise, the same again", {}, {}}};
  for (int round = 0; round < n; ++round) {
    const std::string constant = std::to_string(nonce) + ".0 * float(" + std::to_string(round) + ")";
    const std::string operation = "z = alpha * x + y + " + constant;
    const std::string source = std::string(saxpyByHand) + "// " + constant + "\n";
    for (int m = 0; m < 3; ++m) {
      for (bool run : {false, true}) {
        // The operation once more for the second round of making it run, so that its first make
        // is a new one there too.
        const std::string own = operation + (run ? " + 1.0" : "");
        auto make = [&] {
          return m == 0 ? gpgpuCreateKernel((source + (run ? "// run\n" : "")).c_str())
                        : gpgpuCreateElementwise("vec4 x, vec4 y, uniform float alpha",
                                                 "vec4 z", own.c_str());
        };
        if (m == 2) gpgpuDestroyKernel(make());  // its first make, untimed
        gpgpuKernel* kernel = nullptr;
        const int before = compiles;
        const double elapsed = seconds([&] {
          kernel = make();
          if (run && kernel != nullptr) {
            gpgpuSetTexture(kernel, "x", ones[0]);
            gpgpuSetTexture(kernel, "y", ones[1]);
            const GLuint out = oneOut.name();
            gpgpuRun(kernel, &out, 1);
          }
        });
        check(kernel != nullptr, makes[m].what);
        (run ? makes[m].withRun : makes[m].times).push_back(elapsed);
        if (!run) makes[m].compiles += compiles - before;
        gpgpuDestroyKernel(kernel);
      }
    }
  }
  __glewCompileShader = realCompileShader;
  std::printf("\n%-44s %10s %10s %10s\n", "making a kernel", "median ms", "and a run",
              "compiles");
  for (const Make& m : makes) {
    std::printf("%-44s %10.3f %10.3f %10.1f", m.what, median(m.times) * 1e3,
                median(m.withRun) * 1e3, static_cast<double>(m.compiles) / n);
    if (&m == &makes[2]) std::printf("  (target no compile: %s)", verdict(m.compiles == 0));
    std::printf("\n");
  }
  std::printf("\nload average after: %s\n", loadAverage().c_str());
  gpgpuDeInit();
  return 0;
}
