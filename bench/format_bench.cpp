// format_bench: what a one-channel texture's transfers cost beside a four-channel one's, per byte.
//
// A 2048 x 2048 field of floats held as GL_R32F moves 16 MiB a transfer; held as GL_RGBA32F (as
// the original interface needs it, three channels of padding) 64 MiB. The layer's transfers of
// both are timed here, upload (gpgpuUploadBytes) and whole readback (gpgpuDownloadBytes), taking
// turns in one loop so that a loaded machine slows both alike. The table gives each format's rate
// in bytes per second (medians), the rate of R32F over that of RGBA32F, whose target is at least
// 0.98 (no cost per byte for having fewer channels), and the time of the field's transfer as R32F
// over its time as RGBA32F (about a quarter).
//
// Exit status: 0 when every transfer succeeded and moved its bits unchanged (whether or not the
// target was met, printed as met or MISSED: a figure, not a fault); 2 when the context, a texture
// or a transfer failed.

#include <kernel.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int side = 2048;
constexpr int rounds = 15;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Contender {
  Contender(const char* n, GLenum f, int c) : name(n), format(f), channels(c) {}
  const char* name;
  GLenum format;
  int channels;
  GLuint texture = 0;
  std::vector<float> source, target;
  std::vector<double> upload, download;  // seconds a transfer
};

template <typename Call>
double seconds(Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool fail(const char* what) {
  std::fprintf(stderr, "format_bench: %s: %s\n", what, gpgpuError() ? gpgpuError() : "?");
  return false;
}

bool run() {
  if (!gpgpuInit(nullptr, 4, 4)) return fail("gpgpuInit");
  Contender contenders[] = {{"GL_R32F", GL_R32F, 1}, {"GL_RGBA32F", GL_RGBA32F, 4}};
  for (Contender& c : contenders) {
    if (!gpgpuCreateTextureFormat(side, side, c.format, &c.texture)) return fail(c.name);
    c.source.resize(static_cast<size_t>(c.channels) * side * side);
    for (size_t i = 0; i < c.source.size(); ++i) {
      const uint32_t bits = static_cast<uint32_t>(i * 2654435761u);
      std::memcpy(&c.source[i], &bits, sizeof bits);
    }
    c.target.assign(c.source.size(), 0.0f);
  }
  // One untimed transfer each way first, and a check that every bit came back.
  for (Contender& c : contenders) {
    const size_t bytes = c.source.size() * sizeof(float);
    if (!gpgpuUploadBytes(c.texture, 0, 0, side, side, c.source.data(), bytes) ||
        !gpgpuDownloadBytes(c.texture, 0, 0, side, side, c.target.data(), bytes)) {
      return fail(c.name);
    }
    if (std::memcmp(c.source.data(), c.target.data(), bytes) != 0) {
      std::fprintf(stderr, "format_bench: %s: the readback differs from the upload\n", c.name);
      return false;
    }
  }
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      Contender& c = contenders[(round + k) % 2];  // each goes first in turn
      const size_t bytes = c.source.size() * sizeof(float);
      bool ok = true;
      c.upload.push_back(seconds([&] {
        ok &= gpgpuUploadBytes(c.texture, 0, 0, side, side, c.source.data(), bytes) == 1;
      }));
      c.download.push_back(seconds([&] {
        ok &= gpgpuDownloadBytes(c.texture, 0, 0, side, side, c.target.data(), bytes) == 1;
      }));
      if (!ok) return fail(c.name);
    }
  }
  std::printf("format_bench: %d x %d texels, %d rounds, medians\n\n", side, side, rounds);
  std::printf("| transfer | GL_R32F MB/s | GL_RGBA32F MB/s | R32F / RGBA32F per byte | "
              "field's time, R32F / RGBA32F | target |\n|---|---|---|---|---|---|\n");
  for (int way = 0; way < 2; ++way) {
    double rate[2], time[2];
    for (int i = 0; i < 2; ++i) {
      const Contender& c = contenders[i];
      time[i] = median(way == 0 ? c.upload : c.download);
      rate[i] = static_cast<double>(c.source.size() * sizeof(float)) / time[i];
    }
    const double ratio = rate[0] / rate[1];
    std::printf("| %s | %.0f | %.0f | %.3f | %.3f | >= 0.98: %s |\n",
                way == 0 ? "upload" : "download", rate[0] / 1e6, rate[1] / 1e6, ratio,
                time[0] / time[1], ratio >= 0.98 ? "met" : "MISSED");
  }
  for (Contender& c : contenders) gpgpuDeleteTexture(c.texture);
  gpgpuDeInit();
  return true;
}

}  // namespace

int main() { return run() ? 0 : 2; }
