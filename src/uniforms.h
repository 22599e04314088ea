// A kernel as kernel.cpp (its making and its runs) and uniforms.cpp (its uniforms and their
// setters) share it.
#ifndef GPGPU_UNIFORMS_H
#define GPGPU_UNIFORMS_H

#include <string>
#include <vector>

#include "internal.h"

namespace gpgpu {

struct Uniform {
  std::string name;  // as in the source, without the "[0]" the GL gives an array
  const gpgpuUniformTypeInfo* type;
  GLint size;  // the active array length; 1 for a single value
  bool array;
  GLint location;
  GLint unit;     // a sampler's texture unit; 0 for other uniforms
  GLenum glType;  // as the GL gave it, for a type the table does not name
  // An array's length as the source declares it, at least size: the GL drops the elements past
  // the last one the kernel uses, and a host gives values for all it declared.
  GLint declared = 1;
};

// An image uniform of a compute kernel, on its own image unit, and what gpgpuSetImage() bound it
// to. What its declaration says of it, which the GL does not tell, is read from the source.
struct Image {
  std::string name;
  const gpgpuUniformTypeInfo* type;  // image2D, iimage2D or uimage2D
  GLint location;
  GLuint unit;
  int kind;                   // GPGPU_KIND_FLOAT, _INT or _UINT: the textures it takes
  const char* qualifier;      // its format qualifier as declared ("r32f"), or null for none
  GLenum declaredFormat;      // that qualifier's internal format; 0 for none
  bool readonly, writeonly;   // its memory qualifiers
  GLuint texture = 0;         // 0 until bound
  GLenum format = 0;          // the texture's internal format, as last checked
  int access = 0;             // GPGPU_READ, _WRITE or _READ_WRITE
};

// A storage or uniform block of a compute kernel, on a binding of its own, and the buffer
// gpgpuSetBuffer() bound to it.
struct Block {
  std::string name;
  bool storage;           // a shader storage block; otherwise a uniform block
  GLuint binding;
  size_t fixedBytes;      // what a buffer must hold at least (see gpgpuSetBuffer())
  bool runtimeArray;      // its last member is an array of no declared length
  bool readonly;          // declared readonly (a uniform block always is)
  GLuint buffer = 0;      // 0 until bound
};

}  // namespace gpgpu

struct gpgpuKernel {
  GLuint program = 0;
  GLuint timer[2] = {};     // GL_TIMESTAMP counters before and after the draw; 0 until timed
  unsigned serial = 0;      // the context the kernel was made in
  bool timing = false;      // gpgpuTimeRuns(kernel, 1): runs write the counters
  bool timed = false;       // the last run succeeded and its time is in the counters
  // Of a reduction's kernel (gpgpuCreateReduction()): its op, GPGPU_SUM to _MAX, 0 for any other
  // kernel; the kind and components of its map's values.
  int reduceOp = 0, reduceKind = 0, reduceComponents = 0;
  std::vector<gpgpu::Uniform> uniforms;
  // The samplers, as indices into uniforms, in the order of their units (1 up), and the texture
  // each reads (0 until set): the list a run binds in one call.
  std::vector<size_t> samplers;
  std::vector<GLuint> inputs;
  // The kind (GPGPU_KIND_FLOAT, _INT, _UINT) of the out variable at each location, as program
  // interface queries tell it; 0 where the GL could not tell or no variable is there.
  int outputKinds[gpgpu::outputLimit] = {};
  // Of a compute kernel (gpgpuCreateComputeKernel()), which gpgpuDispatch() runs and gpgpuRun()
  // refuses: its images and blocks, by name.
  bool compute = false;
  std::vector<gpgpu::Image> images;
  std::vector<gpgpu::Block> blocks;
};

namespace gpgpu {

// The row of the table of uniform types (uniforms.cpp) for a GL type; a row with no name for a
// type it does not know.
const gpgpuUniformTypeInfo& typeOf(GLenum type);

// The kind of values (GPGPU_KIND_...) an out variable of the type is written with; 0 for none.
int valueKind(const gpgpuUniformTypeInfo& type);

// What a texture's format is to a kernel (GPGPU_KIND_FLOAT, _INT or _UINT): float, half and
// normalised textures are read and written as floats; and the word for such a kind, "float".
int kindAsSeen(const gpgpuFormatInfo& format);
const char* kindWords(int kind);

// The uniform's type with its article, for a message: "a float", "an isampler3D", "a GL type
// 0x904D".
std::string typePhrase(const Uniform& uniform);

// Whether the texture a sampler is given is of the kind it reads; otherwise sets the error, in the
// words of gpgpuSetTexture() or, atRun, of a run's input checks.
bool checkSamplerKind(const char* function, const Uniform& sampler, GLuint texture,
                      const gpgpuFormatInfo& format, bool atRun);

// The most samplers the kernel's stage reads through, and how a refusal names that limit: the
// fragment stage's GL_MAX_TEXTURE_IMAGE_UNITS, or the compute stage's
// GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS, which may differ.
struct SamplerLimit {
  GLint units;
  const char* limit;  // "GL_MAX_TEXTURE_IMAGE_UNITS"
  const char* stage;  // "a fragment shader"
};

// Reads the kernel's active uniforms and gives each sampler a unit, at most samplers.units of
// them and below combinedUnits (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS). False, with the error set,
// for a uniform the kernel cannot serve.
bool readUniforms(const SamplerLimit& samplers, GLint combinedUnits, gpgpuKernel* kernel,
                  const char* function = "gpgpuCreateKernel");

// Gives each array uniform the length its declaration in source gives, where that is more than
// the GL kept.
void readDeclaredLengths(gpgpuKernel* kernel, const char* source);

// Whether the kernel exists and belongs to the context that is up now; otherwise sets the error.
bool checkKernel(const char* function, const gpgpuKernel* kernel);

// The checks of a run (kernel.cpp), which an iteration makes too: every texture valid and all
// outputs of one size, none an input; the outputs' size and format go to shape.
bool checkRun(const GlOffers& gl, const char* function, const gpgpuKernel* kernel,
              const GLuint* outputs, int outputCount, TextureShape* shape);

// The capabilities a run turns off while it draws (see RasterisationSetAside), made with the
// context's first kernel; false with the error set where that kernel state cannot be made.
bool runCapabilities(const char* function, const GLenum** capabilities, int* count);

// The triangle of a run, in clip coordinates: the viewport and more, so every output texel is
// drawn once.
void drawTriangle();

}  // namespace gpgpu

#endif
