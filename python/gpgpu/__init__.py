"""gpgpu: textures, fragment-shader kernels and their results on the GPU, for numpy.

A texel array is a C-contiguous numpy array of the texture's dtype (float32, float16, int32,
uint32 or uint8) with shape (height, width) for one channel and (height, width, channels) for two
or four: the channels of each texel, row 0 the bottom row of the texture, exactly the memory the
library hands to the GL. The classes are Context (gpgpu.init()), Texture (Context.texture()),
Kernel (Context.kernel()), ComputeKernel (Context.compute()), Buffer (Context.buffer()) and
AsyncDownload (Texture.download_async()); help() on each gives its arguments, results, errors and
an example. The manual by topic is docs/ in the source tree.

    import numpy as np, gpgpu

    with gpgpu.init(width=1024, height=1024) as ctx:     # or gpgpu.init(array)
        x = ctx.texture(xs)                              # from an (h, w, 4) float32 array
        y = ctx.texture(ys)
        out = ctx.texture(width=1024, height=1024)       # zero-filled
        saxpy = ctx.kernel(SOURCE)                       # GpgpuError carrying the compile log
        saxpy.run(out, x=x, y=y, alpha=2.5)              # textures bind samplers, numbers uniforms
        result = out.download()                          # a new (h, w, 4) float32 array
        out.download(out=buf)                            # into buf, returned; no allocation
        part = out.download(rect=(x0, y0, w, h))         # an (h, w, 4) part
        y.upload(block, at=(x0, y0))
        saxpy.timed = True                               # or ctx.kernel(SOURCE, timed=True)
        saxpy.run(out)
        print(saxpy.gpu_seconds)                         # GPU time of the last run, or None
    # leaving the block releases the context, also when the block raised; init() may follow

Every operation is one call of the library's gpgpu... functions, which check everything the GL
would choke on and return instead of ending the process: a refusal comes back as GpgpuError
carrying the library's own line (gpgpuError()), such as "gpgpuCreateTexture: width 20000 is
beyond this GL's GL_MAX_TEXTURE_SIZE, 16384", or a compiler's log. A wrong Python type raises
TypeError, a wrong shape or layout ValueError, before the library is called. Arrays are never
converted behind the caller's back: a float64 or non-contiguous array raises unless the call is
given convert=True, which then sends a contiguous float32 copy.

The context belongs to the thread that called init(); contexts come in sequence (release(), then
init() again), and a released context's textures and kernels raise. Every object has release()
(ModernGL's verb): Context.close() and Texture.delete(), their first names, stay as aliases of it.
A texture, kernel or context dropped without release() is released when the garbage collector
finalises it: at once on its context's thread, else at that thread's next call (no GL call is made
on another thread). gpgpu.current() returns the context that is up (or None), to release it where
its Context is no longer at hand.

The functions of the first interface (setup_texture, upload, download, check_errors, ...) stay for
hosts that draw with PyOpenGL and for code written against the library's fixed interface; see
gpgpu.interop.
"""

from ._version import __version__
from .context import Context, current, init, load
from .errors import FramebufferStatus, GLError, GpgpuError, InitError
from .interop import (check_errors, create_texture, delete_texture, download, error_text,
                      framebuffer_complete, framebuffer_status, print_program_info_log,
                      print_shader_info_log, program_info_log, setup_texture, shader_info_log,
                      upload)
from .compute import Buffer, ComputeKernel
from .kernel import Kernel
from .texture import Texture

__all__ = [
    "__version__", "GpgpuError", "InitError", "GLError", "FramebufferStatus",
    "Context", "Texture", "Kernel", "load", "init", "current",
    "ComputeKernel", "Buffer",
    "setup_texture", "create_texture", "delete_texture", "upload", "download",
    "check_errors", "error_text", "framebuffer_complete", "framebuffer_status",
    "print_shader_info_log", "shader_info_log", "print_program_info_log", "program_info_log",
]
