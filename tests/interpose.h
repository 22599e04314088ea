// Forwarding from a test's own definition of a library function to the real one.
//
// A test program that defines a GL, EGL, GLUT or GLU function (and exports it) is where the
// dynamic linker binds the library's calls first; the definition watches or changes the call and
// hands it on to the definition that comes next in the search order, the real library's.
#ifndef GPGPU_TESTS_INTERPOSE_H
#define GPGPU_TESTS_INTERPOSE_H

#include <dlfcn.h>

#include <cstdlib>

namespace gpgpu_test {

template <typename Function>
Function real(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();
  return reinterpret_cast<Function>(symbol);
}

}  // namespace gpgpu_test

// Calls the real function of that name with the arguments given.
#define FORWARD(name, ...) gpgpu_test::real<decltype(&::name)>(#name)(__VA_ARGS__)

#endif
