/* break_shaders: a fault for the examples' shader handling, preloaded with LD_PRELOAD.
 *
 * GLEW fetches every entry point past GL 1.1 through glXGetProcAddressARB. This module answers
 * that call for glShaderSource with a stand-in that hands the GL a source which cannot compile,
 * as a driver would treat a shader it does not support. An example must then print the
 * compiler's log through the library and report FAIL.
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

static PFNGLSHADERSOURCEPROC realShaderSource = NULL;

static void brokenShaderSource(GLuint shader, GLsizei count, const GLchar* const* strings,
                               const GLint* lengths) {
  (void)count;
  (void)strings;
  (void)lengths;
  static const GLchar* const broken = "void main() { gl_FragColor = notDeclaredAnywhere; }\n";
  realShaderSource(shader, 1, &broken, NULL);
}

__attribute__((visibility("default"))) Function glXGetProcAddressARB(const GLubyte* name) {
  static GetProcAddress real = NULL;
  if (real == NULL) real = (GetProcAddress)dlsym(RTLD_NEXT, "glXGetProcAddressARB");
  if (real == NULL) {
    fputs("break_shaders: no glXGetProcAddressARB after this module\n", stderr);
    abort();
  }
  Function function = real(name);
  if (function != NULL && strcmp((const char*)name, "glShaderSource") == 0) {
    realShaderSource = (PFNGLSHADERSOURCEPROC)function;
    return (Function)brokenShaderSource;
  }
  return function;
}
