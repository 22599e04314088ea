// What the reductions (reduce.cpp) and the histograms (histogram.cpp) share: how a pass reads each
// kind of texture, the head of their programs, their scratch targets, and the checks both calls
// make first.
#ifndef GPGPU_PASSES_H
#define GPGPU_PASSES_H

#include <cstdint>
#include <string>

#include "internal.h"


namespace gpgpu {

// What a pass reads, by the kind of the texture's format (GPGPU_KIND_...), and at 0, which is no
// format's kind, the scratch textures of integer partials that the passes after the first read.
constexpr int partialKeys = 0;
constexpr int sourceCount = GPGPU_KIND_NORMALISED + 1;

// The sampler, and a texel's channels as keys (see programHead()), for each kind of source. A key
// of an integer or normalised texel orders as its value does; a float texel keeps its float.
struct SourceCode {
  const char* sampler;
  const char* keys;  // uvec4 keys(ivec2 p), for the integer passes
  const char* key;   // bool keyAt(ivec2 p, out uint k), for a histogram: false for a NaN
};
extern const SourceCode sourceCode[sourceCount];

// A float's bits as an integer that orders as the float does, NaN told by its bits, and an int's
// key; and the version line with them and the instance's index, which every program of the
// passes begins with (see reduce.cpp).
extern const char bitHelpers[];
std::string programHead();

// A program of the passes from one compute shader; 0 with the error set if the GL will not build
// it.
GLuint buildComputeProgram(const char* function, const std::string& compute);

// The vertex shader's body of every pass that draws the whole viewport: one triangle over it, from
// gl_VertexID alone (no vertex array is read), after programHead().
extern const char wholeViewportVertex[];

// A program of the passes from its two shaders; 0 with the error set if the GL will not build it.
GLuint buildPassProgram(const char* function, const char* vertex, const char* fragment);

// A 2D texture of the passes' own with no mipmaps (texelFetch() reads an incomplete one as zeros),
// left bound to GL_TEXTURE_2D.
GLuint makePassTexture();

// Textures the passes draw into (one, or two for an integer sum's halves), with the framebuffer
// they stay attached to: attaching once and binding the framebuffer costs no change of attachment
// per pass.
struct Target {
  GLuint texture[2] = {}, framebuffer = 0;
  GLint width = 0, height = 0;
};

// The target made, or grown, to hold at least width x height texels of internalFormat in each of
// its textures; kept between calls at the largest size asked. Bound for drawing into all its
// textures; false with the error set when the GL will not allocate it.
bool prepareTarget(const char* function, Target& target, GLenum internalFormat, int textures,
                   int width, int height);

// The checks both calls make before any GL work: a context of this thread, GL 3.0, no GL error
// left pending, and a texture the layer accepts, whose shape goes to shape; what the GL offers,
// or null with the error set.
const GlOffers* checkResultSource(const char* function, GLuint texture, TextureShape* shape);

// The first bytes of the buffer bound to GL_SHADER_STORAGE_BUFFER set to zero: by the GL where it
// has glClearBufferSubData (GL 4.3 or ARB_clear_buffer_object, which GLEW loads under the
// extension, so a GL of 4.3 by its version alone may lack it), else from zeros sent by the host.
void zeroStorage(GLsizeiptr bytes);

// A key's value (see sourceCode): an int's key is the int + 2^31, a byte's n stands for n / 255.
double valueOfKey(int kind, uint64_t key);

// The fragment shader of a reduction's first pass (op GPGPU_SUM, _MIN or _MAX) that reads no
// texture of the passes but a value of kind (GPGPU_KIND_FLOAT, _INT, _UINT) at each texel, from
// "vec4 mapped(ivec2 p, int lod)" (ivec4, uvec4 for the integer kinds), which head declares with
// whatever it reads; its outputs are named as a generated kernel's (see linkKernel).
std::string fusedPassSource(int op, int kind, const std::string& head);

// The passes of a reduction over the rectangle, of values of kind with channels channels, into
// result: of texture, or, where fused is not null, of the values its program (from
// fusedPassSource) maps its inputs to in the first pass. The rectangle is checked by the caller.
int reducePasses(const char* function, const GlOffers& gl, int op, int kind, int channels,
                 GLuint texture, const gpgpuKernel* fused, int x, int y, int width, int height,
                 double* result);

}  // namespace gpgpu

#endif
