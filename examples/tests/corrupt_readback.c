/* corrupt_readback: a fault for the examples' checks, preloaded with LD_PRELOAD.
 *
 * Stands in for glGetTexImage, the call behind the library's transferFromTexture(), and adds 1 to
 * the first float of every image read back: a readback that goes wrong by one value. Every
 * example compares what it reads with what it expects, so each must then report FAIL.
 *
 * gpgpuDownload() reads a whole texture with glGetTextureImage where the GL has it (4.5, or
 * ARB_direct_state_access), a GLEW entry point: GLEW asks glXGetProcAddressARB for it, so that
 * call is stood in for too, and hands out a wrapper of glGetTextureImage that corrupts alike.
 */
#define _GNU_SOURCE
#include <GL/gl.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*GetTexImage)(GLenum, GLint, GLenum, GLenum, void*);

__attribute__((visibility("default"))) void glGetTexImage(GLenum target, GLint level,
                                                          GLenum format, GLenum type,
                                                          void* pixels) {
  /* Looked up at the first call: libGL may be loaded after this module (a ctypes host), and then
     only in the local scope of the library that needs it, where RTLD_NEXT does not look. */
  static GetTexImage real = NULL;
  if (real == NULL) real = (GetTexImage)dlsym(RTLD_NEXT, "glGetTexImage");
  if (real == NULL) {
    void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (gl != NULL) real = (GetTexImage)dlsym(gl, "glGetTexImage");
  }
  if (real == NULL) {
    fputs("corrupt_readback: no glGetTexImage after this module\n", stderr);
    abort();
  }
  real(target, level, format, type, pixels);
  if (type == GL_FLOAT && pixels != NULL) ((float*)pixels)[0] += 1.0f;
}

typedef void (*GetTextureImage)(GLuint, GLint, GLenum, GLenum, GLsizei, void*);
typedef void (*(*GetProcAddress)(const unsigned char*))(void);

static GetTextureImage realGetTextureImage = NULL;

static void corruptGetTextureImage(GLuint texture, GLint level, GLenum format, GLenum type,
                                   GLsizei bufSize, void* pixels) {
  realGetTextureImage(texture, level, format, type, bufSize, pixels);
  if (type == GL_FLOAT && pixels != NULL && bufSize >= 4) ((float*)pixels)[0] += 1.0f;
}

__attribute__((visibility("default"))) void (*glXGetProcAddressARB(const unsigned char* name))(void) {
  static GetProcAddress real = NULL;
  if (real == NULL) real = (GetProcAddress)dlsym(RTLD_NEXT, "glXGetProcAddressARB");
  if (real == NULL) {
    void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (gl != NULL) real = (GetProcAddress)dlsym(gl, "glXGetProcAddressARB");
  }
  if (real == NULL) {
    fputs("corrupt_readback: no glXGetProcAddressARB after this module\n", stderr);
    abort();
  }
  void (*found)(void) = real(name);
  if (found != NULL && strcmp((const char*)name, "glGetTextureImage") == 0) {
    realGetTextureImage = (GetTextureImage)found;
    return (void (*)(void))corruptGetTextureImage;
  }
  return found;
}
