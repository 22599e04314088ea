// transfer_bench: what the library's texture transfers cost beside what they stand for.
//
// Uploads (transferToTexture) and readbacks (transferFromTexture) of float RGBA textures of
// 64², 256², 1024² and 2048² texels are timed beside the same GL calls made here directly and
// beside the one memcpy that such a transfer makes inside Mesa, repeated here with the same source
// and destination: the library and one yardstick take turns in one loop, and
// the whole is repeated in random interleaved order. The closing table holds the ratios of the
// medians as throughput, where 1.00 means the library adds nothing.
//
// Before any timing, the heap is watched: every allocation made on this thread while a transfer
// runs is counted through allocators interposed in this binary, once through the library and once
// through the same GL calls made directly, and every allocation whose caller is code inside
// libgpgpu.so is counted apart. setupTexture() must be seen to allocate the texture's storage, and
// the uploads that follow must allocate nothing large enough to hold what they upload, which
// shows they write into that storage.
//
// Exit status: 0 when the library made no allocation of its own and the uploads reused the
// storage; 1 when it did not; 2 when the context, a texture or a transfer failed. The timing
// targets are printed as met or missed and do not change the status: they are figures, and a
// loaded machine is no fault of the library.

#include <util.h>

#include "heap_count.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// The copy a transfer makes. Mesa moves the texels of an upload or a readback with one memcpy of
// the whole image between the host's buffer and the texture's storage. memcpy defined here takes
// the place of glibc's for every library, as heap_count.cpp's malloc does, and passes on to glibc's; while
// watched, it notes the largest copy made on this thread. The memcpy yardstick then repeats the
// copy a transfer made: the same bytes from the same source into the same destination.

namespace {

struct Copy {
  void* destination;
  const void* source;
  size_t bytes;
};

thread_local bool watchingCopies = false;
thread_local Copy largestCopy;

using MemcpyFunction = void* (*)(void*, const void*, size_t);

MemcpyFunction glibcMemcpy() {
  static const auto function = reinterpret_cast<MemcpyFunction>(dlsym(RTLD_NEXT, "memcpy"));
  return function;
}

}  // namespace

extern "C" void* memcpy(void* destination, const void* source, size_t bytes) noexcept {
  if (watchingCopies && bytes > largestCopy.bytes) largestCopy = {destination, source, bytes};
  return glibcMemcpy()(destination, source, bytes);
}

namespace {

// The largest copy `work` made on this thread.
template <typename Work>
Copy watchCopies(Work&& work) {
  largestCopy = Copy{nullptr, nullptr, 0};
  watchingCopies = true;
  work();
  watchingCopies = false;
  return largestCopy;
}

// ---------------------------------------------------------------------------------------------
// The domains: one texture per size, filled once, with host buffers that are touched before
// timing so that no page fault lands inside a measurement.

constexpr int sides[] = {64, 256, 1024, 2048};

struct Domain {
  int side = 0;
  size_t floats = 0;
  size_t bytes = 0;
  GLuint texture = 0;
  std::vector<float> source;   // what is uploaded
  std::vector<float> target;   // where readbacks land
  Copy uploadCopy{};           // the copy an upload makes: source into the texture's storage
  Copy readbackCopy{};         // the copy a readback makes: the texture's storage into target
};

std::vector<Domain> domains;

[[noreturn]] void fail(const char* what) {
  fputs(what, stderr);
  fputc('\n', stderr);
  std::exit(2);
}

void makeDomains() {
  for (const int side : sides) {
    Domain domain;
    domain.side = side;
    domain.floats = 4u * static_cast<size_t>(side) * static_cast<size_t>(side);
    domain.bytes = domain.floats * sizeof(float);
    domain.source.resize(domain.floats);
    for (size_t i = 0; i < domain.floats; ++i) {
      domain.source[i] = static_cast<float>(i % 65521) * 0.5f - 1000.0f;
    }
    domain.target.assign(domain.floats, 0.0f);
    glGenTextures(1, &domain.texture);
    setupTexture(domain.texture, side, side);
    domain.uploadCopy = watchCopies(
        [&] { transferToTexture(domain.source.data(), side, side, domain.texture); });
    domain.readbackCopy = watchCopies([&] { transferFromTexture(domain.target.data()); });
    if (glGetError() != GL_NO_ERROR || domain.target != domain.source) {
      fail("transfer_bench: a texture did not come back as it was uploaded");
    }
    // The yardstick stands for the transfer only if the transfer is that one copy.
    const Copy& up = domain.uploadCopy;
    const Copy& down = domain.readbackCopy;
    if (up.bytes != domain.bytes || up.source != domain.source.data() ||
        down.bytes != domain.bytes || down.destination != domain.target.data()) {
      fail("transfer_bench: a transfer is not one memcpy of the whole image on the calling "
           "thread; the memcpy yardstick has no copy to repeat");
    }
    domains.push_back(std::move(domain));
  }
}

// ---------------------------------------------------------------------------------------------
// The heap check, before the timings and with nothing else running.

constexpr int transfersCounted = 16;

struct HeapRow {
  int side;
  heap::Tally setup;           // setupTexture() on a fresh name
  heap::Tally uploadLibrary;   // transfersCounted uploads through the library
  heap::Tally uploadDirect;    // the same uploads as direct GL calls
  heap::Tally readLibrary;     // transfersCounted readbacks through the library
  heap::Tally readDirect;      // the same readbacks as direct GL calls
};

// The first use of a path may make lasting state in the GL (a cached conversion, say); that is not
// a per-transfer cost, and the path measured first should not be the one that pays it.
void warmUpTransfers() {
  GLuint texture = 0;
  std::vector<float> texel(4, 1.0f);
  glGenTextures(1, &texture);
  setupTexture(texture, 1, 1);
  transferToTexture(texel.data(), 1, 1, texture);
  transferFromTexture(texel.data());
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_FLOAT, texel.data());
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texel.data());
  glDeleteTextures(1, &texture);
}

std::vector<HeapRow> measureHeap() {
  warmUpTransfers();
  std::vector<HeapRow> rows;
  for (Domain& domain : domains) {
    const int side = domain.side;
    // The uploads alternate between the whole texture and its lower-left quarter, the two ways a
    // host uses them. An allocation that could hold the quarter can only be storage for one of
    // them or a copy of one: a transfer that reallocated the texture at the size of the rectangle
    // it was given, or staged the data, shows up here, while setupTexture() must show up.
    const int quarterSide = side / 2;
    const size_t large = domain.bytes / 4;
    auto uploadSide = [&](int i) { return i % 2 == 0 ? quarterSide : side; };  // ends on the whole
    HeapRow row{};
    row.side = side;

    GLuint texture = 0;
    glGenTextures(1, &texture);
    row.setup = heap::count(large, [&] { setupTexture(texture, side, side); });
    row.uploadLibrary = heap::count(large, [&] {
      for (int i = 0; i < transfersCounted; ++i) {
        transferToTexture(domain.source.data(), uploadSide(i), uploadSide(i), texture);
      }
    });
    row.uploadDirect = heap::count(large, [&] {
      for (int i = 0; i < transfersCounted; ++i) {
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, uploadSide(i), uploadSide(i), GL_RGBA, GL_FLOAT,
                        domain.source.data());
      }
    });
    // The first readback of a texture makes one allocation in Mesa that later ones do not, whoever
    // calls it; made here, outside the count, it lands on neither side.
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, domain.target.data());
    row.readLibrary = heap::count(large, [&] {
      for (int i = 0; i < transfersCounted; ++i) transferFromTexture(domain.target.data());
    });
    row.readDirect = heap::count(large, [&] {
      for (int i = 0; i < transfersCounted; ++i) {
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, domain.target.data());
      }
    });
    if (glGetError() != GL_NO_ERROR || domain.target != domain.source) {
      fail("transfer_bench: the counted transfers did not round-trip");
    }
    glDeleteTextures(1, &texture);
    rows.push_back(row);
  }
  return rows;
}

// Prints the heap table and tells whether the library kept to its promise.
bool reportHeap(const std::vector<HeapRow>& rows) {
  std::printf("\nHeap: allocations on the calling thread per transfer (%d of each counted)\n\n",
              transfersCounted);
  std::printf(
      "| texels | setupTexture: storage-sized | upload: library / direct GL / in libgpgpu / "
      "storage-sized | readback: library / direct GL / in libgpgpu |\n"
      "|---|---|---|---|\n");
  bool kept = true;
  for (const HeapRow& row : rows) {
    const double n = transfersCounted;
    std::printf("| %d² | %lu (largest %zu B) | %.2f / %.2f / %lu / %lu | %.2f / %.2f / %lu |\n",
                row.side, row.setup.atLeast, row.setup.largest, row.uploadLibrary.calls / n,
                row.uploadDirect.calls / n, row.uploadLibrary.fromLibrary,
                row.uploadLibrary.atLeast, row.readLibrary.calls / n, row.readDirect.calls / n,
                row.readLibrary.fromLibrary);
    const bool noneOwn = row.uploadLibrary.fromLibrary == 0 && row.readLibrary.fromLibrary == 0 &&
                         row.uploadLibrary.calls <= row.uploadDirect.calls &&
                         row.readLibrary.calls <= row.readDirect.calls;
    // The storage check means something only if the counter saw setupTexture() make it.
    const bool reused = row.setup.atLeast > 0 && row.uploadLibrary.atLeast == 0;
    kept = kept && noneOwn && reused;
  }
  std::printf("\nlibrary's own allocations per transfer: %s\n",
              kept ? "none (target met)" : "SOME (target missed)");
  return kept;
}

// ---------------------------------------------------------------------------------------------
// The timings. Each benchmark pits the library against one yardstick in one transfer at one size:
// the same GL calls made directly, or the transfer's own memcpy repeated. Both contenders of a pair
// move the same bytes between the same two buffers, so neither finds the cache warmer than the
// other. The two take turns inside one loop in short bursts of operations, each operation timed on
// its own, and which goes first alternates, so a slow spell of the machine falls on both alike.
// The first operation of a burst is not counted: it may still pay for what the last benchmark left
// in the cache.
//
// The figure of a repetition is each contender's median operation; Google Benchmark repeats
// that, the repetitions of all benchmarks interleaved at random, and the table takes the median
// over the repetitions.

using Operation = void (*)(Domain&);

void libraryUpload(Domain& d) { transferToTexture(d.source.data(), d.side, d.side, d.texture); }

void directUpload(Domain& d) {
  glBindTexture(GL_TEXTURE_2D, d.texture);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, d.side, d.side, GL_RGBA, GL_FLOAT, d.source.data());
}

void libraryReadback(Domain& d) {
  transferFromTexture(d.target.data());
  benchmark::ClobberMemory();
}

void directReadback(Domain& d) {
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, d.target.data());
  benchmark::ClobberMemory();
}

// The same bytes as the library's transfer, through the same memcpy, from the same source into
// the same destination; what the texture holds does not change.
void repeatCopy(const Copy& copy) {
  std::memcpy(copy.destination, copy.source, copy.bytes);
  benchmark::DoNotOptimize(copy.destination);
  benchmark::ClobberMemory();
}

void uploadCopy(Domain& d) { repeatCopy(d.uploadCopy); }

void readbackCopy(Domain& d) { repeatCopy(d.readbackCopy); }

constexpr int burstLength = 4;  // operations per turn, the first of them uncounted

double median(std::vector<double>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

void compareTransfers(benchmark::State& state, Domain* d, Operation viaLibrary,
                      Operation yardstick) {
  const Operation operations[2] = {viaLibrary, yardstick};
  // Readbacks read the bound texture; the uploads bind this same one.
  glBindTexture(GL_TEXTURE_2D, d->texture);
  std::vector<double> seconds[2];
  for (auto& samples : seconds) {
    samples.reserve(static_cast<size_t>(state.max_iterations) * (burstLength - 1));
  }

  int first = 0;
  for (auto _ : state) {
    double total = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const int contender = first ^ turn;
      for (int i = 0; i < burstLength; ++i) {
        const auto start = std::chrono::steady_clock::now();
        operations[contender](*d);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i > 0) seconds[contender].push_back(elapsed);
        total += elapsed;
      }
    }
    first ^= 1;
    state.SetIterationTime(total);
  }
  if (glGetError() != GL_NO_ERROR) {
    state.SkipWithError("GL error");
    return;
  }

  const double bytes = static_cast<double>(d->bytes);
  const double librarySeconds = median(seconds[0]);
  const double yardstickSeconds = median(seconds[1]);
  state.counters["library_B/s"] = bytes / librarySeconds;
  state.counters["yardstick_B/s"] = bytes / yardstickSeconds;
  // As throughput: above 1 the library was the faster.
  state.counters["ratio"] = yardstickSeconds / librarySeconds;
}

std::string benchName(const char* transfer, int side, const char* yardstick) {
  return std::string(transfer) + "/" + std::to_string(side) + "/" + yardstick;
}

void registerBenchmarks() {
  for (Domain& d : domains) {
    const int side = d.side;
    benchmark::RegisterBenchmark(benchName("upload", side, "gl").c_str(), compareTransfers, &d,
                                 libraryUpload, directUpload)
        ->UseManualTime();
    benchmark::RegisterBenchmark(benchName("upload", side, "memcpy").c_str(), compareTransfers,
                                 &d, libraryUpload, uploadCopy)
        ->UseManualTime();
    benchmark::RegisterBenchmark(benchName("readback", side, "gl").c_str(), compareTransfers, &d,
                                 libraryReadback, directReadback)
        ->UseManualTime();
    benchmark::RegisterBenchmark(benchName("readback", side, "memcpy").c_str(), compareTransfers,
                                 &d, libraryReadback, readbackCopy)
        ->UseManualTime();
  }
}

// Keeps the console output and, beside it, the counters of the median and cv aggregates.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  using Counters = benchmark::UserCounters;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.error_occurred) continue;
      if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.counters;
      if (run.aggregate_name == "cv") spreads_[run.run_name.function_name] = run.counters;
    }
  }

  // The counter `name` of benchmark `benchmark` in aggregate `table`, or 0 if it never ran.
  static double find(const std::map<std::string, Counters>& table, const std::string& benchmark,
                     const char* name) {
    const auto row = table.find(benchmark);
    if (row == table.end()) return 0;
    const auto counter = row->second.find(name);
    return counter == row->second.end() ? 0 : counter->second.value;
  }
  double median(const std::string& benchmark, const char* name) const {
    return find(medians_, benchmark, name);
  }
  double spread(const std::string& benchmark, const char* name) const {
    return find(spreads_, benchmark, name);
  }

 private:
  std::map<std::string, Counters> medians_;
  std::map<std::string, Counters> spreads_;
};

void reportRatios(const MedianReporter& reporter) {
  std::printf(
      "\nTransfers: medians over the repetitions of each contender's median operation, as\n"
      "throughput (a ratio above 1 means the library was the faster; cv = spread of the ratio\n"
      "over the repetitions; GB/s = 1e9 bytes/s)\n\n"
      "| transfer | texels | library / direct GL (cv) | library / memcpy (cv) | "
      "GB/s library, direct GL | GB/s library, memcpy |\n"
      "|---|---|---|---|---|---|\n");
  bool glMet = true, memcpyMet = true, complete = true;
  for (const char* transfer : {"upload", "readback"}) {
    for (const Domain& d : domains) {
      const std::string againstGL = benchName(transfer, d.side, "gl");
      const std::string againstCopy = benchName(transfer, d.side, "memcpy");
      const double toDirect = reporter.median(againstGL, "ratio");
      const double toCopy = reporter.median(againstCopy, "ratio");
      if (toDirect <= 0 || toCopy <= 0) {
        complete = false;
        continue;
      }
      glMet = glMet && toDirect >= 0.99;
      if (d.side >= 1024) memcpyMet = memcpyMet && toCopy >= 0.90;
      // Each pairing has its own library figure: how fast a transfer goes depends on what else
      // competes for the cache, and the ratio is only good between the two that shared a loop.
      std::printf("| %s | %d² | %.3f (%.1f%%) | %.3f (%.1f%%) | %.2f, %.2f | %.2f, %.2f |\n",
                  transfer, d.side, toDirect, 100 * reporter.spread(againstGL, "ratio"), toCopy,
                  100 * reporter.spread(againstCopy, "ratio"),
                  reporter.median(againstGL, "library_B/s") / 1e9,
                  reporter.median(againstGL, "yardstick_B/s") / 1e9,
                  reporter.median(againstCopy, "library_B/s") / 1e9,
                  reporter.median(againstCopy, "yardstick_B/s") / 1e9);
    }
  }
  // A target is met only where every size it covers was measured.
  const char* unmeasured = "not measured (benchmarks filtered out or failed)";
  std::printf("\nlibrary / direct GL >= 0.99 at every size: %s\n",
              !complete ? unmeasured : glMet ? "met" : "MISSED");
  std::printf("library / memcpy >= 0.90 at 1024² and above: %s\n",
              !complete ? unmeasured : memcpyMet ? "met" : "MISSED");
}

const char* glString(GLenum name) {
  const GLubyte* text = glGetString(name);
  return text == nullptr ? "(unknown)" : reinterpret_cast<const char*>(text);
}

}  // namespace

int main(int argc, char** argv) {
  // glInit() wants a domain; a 1 x 1 one keeps its input texture out of the way.
  float texel[4] = {0, 0, 0, 0};
  if (!glInit(texel, 1, 1)) return 2;
  if (!heap::findLibraryCode()) fail("transfer_bench: libgpgpu.so is not among the loaded objects");

  fputs("GL_RENDERER: ", stdout);
  fputs(glString(GL_RENDERER), stdout);
  fputs("\nGL_VERSION: ", stdout);
  fputs(glString(GL_VERSION), stdout);
  fputc('\n', stdout);
  benchmark::AddCustomContext("GL_RENDERER", glString(GL_RENDERER));
  benchmark::AddCustomContext("GL_VERSION", glString(GL_VERSION));

  makeDomains();
  const bool heapKept = reportHeap(measureHeap());
  std::fflush(stdout);

  // Medians of interleaved repetitions unless the command line asks otherwise: flags given later
  // win, so the caller's come after these.
  std::vector<char*> arguments{argv[0]};
  char repetitions[] = "--benchmark_repetitions=9";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_display_aggregates_only=true";
  char minTime[] = "--benchmark_min_time=0.5";
  arguments.insert(arguments.end(), {repetitions, interleave, aggregates, minTime});
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;

  registerBenchmarks();
  // Colour only on a terminal: a custom display reporter does not see --benchmark_color.
  MedianReporter reporter(isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  reportRatios(reporter);
  benchmark::Shutdown();

  for (Domain& d : domains) glDeleteTextures(1, &d.texture);
  glDeInit();
  return heapKept ? 0 : 1;
}
