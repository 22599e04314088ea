/* saxpy.c: one pass of a kernel from C, on gpgpu/gpgpu.h, checked against the CPU.
 *
 * Computes y = alpha * x + y over a width x height domain of float RGBA texels (four floats
 * each), as saxpy.cpp does, with the C functions alone: two input textures and an output
 * texture, a fragment shader that samples both, one run, one readback. Every call returns 0 on
 * failure and gpgpuError() says why; nothing ends the process.
 *
 *     saxpy_c [width [height [alpha]]]          defaults: 1024 1024 2.5
 *
 * Exit status: 0 on PASS, 1 on FAIL, 2 for a bad command line.
 */
#include <gpgpu/gpgpu.h>

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

/* GLSL 1.20 is what every legacy context offers; the texture coordinate is the output texel's
   centre, so both inputs are read where the result is written. */
static const char saxpySource[] =
    "#version 120\n"
    "uniform sampler2D x;\n"
    "uniform sampler2D y;\n"
    "uniform float alpha;\n"
    "void main() {\n"
    "  vec2 at = gl_TexCoord[0].st;\n"
    "  gl_FragColor = alpha * texture2D(x, at) + texture2D(y, at);\n"
    "}\n";

static int parsePositive(const char* text, long limit, long* value) {
  char* end = NULL;
  *value = strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && *value > 0 && *value <= limit;
}

static int parseAlpha(const char* text, float* alpha) {
  char* end = NULL;
  *alpha = strtof(text, &end);
  return *text != '\0' && *end == '\0' && isfinite(*alpha);
}

/* The step that failed, then the library's reason, which may hold a compiler's log of several
   lines: it goes out verbatim. */
static void sayFailure(const char* step) {
  const char* reason = gpgpuError();
  fputs("FAIL: ", stdout);
  fputs(step, stdout);
  fputs(": ", stdout);
  fputs(reason != NULL ? reason : "(no reason given)", stdout);
  fputc('\n', stdout);
}

int main(int argc, char** argv) {
  long width = 1024, height = 1024;
  float alpha = 2.5f;
  if (argc > 4 || (argc > 1 && !parsePositive(argv[1], 16384, &width)) ||
      (argc > 2 && !parsePositive(argv[2], 16384, &height)) ||
      (argc > 3 && !parseAlpha(argv[3], &alpha))) {
    fputs("usage: saxpy_c [width [height [alpha]]]\n", stderr);
    return 2;
  }
  const int w = (int)width, h = (int)height;
  const size_t count = 4u * (size_t)w * (size_t)h;
  float* x = malloc(count * sizeof *x);
  float* y = malloc(count * sizeof *y);
  float* result = malloc(count * sizeof *result);
  if (x == NULL || y == NULL || result == NULL) {
    fputs("FAIL: out of memory\n", stdout);
    return 1;
  }
  /* Values that differ from float to float, so a swapped channel, row or column shows up. */
  for (size_t i = 0; i < count; ++i) {
    x[i] = (float)(i % 1000) * 0.5f - 250.0f;
    y[i] = (float)((i * 7) % 977) * 0.25f;
    result[i] = NAN;
  }
  printf("saxpy_c: y = %g * x + y over %d x %d texels (%zu floats)\n", alpha, w, h, count);

  /* The input texture gpgpuInit() fills is left empty here: x goes into a texture of its own like
     y, so that the program shows the C functions alone. */
  if (!gpgpuInit(NULL, w, h)) {
    sayFailure("the compute context did not come up");
    return 1;
  }
  GLuint xTex = 0, yTex = 0, resultTex = 0;
  gpgpuKernel* kernel = NULL;
  int passed = 0;
  if (!gpgpuCreateTexture(w, h, &xTex) || !gpgpuCreateTexture(w, h, &yTex) ||
      !gpgpuCreateTexture(w, h, &resultTex)) {
    sayFailure("a texture");
  } else if (!gpgpuUpload(xTex, 0, 0, w, h, x, count) || !gpgpuUpload(yTex, 0, 0, w, h, y, count)) {
    sayFailure("an upload");
  } else if ((kernel = gpgpuCreateKernel(saxpySource)) == NULL) {
    sayFailure("the kernel does not build");
  } else if (!gpgpuSetTexture(kernel, "x", xTex) || !gpgpuSetTexture(kernel, "y", yTex) ||
             !gpgpuSetFloats(kernel, "alpha", 1, &alpha)) {
    sayFailure("the kernel's inputs");
  } else {
    /* Runs are timed on request only, as the timer costs each run; a GL without a timer query
       runs the kernel all the same, untimed. */
    const int timed = gpgpuTimeRuns(kernel, 1);
    if (!gpgpuRun(kernel, &resultTex, 1)) {
      sayFailure("the run");
    } else if (!gpgpuDownload(resultTex, 0, 0, w, h, result, count)) {
      sayFailure("the readback");
    } else {
      passed = 1;
      const double seconds = timed ? gpgpuRunSeconds(kernel) : -1.0;
      if (seconds >= 0) {
        printf("GPU pass        : %8.2f ms (the GL's timer)\n", 1e3 * seconds);
      }
    }
  }
  gpgpuDestroyKernel(kernel);
  for (int i = 0; i < 3; ++i) {
    const GLuint texture = i == 0 ? xTex : i == 1 ? yTex : resultTex;
    if (texture != 0) gpgpuDeleteTexture(texture);
  }
  gpgpuDeInit();
  if (!passed) {
    free(x);
    free(y);
    free(result);
    return 1;
  }

  /* The GPU may fuse the multiply and the add and round once where the CPU rounds twice. */
  double largest = 0.0;
  size_t wrong = 0;
  for (size_t i = 0; i < count; ++i) {
    const double expected = (double)(alpha * x[i] + y[i]);
    const double difference = fabs((double)result[i] - expected);
    const double tolerance = 4.0 * FLT_EPSILON * (fabs(alpha * x[i]) + fabs(y[i])) + FLT_MIN;
    if (!(difference <= tolerance)) ++wrong; /* NaN, from an unwritten texel, counts as wrong */
    if (difference > largest || isnan(difference)) largest = difference;
  }
  passed = wrong == 0;
  printf("largest difference from the CPU: %g (%zu of %zu floats out of tolerance)\n", largest,
         wrong, count);
  fputs(passed ? "PASS\n" : "FAIL\n", stdout);
  free(x);
  free(y);
  free(result);
  return passed ? 0 : 1;
}
