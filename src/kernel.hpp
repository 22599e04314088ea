/*
 * gpgpu kernels for C++: owners of a context, textures and kernels over <gpgpu/gpgpu.h>.
 *
 * Each class owns one thing the C functions make and releases it in its destructor (RAII); each
 * is movable and not copyable, as there is one GL object behind it. Every failure of a C function
 * becomes a gpgpu::Error carrying gpgpuError()'s text, so the exceptions say exactly what the C
 * interface says. Nothing here does what the C functions cannot: the library's exports stay C, and
 * this header only calls them.
 *
 *     gpgpu::Context context(64, 64);            // gpgpuInit(), gpgpuDeInit() at the end
 *     gpgpu::Texture x(64, 64, input), y(64, 64);
 *     gpgpu::Kernel saxpy(
 *         "uniform sampler2D x; uniform float a;"
 *         "void main() { gl_FragColor = a * texture2D(x, gl_TexCoord[0].st); }");
 *     saxpy.set("x", x).set("a", 2.0f);
 *     saxpy.run(y);                              // or run(y, z, ...) for several outputs
 *     std::vector<float> result = y.download();
 *
 * Formats: gpgpu::Texture x(64, 64, GL_R32UI) makes a one-channel uint texture, whose arrays are
 * of uint32_t: x.upload(std::vector<uint32_t>(...)), x.download<uint32_t>(). An array of another
 * element type than the format's throws before any GL call.
 *
 * Lifetimes: textures and kernels belong to the context they were made in, so a Context outlives
 * them (declare it first). Were one to outlive it, its destructor does no harm: the GL objects
 * went with the context.
 *
 * Threads: as for the C functions, everything on the thread that made the context.
 *
 * Requires C++17.
 */
#ifndef GPGPU_KERNEL_HPP
#define GPGPU_KERNEL_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gpgpu.h"
#include "util.h"

namespace gpgpu {

// A failed gpgpu... call; what() is gpgpuError()'s text.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

[[noreturn]] inline void raise() {
  const char* text = gpgpuError();
  throw Error(text != nullptr ? text : "gpgpu: a call failed without saying why");
}

inline void check(int result) {
  if (result == 0) raise();
}

}  // namespace detail

// Whether the host makes GL calls of its own between the layer's (careful, the default), or none
// (owned: the layer sets aside and puts back none of the GL's state; see gpgpuOwnState()).
enum class GlState { careful, owned };

// The compute context: gpgpuInit() when made, gpgpuDeInit() when destroyed.
class Context {
 public:
  // The same, for a host that says whether it makes GL calls of its own (GlState).
  Context(int width, int height, GlState state, const float* data = nullptr)
      : Context(width, height, data) {
    if (state == GlState::owned) detail::check(gpgpuOwnState(1));
  }

  // A context for a width x height domain whose input texture (yTexID) holds data, or zeros.
  Context(int width, int height, const float* data = nullptr) : width_(width), height_(height) {
    detail::check(gpgpuInit(data, width, height));
  }

  // The same, checking that data holds the domain's 4 x width x height floats.
  Context(int width, int height, const std::vector<float>& data) : width_(width), height_(height) {
    if (width > 0 && height > 0 &&
        data.size() / 4 / static_cast<size_t>(width) < static_cast<size_t>(height)) {
      throw Error("gpgpu::Context: data holds " + std::to_string(data.size()) +
                  " floats, fewer than the 4 x " + std::to_string(width) + " x " +
                  std::to_string(height) + " of the domain");
    }
    detail::check(gpgpuInit(data.data(), width, height));
  }

  ~Context() {
    if (owner_) gpgpuDeInit();
  }

  Context(Context&& other) noexcept
      : width_(other.width_), height_(other.height_), owner_(std::exchange(other.owner_, false)) {}
  Context& operator=(Context&& other) noexcept {
    if (this != &other) {
      if (owner_) gpgpuDeInit();
      width_ = other.width_;
      height_ = other.height_;
      owner_ = std::exchange(other.owner_, false);
    }
    return *this;
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // gpgpuOwnState(): from now on the host makes GL calls of its own (careful) or none (owned).
  void setGlState(GlState state) { detail::check(gpgpuOwnState(state == GlState::owned)); }

  int width() const { return width_; }
  int height() const { return height_; }

  // The input texture, yTexID: the library's, released with the context.
  GLuint input() const { return yTexID; }

 private:
  int width_;
  int height_;
  bool owner_ = true;
};

namespace detail {

// The element type of a texel array for each kind of format: float for the 32-bit float ones,
// uint16_t for the half ones (IEEE binary16 words, as C++17 has no half type), int32_t, uint32_t,
// uint8_t for the normalised ones.
template <typename T>
struct Element;
template <>
struct Element<float> {
  static constexpr int kind = GPGPU_KIND_FLOAT, bytes = 4;
  static constexpr const char* name = "float";
};
template <>
struct Element<uint16_t> {
  static constexpr int kind = GPGPU_KIND_FLOAT, bytes = 2;
  static constexpr const char* name = "uint16_t (binary16)";
};
template <>
struct Element<int32_t> {
  static constexpr int kind = GPGPU_KIND_INT, bytes = 4;
  static constexpr const char* name = "int32_t";
};
template <>
struct Element<uint32_t> {
  static constexpr int kind = GPGPU_KIND_UINT, bytes = 4;
  static constexpr const char* name = "uint32_t";
};
template <>
struct Element<uint8_t> {
  static constexpr int kind = GPGPU_KIND_NORMALISED, bytes = 1;
  static constexpr const char* name = "uint8_t";
};

inline const gpgpuFormatInfo& formatInfo(GLenum internalFormat) {
  int count = 0;
  const gpgpuFormatInfo* table = gpgpuFormatTable(&count);
  for (int i = 0; i < count; ++i) {
    if (table[i].internalFormat == internalFormat) return table[i];
  }
  return table[2];  // not reached: the texture was made, so its format is in the table
}

}  // namespace detail

// A texture of one of the layer's formats (GL_RGBA32F unless another is given):
// gpgpuCreateTextureFormat() when made, gpgpuDeleteTexture() when destroyed. Its texel arrays are
// of the format's element type (see detail::Element), which upload() and download() check at
// compile time's types against the format, before any GL call.
class Texture {
 public:
  // Zero-filled, GL_NEAREST, GL_CLAMP_TO_EDGE.
  Texture(int width, int height, GLenum internalFormat = GL_RGBA32F)
      : width_(width), height_(height) {
    detail::check(internalFormat == GL_RGBA32F
                      ? gpgpuCreateTexture(width, height, &name_)
                      : gpgpuCreateTextureFormat(width, height, internalFormat, &name_));
    format_ = &detail::formatInfo(internalFormat);
  }

  // Filled from data, which holds at least channels x width x height elements.
  template <typename T>
  Texture(int width, int height, const std::vector<T>& data, GLenum internalFormat = GL_RGBA32F)
      : Texture(width, height, internalFormat) {
    upload(data);
  }

  ~Texture() {
    if (name_ != 0) gpgpuDeleteTexture(name_);
  }

  Texture(Texture&& other) noexcept
      : name_(std::exchange(other.name_, 0u)),
        width_(other.width_),
        height_(other.height_),
        format_(other.format_) {}
  Texture& operator=(Texture&& other) noexcept {
    if (this != &other) {
      if (name_ != 0) gpgpuDeleteTexture(name_);
      name_ = std::exchange(other.name_, 0u);
      width_ = other.width_;
      height_ = other.height_;
      format_ = other.format_;
    }
    return *this;
  }
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  // The GL's name, for the host's own GL calls; 0 once moved from.
  GLuint name() const { return name_; }
  // The size and format it was made with.
  int width() const { return width_; }
  int height() const { return height_; }
  GLenum format() const { return format_->internalFormat; }
  int channels() const { return format_->channels; }

  // The whole texture from a tightly packed texel array of count elements.
  template <typename T>
  void upload(const T* data, size_t count) {
    upload(0, 0, width_, height_, data, count);
  }
  template <typename T>
  void upload(const std::vector<T>& data) {
    upload(data.data(), data.size());
  }

  // A rectangle of width x height texels whose lower left corner is texel (x, y).
  template <typename T>
  void upload(int x, int y, int width, int height, const T* data, size_t count) {
    checkElement<T>("upload");
    if constexpr (std::is_same_v<T, float>) {
      detail::check(gpgpuUpload(name_, x, y, width, height, data, count));
    } else {
      detail::check(gpgpuUploadBytes(name_, x, y, width, height, data, bytesOf<T>(count)));
    }
  }

  // The whole texture into count elements at data.
  template <typename T>
  void download(T* data, size_t count) const {
    download(0, 0, width_, height_, data, count);
  }

  // The whole texture into out, resized to channels x width x height elements (which allocates
  // only when out holds less room than that).
  template <typename T>
  void download(std::vector<T>& out) const {
    checkElement<T>("download");
    out.resize(static_cast<size_t>(channels()) * static_cast<size_t>(width_) *
               static_cast<size_t>(height_));
    download(out.data(), out.size());
  }

  // download<uint32_t>() for a uint texture, say; floats unless told.
  template <typename T = float>
  std::vector<T> download() const {
    std::vector<T> out;
    download(out);
    return out;
  }

  // A rectangle, as for upload().
  template <typename T>
  void download(int x, int y, int width, int height, T* data, size_t count) const {
    checkElement<T>("download");
    if constexpr (std::is_same_v<T, float>) {
      detail::check(gpgpuDownload(name_, x, y, width, height, data, count));
    } else {
      detail::check(gpgpuDownloadBytes(name_, x, y, width, height, data, bytesOf<T>(count)));
    }
  }

  // GL_NEAREST or GL_LINEAR; GL_CLAMP_TO_EDGE, GL_CLAMP, GL_REPEAT or GL_MIRRORED_REPEAT.
  void setSampling(GLenum filter, GLenum wrap) {
    detail::check(gpgpuSetSampling(name_, filter, wrap));
  }

  // Gives up the texture without deleting it; the caller deletes it.
  GLuint release() noexcept { return std::exchange(name_, 0u); }

 private:
  // An array of T holds this texture's elements, or the call throws naming both.
  template <typename T>
  void checkElement(const char* what) const {
    using E = detail::Element<T>;
    if (E::kind == format_->kind && E::bytes == format_->elementBytes) return;
    throw Error(std::string("gpgpu::Texture::") + what + ": texture " + std::to_string(name_) +
                " is " + format_->name + ", whose elements are " + format_->dtype + ", not " +
                E::name);
  }

  // count elements of T in bytes, saturated rather than wrapped: a count whose bytes a size_t
  // cannot hold claims at least the room of any rectangle, as the count itself does.
  template <typename T>
  static size_t bytesOf(size_t count) {
    return count > SIZE_MAX / sizeof(T) ? SIZE_MAX : count * sizeof(T);
  }

  GLuint name_ = 0;
  int width_;
  int height_;
  const gpgpuFormatInfo* format_ = nullptr;
};

// A kernel: gpgpuCreateKernel() when made, gpgpuDestroyKernel() when destroyed. The setters
// return the kernel, so that they chain.
class Kernel {
 public:
  // Compiles and links a fragment shader; a failed compile throws the compiler's log.
  explicit Kernel(const char* fragmentSource) : kernel_(gpgpuCreateKernel(fragmentSource)) {
    if (kernel_ == nullptr) detail::raise();
  }
  explicit Kernel(const std::string& fragmentSource) : Kernel(fragmentSource.c_str()) {}

  ~Kernel() { gpgpuDestroyKernel(kernel_); }

  Kernel(Kernel&& other) noexcept : kernel_(std::exchange(other.kernel_, nullptr)) {}
  Kernel& operator=(Kernel&& other) noexcept {
    if (this != &other) {
      gpgpuDestroyKernel(kernel_);
      kernel_ = std::exchange(other.kernel_, nullptr);
    }
    return *this;
  }
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The texture a sampler reads.
  Kernel& set(const char* sampler, const Texture& texture) { return set(sampler, texture.name()); }
  Kernel& set(const char* sampler, GLuint texture) {
    detail::check(gpgpuSetTexture(kernel_, sampler, texture));
    return *this;
  }

  // A float, vec, mat or array of them: as many floats as the uniform has.
  Kernel& set(const char* uniform, float value) { return setFloats(uniform, &value, 1); }
  Kernel& set(const char* uniform, double value) { return set(uniform, static_cast<float>(value)); }
  Kernel& set(const char* uniform, const std::vector<float>& values) {
    return setFloats(uniform, values.data(), static_cast<int>(values.size()));
  }
  Kernel& set(const char* uniform, std::initializer_list<float> values) {
    return setFloats(uniform, values.begin(), static_cast<int>(values.size()));
  }
  Kernel& setFloats(const char* uniform, const float* values, int count) {
    detail::check(gpgpuSetFloats(kernel_, uniform, count, values));
    return *this;
  }

  // An int, ivec, uint, uvec, bool, bvec or array of them.
  Kernel& set(const char* uniform, int value) { return setInts(uniform, &value, 1); }
  Kernel& set(const char* uniform, const std::vector<int>& values) {
    return setInts(uniform, values.data(), static_cast<int>(values.size()));
  }
  Kernel& set(const char* uniform, std::initializer_list<int> values) {
    return setInts(uniform, values.begin(), static_cast<int>(values.size()));
  }
  Kernel& setInts(const char* uniform, const int* values, int count) {
    detail::check(gpgpuSetInts(kernel_, uniform, count, values));
    return *this;
  }

  // One run into one or more outputs of one size, output i being gl_FragData[i]. Allocates
  // nothing: the names go to the GL from an array on the stack.
  template <typename... More>
  void run(const Texture& output, const More&... more) {
    const GLuint outputs[] = {output.name(), more.name()...};
    run(outputs, static_cast<int>(sizeof...(More)) + 1);
  }
  void run(const GLuint* outputs, int outputCount) {
    detail::check(gpgpuRun(kernel_, outputs, outputCount));
  }

  // steps runs over two textures that take turns (gpgpuIterate): step 0 reads sampler from first
  // and writes second, each later step reads what the one before wrote. Gives the texture that
  // holds the result: first after an even count, second after an odd one.
  const Texture& iterate(const char* sampler, const Texture& first, const Texture& second,
                         int steps) {
    detail::check(gpgpuIterate(kernel_, sampler, first.name(), second.name(), steps));
    return steps % 2 == 0 ? first : second;
  }

  // The same until the largest change of a texel's channel in a step is at most tolerance, tested
  // after every every-th step on the GPU, or most steps (gpgpuIterateUntil); gives the steps run,
  // whose count says where the result is, as for iterate().
  int iterateUntil(const char* sampler, const Texture& first, const Texture& second, int most,
                   int every, double tolerance) {
    int steps = 0;
    detail::check(gpgpuIterateUntil(kernel_, sampler, first.name(), second.name(), most, every,
                                    tolerance, &steps));
    return steps;
  }

  // Times the runs that follow (gpgpuTimeRuns), or stops; runs are untimed until asked, as the
  // timer costs each run. Throws where the GL has no timer query.
  Kernel& timeRuns(bool enabled = true) {
    detail::check(gpgpuTimeRuns(kernel_, enabled ? 1 : 0));
    return *this;
  }

  // The GPU time of the last run in seconds, or -1 where it cannot be told (runs not timed, no
  // timer query, no timed run yet): not an error, as timing is an aid.
  double seconds() const { return gpgpuRunSeconds(kernel_); }

  // The C kernel, for the C functions.
  gpgpuKernel* get() const { return kernel_; }

 protected:
  // A kernel one of the other C functions made; null throws their error.
  struct Made {};
  Kernel(Made, gpgpuKernel* kernel) : kernel_(kernel) {
    if (kernel_ == nullptr) detail::raise();
  }

 private:
  gpgpuKernel* kernel_;
};

// An elementwise kernel (gpgpuCreateElementwise()): declarations of the inputs, uniforms and
// outputs, and the GLSL statements that assign the outputs. Everything else is a Kernel's:
//
//     gpgpu::Elementwise saxpy("vec4 x, vec4 y, uniform float a", "vec4 z", "z = a * x + y");
//     saxpy.set("x", x).set("y", y).set("a", 2.5f).run(z);
class Elementwise : public Kernel {
 public:
  Elementwise(const char* inputs, const char* outputs, const char* operation)
      : Kernel(Made{}, gpgpuCreateElementwise(inputs, outputs, operation)) {}
  Elementwise(const std::string& inputs, const std::string& outputs,
              const std::string& operation)
      : Elementwise(inputs.c_str(), outputs.c_str(), operation.c_str()) {}
};

}  // namespace gpgpu

// Results off the GPU: reductions, histograms, downloads that do not block, and a wait.
//
//     std::array<double, 4> total = gpgpu::reduce(y, GPGPU_SUM);     // per channel
//     gpgpu::scan(y, GPGPU_SUM);                                   // running sums, in place
//     std::vector<unsigned> counts = gpgpu::histogram(y, 0, 256, 0.0, 1.0);
//     gpgpu::Transfer pending(y);                                  // the texels as they are now
//     saxpy.run(y);                                                // does not change them
//     std::vector<float> before = pending.finish();
namespace gpgpu {

// A rectangle of a texture: its lower left texel and its size.
struct Rect {
  int x, y, width, height;
};

// The sum, minimum or maximum (GPGPU_SUM, GPGPU_MIN, GPGPU_MAX) of each channel of the whole
// texture, or of the rectangle, as gpgpuReduce() works them out, of any format (an integer sum
// beyond 2^53 throws); a channel the texture does not have stays 0.
inline std::array<double, 4> reduce(GLuint texture, const Rect& rect, int op) {
  std::array<double, 4> result{};
  detail::check(gpgpuReduce(texture, rect.x, rect.y, rect.width, rect.height, op, result.data()));
  return result;
}
inline std::array<double, 4> reduce(const Texture& texture, const Rect& rect, int op) {
  return reduce(texture.name(), rect, op);
}
inline std::array<double, 4> reduce(const Texture& texture, int op) {
  return reduce(texture.name(), Rect{0, 0, texture.width(), texture.height()}, op);
}

// A reduction kernel (gpgpuCreateReduction()): the sum, minimum or maximum of a map of its
// inputs, the map evaluated inside the reduction's first pass. Bound and set as a Kernel; run()
// gives one value per component of the result type:
//
//     gpgpu::Reduction dot("vec4 x, vec4 y", "float", "dot(x, y)", GPGPU_SUM);
//     dot.set("x", a).set("y", b);
//     double value = dot.run(gpgpu::Rect{0, 0, a.width(), a.height()})[0];
class Reduction : public Kernel {
 public:
  Reduction(const char* inputs, const char* result, const char* map, int op)
      : Kernel(Made{}, gpgpuCreateReduction(inputs, result, map, op)),
        components_(componentsOf(result)) {}
  Reduction(const std::string& inputs, const std::string& result, const std::string& map, int op)
      : Reduction(inputs.c_str(), result.c_str(), map.c_str(), op) {}

  std::vector<double> run(const Rect& rect) {
    std::vector<double> result(static_cast<size_t>(components_));
    detail::check(
        gpgpuRunReduction(get(), rect.x, rect.y, rect.width, rect.height, result.data()));
    return result;
  }

 private:
  // A result type's components: its name ends in 2 or 4 for a vector, else it is a scalar.
  static int componentsOf(const char* type) {
    const std::string name(type);
    const char last = name.empty() ? ' ' : name[name.find_last_not_of(' ')];
    return last == '2' ? 2 : last == '4' ? 4 : 1;
  }
  int components_;
};
// The prefix sum, minimum or maximum (GPGPU_SUM, GPGPU_MIN, GPGPU_MAX) of each channel over the
// rectangle's texels, inclusive or exclusive, into output (which may be texture), as gpgpuScan()
// works them out; an integer sum leaving the format's range throws, nothing written.
inline void scan(GLuint texture, const Rect& rect, int op, bool exclusive, GLuint output) {
  detail::check(gpgpuScan(texture, rect.x, rect.y, rect.width, rect.height, op, exclusive ? 1 : 0,
                          output));
}
// Of the whole texture, inclusive unless asked, into output or in place.
inline void scan(const Texture& texture, int op, bool exclusive = false) {
  scan(texture.name(), Rect{0, 0, texture.width(), texture.height()}, op, exclusive,
       texture.name());
}
inline void scan(const Texture& texture, int op, bool exclusive, const Texture& output) {
  scan(texture.name(), Rect{0, 0, texture.width(), texture.height()}, op, exclusive,
       output.name());
}

// The texels of the rectangle whose keep texel is non-zero in channel, packed in order into the
// first texels of output, as gpgpuCompact() packs them; returns how many. Too small an output
// throws, with the count in the message.
inline unsigned compact(GLuint texture, const Rect& rect, GLuint keep, int channel,
                        GLuint output) {
  unsigned count = 0;
  detail::check(gpgpuCompact(texture, rect.x, rect.y, rect.width, rect.height, keep, channel,
                             output, &count));
  return count;
}
inline unsigned compact(const Texture& texture, const Texture& keep, int channel,
                        const Texture& output) {
  return compact(texture.name(), Rect{0, 0, texture.width(), texture.height()}, keep.name(),
                 channel, output.name());
}

// Sorts the rectangle of one-channel keys ascending in place, stable, in numpy's order, moving
// values' texels (0 for none) with them, as gpgpuSort() does.
inline void sort(GLuint keys, const Rect& rect, GLuint values = 0) {
  detail::check(gpgpuSort(keys, rect.x, rect.y, rect.width, rect.height, values));
}
inline void sort(const Texture& keys) {
  sort(keys.name(), Rect{0, 0, keys.width(), keys.height()});
}
inline void sort(const Texture& keys, const Texture& values) {
  sort(keys.name(), Rect{0, 0, keys.width(), keys.height()}, values.name());
}

// The counts of a channel's values in bins equal bins from low to high, as gpgpuHistogram()
// counts them (numpy.histogram's bins, for the texture's values as float32).
inline std::vector<unsigned> histogram(GLuint texture, int channel, int bins, double low,
                                       double high) {
  std::vector<unsigned> counts(bins > 0 ? static_cast<size_t>(bins) : 0);
  detail::check(gpgpuHistogram(texture, channel, bins, low, high, counts.data()));
  return counts;
}
inline std::vector<unsigned> histogram(const Texture& texture, int channel, int bins, double low,
                                       double high) {
  return histogram(texture.name(), channel, bins, low, high);
}

// A download on its way: gpgpuDownloadAsync() when made; finished once with finish(), or
// cancelled (gpgpuTransferCancel()) by the destructor if it never was. Movable, not copyable. Its
// texels are of the texture's element type (see detail::Element), which finish() checks against
// the type of the host's array.
class Transfer {
 public:
  // Starts reading the rectangle of texture, or all of it; the texels are those of now.
  Transfer(GLuint texture, const Rect& rect)
      : transfer_(gpgpuDownloadAsync(texture, rect.x, rect.y, rect.width, rect.height)) {
    if (transfer_ == nullptr) detail::raise();
    GLenum internalFormat = GL_RGBA32F;
    gpgpuTextureFormat(texture, &internalFormat);  // a texture gpgpuDownloadAsync() took
    format_ = &detail::formatInfo(internalFormat);
    elements_ = static_cast<size_t>(format_->channels) * static_cast<size_t>(rect.width) *
                static_cast<size_t>(rect.height);
  }
  Transfer(const Texture& texture, const Rect& rect) : Transfer(texture.name(), rect) {}
  explicit Transfer(const Texture& texture)
      : Transfer(texture.name(), Rect{0, 0, texture.width(), texture.height()}) {}

  ~Transfer() { gpgpuTransferCancel(transfer_); }

  Transfer(Transfer&& other) noexcept
      : transfer_(std::exchange(other.transfer_, nullptr)),
        elements_(other.elements_),
        format_(other.format_) {}
  Transfer& operator=(Transfer&& other) noexcept {
    if (this != &other) {
      gpgpuTransferCancel(transfer_);
      transfer_ = std::exchange(other.transfer_, nullptr);
      elements_ = other.elements_;
      format_ = other.format_;
    }
    return *this;
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Whether the copy is done (finish() will not wait); never waits. Throws when it cannot tell
  // (a transfer finished already, or of a context released since).
  bool ready() const {
    const int done = gpgpuTransferReady(transfer_);
    if (done < 0) detail::raise();
    return done == 1;
  }

  // Waits for the copy and writes its elements (channels a texel) into data, room for count of
  // them. The transfer is spent afterwards, whether or not this throws; an array of another
  // element type than the texture's throws, naming both, and cancels it.
  template <typename T>
  void finish(T* data, size_t count) {
    gpgpuTransfer* transfer = std::exchange(transfer_, nullptr);
    using E = detail::Element<T>;
    if (transfer != nullptr && (E::kind != format_->kind || E::bytes != format_->elementBytes)) {
      gpgpuTransferCancel(transfer);
      throw Error(std::string("gpgpu::Transfer::finish: the transfer is of a ") + format_->name +
                  " texture, whose elements are " + format_->dtype + ", not " + E::name);
    }
    const size_t bytes = count > SIZE_MAX / sizeof(T) ? SIZE_MAX : count * sizeof(T);
    detail::check(gpgpuTransferFinish(transfer, data, bytes));
  }
  // The same, into out, resized to the rectangle's elements.
  template <typename T>
  void finish(std::vector<T>& out) {
    out.resize(elements_);
    finish(out.data(), out.size());
  }
  // finish<uint32_t>() for a uint texture, say; floats unless told.
  template <typename T = float>
  std::vector<T> finish() {
    std::vector<T> out;
    finish(out);
    return out;
  }

  // The C transfer, for the C functions; null once finished or moved from.
  gpgpuTransfer* get() const { return transfer_; }

 private:
  gpgpuTransfer* transfer_;
  size_t elements_ = 0;  // channels x width x height of the rectangle
  const gpgpuFormatInfo* format_ = nullptr;
};

// Returns when every GL command issued so far is done (gpgpuFinish()).
inline void finish() { detail::check(gpgpuFinish()); }

}  // namespace gpgpu

// Compute kernels and the storage buffers they read and write.
//
//     gpgpu::Buffer positions(std::vector<float>(2 * n)), counts(4 * cells);   // bytes, zeros
//     gpgpu::ComputeKernel bin(source);              // a compute shader with its local size
//     bin.buffer("Particles", positions).buffer("Counts", counts).set("grid", {64, 48});
//     bin.image("picture", texture, GPGPU_WRITE);    // an image2D, written
//     bin.dispatch(groups);                          // x by 1 by 1 work groups
//     std::vector<uint32_t> histogram = counts.download<uint32_t>();
//
// The barriers between a dispatch's writes and their next use are the layer's (gpgpuDispatch()).
namespace gpgpu {

// A storage buffer of the current context: gpgpuCreateBuffer() when made, gpgpuDeleteBuffer()
// when destroyed. Its bytes have no element type of their own: upload() and download() take
// arrays of any trivially copyable T, at byte offsets, and the layer checks each range against
// the buffer's size before anything is copied.
class Buffer {
 public:
  // bytes zero bytes (at least 1).
  explicit Buffer(size_t bytes) : bytes_(bytes) { detail::check(gpgpuCreateBuffer(bytes, &name_)); }

  // As many bytes as data holds, holding them.
  template <typename T>
  explicit Buffer(const std::vector<T>& data) : Buffer(bytesOf<T>(data.size())) {
    upload(data);
  }

  ~Buffer() {
    if (name_ != 0) gpgpuDeleteBuffer(name_);
  }

  Buffer(Buffer&& other) noexcept
      : name_(std::exchange(other.name_, 0u)), bytes_(std::exchange(other.bytes_, size_t{0})) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      if (name_ != 0) gpgpuDeleteBuffer(name_);
      name_ = std::exchange(other.name_, 0u);
      bytes_ = std::exchange(other.bytes_, size_t{0});
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // The GL's name, for the host's own GL calls; 0 once moved from.
  GLuint name() const { return name_; }
  // Its size in bytes, fixed for its life.
  size_t bytes() const { return bytes_; }

  // count elements from data into the buffer, the first at byte offset.
  template <typename T>
  void upload(const T* data, size_t count, size_t offset = 0) {
    static_assert(std::is_trivially_copyable_v<T>,
                  "a buffer holds bytes: T must be trivially copyable");
    detail::check(gpgpuUploadBuffer(name_, offset, data, bytesOf<T>(count)));
  }
  template <typename T>
  void upload(const std::vector<T>& data, size_t offset = 0) {
    upload(data.data(), data.size(), offset);
  }

  // count elements of the buffer, the first at byte offset, into data.
  template <typename T>
  void download(T* data, size_t count, size_t offset = 0) const {
    static_assert(std::is_trivially_copyable_v<T>,
                  "a buffer holds bytes: T must be trivially copyable");
    detail::check(gpgpuDownloadBuffer(name_, offset, data, bytesOf<T>(count)));
  }

  // Every element from byte offset to the end into out, resized to them; the bytes there must be
  // a whole number of elements, or it throws naming both.
  template <typename T>
  void download(std::vector<T>& out, size_t offset = 0) const {
    if (offset > bytes_) {
      // Past the end: refused by the layer in its words, nothing written.
      detail::check(gpgpuDownloadBuffer(name_, offset, nullptr, 0));
    }
    const size_t left = bytes_ - offset;
    if (left % sizeof(T) != 0) {
      throw Error("gpgpu::Buffer::download: the " + std::to_string(left) + " bytes from offset " +
                  std::to_string(offset) + " to the end of buffer " + std::to_string(name_) +
                  " are no whole number of elements of " + std::to_string(sizeof(T)) +
                  " bytes; give a count");
    }
    out.resize(left / sizeof(T));
    download(out.data(), out.size(), offset);
  }

  // download<uint32_t>() for the whole buffer as uint32_t, say; bytes unless told.
  template <typename T = uint8_t>
  std::vector<T> download(size_t offset = 0) const {
    std::vector<T> out;
    download(out, offset);
    return out;
  }

  // Gives up the buffer without deleting it; the caller deletes it (gpgpuDeleteBuffer()).
  GLuint release() noexcept {
    bytes_ = 0;
    return std::exchange(name_, 0u);
  }

 private:
  // count elements of T in bytes, saturated rather than wrapped, so that a count past what a
  // size_t holds is refused by the layer as a range past the end.
  template <typename T>
  static size_t bytesOf(size_t count) {
    return count > SIZE_MAX / sizeof(T) ? SIZE_MAX : count * sizeof(T);
  }

  GLuint name_ = 0;
  size_t bytes_;
};

// A compute kernel: gpgpuCreateComputeKernel() when made, gpgpuDestroyKernel() when destroyed.
// Its samplers and uniforms are set as a Kernel's, its images and storage blocks bound by name,
// and dispatch() runs it over work groups; the setters return the kernel, so that they chain. It
// is no Kernel: gpgpuRun() and the iterations refuse it.
class ComputeKernel : private Kernel {
 public:
  // Compiles and links a compute shader; a failed compile throws the compiler's log, a GL
  // without compute shaders its version and what it lacks.
  explicit ComputeKernel(const char* source) : Kernel(Made{}, gpgpuCreateComputeKernel(source)) {}
  explicit ComputeKernel(const std::string& source) : ComputeKernel(source.c_str()) {}

  // The texture an image reads or writes, with GPGPU_READ, GPGPU_WRITE or GPGPU_READ_WRITE,
  // which the image's declaration must allow (gpgpuSetImage()).
  ComputeKernel& image(const char* name, const Texture& texture, int access) {
    return image(name, texture.name(), access);
  }
  ComputeKernel& image(const char* name, GLuint texture, int access) {
    detail::check(gpgpuSetImage(get(), name, texture, access));
    return *this;
  }

  // The buffer of a shader storage block, by the block's name (gpgpuSetBuffer()).
  ComputeKernel& buffer(const char* block, const Buffer& buffer) {
    return this->buffer(block, buffer.name());
  }
  ComputeKernel& buffer(const char* block, GLuint buffer) {
    detail::check(gpgpuSetBuffer(get(), block, buffer));
    return *this;
  }

  // Samplers and uniforms, as for a Kernel.
  ComputeKernel& set(const char* sampler, const Texture& texture) {
    return chain(Kernel::set(sampler, texture));
  }
  ComputeKernel& set(const char* sampler, GLuint texture) {
    return chain(Kernel::set(sampler, texture));
  }
  ComputeKernel& set(const char* uniform, float value) {
    return chain(Kernel::set(uniform, value));
  }
  ComputeKernel& set(const char* uniform, double value) {
    return chain(Kernel::set(uniform, value));
  }
  ComputeKernel& set(const char* uniform, const std::vector<float>& values) {
    return chain(Kernel::set(uniform, values));
  }
  ComputeKernel& set(const char* uniform, std::initializer_list<float> values) {
    return chain(Kernel::set(uniform, values));
  }
  ComputeKernel& set(const char* uniform, int value) { return chain(Kernel::set(uniform, value)); }
  ComputeKernel& set(const char* uniform, const std::vector<int>& values) {
    return chain(Kernel::set(uniform, values));
  }
  ComputeKernel& set(const char* uniform, std::initializer_list<int> values) {
    return chain(Kernel::set(uniform, values));
  }
  ComputeKernel& setFloats(const char* uniform, const float* values, int count) {
    return chain(Kernel::setFloats(uniform, values, count));
  }
  ComputeKernel& setInts(const char* uniform, const int* values, int count) {
    return chain(Kernel::setInts(uniform, values, count));
  }

  // x by y by z work groups (gpgpuDispatch()); every image and block must have been bound.
  void dispatch(unsigned x, unsigned y = 1, unsigned z = 1) {
    detail::check(gpgpuDispatch(get(), x, y, z));
  }

  // Times the dispatches that follow, and the time of the last one, as for a Kernel.
  ComputeKernel& timeRuns(bool enabled = true) { return chain(Kernel::timeRuns(enabled)); }
  using Kernel::get;
  using Kernel::seconds;

 private:
  ComputeKernel& chain(Kernel&) { return *this; }
};

}  // namespace gpgpu

#endif /* GPGPU_KERNEL_HPP */
