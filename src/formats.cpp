// The layer's formats. One table drives every format: a row each (channels, element size, kind,
// the GL format and type of a transfer, numpy's name of the element type) that creation, the
// transfers, the kernels' sampler and output checks and the Python package (through
// gpgpuFormatTable()) read, so that a format is one row and no function has a switch of its own.

#include "internal.h"

#include <string>

namespace {

constexpr gpgpuFormatInfo formats[] = {
    {GL_R32F, "GL_R32F", 1, 4, GPGPU_KIND_FLOAT, GL_RED, GL_FLOAT, "float32"},
    {GL_RG32F, "GL_RG32F", 2, 4, GPGPU_KIND_FLOAT, GL_RG, GL_FLOAT, "float32"},
    {GL_RGBA32F, "GL_RGBA32F", 4, 4, GPGPU_KIND_FLOAT, GL_RGBA, GL_FLOAT, "float32"},
    {GL_R16F, "GL_R16F", 1, 2, GPGPU_KIND_FLOAT, GL_RED, GL_HALF_FLOAT, "float16"},
    {GL_RG16F, "GL_RG16F", 2, 2, GPGPU_KIND_FLOAT, GL_RG, GL_HALF_FLOAT, "float16"},
    {GL_RGBA16F, "GL_RGBA16F", 4, 2, GPGPU_KIND_FLOAT, GL_RGBA, GL_HALF_FLOAT, "float16"},
    {GL_R32I, "GL_R32I", 1, 4, GPGPU_KIND_INT, GL_RED_INTEGER, GL_INT, "int32"},
    {GL_RG32I, "GL_RG32I", 2, 4, GPGPU_KIND_INT, GL_RG_INTEGER, GL_INT, "int32"},
    {GL_RGBA32I, "GL_RGBA32I", 4, 4, GPGPU_KIND_INT, GL_RGBA_INTEGER, GL_INT, "int32"},
    {GL_R32UI, "GL_R32UI", 1, 4, GPGPU_KIND_UINT, GL_RED_INTEGER, GL_UNSIGNED_INT, "uint32"},
    {GL_RG32UI, "GL_RG32UI", 2, 4, GPGPU_KIND_UINT, GL_RG_INTEGER, GL_UNSIGNED_INT, "uint32"},
    {GL_RGBA32UI, "GL_RGBA32UI", 4, 4, GPGPU_KIND_UINT, GL_RGBA_INTEGER, GL_UNSIGNED_INT,
     "uint32"},
    {GL_R8, "GL_R8", 1, 1, GPGPU_KIND_NORMALISED, GL_RED, GL_UNSIGNED_BYTE, "uint8"},
    {GL_RG8, "GL_RG8", 2, 1, GPGPU_KIND_NORMALISED, GL_RG, GL_UNSIGNED_BYTE, "uint8"},
    {GL_RGBA8, "GL_RGBA8", 4, 1, GPGPU_KIND_NORMALISED, GL_RGBA, GL_UNSIGNED_BYTE, "uint8"},
};
constexpr int formatCount = sizeof formats / sizeof formats[0];

// "GL_R32F, GL_RG32F, ..." for a refusal, made once.
const std::string& formatNames() {
  static const std::string list = [] {
    std::string text;
    for (const gpgpuFormatInfo& format : formats) {
      if (!text.empty()) text += ", ";
      text += format.name;
    }
    return text;
  }();
  return list;
}

static_assert(formatCount <= gpgpu::formatLimit, "TextureState::renderable has a row per format");

}  // namespace

const gpgpuFormatInfo* gpgpu::findFormat(GLenum internalFormat) {
  for (const gpgpuFormatInfo& format : formats) {
    if (format.internalFormat == internalFormat) return &format;
  }
  return nullptr;
}

int gpgpu::formatIndex(const gpgpuFormatInfo& format) {
  return static_cast<int>(&format - formats);
}

const char* gpgpu::formatList() { return formatNames().c_str(); }

const gpgpuFormatInfo* gpgpuFormatTable(int* count) {
  if (count != nullptr) *count = formatCount;
  return formats;
}
