/* corrupt_readback: a fault for the examples' checks, preloaded with LD_PRELOAD.
 *
 * Stands in for the GL's readbacks of a texture and adds 1 to the first float (or byte, for a
 * texture of bytes) of every image read back, and to the first byte of every range of a buffer
 * read back: a readback that goes wrong by one value. glGetTexImage, the call behind the library's
 * transferFromTexture(), is a symbol of libGL and is replaced as one; glGetTextureImage and
 * glGetTextureSubImage, which gpgpuDownload() uses where the GL has direct state access, reach a
 * host only through GLEW, which fetches every entry point past GL 1.1 through
 * glXGetProcAddressARB, so this module answers that call for them with stand-ins. Every example
 * compares what it reads with what it expects, so each must then report FAIL.
 */
#define _GNU_SOURCE
#include <GL/gl.h>
#include <GL/glext.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*Function)(void);
typedef Function (*GetProcAddress)(const GLubyte*);
typedef void (*GetTexImage)(GLenum, GLint, GLenum, GLenum, void*);

/* Looked up at the first call: libGL may be loaded after this module (a ctypes host), and then
   only in the local scope of the library that needs it, where RTLD_NEXT does not look. */
static void* realSymbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL) {
    void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (gl != NULL) symbol = dlsym(gl, name);
  }
  if (symbol == NULL) {
    fprintf(stderr, "corrupt_readback: no %s after this module\n", name);
    abort();
  }
  return symbol;
}

static void corrupt(GLenum type, void* pixels) {
  if (pixels == NULL) return;
  if (type == GL_FLOAT) ((float*)pixels)[0] += 1.0f;
  if (type == GL_UNSIGNED_BYTE) ((unsigned char*)pixels)[0] += 1;
}

__attribute__((visibility("default"))) void glGetTexImage(GLenum target, GLint level,
                                                          GLenum format, GLenum type,
                                                          void* pixels) {
  static GetTexImage real = NULL;
  if (real == NULL) real = (GetTexImage)realSymbol("glGetTexImage");
  real(target, level, format, type, pixels);
  corrupt(type, pixels);
}

static PFNGLGETTEXTUREIMAGEPROC realGetTextureImage = NULL;
static PFNGLGETTEXTURESUBIMAGEPROC realGetTextureSubImage = NULL;

static void corruptGetTextureImage(GLuint texture, GLint level, GLenum format, GLenum type,
                                   GLsizei bufSize, void* pixels) {
  realGetTextureImage(texture, level, format, type, bufSize, pixels);
  corrupt(type, pixels);
}

static void corruptGetTextureSubImage(GLuint texture, GLint level, GLint x, GLint y, GLint z,
                                      GLsizei width, GLsizei height, GLsizei depth, GLenum format,
                                      GLenum type, GLsizei bufSize, void* pixels) {
  realGetTextureSubImage(texture, level, x, y, z, width, height, depth, format, type, bufSize,
                         pixels);
  corrupt(type, pixels);
}

/* A storage buffer's bytes, read back by gpgpuDownloadBuffer() with direct state access or
   through a binding: both entry points come through GLEW, as the texture's above. */
static PFNGLGETNAMEDBUFFERSUBDATAPROC realGetNamedBufferSubData = NULL;
static PFNGLGETBUFFERSUBDATAPROC realGetBufferSubData = NULL;

static void corruptGetNamedBufferSubData(GLuint buffer, GLintptr offset, GLsizeiptr size,
                                         void* data) {
  realGetNamedBufferSubData(buffer, offset, size, data);
  if (size > 0) corrupt(GL_UNSIGNED_BYTE, data);
}

static void corruptGetBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, void* data) {
  realGetBufferSubData(target, offset, size, data);
  if (size > 0) corrupt(GL_UNSIGNED_BYTE, data);
}

__attribute__((visibility("default"))) Function glXGetProcAddressARB(const GLubyte* name) {
  static GetProcAddress real = NULL;
  if (real == NULL) real = (GetProcAddress)realSymbol("glXGetProcAddressARB");
  Function function = real(name);
  if (function == NULL) return NULL;
  if (strcmp((const char*)name, "glGetTextureImage") == 0) {
    realGetTextureImage = (PFNGLGETTEXTUREIMAGEPROC)function;
    return (Function)corruptGetTextureImage;
  }
  if (strcmp((const char*)name, "glGetTextureSubImage") == 0) {
    realGetTextureSubImage = (PFNGLGETTEXTURESUBIMAGEPROC)function;
    return (Function)corruptGetTextureSubImage;
  }
  if (strcmp((const char*)name, "glGetNamedBufferSubData") == 0) {
    realGetNamedBufferSubData = (PFNGLGETNAMEDBUFFERSUBDATAPROC)function;
    return (Function)corruptGetNamedBufferSubData;
  }
  if (strcmp((const char*)name, "glGetBufferSubData") == 0) {
    realGetBufferSubData = (PFNGLGETBUFFERSUBDATAPROC)function;
    return (Function)corruptGetBufferSubData;
  }
  return function;
}
