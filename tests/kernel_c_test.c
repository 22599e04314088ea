/*
 * A C host of the kernel layer: <gpgpu/gpgpu.h> compiled as C99 with every warning an error, and
 * one pass run through it, from gpgpuInit() to gpgpuDeInit(), against the CPU. Exit status 0 when
 * every float is right; 1, with gpgpuError()'s line on standard error, otherwise.
 */
/* First, so that it is seen to stand alone; then its former name, which the hosts written before
   it include. */
#include <gpgpu.h>
#include <kernel.h>
#include <stdio.h>

enum { width = 13, height = 5, count = 4 * width * height };

static const char saxpy[] =
    "uniform sampler2D x;\n"
    "uniform sampler2D y;\n"
    "uniform float a;\n"
    "void main() {\n"
    "  gl_FragColor = a * texture2D(x, gl_TexCoord[0].st) + texture2D(y, gl_TexCoord[0].st);\n"
    "}\n";

static int failed(const char* call) {
  const char* why = gpgpuError();
  fprintf(stderr, "%s failed: %s\n", call, why != NULL ? why : "(no reason given)");
  return 1;
}

int main(void) {
  static float x[count], y[count], result[count];
  const float a = 0.5f;
  GLuint tx, ty, out;
  gpgpuKernel* kernel;
  int i;

  for (i = 0; i < count; ++i) {
    x[i] = 0.25f * (float)(i % 97) - 3.0f;
    y[i] = (float)(i % 13) - 6.0f;
  }
  if (!gpgpuInit(NULL, width, height)) return failed("gpgpuInit");
  if (!gpgpuCreateTexture(width, height, &tx) || !gpgpuCreateTexture(width, height, &ty) ||
      !gpgpuCreateTexture(width, height, &out)) {
    return failed("gpgpuCreateTexture");
  }
  if (!gpgpuUpload(tx, 0, 0, width, height, x, count) ||
      !gpgpuUpload(ty, 0, 0, width, height, y, count)) {
    return failed("gpgpuUpload");
  }
  kernel = gpgpuCreateKernel(saxpy);
  if (kernel == NULL) return failed("gpgpuCreateKernel");
  if (!gpgpuSetTexture(kernel, "x", tx) || !gpgpuSetTexture(kernel, "y", ty)) {
    return failed("gpgpuSetTexture");
  }
  if (!gpgpuSetFloats(kernel, "a", 1, &a)) return failed("gpgpuSetFloats");
  if (!gpgpuRun(kernel, &out, 1)) return failed("gpgpuRun");
  if (!gpgpuDownload(out, 0, 0, width, height, result, count)) return failed("gpgpuDownload");
  for (i = 0; i < count; ++i) {
    if (result[i] != a * x[i] + y[i]) {
      fprintf(stderr, "float %d is %g, not %g\n", i, (double)result[i], (double)(a * x[i] + y[i]));
      return 1;
    }
  }
  /* A refusal is a line, not the end of the process. */
  if (gpgpuDownload(out, 0, 0, width, height, result, count - 1) || gpgpuError() == NULL) {
    fputs("a short array was not refused\n", stderr);
    return 1;
  }
  gpgpuDestroyKernel(kernel);
  if (!gpgpuDeleteTexture(tx) || !gpgpuDeleteTexture(ty) || !gpgpuDeleteTexture(out)) {
    return failed("gpgpuDeleteTexture");
  }
  if (!gpgpuDeInit()) return failed("gpgpuDeInit");
  return 0;
}
