/*
 * gpgpu._native: the package's calls of libgpgpu's gpgpu... functions, one C call each.
 *
 * Why a compiled module: a ctypes call converts and checks every argument in Python's ctypes
 * machinery, about half a microsecond a call, which at a 4 x 4 transfer is as long as the GL's
 * own work. Here each function takes its positional arguments by METH_FASTCALL, reads a numpy
 * array's memory and layout from the array itself, and makes one call of the library.
 *
 * Why numpy's C interface for the transfers' arrays, and not the buffer protocol: an ndarray
 * asked for a Py_buffer with its format and strides writes out a format string and copies of its
 * shape and strides for the view (kept on the array, and looked up again on each request), some
 * 670 instructions a call, more than everything else this module does in one. The array object
 * already holds its dtype, shape, flags and data pointer; the transfers read them with numpy's
 * accessors, in a few dozen. Any other object with the buffer protocol is no array of a texture
 * here, as before: the package's own checks name what it is and what was expected.
 *
 * What this module does not do: judge what the library judges. A texture that is no texture, a
 * rectangle outside it, a count too short, a call from another thread: the library refuses them
 * and gpgpuError() says why, and fail() below is the one place that turns its text into the
 * package's exception. What only the caller's side can know, the library cannot check: the
 * element type of the memory it is handed (int32 and float32 have the same bytes). So the
 * transfers check the array's format, shape, contiguity and alignment against the texture's
 * layout, and say whether it fitted: False hands it back to the Python side, which gives the
 * reason in its own words, or makes the copy convert=True asks for.
 *
 * The library is the one the package loaded (the path rules are the package's, see _library.py):
 * bind() takes that library's dlopen handle and finds each function in it, so this module is
 * never linked to a library of its own and a process never holds two copies.
 *
 * The GIL stays held in every call, as the library never calls back into Python: no other
 * Python thread then runs during a call, and none can be left waiting on the library's own locks
 * while holding the GIL that the caller needs back. It is also what keeps a transfer's array
 * alive and in place with no view to release: the caller's argument holds a reference for the
 * call, and no other Python code runs to resize it or drop its memory before the call returns.
 */

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

/* numpy's C interface as of 1.7, with none of the deprecated direct field access. */
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* object) {
  Py_INCREF(object);
  return object;
}
#endif

typedef unsigned int GLuint;
typedef unsigned int GLenum;

/* The library's functions, as kernel.h declares them. */
typedef struct Library {
  const char* (*gpgpuError)(void);
  int (*gpgpuInit)(const float*, int, int);
  int (*gpgpuInitContext)(void);
  int (*gpgpuDeInit)(void);
  int (*gpgpuCreateTexture)(int, int, GLuint*);
  int (*gpgpuCreateTextureFormat)(int, int, GLenum, GLuint*);
  int (*gpgpuCreateTextureFrom)(int, int, GLenum, const void*, size_t, GLuint*);
  int (*gpgpuDeleteTexture)(GLuint);
  int (*gpgpuSetSampling)(GLuint, GLenum, GLenum);
  int (*gpgpuUpload)(GLuint, int, int, int, int, const float*, size_t);
  int (*gpgpuDownload)(GLuint, int, int, int, int, float*, size_t);
  int (*gpgpuUploadBytes)(GLuint, int, int, int, int, const void*, size_t);
  int (*gpgpuDownloadBytes)(GLuint, int, int, int, int, void*, size_t);
  void* (*gpgpuCreateKernel)(const char*);
  int (*gpgpuSetTexture)(void*, const char*, GLuint);
  int (*gpgpuSetFloats)(void*, const char*, int, const float*);
  int (*gpgpuSetInts)(void*, const char*, int, const int*);
  int (*gpgpuUniformType)(const void*, const char*, GLenum*, int*);
  int (*gpgpuRun)(void*, const GLuint*, int);
  int (*gpgpuTimeRuns)(void*, int);
  double (*gpgpuRunSeconds)(const void*);
  void (*gpgpuDestroyKernel)(void*);
  int (*gpgpuReduce)(GLuint, int, int, int, int, int, double*);
  int (*gpgpuHistogram)(GLuint, int, int, double, double, unsigned int*);
  void* (*gpgpuDownloadAsync)(GLuint, int, int, int, int);
  int (*gpgpuTransferReady)(void*);
  int (*gpgpuTransferFinish)(void*, void*, size_t);
  void (*gpgpuTransferCancel)(void*);
  int (*gpgpuFinish)(void);
  int (*gpgpuIterate)(void*, const char*, GLuint, GLuint, int);
  int (*gpgpuIterateUntil)(void*, const char*, GLuint, GLuint, int, int, double, int*);
  void* (*gpgpuCreateElementwise)(const char*, const char*, const char*);
  void* (*gpgpuCreateReduction)(const char*, const char*, const char*, int);
  int (*gpgpuRunReduction)(void*, int, int, int, int, double*);
  int (*gpgpuScan)(GLuint, int, int, int, int, int, int, GLuint);
  int (*gpgpuCompact)(GLuint, int, int, int, int, GLuint, int, GLuint, unsigned int*);
  int (*gpgpuSort)(GLuint, int, int, int, int, GLuint);
  int (*gpgpuCreateBuffer)(size_t, GLuint*);
  int (*gpgpuUploadBuffer)(GLuint, size_t, const void*, size_t);
  int (*gpgpuDownloadBuffer)(GLuint, size_t, void*, size_t);
  int (*gpgpuBufferSize)(GLuint, size_t*);
  int (*gpgpuDeleteBuffer)(GLuint);
  void* (*gpgpuCreateComputeKernel)(const char*);
  int (*gpgpuSetImage)(void*, const char*, GLuint, int);
  int (*gpgpuSetBuffer)(void*, const char*, GLuint);
  int (*gpgpuDispatch)(void*, unsigned, unsigned, unsigned);
} Library;

/* The same names in the same order, for bind(). */
static const char* const symbols[] = {
  "gpgpuError", "gpgpuInit", "gpgpuInitContext", "gpgpuDeInit", "gpgpuCreateTexture", "gpgpuCreateTextureFormat",
  "gpgpuCreateTextureFrom",
  "gpgpuDeleteTexture", "gpgpuSetSampling", "gpgpuUpload", "gpgpuDownload", "gpgpuUploadBytes",
  "gpgpuDownloadBytes", "gpgpuCreateKernel", "gpgpuSetTexture", "gpgpuSetFloats",
  "gpgpuSetInts", "gpgpuUniformType", "gpgpuRun", "gpgpuTimeRuns", "gpgpuRunSeconds",
  "gpgpuDestroyKernel", "gpgpuReduce", "gpgpuHistogram", "gpgpuDownloadAsync",
  "gpgpuTransferReady", "gpgpuTransferFinish", "gpgpuTransferCancel", "gpgpuFinish",
  "gpgpuIterate", "gpgpuIterateUntil", "gpgpuCreateElementwise",
  "gpgpuCreateReduction", "gpgpuRunReduction", "gpgpuScan", "gpgpuCompact", "gpgpuSort",
  "gpgpuCreateBuffer", "gpgpuUploadBuffer", "gpgpuDownloadBuffer", "gpgpuBufferSize",
  "gpgpuDeleteBuffer", "gpgpuCreateComputeKernel", "gpgpuSetImage", "gpgpuSetBuffer",
  "gpgpuDispatch",
};

/* One row of gpgpuFormatTable(), as kernel.h declares it. */
typedef struct FormatInfo {
  GLenum internalFormat;
  const char* name;
  int channels;
  int elementBytes;
  int kind;
  GLenum transferFormat;
  GLenum transferType;
  const char* dtype;
} FormatInfo;

/* One row of gpgpuUniformTypeTable(), as kernel.h declares it. */
typedef struct UniformTypeInfo {
  GLenum type;
  const char* name;
  char sentAs;
  int components;
} UniformTypeInfo;

static Library library;                  /* its functions, filled once by bind() */
static int bound;                        /* whether it was */
static const FormatInfo* (*formatTable)(int*);
static const UniformTypeInfo* (*uniformTypeTable)(int*);
static PyObject* errorType;              /* gpgpu.errors.GpgpuError */
static PyObject* initErrorType;          /* gpgpu.errors.InitError */

/* The exception of a failed call: the library's text for it, word for word. */
static PyObject* failAs(PyObject* type) {
  const char* text = library.gpgpuError();
  PyObject* message =
      text ? PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "replace")
           : PyUnicode_FromString("the call failed and gave no reason");
  if (message) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
  return NULL;
}

static PyObject* fail(void) { return failAs(errorType); }

static PyObject* done(int succeeded) {
  if (!succeeded)
    return fail();
  Py_RETURN_NONE;
}

static int notBound(void) {
  PyErr_SetString(PyExc_RuntimeError, "gpgpu._native: bind() was not called");
  return 1;
}

#define REQUIRE(count)                                                                    \
  do {                                                                                    \
    if (!bound && notBound())                                                             \
      return NULL;                                                                        \
    if (nargs != (count)) {                                                               \
      PyErr_Format(PyExc_TypeError, "%s: expected %d arguments, got %zd", __func__ + 7,   \
                   (count), nargs);                                                       \
      return NULL;                                                                        \
    }                                                                                     \
  } while (0)

/* Python ints to C ones: the package has checked their ranges, so a failure here is a fault of
   the package, told by CPython's own exception. */
static int toInt(PyObject* value, int* result) {
  long n = PyLong_AsLong(value);
  if (n == -1 && PyErr_Occurred())
    return 0;
  if (n < INT_MIN || n > INT_MAX) {
    PyErr_Format(PyExc_OverflowError, "%ld does not fit a C int", n);
    return 0;
  }
  *result = (int)n;
  return 1;
}

static int toUint(PyObject* value, GLuint* result) {
  unsigned long n = PyLong_AsUnsignedLong(value);
  if (n == (unsigned long)-1 && PyErr_Occurred())
    return 0;
  if (n > UINT_MAX) {
    PyErr_Format(PyExc_OverflowError, "%lu does not fit a GLuint", n);
    return 0;
  }
  *result = (GLuint)n;
  return 1;
}

static int toPointer(PyObject* value, void** result) {
  *result = PyLong_AsVoidPtr(value);
  return !(*result == NULL && PyErr_Occurred());
}

static const char* toText(PyObject* value) {
  if (!PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected bytes, got %s", Py_TYPE(value)->tp_name);
    return NULL;
  }
  return PyBytes_AS_STRING(value);
}

/*
 * The layout of a texture's arrays, as the package packs it once per texture: the channels in
 * bits 0-7, numpy's character for the element type (dtype.char: 'f' float32, 'e' float16,
 * 'i' int32, 'I' uint32, 'B' uint8) in bits 8-15, and in bit 16 whether the float transfers,
 * which count floats, take it (else the ...Bytes ones, which count bytes).
 */
#define LAYOUT_CHANNELS(layout) ((int)((layout) & 0xFF))
#define LAYOUT_FORMAT(layout) ((char)(((layout) >> 8) & 0xFF))
#define LAYOUT_FLOATS(layout) (((layout) >> 16) & 1)

/*
 * obj as an array of the layout: a numpy array (or subclass) of its element type in native
 * order, of shape (h, w) or (h, w, channels) ((h, w, 1) too for one channel), C-contiguous (an
 * axis of size 1 may have any stride), aligned, not empty, and writeable when the call writes
 * into it. Returns it, borrowed from the caller's argument; NULL with no exception when obj is
 * not such an array (the package's checks then say why), NULL with one set when numpy's warning
 * on writes (below) was made an error.
 *
 * numpy keeps C contiguity, alignment and writeability as flags, brought up to date whenever a
 * view, its strides or its flags change; alignment is asked of the data pointer as well, for a
 * platform whose numpy aligns an element to less than its size. The element type is one of
 * numpy's own (a type registered by another extension may reuse a character).
 */
static PyArrayObject* lend(PyObject* obj, long layout, int writable) {
  if (!PyArray_Check(obj))
    return NULL;
  PyArrayObject* array = (PyArrayObject*)obj;
  if (writable) {
    if (!PyArray_ISWRITEABLE(array))
      return NULL;
    /* numpy's own test of an array about to be written: it warns, as every writer into them
       should, for the views np.broadcast_arrays made, whose elements may share memory. */
    if (PyArray_FailUnlessWriteable(array, "out") < 0)
      return NULL;
  }
  const PyArray_Descr* descr = PyArray_DESCR(array);
  const npy_intp* shape = PyArray_DIMS(array);
  const int ndim = PyArray_NDIM(array), channels = LAYOUT_CHANNELS(layout);
  int fits = PyArray_CHKFLAGS(array, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED) &&
             descr->type == LAYOUT_FORMAT(layout) && descr->type_num < NPY_USERDEF &&
             PyArray_ISNBO(descr->byteorder) &&
             (ndim == 3 ? shape[2] == channels : ndim == 2 && channels == 1) &&
             shape[0] > 0 && shape[1] > 0 &&
             (uintptr_t)PyArray_DATA(array) % (uintptr_t)PyArray_ITEMSIZE(array) == 0;
  return fits ? array : NULL;
}

/* What a transfer returns when lend() gave no array: False, or the exception lend() raised. */
static PyObject* notLent(void) { return PyErr_Occurred() ? NULL : Py_NewRef(Py_False); }

/* The bytes of an array lend() gave, of two or three axes: PyArray_NBYTES asks numpy's
   interface to multiply any number of them, a call that costs more than the multiplications. */
static size_t lentBytes(PyArrayObject* array) {
  const npy_intp* shape = PyArray_DIMS(array);
  npy_intp elements = shape[0] * shape[1] * (PyArray_NDIM(array) == 3 ? shape[2] : 1);
  return (size_t)elements * (size_t)PyArray_ITEMSIZE(array);
}

/* bind(handle, GpgpuError, InitError): finds the library's functions in the library that dlopen
   handle names. OSError naming the first missing function. */
static PyObject* native_bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "bind: expected handle, GpgpuError, InitError");
    return NULL;
  }
  void* handle = PyLong_AsVoidPtr(args[0]);
  if (!handle && PyErr_Occurred())
    return NULL;
  Library found;
  void** slots = (void**)&found;
  for (size_t i = 0; i < sizeof symbols / sizeof symbols[0]; ++i) {
    slots[i] = dlsym(handle, symbols[i]);
    if (!slots[i])
      return PyErr_Format(PyExc_OSError,
                          "not libgpgpu, or one older than this package: it has no %s",
                          symbols[i]);
  }
  static const char* const tableSymbols[] = {"gpgpuFormatTable", "gpgpuUniformTypeTable"};
  void* tables[2];
  for (size_t i = 0; i < 2; ++i) {
    tables[i] = dlsym(handle, tableSymbols[i]);
    if (!tables[i])
      return PyErr_Format(PyExc_OSError,
                          "not libgpgpu, or one older than this package: it has no %s",
                          tableSymbols[i]);
  }
  library = found;
  *(void**)&formatTable = tables[0];
  *(void**)&uniformTypeTable = tables[1];
  Py_INCREF(args[1]);
  Py_INCREF(args[2]);
  Py_XSETREF(errorType, args[1]);
  Py_XSETREF(initErrorType, args[2]);
  bound = 1;
  Py_RETURN_NONE;
}

/* error(): gpgpuError()'s text, or None after a call that succeeded. */
static PyObject* native_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self, (void)args;
  REQUIRE(0);
  const char* text = library.gpgpuError();
  if (!text)
    Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "replace");
}

/* format_table(): the rows of gpgpuFormatTable() as tuples, in the order of the struct. */
static PyObject* native_format_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self, (void)args;
  REQUIRE(0);
  int count = 0;
  const FormatInfo* rows = formatTable(&count);
  PyObject* table = PyTuple_New(count);
  for (int i = 0; table && i < count; ++i) {
    const FormatInfo* row = &rows[i];
    PyObject* entry = Py_BuildValue("(IsiiiIIs)", row->internalFormat, row->name, row->channels,
                                    row->elementBytes, row->kind, row->transferFormat,
                                    row->transferType, row->dtype);
    if (!entry) {
      Py_CLEAR(table);
      break;
    }
    PyTuple_SET_ITEM(table, i, entry);
  }
  return table;
}

/* uniform_type_table(): the rows of gpgpuUniformTypeTable() as tuples (type, GLSL name, what
   each value is sent as, values in one element), the struct's fields in order. */
static PyObject* native_uniform_type_table(PyObject* self, PyObject* const* args,
                                           Py_ssize_t nargs) {
  (void)self, (void)args;
  REQUIRE(0);
  int count = 0;
  const UniformTypeInfo* rows = uniformTypeTable(&count);
  PyObject* table = PyTuple_New(count);
  for (int i = 0; table && i < count; ++i) {
    const UniformTypeInfo* row = &rows[i];
    PyObject* entry = Py_BuildValue("(IsCi)", row->type, row->name, (int)(unsigned char)row->sentAs,
                                    row->components);
    if (!entry) {
      Py_CLEAR(table);
      break;
    }
    PyTuple_SET_ITEM(table, i, entry);
  }
  return table;
}

/* init(data, width, height): gpgpuInit; data None for a zero-filled input texture, else a
   contiguous buffer the package checked. InitError on failure. */
static PyObject* native_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(3);
  int width, height;
  if (!toInt(args[1], &width) || !toInt(args[2], &height))
    return NULL;
  if (args[0] == Py_None)
    return library.gpgpuInit(NULL, width, height) ? Py_NewRef(Py_None) : failAs(initErrorType);
  Py_buffer view;
  if (PyObject_GetBuffer(args[0], &view, PyBUF_C_CONTIGUOUS) < 0)
    return NULL;
  int up = library.gpgpuInit((const float*)view.buf, width, height);
  PyBuffer_Release(&view);
  return up ? Py_NewRef(Py_None) : failAs(initErrorType);
}

/* init_context(): gpgpuInitContext, a context with no input texture. InitError on failure. */
static PyObject* native_init_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self, (void)args;
  REQUIRE(0);
  return library.gpgpuInitContext() ? Py_NewRef(Py_None) : failAs(initErrorType);
}

static PyObject* native_deinit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self, (void)args;
  REQUIRE(0);
  return done(library.gpgpuDeInit());
}

/* create_texture(width, height, internal_format): the new texture's name. Format 0 is
   gpgpuCreateTexture's GL_RGBA32F, whose refusals that function names. */
static PyObject* native_create_texture(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(3);
  int width, height;
  GLuint format, name = 0;
  if (!toInt(args[0], &width) || !toInt(args[1], &height) || !toUint(args[2], &format))
    return NULL;
  int made = format ? library.gpgpuCreateTextureFormat(width, height, format, &name)
                    : library.gpgpuCreateTexture(width, height, &name);
  return made ? PyLong_FromUnsignedLong(name) : fail();
}

/* create_texture_from(internal_format, array, layout): the name of a new texture of the
   array's size holding its texels, or False when the array is not one of the layout (nothing is
   called). */
static PyObject* native_create_texture_from(PyObject* self, PyObject* const* args,
                                            Py_ssize_t nargs) {
  (void)self;
  REQUIRE(3);
  GLuint format, name = 0;
  long layout = PyLong_AsLong(args[2]);
  if (!toUint(args[0], &format) || (layout == -1 && PyErr_Occurred()))
    return NULL;
  PyArrayObject* array = lend(args[1], layout, 0);
  if (!array)
    return notLent();
  if (PyArray_DIM(array, 0) > INT_MAX || PyArray_DIM(array, 1) > INT_MAX)
    return Py_NewRef(Py_False);
  int made = library.gpgpuCreateTextureFrom((int)PyArray_DIM(array, 1), (int)PyArray_DIM(array, 0),
                                       format, PyArray_DATA(array), lentBytes(array),
                                       &name);
  return made ? PyLong_FromUnsignedLong(name) : fail();
}

static PyObject* native_delete_texture(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(1);
  GLuint name;
  if (!toUint(args[0], &name))
    return NULL;
  return done(library.gpgpuDeleteTexture(name));
}

static PyObject* native_set_sampling(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(3);
  GLuint name, filter, wrap;
  if (!toUint(args[0], &name) || !toUint(args[1], &filter) || !toUint(args[2], &wrap))
    return NULL;
  return done(library.gpgpuSetSampling(name, filter, wrap));
}

/* The copy of array's texels into the texture at (x, y): True, False when the array is not one
   of the layout (nothing is called), NULL with GpgpuError when the library refuses. */
static PyObject* uploadArray(GLuint name, int x, int y, PyObject* obj, long layout) {
  PyArrayObject* array = lend(obj, layout, 0);
  if (!array)
    return notLent();
  if (PyArray_DIM(array, 0) > INT_MAX || PyArray_DIM(array, 1) > INT_MAX)
    return Py_NewRef(Py_False);
  int height = (int)PyArray_DIM(array, 0), width = (int)PyArray_DIM(array, 1);
  const void* data = PyArray_DATA(array);
  size_t bytes = lentBytes(array);
  int copied = LAYOUT_FLOATS(layout)
                   ? library.gpgpuUpload(name, x, y, width, height, (const float*)data,
                                    bytes / sizeof(float))
                   : library.gpgpuUploadBytes(name, x, y, width, height, data, bytes);
  return copied ? Py_NewRef(Py_True) : fail();
}

/* upload(name, x, y, array, layout): uploadArray(). */
static PyObject* native_upload(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(5);
  GLuint name;
  int x, y;
  long layout = PyLong_AsLong(args[4]);
  if (!toUint(args[0], &name) || !toInt(args[1], &x) || !toInt(args[2], &y) ||
      (layout == -1 && PyErr_Occurred()))
    return NULL;
  return uploadArray(name, x, y, args[3], layout);
}

/* The copy of the rectangle's texels into out: True, False when out is not a writeable array of
   the layout (of exactly the rectangle's shape, where exact), NULL with GpgpuError when the
   library refuses. */
static PyObject* downloadArray(GLuint name, int x, int y, int width, int height, PyObject* out,
                               long layout, int exact) {
  PyArrayObject* array = lend(out, layout, 1);
  if (!array)
    return notLent();
  if (exact && (PyArray_DIM(array, 0) != height || PyArray_DIM(array, 1) != width))
    return Py_NewRef(Py_False);
  void* data = PyArray_DATA(array);
  size_t bytes = lentBytes(array);
  int copied = LAYOUT_FLOATS(layout)
                   ? library.gpgpuDownload(name, x, y, width, height, (float*)data,
                                      bytes / sizeof(float))
                   : library.gpgpuDownloadBytes(name, x, y, width, height, data, bytes);
  return copied ? Py_NewRef(Py_True) : fail();
}

/* download(name, x, y, width, height, out, layout[, exact]): downloadArray(). exact False
   leaves the shape to the library's check of the length: for the package's own arrays and
   for a rectangle the library is to refuse in its words. */
static PyObject* native_download(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  int exact = 1;
  if (nargs == 8) {
    exact = PyObject_IsTrue(args[7]);
    if (exact < 0)
      return NULL;
    nargs = 7;
  }
  REQUIRE(7);
  GLuint name;
  int x, y, width, height;
  long layout = PyLong_AsLong(args[6]);
  if (!toUint(args[0], &name) || !toInt(args[1], &x) || !toInt(args[2], &y) ||
      !toInt(args[3], &width) || !toInt(args[4], &height) || (layout == -1 && PyErr_Occurred()))
    return NULL;
  return downloadArray(name, x, y, width, height, args[5], layout, exact);
}

/*
 * Texture.upload(array) and Texture.download(out=array), the calls a loop repeats, as methods
 * of the package's Texture class itself (install() puts them there once the library is bound),
 * so that such a call runs no Python frame: the texture's own attributes are read here, and a
 * texture that is in use, an array of its layout, no position or rectangle, no release queued
 * by another thread make one call of the library. Anything else (a deleted texture, a closed
 * context, a position, a rectangle, convert=, an array of another layout) goes to the Python
 * method of the same name with a leading underscore and "_checked", which gives the reasons,
 * the conversions and the drain, with the arguments as they were given.
 */
static PyObject *outKey, *uploadChecked, *downloadChecked;

/* Where the attributes read here are in their objects: Texture and Context have __slots__, each
   a member of the object at an offset that install() reads once from the class's member
   descriptor, so that reading one here is a load, not a lookup by name. */
enum { SLOT_NAME, SLOT_LAYOUT, SLOT_DELETED, SLOT_CONTEXT, SLOT_WIDTH, SLOT_HEIGHT, SLOTS };
static const char* const slotNames[SLOTS] = {"name", "_layout", "deleted", "_context", "width",
                                             "height"};
static Py_ssize_t slotOffsets[SLOTS];
enum { CONTEXT_CLOSED, CONTEXT_PENDING, CONTEXT_SLOTS };
static const char* const contextSlotNames[CONTEXT_SLOTS] = {"closed", "_pending"};
static Py_ssize_t contextSlotOffsets[CONTEXT_SLOTS];
static PyTypeObject* contextType; /* the Context class whose offsets those are */

/* A member's value, borrowed; NULL when it was never set (the Python way then says so). */
static PyObject* member(PyObject* object, Py_ssize_t offset) {
  return *(PyObject**)((char*)object + offset);
}

static PyObject* slot(PyObject* texture, int which) {
  return member(texture, slotOffsets[which]);
}

/* The offsets of type's members names, which must be slots holding objects. */
static int readOffsets(PyTypeObject* type, const char* const* names, int count,
                       Py_ssize_t* offsets) {
  for (int i = 0; i < count; ++i) {
    PyObject* found = PyDict_GetItemString(type->tp_dict, names[i]);
    if (!found || !Py_IS_TYPE(found, &PyMemberDescr_Type) ||
        ((PyMemberDescrObject*)found)->d_member->type != T_OBJECT_EX) {
      PyErr_Format(PyExc_TypeError, "install: %s.%s is not a slot", type->tp_name, names[i]);
      return 0;
    }
    offsets[i] = ((PyMemberDescrObject*)found)->d_member->offset;
  }
  return 1;
}

/* The texture's GL name and layout when a call of it may go straight to the library: 1; 0 when
   it goes the Python way; -1 with an exception set. */
static int usable(PyObject* texture, GLuint* name, long* layout) {
  PyObject* context = slot(texture, SLOT_CONTEXT);
  PyObject* nameValue = slot(texture, SLOT_NAME);
  PyObject* layoutValue = slot(texture, SLOT_LAYOUT);
  if (slot(texture, SLOT_DELETED) != Py_False || !context || !nameValue || !layoutValue ||
      !PyObject_TypeCheck(context, contextType))
    return 0;
  if (member(context, contextSlotOffsets[CONTEXT_CLOSED]) != Py_False)
    return 0;
  /* Releases other threads queued for this context are the Python way's to drain first. */
  PyObject* pending = member(context, contextSlotOffsets[CONTEXT_PENDING]);
  if (!pending)
    return 0;
  int queued = PyObject_IsTrue(pending);
  if (queued)
    return queued < 0 ? -1 : 0;
  if (!toUint(nameValue, name))
    return -1;
  *layout = PyLong_AsLong(layoutValue);
  return *layout == -1 && PyErr_Occurred() ? -1 : 1;
}

/* texture.<method>(*args, **kwargs), the Python way, as it was called. */
static PyObject* callChecked(PyObject* texture, PyObject* method, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  PyObject* small[8];
  PyObject** stack = total < 8 ? small : PyMem_Malloc((size_t)(total + 1) * sizeof(PyObject*));
  if (!stack)
    return PyErr_NoMemory();
  stack[0] = texture;
  memcpy(stack + 1, args, (size_t)total * sizeof(PyObject*));
  PyObject* result = PyObject_VectorcallMethod(method, stack, (size_t)(nargs + 1), kwnames);
  if (stack != small)
    PyMem_Free(stack);
  return result;
}

static PyObject* texture_upload(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  if (nargs == 1 && !kwnames && bound) {
    GLuint name;
    long layout;
    int quick = usable(self, &name, &layout);
    if (quick < 0)
      return NULL;
    if (quick) {
      PyObject* copied = uploadArray(name, 0, 0, args[0], layout);
      if (copied != Py_False) {
        if (!copied)
          return NULL;
        Py_DECREF(copied);
        Py_RETURN_NONE;
      }
      Py_DECREF(copied);
    }
  }
  return callChecked(self, uploadChecked, args, nargs, kwnames);
}

static PyObject* texture_download(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  PyObject* out = NULL;
  if (nargs == 1 && !kwnames)
    out = args[0];
  else if (nargs == 0 && kwnames && PyTuple_GET_SIZE(kwnames) == 1 &&
           PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, 0), outKey) == 0)
    out = args[0];
  if (out && out != Py_None && bound) {
    GLuint name;
    long layout;
    int quick = usable(self, &name, &layout);
    if (quick < 0)
      return NULL;
    int w = 0, h = 0;
    if (quick) {
      PyObject* width = slot(self, SLOT_WIDTH);
      PyObject* height = slot(self, SLOT_HEIGHT);
      if (!width || !height)
        quick = 0;
      else if (!toInt(width, &w) || !toInt(height, &h))
        return NULL;
    }
    if (quick) {
      PyObject* copied = downloadArray(name, 0, 0, w, h, out, layout, 1);
      if (copied != Py_False) {
        if (!copied)
          return NULL;
        Py_DECREF(copied);
        return Py_NewRef(out);
      }
      Py_DECREF(copied);
    }
  }
  return callChecked(self, downloadChecked, args, nargs, kwnames);
}

static PyMethodDef textureMethods[] = {
  {"upload", (PyCFunction)(void (*)(void))texture_upload, METH_FASTCALL | METH_KEYWORDS, NULL},
  {"download", (PyCFunction)(void (*)(void))texture_download, METH_FASTCALL | METH_KEYWORDS,
   NULL},
};

/* The docstrings of the methods above: the Python ones', with the signature help() shows. */
static PyObject* textureDocs[2];

/* install(Texture, Context): puts upload and download above on the package's Texture class,
   each with the docstring of its Python twin (_upload_checked, _download_checked), and reads
   where the attributes they read are in a Texture and its Context. Once per process. */
static PyObject* native_install(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(2);
  if (!PyType_Check(args[0]) || !PyType_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "install: expected the Texture and Context classes");
    return NULL;
  }
  PyTypeObject* type = (PyTypeObject*)args[0];
  static const char* const keys[] = {"out", "_upload_checked", "_download_checked"};
  PyObject** interned[] = {&outKey, &uploadChecked, &downloadChecked};
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
    if (!*interned[i] && !(*interned[i] = PyUnicode_InternFromString(keys[i])))
      return NULL;
  }
  if (!readOffsets(type, slotNames, SLOTS, slotOffsets) ||
      !readOffsets((PyTypeObject*)args[1], contextSlotNames, CONTEXT_SLOTS, contextSlotOffsets))
    return NULL;
  Py_INCREF(args[1]);
  Py_XSETREF(contextType, (PyTypeObject*)args[1]);
  static const char* const signatures[] = {
    "upload($self, array, at=(0, 0), *, convert=False)\n--\n\n",
    "download($self, out=None, rect=None)\n--\n\n",
  };
  PyObject* twins[] = {uploadChecked, downloadChecked};
  for (int i = 0; i < 2; ++i) {
    if (!textureDocs[i]) {
      PyObject* twin = PyObject_GetAttr(args[0], twins[i]);
      PyObject* doc = twin ? PyObject_GetAttrString(twin, "__doc__") : NULL;
      Py_XDECREF(twin);
      if (!doc)
        return NULL;
      textureDocs[i] = PyBytes_FromFormat("%s%s", signatures[i],
                                          PyUnicode_Check(doc) ? PyUnicode_AsUTF8(doc) : "");
      Py_DECREF(doc);
      if (!textureDocs[i])
        return NULL;
      textureMethods[i].ml_doc = PyBytes_AS_STRING(textureDocs[i]);
    }
    PyObject* method = PyDescr_NewMethod(type, &textureMethods[i]);
    if (!method || PyObject_SetAttrString(args[0], textureMethods[i].ml_name, method) < 0) {
      Py_XDECREF(method);
      return NULL;
    }
    Py_DECREF(method);
  }
  Py_RETURN_NONE;
}

/*
 * ComputeKernel.run(groups, **bindings), the call a loop of dispatches repeats, as a method of the
 * package's ComputeKernel class (install_compute() puts it there), for the same reason as the
 * texture's transfers: a dispatch whose bindings are all the objects the kernel was given last
 * (numbers, textures and buffers not released since), whose groups are the tuple of the last run,
 * of a kernel and context in use with no release queued, makes its one call of the library with no
 * Python frame. Anything else goes, as it was called, to the Python method _run_checked, which
 * binds, checks and converts; a refusal of the dispatch goes to _refused(), which raises it in the
 * package's words. The kernel's state is its instance dictionary's: _handle, _context, _bound,
 * _groups, _counts, _timed, _timed_run, kept by the Python side.
 */
static PyObject *runChecked, *refusedName, *computeKeys[7];
enum { KEY_HANDLE, KEY_CONTEXT, KEY_BOUND, KEY_GROUPS, KEY_COUNTS, KEY_TIMED, KEY_TIMED_RUN };
static const char* const computeKeyNames[7] = {"_handle", "_context", "_bound", "_groups",
                                               "_counts", "_timed", "_timed_run"};
static PyTypeObject *textureType, *bufferType;
static Py_ssize_t textureDeletedOffset, bufferDeletedOffset;

/* Whether value, held by the kernel as the binding of its name, is still the same binding: a
   number of its own exact type, or a texture or buffer not released since. */
static int unchanged(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyFloat_Type || type == &PyLong_Type || type == &PyBool_Type)
    return 1;
  if (type == textureType)
    return member(value, textureDeletedOffset) == Py_False;
  if (type == bufferType)
    return member(value, bufferDeletedOffset) == Py_False;
  return 0;
}

/* The counts of a groups tuple the Python side checked: 1 with them, 0 when they are not three
   ints (which the Python way then says), -1 with an exception. */
static int groupCounts(PyObject* counts, GLuint* x, GLuint* y, GLuint* z) {
  if (!counts || !PyTuple_CheckExact(counts) || PyTuple_GET_SIZE(counts) != 3)
    return 0;
  return toUint(PyTuple_GET_ITEM(counts, 0), x) && toUint(PyTuple_GET_ITEM(counts, 1), y) &&
                 toUint(PyTuple_GET_ITEM(counts, 2), z)
             ? 1
             : -1;
}

/* 1 when the call may go straight to the library, with the kernel and counts; 0 for the Python
   way; -1 with an exception. */
static int dispatchable(PyObject* dict, PyObject* groups, PyObject* const* values,
                        PyObject* kwnames, void** kernel, GLuint* counts) {
  PyObject* handle = PyDict_GetItemWithError(dict, computeKeys[KEY_HANDLE]);
  PyObject* context = handle ? PyDict_GetItemWithError(dict, computeKeys[KEY_CONTEXT]) : NULL;
  PyObject* bound = context ? PyDict_GetItemWithError(dict, computeKeys[KEY_BOUND]) : NULL;
  if (!bound || !PyLong_CheckExact(handle) || !PyDict_CheckExact(bound) ||
      !PyObject_TypeCheck(context, contextType))
    return PyErr_Occurred() ? -1 : 0;
  if (member(context, contextSlotOffsets[CONTEXT_CLOSED]) != Py_False)
    return 0;
  PyObject* pending = member(context, contextSlotOffsets[CONTEXT_PENDING]);
  if (!pending)
    return 0;
  int queued = PyObject_IsTrue(pending);
  if (queued)
    return queued < 0 ? -1 : 0;
  PyObject* last = PyDict_GetItemWithError(dict, computeKeys[KEY_GROUPS]);
  if (last != groups)
    return PyErr_Occurred() ? -1 : 0;
  int counted = groupCounts(PyDict_GetItemWithError(dict, computeKeys[KEY_COUNTS]), &counts[0],
                            &counts[1], &counts[2]);
  if (counted <= 0)
    return PyErr_Occurred() ? -1 : counted;
  Py_ssize_t count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* held = PyDict_GetItemWithError(bound, PyTuple_GET_ITEM(kwnames, i));
    if (held != values[i] || !unchanged(held))
      return PyErr_Occurred() ? -1 : 0;
  }
  return toPointer(handle, kernel) ? 1 : -1;
}

static PyObject* compute_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  if (nargs == 1 && bound) {
    PyObject* dict = PyObject_GenericGetDict(self, NULL);
    if (!dict)
      return NULL;
    void* kernel = NULL;
    GLuint counts[3];
    int quick = dispatchable(dict, args[0], args + 1, kwnames, &kernel, counts);
    if (quick < 0) {
      Py_DECREF(dict);
      return NULL;
    }
    if (quick) {
      if (!library.gpgpuDispatch(kernel, counts[0], counts[1], counts[2])) {
        Py_DECREF(dict);
        return PyObject_CallMethodNoArgs(self, refusedName);
      }
      PyObject* timed = PyDict_GetItemWithError(dict, computeKeys[KEY_TIMED]);
      int set = timed ? PyDict_SetItem(dict, computeKeys[KEY_TIMED_RUN], timed) : -1;
      Py_DECREF(dict);
      if (set < 0)
        return PyErr_Occurred() ? NULL : PyErr_Format(PyExc_AttributeError, "_timed");
      Py_RETURN_NONE;
    }
    Py_DECREF(dict);
  }
  return callChecked(self, runChecked, args, nargs, kwnames);
}

static PyMethodDef computeRunMethod = {
    "run", (PyCFunction)(void (*)(void))compute_run, METH_FASTCALL | METH_KEYWORDS, NULL};
static PyObject* computeRunDoc;

/* A slot's offset in a class: the offset of its member descriptor, as readOffsets() reads it. */
static int slotOffset(PyObject* type, const char* name, Py_ssize_t* offset) {
  const char* const names[1] = {name};
  return readOffsets((PyTypeObject*)type, names, 1, offset);
}

/* install_compute(ComputeKernel, Texture, Buffer): puts run above on the ComputeKernel class,
   with its Python twin's docstring, after install(), whose Context it reads. */
static PyObject* native_install_compute(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(3);
  if (!contextType) {
    PyErr_SetString(PyExc_RuntimeError, "install_compute: install() was not called");
    return NULL;
  }
  for (int i = 0; i < 3; ++i) {
    if (!PyType_Check(args[i])) {
      PyErr_SetString(PyExc_TypeError,
                      "install_compute: expected the ComputeKernel, Texture and Buffer classes");
      return NULL;
    }
  }
  if (!runChecked && !(runChecked = PyUnicode_InternFromString("_run_checked")))
    return NULL;
  if (!refusedName && !(refusedName = PyUnicode_InternFromString("_refused")))
    return NULL;
  for (int i = 0; i < 7; ++i) {
    if (!computeKeys[i] && !(computeKeys[i] = PyUnicode_InternFromString(computeKeyNames[i])))
      return NULL;
  }
  if (!slotOffset(args[1], "deleted", &textureDeletedOffset) ||
      !slotOffset(args[2], "deleted", &bufferDeletedOffset))
    return NULL;
  Py_INCREF(args[1]);
  Py_XSETREF(textureType, (PyTypeObject*)args[1]);
  Py_INCREF(args[2]);
  Py_XSETREF(bufferType, (PyTypeObject*)args[2]);
  if (!computeRunDoc) {
    PyObject* twin = PyObject_GetAttr(args[0], runChecked);
    PyObject* doc = twin ? PyObject_GetAttrString(twin, "__doc__") : NULL;
    Py_XDECREF(twin);
    if (!doc)
      return NULL;
    computeRunDoc = PyBytes_FromFormat("run($self, groups, **bindings)\n--\n\n%s",
                                       PyUnicode_Check(doc) ? PyUnicode_AsUTF8(doc) : "");
    Py_DECREF(doc);
    if (!computeRunDoc)
      return NULL;
    computeRunMethod.ml_doc = PyBytes_AS_STRING(computeRunDoc);
  }
  PyObject* method = PyDescr_NewMethod((PyTypeObject*)args[0], &computeRunMethod);
  if (!method || PyObject_SetAttrString(args[0], "run", method) < 0) {
    Py_XDECREF(method);
    return NULL;
  }
  Py_DECREF(method);
  Py_RETURN_NONE;
}

/* create_kernel(source): the kernel's handle, as an int. */
static PyObject* native_create_kernel(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(1);
  const char* source = toText(args[0]);
  if (!source)
    return NULL;
  void* kernel = library.gpgpuCreateKernel(source);
  return kernel ? PyLong_FromVoidPtr(kernel) : fail();
}

/* create_elementwise(inputs, outputs, operation): the kernel's handle, as an int. */
static PyObject* native_create_elementwise(PyObject* self, PyObject* const* args,
                                           Py_ssize_t nargs) {
  (void)self;
  REQUIRE(3);
  const char* inputs = toText(args[0]);
  const char* outputs = inputs ? toText(args[1]) : NULL;
  const char* operation = outputs ? toText(args[2]) : NULL;
  if (!operation)
    return NULL;
  void* kernel = library.gpgpuCreateElementwise(inputs, outputs, operation);
  return kernel ? PyLong_FromVoidPtr(kernel) : fail();
}

static PyObject* native_destroy_kernel(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(1);
  void* kernel;
  if (!toPointer(args[0], &kernel))
    return NULL;
  library.gpgpuDestroyKernel(kernel);
  Py_RETURN_NONE;
}

/* set_texture(kernel, sampler, texture) */
static PyObject* native_set_texture(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(3);
  void* kernel;
  GLuint texture;
  const char* sampler;
  if (!toPointer(args[0], &kernel) || !(sampler = toText(args[1])) || !toUint(args[2], &texture))
    return NULL;
  return done(library.gpgpuSetTexture(kernel, sampler, texture));
}

/* set_floats(kernel, uniform, values) and set_ints(...): values a float (one value; set_floats
   only) or a contiguous buffer of 32-bit elements, float32 or int32 as the function says. */
static PyObject* setNumbers(PyObject* const* args, Py_ssize_t nargs, int floats) {
  REQUIRE(3);
  void* kernel;
  const char* uniform;
  if (!toPointer(args[0], &kernel) || !(uniform = toText(args[1])))
    return NULL;
  if (floats && PyFloat_CheckExact(args[2])) {
    float value = (float)PyFloat_AS_DOUBLE(args[2]);
    return done(library.gpgpuSetFloats(kernel, uniform, 1, &value));
  }
  Py_buffer view;
  if (PyObject_GetBuffer(args[2], &view, PyBUF_C_CONTIGUOUS) < 0)
    return NULL;
  if (view.len / 4 > INT_MAX) {
    PyBuffer_Release(&view);
    return PyErr_Format(PyExc_OverflowError, "%zd values do not fit a C int", view.len / 4);
  }
  int count = (int)(view.len / 4);
  int set = floats ? library.gpgpuSetFloats(kernel, uniform, count, (const float*)view.buf)
                   : library.gpgpuSetInts(kernel, uniform, count, (const int*)view.buf);
  PyBuffer_Release(&view);
  return done(set);
}

static PyObject* native_set_floats(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  return setNumbers(args, nargs, 1);
}

static PyObject* native_set_ints(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  return setNumbers(args, nargs, 0);
}

/* uniform_type(kernel, uniform): its GL type (0 for one the layer does not know). */
static PyObject* native_uniform_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(2);
  void* kernel;
  const char* uniform;
  if (!toPointer(args[0], &kernel) || !(uniform = toText(args[1])))
    return NULL;
  GLenum type = 0;
  if (!library.gpgpuUniformType(kernel, uniform, &type, NULL))
    return fail();
  return PyLong_FromUnsignedLong(type);
}

/* run(kernel, outputs): outputs one texture's name, or a contiguous buffer of GLuint names. */
static PyObject* native_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(2);
  void* kernel;
  if (!toPointer(args[0], &kernel))
    return NULL;
  if (PyLong_CheckExact(args[1])) {
    GLuint output;
    if (!toUint(args[1], &output))
      return NULL;
    return done(library.gpgpuRun(kernel, &output, 1));
  }
  Py_buffer view;
  if (PyObject_GetBuffer(args[1], &view, PyBUF_C_CONTIGUOUS) < 0)
    return NULL;
  int ran = library.gpgpuRun(kernel, (const GLuint*)view.buf, (int)(view.len / sizeof(GLuint)));
  PyBuffer_Release(&view);
  return done(ran);
}

/* iterate(kernel, sampler, first, second, steps) */
static PyObject* native_iterate(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(5);
  void* kernel;
  const char* sampler;
  GLuint first, second;
  int steps;
  if (!toPointer(args[0], &kernel) || !(sampler = toText(args[1])) || !toUint(args[2], &first) ||
      !toUint(args[3], &second) || !toInt(args[4], &steps))
    return NULL;
  return done(library.gpgpuIterate(kernel, sampler, first, second, steps));
}

/* iterate_until(kernel, sampler, first, second, most, every, tolerance): the steps run. */
static PyObject* native_iterate_until(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(7);
  void* kernel;
  const char* sampler;
  GLuint first, second;
  int most, every;
  double tolerance = PyFloat_AsDouble(args[6]);
  if (!toPointer(args[0], &kernel) || !(sampler = toText(args[1])) || !toUint(args[2], &first) ||
      !toUint(args[3], &second) || !toInt(args[4], &most) || !toInt(args[5], &every) ||
      PyErr_Occurred())
    return NULL;
  int steps = 0;
  if (!library.gpgpuIterateUntil(kernel, sampler, first, second, most, every, tolerance, &steps))
    return fail();
  return PyLong_FromLong(steps);
}

static PyObject* native_time_runs(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(2);
  void* kernel;
  int enabled = PyObject_IsTrue(args[1]);
  if (!toPointer(args[0], &kernel) || enabled < 0)
    return NULL;
  return done(library.gpgpuTimeRuns(kernel, enabled));
}

/* run_seconds(kernel): gpgpuRunSeconds()'s value, negative when there is none (error() says
   why): whether that is a refusal only the package knows, from which runs it asked to time. */
static PyObject* native_run_seconds(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(1);
  void* kernel;
  if (!toPointer(args[0], &kernel))
    return NULL;
  return PyFloat_FromDouble(library.gpgpuRunSeconds(kernel));
}

/* reduce(texture, x, y, width, height, op): gpgpuReduce's four values, as a tuple. */
static PyObject* native_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(6);
  GLuint texture;
  int x, y, width, height, op;
  if (!toUint(args[0], &texture) || !toInt(args[1], &x) || !toInt(args[2], &y) ||
      !toInt(args[3], &width) || !toInt(args[4], &height) || !toInt(args[5], &op))
    return NULL;
  double result[4] = {0.0, 0.0, 0.0, 0.0};
  if (!library.gpgpuReduce(texture, x, y, width, height, op, result))
    return fail();
  return Py_BuildValue("(dddd)", result[0], result[1], result[2], result[3]);
}

/* create_reduction(inputs, result, map, op): the kernel's handle, as an int. */
static PyObject* native_create_reduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(4);
  const char* inputs = toText(args[0]);
  const char* result = inputs ? toText(args[1]) : NULL;
  const char* map = result ? toText(args[2]) : NULL;
  int op;
  if (!map || !toInt(args[3], &op))
    return NULL;
  void* kernel = library.gpgpuCreateReduction(inputs, result, map, op);
  return kernel ? PyLong_FromVoidPtr(kernel) : fail();
}

/* run_reduction(kernel, x, y, width, height): four doubles, the components the result has first. */
static PyObject* native_run_reduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(5);
  void* kernel;
  int x, y, width, height;
  if (!toPointer(args[0], &kernel) || !toInt(args[1], &x) || !toInt(args[2], &y) ||
      !toInt(args[3], &width) || !toInt(args[4], &height))
    return NULL;
  double result[4] = {0.0, 0.0, 0.0, 0.0};
  if (!library.gpgpuRunReduction(kernel, x, y, width, height, result))
    return fail();
  return Py_BuildValue("(dddd)", result[0], result[1], result[2], result[3]);
}

/* scan(texture, x, y, width, height, op, exclusive, output): gpgpuScan, None on success. */
static PyObject* native_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(8);
  GLuint texture, output;
  int x, y, width, height, op, exclusive;
  if (!toUint(args[0], &texture) || !toInt(args[1], &x) || !toInt(args[2], &y) ||
      !toInt(args[3], &width) || !toInt(args[4], &height) || !toInt(args[5], &op) ||
      !toInt(args[6], &exclusive) || !toUint(args[7], &output))
    return NULL;
  if (!library.gpgpuScan(texture, x, y, width, height, op, exclusive, output))
    return fail();
  Py_RETURN_NONE;
}

/* compact(texture, x, y, width, height, keep, channel, output): gpgpuCompact's count. */
static PyObject* native_compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(8);
  GLuint texture, keep, output;
  int x, y, width, height, channel;
  if (!toUint(args[0], &texture) || !toInt(args[1], &x) || !toInt(args[2], &y) ||
      !toInt(args[3], &width) || !toInt(args[4], &height) || !toUint(args[5], &keep) ||
      !toInt(args[6], &channel) || !toUint(args[7], &output))
    return NULL;
  unsigned int count = 0;
  if (!library.gpgpuCompact(texture, x, y, width, height, keep, channel, output, &count))
    return fail();
  return PyLong_FromUnsignedLong(count);
}

/* sort(keys, x, y, width, height, values): gpgpuSort, None on success. */
static PyObject* native_sort(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(6);
  GLuint keys, values;
  int x, y, width, height;
  if (!toUint(args[0], &keys) || !toInt(args[1], &x) || !toInt(args[2], &y) ||
      !toInt(args[3], &width) || !toInt(args[4], &height) || !toUint(args[5], &values))
    return NULL;
  if (!library.gpgpuSort(keys, x, y, width, height, values))
    return fail();
  Py_RETURN_NONE;
}

/* histogram(texture, channel, low, high, counts): counts a writeable buffer of uint32, one
   element a bin. */
static PyObject* native_histogram(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(5);
  GLuint texture;
  int channel;
  double low = PyFloat_AsDouble(args[2]), high = PyFloat_AsDouble(args[3]);
  if (!toUint(args[0], &texture) || !toInt(args[1], &channel) || PyErr_Occurred())
    return NULL;
  Py_buffer view;
  if (PyObject_GetBuffer(args[4], &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0)
    return NULL;
  if (view.len / 4 > INT_MAX) {
    PyBuffer_Release(&view);
    return PyErr_Format(PyExc_OverflowError, "%zd bins do not fit a C int", view.len / 4);
  }
  int counted = library.gpgpuHistogram(texture, channel, (int)(view.len / 4), low, high,
                                  (unsigned int*)view.buf);
  PyBuffer_Release(&view);
  return done(counted);
}

/* download_async(texture, x, y, width, height): the transfer's handle, as an int. */
static PyObject* native_download_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(5);
  GLuint texture;
  int x, y, width, height;
  if (!toUint(args[0], &texture) || !toInt(args[1], &x) || !toInt(args[2], &y) ||
      !toInt(args[3], &width) || !toInt(args[4], &height))
    return NULL;
  void* transfer = library.gpgpuDownloadAsync(texture, x, y, width, height);
  return transfer ? PyLong_FromVoidPtr(transfer) : fail();
}

/* transfer_ready(transfer): whether it is done; GpgpuError when it cannot be asked. */
static PyObject* native_transfer_ready(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(1);
  void* transfer;
  if (!toPointer(args[0], &transfer))
    return NULL;
  const int ready = library.gpgpuTransferReady(transfer);
  return ready < 0 ? fail() : PyBool_FromLong(ready);
}

/* transfer_finish(transfer, out): waits, and copies into out, a writeable contiguous buffer
   the package checked; the transfer is spent either way. */
static PyObject* native_transfer_finish(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(2);
  void* transfer;
  if (!toPointer(args[0], &transfer))
    return NULL;
  Py_buffer view;
  if (PyObject_GetBuffer(args[1], &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) {
    library.gpgpuTransferCancel(transfer);
    return NULL;
  }
  int finished = library.gpgpuTransferFinish(transfer, view.buf, (size_t)view.len);
  PyBuffer_Release(&view);
  return done(finished);
}

static PyObject* native_transfer_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(1);
  void* transfer;
  if (!toPointer(args[0], &transfer))
    return NULL;
  library.gpgpuTransferCancel(transfer);
  Py_RETURN_NONE;
}

static PyObject* native_finish(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self, (void)args;
  REQUIRE(0);
  return done(library.gpgpuFinish());
}

/* A byte count or offset of a storage buffer: the package has checked that it is an int from 0
   to SIZE_MAX. */
static int toSize(PyObject* value, size_t* result) {
  size_t n = PyLong_AsSize_t(value);
  if (n == (size_t)-1 && PyErr_Occurred())
    return 0;
  *result = n;
  return 1;
}

/*
 * The memory of a storage buffer's upload or download: a C-contiguous numpy array of any dtype
 * (read through numpy's accessors, as the transfers' arrays are), or for an upload any other
 * C-contiguous object with the buffer protocol (bytes, bytearray, memoryview). Bytes are bytes
 * here: the dtype and the count are the package's to check, the range the library's. Returns 1
 * with the memory in *data and *bytes, and view filled (to release) when it came through the
 * buffer protocol; 0 with an exception.
 */
static int bufferMemory(PyObject* obj, int writable, void** data, size_t* bytes, Py_buffer* view) {
  view->obj = NULL;
  if (PyArray_Check(obj)) {
    PyArrayObject* array = (PyArrayObject*)obj;
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
      PyErr_SetString(PyExc_ValueError, "expected a C-contiguous array");
      return 0;
    }
    if (writable && PyArray_FailUnlessWriteable(array, "out") < 0)
      return 0;
    *data = PyArray_DATA(array);
    *bytes = (size_t)PyArray_NBYTES(array);
    return 1;
  }
  if (writable) {
    PyErr_Format(PyExc_TypeError, "expected a numpy array, got %s", Py_TYPE(obj)->tp_name);
    return 0;
  }
  if (PyObject_GetBuffer(obj, view, PyBUF_C_CONTIGUOUS) < 0)
    return 0;
  *data = view->buf;
  *bytes = (size_t)view->len;
  return 1;
}

/* create_buffer(bytes): the new storage buffer's name. */
static PyObject* native_create_buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(1);
  size_t bytes;
  GLuint name = 0;
  if (!toSize(args[0], &bytes))
    return NULL;
  return library.gpgpuCreateBuffer(bytes, &name) ? PyLong_FromUnsignedLong(name) : fail();
}

/* upload_buffer(buffer, offset, data): data's bytes into the buffer from offset on. */
static PyObject* native_upload_buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(3);
  GLuint name;
  size_t offset, bytes;
  void* data;
  Py_buffer view;
  if (!toUint(args[0], &name) || !toSize(args[1], &offset) ||
      !bufferMemory(args[2], 0, &data, &bytes, &view))
    return NULL;
  int copied = library.gpgpuUploadBuffer(name, offset, data, bytes);
  if (view.obj)
    PyBuffer_Release(&view);
  return done(copied);
}

/* download_buffer(buffer, offset, out, bytes): bytes bytes of the buffer from offset on into
   out, a C-contiguous numpy array of exactly that many bytes. out None claims bytes with no
   memory behind them: for a range the package knows to be past the buffer's end, which the
   library refuses in its words before it looks at the memory, as it refuses NULL for any range
   that is inside. So no array of a size that was never there is made to be refused. */
static PyObject* native_download_buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(4);
  GLuint name;
  size_t offset, bytes, room = 0;
  void* data = NULL;
  Py_buffer view;
  if (!toUint(args[0], &name) || !toSize(args[1], &offset) || !toSize(args[3], &bytes))
    return NULL;
  if (args[2] != Py_None) {
    if (!bufferMemory(args[2], 1, &data, &room, &view))
      return NULL;
    if (room != bytes) {
      PyErr_Format(PyExc_ValueError, "out holds %zu bytes, not the %zu read", room, bytes);
      return NULL;
    }
  }
  return done(library.gpgpuDownloadBuffer(name, offset, data, bytes));
}

/* buffer_size(buffer): its size in bytes, as the library keeps it. */
static PyObject* native_buffer_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(1);
  GLuint name;
  size_t bytes = 0;
  if (!toUint(args[0], &name))
    return NULL;
  return library.gpgpuBufferSize(name, &bytes) ? PyLong_FromSize_t(bytes) : fail();
}

static PyObject* native_delete_buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(1);
  GLuint name;
  if (!toUint(args[0], &name))
    return NULL;
  return done(library.gpgpuDeleteBuffer(name));
}

/* create_compute_kernel(source): the kernel's handle, as an int. */
static PyObject* native_create_compute_kernel(PyObject* self, PyObject* const* args,
                                              Py_ssize_t nargs) {
  (void)self;
  REQUIRE(1);
  const char* source = toText(args[0]);
  if (!source)
    return NULL;
  void* kernel = library.gpgpuCreateComputeKernel(source);
  return kernel ? PyLong_FromVoidPtr(kernel) : fail();
}

/* set_image(kernel, image, texture, access) */
static PyObject* native_set_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(4);
  void* kernel;
  const char* image;
  GLuint texture;
  int access;
  if (!toPointer(args[0], &kernel) || !(image = toText(args[1])) || !toUint(args[2], &texture) ||
      !toInt(args[3], &access))
    return NULL;
  return done(library.gpgpuSetImage(kernel, image, texture, access));
}

/* set_buffer(kernel, block, buffer) */
static PyObject* native_set_buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(3);
  void* kernel;
  const char* block;
  GLuint buffer;
  if (!toPointer(args[0], &kernel) || !(block = toText(args[1])) || !toUint(args[2], &buffer))
    return NULL;
  return done(library.gpgpuSetBuffer(kernel, block, buffer));
}

/* dispatch(kernel, x, y, z): the work groups, each a GLuint the package checked. */
static PyObject* native_dispatch(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  REQUIRE(4);
  void* kernel;
  GLuint x, y, z;
  if (!toPointer(args[0], &kernel) || !toUint(args[1], &x) || !toUint(args[2], &y) ||
      !toUint(args[3], &z))
    return NULL;
  return done(library.gpgpuDispatch(kernel, x, y, z));
}

#define FUNCTION(name) {#name, (PyCFunction)(void (*)(void))native_##name, METH_FASTCALL, NULL}

static PyMethodDef functions[] = {
  FUNCTION(bind),
  FUNCTION(install),
  FUNCTION(install_compute),
  FUNCTION(error),
  FUNCTION(format_table),
  FUNCTION(uniform_type_table),
  FUNCTION(init),
  FUNCTION(init_context),
  FUNCTION(deinit),
  FUNCTION(create_texture),
  FUNCTION(create_texture_from),
  FUNCTION(delete_texture),
  FUNCTION(set_sampling),
  FUNCTION(upload),
  FUNCTION(download),
  FUNCTION(create_kernel),
  FUNCTION(create_elementwise),
  FUNCTION(create_reduction),
  FUNCTION(run_reduction),
  FUNCTION(destroy_kernel),
  FUNCTION(set_texture),
  FUNCTION(set_floats),
  FUNCTION(set_ints),
  FUNCTION(uniform_type),
  FUNCTION(run),
  FUNCTION(iterate),
  FUNCTION(iterate_until),
  FUNCTION(time_runs),
  FUNCTION(run_seconds),
  FUNCTION(reduce),
  FUNCTION(scan),
  FUNCTION(compact),
  FUNCTION(sort),
  FUNCTION(histogram),
  FUNCTION(download_async),
  FUNCTION(transfer_ready),
  FUNCTION(transfer_finish),
  FUNCTION(transfer_cancel),
  FUNCTION(finish),
  FUNCTION(create_buffer),
  FUNCTION(upload_buffer),
  FUNCTION(download_buffer),
  FUNCTION(buffer_size),
  FUNCTION(delete_buffer),
  FUNCTION(create_compute_kernel),
  FUNCTION(set_image),
  FUNCTION(set_buffer),
  FUNCTION(dispatch),
  {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
  PyModuleDef_HEAD_INIT, "gpgpu._native",
  "The package's calls of libgpgpu's gpgpu... functions (see the source's opening comment).", -1,
  functions, NULL, NULL, NULL, NULL,
};

/* numpy's C interface is a table of functions that numpy's own module hands out: fetched once
   here, before any transfer reads an array through it. A numpy that cannot be imported, or one
   of another ABI than the headers this module was built with (a RuntimeError of numpy's), makes
   the import fail as an ImportError in numpy's words: the package then says the module cannot be
   used, as it does for a module that is missing. */
PyMODINIT_FUNC PyInit__native(void) {
  if (_import_array() < 0) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_NormalizeException(&type, &value, &traceback);
      PyObject* reason = value ? PyObject_Str(value) : NULL;
      if (reason)
        PyErr_Format(PyExc_ImportError, "gpgpu._native cannot use this numpy: %U", reason);
      Py_XDECREF(reason);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
    }
    return NULL;
  }
  return PyModule_Create(&module);
}
