// The C++ classes of kernel.hpp: the C functions' failures as exceptions with their text, owners
// that release what they own once (moved-from ones nothing), and the whole of a one-pass host.

#include "child.h"
#include "kernel_host.h"

#include <kernel.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::runInChild;

static_assert(!std::is_copy_constructible_v<gpgpu::Context> &&
                  !std::is_copy_constructible_v<gpgpu::Texture> &&
                  !std::is_copy_constructible_v<gpgpu::Kernel>,
              "one owner per GL object");
static_assert(std::is_nothrow_move_constructible_v<gpgpu::Context> &&
                  std::is_nothrow_move_constructible_v<gpgpu::Texture> &&
                  std::is_nothrow_move_constructible_v<gpgpu::Kernel>,
              "owners move");

namespace {

// The text of the exception body throws, or "no exception".
template <typename Body>
std::string thrown(Body body) {
  try {
    body();
  } catch (const gpgpu::Error& error) {
    return gpgpu_test::escaped(error.what());
  }
  return "no exception";
}

}  // namespace

// Two outputs from one run, set with chained setters, read back into a vector: exact.
TEST(KernelHpp, AOnePassHostComputesExactly) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpu::Context context(4, 3);
    std::vector<float> x(4 * 4 * 3);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * static_cast<float>(i) - 7.0f;
    gpgpu::Texture input(4, 3, x), sum(4, 3), product(4, 3);
    gpgpu::Kernel kernel(
        "uniform sampler2D x; uniform float a; uniform vec2 b; uniform int n;\n"
        "void main() { vec4 v = texture2D(x, gl_TexCoord[0].st);\n"
        "  gl_FragData[0] = v + a + b.y + float(n); gl_FragData[1] = v * b.x; }");
    kernel.set("x", input).set("a", 1.0f).set("b", {2.0f, 0.25f}).set("n", 3);
    kernel.timeRuns().run(sum, product);
    const std::vector<float> s = sum.download();
    std::vector<float> p;
    product.download(p);
    size_t wrong = 0;
    for (size_t i = 0; i < x.size(); ++i) wrong += s[i] != x[i] + 4.25f || p[i] != x[i] * 2.0f;
    facts.add("wrong", wrong, " of ", s.size(), " ", p.size());
    facts.add("seconds", kernel.seconds() >= 0.0);
    kernel.timeRuns(false).run(sum, product);
    facts.add("untimed", kernel.seconds());
    return 0;
  });
  EXPECT_EQ(r.facts, "wrong=0 of 48 48\nseconds=1\nuntimed=-1\n");
  EXPECT_EQ(r.out + r.err, "");
}

// An Elementwise is a Kernel made from declarations: set and run as one, exact, and a refusal of
// its declarations is an Error with the C text. A Reduction gives a value per component.
TEST(KernelHpp, ElementwiseAndReductionKernelsRunAsKernels) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpu::Context context(4, 3);
    std::vector<float> x(4 * 4 * 3), y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = 0.5f * static_cast<float>(i) - 7.0f;
      y[i] = 0.25f * static_cast<float>(i);
    }
    gpgpu::Texture xs(4, 3, x), ys(4, 3, y), z(4, 3);
    gpgpu::Elementwise saxpy("vec4 x, vec4 y, uniform float a", "vec4 z", "z = a * x + y");
    saxpy.set("x", xs).set("y", ys).set("a", 2.0f).run(z);
    const std::vector<float> s = z.download();
    size_t wrong = 0;
    for (size_t i = 0; i < x.size(); ++i) wrong += s[i] != 2.0f * x[i] + y[i];
    facts.add("wrong", wrong);
    facts.add("refused", thrown([] { gpgpu::Elementwise k(std::string("vec4 x"), "", "z = x"); }));
    gpgpu::Reduction dot("vec4 x, vec4 y", "float", "dot(x, y)", GPGPU_SUM);
    dot.set("x", xs).set("y", ys);
    double expected = 0.0;
    for (size_t i = 0; i < x.size(); ++i) expected += static_cast<double>(x[i]) * y[i];
    const std::vector<double> got = dot.run(gpgpu::Rect{0, 0, 4, 3});
    facts.add("dot", got.size(), " ", got[0] == expected);
    gpgpu::Reduction most("vec4 x", "vec2", "x.xy + vec2(i)", GPGPU_MAX);
    most.set("x", xs);
    facts.add("max", most.run(gpgpu::Rect{1, 1, 2, 2}).size());
    return 0;
  });
  EXPECT_EQ(r.facts,
            "wrong=0\nrefused=gpgpuCreateElementwise: outputs '' declares none; a kernel writes "
            "at least one\ndot=1 1\nmax=2\n");
  EXPECT_EQ(r.out + r.err, "");
}

// An owned context, by the constructor's option, computes the same, leaves the kernel's program in
// use after a run (nothing is put back), and setGlState() takes it back to careful, which does.
TEST(KernelHpp, AnOwnedContextComputesTheSameAndPutsNothingBack) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpu::Context context(2, 2, gpgpu::GlState::owned);
    gpgpu::Texture input(2, 2, std::vector<float>(16, 1.5f)), output(2, 2);
    gpgpu::Kernel kernel(
        "uniform sampler2D x;\n"
        "void main() { gl_FragColor = 2.0 * texture2D(x, gl_TexCoord[0].st); }");
    kernel.set("x", input).run(output);
    GLint program = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    facts.add("owned", output.download() == std::vector<float>(16, 3.0f), " program=", program != 0);
    context.setGlState(gpgpu::GlState::careful);
    glUseProgram(0);
    kernel.run(output);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    facts.add("careful", output.download() == std::vector<float>(16, 3.0f), " program=", program);
    return 0;
  });
  EXPECT_EQ(r.facts, "owned=1 program=1\ncareful=1 program=0\n");
  EXPECT_EQ(r.out + r.err, "");
}

// Iterations: the texture iterate() gives is the one the count says, iterateUntil() gives the
// steps it ran, and a refusal is an Error with the C text.
TEST(KernelHpp, IterationsGiveTheirResult) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpu::Context context(2, 2);
    gpgpu::Texture a(3, 2, std::vector<float>(4 * 3 * 2, 1.0f)), b(3, 2), c(3, 2, GL_R32F);
    gpgpu::Kernel half(
        "#version 130\nuniform sampler2D x; out vec4 r;\n"
        "void main() { r = 0.5 * texelFetch(x, ivec2(gl_FragCoord.xy), 0); }\n");
    const gpgpu::Texture& odd = half.iterate("x", a, b, 3);
    facts.add("odd", &odd == &b, " ", odd.download()[5]);
    const gpgpu::Texture& even = half.iterate("x", b, a, 2);
    facts.add("even", &even == &b, " ", even.download()[5]);
    // From 2^-5 the change after step k is 2^-(5 + k): at most 2^-10 from step 5.
    const int steps = half.iterateUntil("x", b, a, 100, 1, 1.0 / 1024);
    facts.add("until", steps, " ", (steps % 2 == 0 ? b : a).download()[0]);
    facts.add("refused", thrown([&] { half.iterate("x", a, c, 1); }));
    return 0;
  });
  EXPECT_EQ(r.facts,
            "odd=1 0.125\neven=1 0.03125\nuntil=5 0.000976562\n"
            "refused=gpgpuIterate: first 2 is 3 x 2 GL_RGBA32F, second 4 3 x 2 GL_R32F; an "
            "iteration's textures are of one size and format\n");
  EXPECT_EQ(r.out + r.err, "");
}

// Each failure is a gpgpu::Error with the C function's line; the objects stay usable after it.
TEST(KernelHpp, FailuresAreErrorsWithTheCText) {
  const ChildResult r = runInChild([](Facts& facts) {
    facts.add("no context", thrown([] { gpgpu::Texture t(2, 2); }));
    facts.add("short data", thrown([] { gpgpu::Context c(4, 4, std::vector<float>(63)); }));
    gpgpu::Context context(2, 2);
    facts.add("second context", thrown([] { gpgpu::Context c(2, 2); }));
    gpgpu::Texture t(2, 2);
    facts.add("short upload", thrown([&] { t.upload(std::vector<float>(15)); }));
    facts.add("compile", thrown([] { gpgpu::Kernel k("void main() { nonsense; }"); }).substr(0, 4));
    gpgpu::Kernel k("uniform float a; void main() { gl_FragColor = vec4(a); }");
    facts.add("uniform", thrown([&] { k.set("b", 1.0f); }));
    facts.add("int for float", thrown([&] { k.set("a", 1); }));
    const std::string ran = thrown([&] { k.set("a", 2.0).run(t); });
    facts.add("still runs", ran, " ", t.download()[0]);
    return 0;
  });
  EXPECT_EQ(r.facts,
            "no context=gpgpuCreateTexture: no context is up; gpgpuInit() or glInit() brings one "
            "up\n"
            "short data=gpgpu::Context: data holds 63 floats, fewer than the 4 x 4 x 4 of the "
            "domain\n"
            "second context=gpgpuInit: a context is up already; glDeInit() or gpgpuDeInit() "
            "releases it before another bring-up\n"
            "short upload=gpgpuUpload: count 15 is below the 16 floats (4 x 2 x 2) of the "
            "rectangle\n"
            "compile=0:1(\n"
            "uniform=gpgpuSetFloats: 'b' is no active uniform of the kernel (one the compiler "
            "found unused is not active); its active uniforms: float a\n"
            "int for float=gpgpuSetInts: uniform 'a' is a float, which gpgpuSetFloats() sets\n"
            "still runs=no exception 2\n");
  EXPECT_EQ(r.out + r.err, "");
}

// A moved-from owner releases nothing; the one moved to releases once; a Context that goes out of
// scope releases the context, and another may then be made.
TEST(KernelHpp, OwnersReleaseOnceAndMoveTheirObject) {
  const ChildResult r = runInChild([](Facts& facts) {
    {
      gpgpu::Context first(2, 2);
      gpgpu::Context moved(std::move(first));
      gpgpu::Texture a(2, 2);
      const GLuint name = a.name();
      gpgpu::Texture b(std::move(a));
      facts.add("moved texture", a.name() == 0u, " ", b.name() == name, " ",
                glIsTexture(name) == GL_TRUE);
      gpgpu::Texture c(1, 1);
      const GLuint replaced = c.name();
      c = std::move(b);
      facts.add("assigned", c.name() == name, " old deleted=", glIsTexture(replaced) == GL_FALSE);
      gpgpu::Kernel k("void main() { gl_FragColor = vec4(1.0); }");
      gpgpu::Kernel other(std::move(k));
      other.run(c);
      facts.add("kernel ran", c.download()[3]);
      const GLuint kept = c.release();
      facts.add("released", c.name(), " ", glIsTexture(kept) == GL_TRUE);
    }
    facts.add("context gone", gpgpu_test::contextHeld());
    gpgpu::Context again(3, 3);
    facts.add("another", gpgpu_test::contextHeld(), " ", again.width(), "x", again.height());
    return 0;
  });
  EXPECT_EQ(r.facts,
            "moved texture=1 1 1\nassigned=1 old deleted=1\nkernel ran=1\nreleased=0 1\n"
            "context gone=0\nanother=1 3x3\n");
  EXPECT_EQ(r.out + r.err, "");
}

// A texture of each element type moves its elements exactly; an array of another element type
// than the format's throws naming both, before the GL is asked; a moved texture keeps its format.
TEST(KernelHpp, TexturesOfEachFormatTakeArraysOfItsElementTypeOnly) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpu::Context context(2, 2);
    gpgpu::Texture counts(3, 2, std::vector<uint32_t>{0u, 1u, 0xffffffffu, 7u, 8u, 9u}, GL_R32UI);
    const std::vector<uint32_t> back = counts.download<uint32_t>();
    facts.add("uint", counts.format() == GL_R32UI, counts.channels(), " ",
              back == std::vector<uint32_t>{0u, 1u, 0xffffffffu, 7u, 8u, 9u});
    gpgpu::Texture ints(1, 1, GL_RG32I);
    ints.upload(std::vector<int32_t>{INT32_MIN, -5});
    facts.add("int", ints.download<int32_t>() == std::vector<int32_t>{INT32_MIN, -5});
    gpgpu::Texture halves(2, 1, GL_R16F);
    halves.upload(std::vector<uint16_t>{0x7e01, 0x0001});
    facts.add("half", halves.download<uint16_t>() == std::vector<uint16_t>{0x7e01, 0x0001});
    gpgpu::Texture bytes(2, 1, std::vector<uint8_t>{0, 255, 1, 2, 3, 4, 5, 6}, GL_RGBA8);
    uint8_t part[4] = {};
    bytes.download(1, 0, 1, 1, part, 4);
    facts.add("bytes", int(part[0]), int(part[3]));
    gpgpu::Texture one(2, 2, GL_R32F);
    std::vector<float> floats;
    one.download(floats);
    facts.add("floats", floats.size());
    facts.add("float into uint", thrown([&] { counts.upload(std::vector<float>(6)); }));
    facts.add("uint from float",
              thrown([&] { std::vector<uint32_t> out; one.download(out); }));
    facts.add("short count", thrown([&] { counts.upload(std::vector<uint32_t>(5)); }));
    gpgpu::Texture moved(std::move(counts));
    facts.add("moved", moved.format() == GL_R32UI, moved.channels());
    facts.add("refused format", thrown([] { gpgpu::Texture t(2, 2, GL_RGB8); }));
    return 0;
  });
  EXPECT_EQ(r.facts.substr(0, r.facts.find("float into uint")),
            "uint=11 1\nint=1\nhalf=1\nbytes=36\nfloats=4\n");
  EXPECT_NE(r.facts.find("float into uint=gpgpu::Texture::upload: texture "), std::string::npos);
  EXPECT_NE(r.facts.find(" is GL_R32UI, whose elements are uint32, not float\n"),
            std::string::npos);
  EXPECT_NE(r.facts.find(" is GL_R32F, whose elements are float32, not uint32_t\n"),
            std::string::npos);
  EXPECT_NE(r.facts.find("short count=gpgpuUploadBytes: bytes 20 is below the 24 bytes (3 x 2 "
                         "texels of 4) of the rectangle\n"),
            std::string::npos);
  EXPECT_NE(r.facts.find("moved=11\nrefused format=gpgpuCreateTextureFormat: internalFormat "
                         "0x8051 is none of GL_R32F,"),
            std::string::npos);
  EXPECT_EQ(r.out + r.err, "");
}

// Assigning to an owner releases what it owned before it takes the other's: a Context its context
// (so another may be brought up), a Kernel its program (as a host sees by the program names in use).
TEST(KernelHpp, MoveAssignmentReleasesWhatTheTargetOwned) {
  const ChildResult r = runInChild([](Facts& facts) {
    {
      gpgpu::Context first(2, 2);
      gpgpu::Context owner(std::move(first));
      owner = std::move(first);  // first owns nothing now
      facts.add("context after assignment", gpgpu_test::contextHeld());
    }
    gpgpu::Context context(2, 2);
    // The program names in use (shaders share their name space, but glIsProgram tells them).
    const auto programs = [] {
      std::set<GLuint> names;
      for (GLuint name = 1; name < 256; ++name) {
        if (glIsProgram(name)) names.insert(name);
      }
      return names;
    };
    const char* source = "void main() { gl_FragColor = vec4(1.0); }";
    gpgpu::Kernel kept(source);
    std::set<GLuint> expected = programs();
    gpgpu::Kernel replaced(source);
    const size_t withReplaced = programs().size();
    const std::set<GLuint> before = programs();
    gpgpu::Kernel other(source);
    for (GLuint name : programs()) {
      if (before.count(name) == 0) expected.insert(name);  // the other kernel's program
    }
    replaced = std::move(other);
    facts.add("programs", withReplaced, " ", programs() == expected);
    gpgpu::Texture out(1, 1);
    replaced.run(out);
    facts.add("the kernel moved in runs", out.download()[0]);
    return 0;
  });
  EXPECT_EQ(r.facts, "context after assignment=0\nprograms=2 1\nthe kernel moved in runs=1\n");
  EXPECT_EQ(r.out + r.err, "");
}

static_assert(!std::is_copy_constructible_v<gpgpu::Buffer> &&
                  !std::is_copy_constructible_v<gpgpu::ComputeKernel> &&
                  std::is_nothrow_move_constructible_v<gpgpu::Buffer> &&
                  std::is_nothrow_move_constructible_v<gpgpu::ComputeKernel>,
              "one owner per buffer and compute kernel, and they move");
static_assert(!std::is_convertible_v<gpgpu::ComputeKernel*, gpgpu::Kernel*>,
              "a compute kernel dispatches; it is no Kernel that runs");

namespace {

// GLSL 3.30 with the extensions that bring compute shaders to it: softpipe's GL 3.3 has them, and
// llvmpipe's GL 4.5 takes them as well.
constexpr const char* computeVersion =
    "#version 330\n"
    "#extension GL_ARB_compute_shader : require\n"
    "#extension GL_ARB_shader_storage_buffer_object : require\n"
    "#extension GL_ARB_shader_image_load_store : require\n";

}  // namespace

// A compute kernel with a buffer of each kind (read, written by atomics), an image and a uniform,
// bound by chained setters and dispatched: exact. Buffers give their elements back typed, whole
// or from a byte offset, and a range past the end, an element size that does not divide what is
// left, and a refused compile are Errors with the text of the call that refused.
TEST(KernelHpp, ComputeKernelsDispatchOverBuffersAndImages) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpu::Context context(2, 2);
    std::vector<float> x(64);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 8);
    gpgpu::Buffer values(x), bins(4 * sizeof(uint32_t));
    gpgpu::Texture picture(8, 8, GL_R32F);
    gpgpu::ComputeKernel kernel(std::string(computeVersion) +
                                "layout(local_size_x = 8) in;\n"
                                "layout(std430) readonly buffer Values { float x[]; };\n"
                                "layout(std430) buffer Bins { uint count[]; };\n"
                                "layout(r32f) uniform writeonly image2D picture;\n"
                                "uniform float scale;\n"
                                "void main() {\n"
                                "  uint i = gl_GlobalInvocationID.x;\n"
                                "  atomicAdd(count[uint(x[i]) % 4u], 1u);\n"
                                "  ivec2 at = ivec2(i % 8u, i / 8u);\n"
                                "  imageStore(picture, at, vec4(x[i] * scale));\n"
                                "}\n");
    kernel.buffer("Values", values).buffer("Bins", bins).image("picture", picture, GPGPU_WRITE);
    kernel.set("scale", 0.5f).dispatch(8);
    const std::vector<uint32_t> counts = bins.download<uint32_t>();
    facts.add("counts", counts.size(), " ", counts[0], " ", counts[1], " ", counts[2], " ",
              counts[3]);
    const std::vector<float> texels = picture.download();
    size_t wrong = 0;
    for (size_t i = 0; i < x.size(); ++i) wrong += texels[i] != x[i] * 0.5f;
    facts.add("picture wrong", wrong);
    kernel.dispatch(4, 2, 1);  // the same 64 invocations again: x, y and z multiply
    facts.add("again", bins.download<uint32_t>()[3]);
    facts.add("from offset", values.download<float>(60 * sizeof(float)).size(), " ",
              values.download<float>(63 * sizeof(float))[0]);
    uint32_t two[2] = {0, 0};
    bins.download(two, 2, 8);
    facts.add("into memory", two[0], " ", two[1]);
    bins.upload(std::vector<uint32_t>{5u}, 12);
    facts.add("bytes", bins.bytes(), " ", bins.download<uint8_t>().size(), " ",
              bins.download<uint32_t>()[3]);
    facts.add("past the end", thrown([&] { bins.upload(std::vector<uint32_t>(2), 12); }));
    facts.add("offset past the end", thrown([&] { bins.download<uint32_t>(20); }));
    facts.add("not whole", thrown([&] { values.download<double>(4); }));
    facts.add("empty", thrown([] { gpgpu::Buffer b(std::vector<int>{}); }));
    // The GL's own log, whose words differ between GLs.
    facts.add("compile", thrown([] {
                gpgpu::ComputeKernel k("void main() { gl_FragColor = vec4(1.0); }");
              }).find("error") != std::string::npos);
    facts.add("access", thrown([&] { kernel.image("picture", picture, GPGPU_READ); }));
    return 0;
  });
  EXPECT_EQ(r.facts.substr(0, r.facts.find("past the end=")),
            "counts=4 16 16 16 16\npicture wrong=0\nagain=32\nfrom offset=4 7\n"
            "into memory=32 32\nbytes=16 16 5\n");
  EXPECT_NE(r.facts.find("\npast the end=gpgpuUploadBuffer: the range of 8 bytes at offset 12 is "
                         "not inside buffer "),
            std::string::npos)
      << r.facts;
  EXPECT_NE(r.facts.find("\noffset past the end=gpgpuDownloadBuffer: the range of 0 bytes at "
                         "offset 20 is not inside buffer "),
            std::string::npos)
      << r.facts;
  EXPECT_NE(r.facts.find("\nnot whole=gpgpu::Buffer::download: the 252 bytes from offset 4 to the "
                         "end of buffer 1 are no whole number of elements of 8 bytes; give a "
                         "count\n"),
            std::string::npos)
      << r.facts;
  EXPECT_NE(r.facts.find("\nempty=gpgpuCreateBuffer: bytes 0 is below 1; a buffer holds a byte at "
                         "least\n"),
            std::string::npos)
      << r.facts;
  EXPECT_NE(r.facts.find("\ncompile=1\n"), std::string::npos) << r.facts;
  EXPECT_NE(r.facts.find("\naccess=gpgpuSetImage: image 'picture' is declared writeonly, and "
                         "access GPGPU_READ reads it\n"),
            std::string::npos)
      << r.facts;
  EXPECT_EQ(r.out + r.err, "");
}

// A moved-from buffer deletes nothing and the one moved to deletes once; assigning deletes what
// the target held; release() gives the name up; a moved compute kernel dispatches.
TEST(KernelHpp, BuffersAndComputeKernelsReleaseOnceAndMove) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpu::Context context(2, 2);
    gpgpu::Buffer a(std::vector<int32_t>{1, 2, 3, 4});
    const GLuint name = a.name();
    gpgpu::Buffer b(std::move(a));
    facts.add("moved", a.name(), " ", a.bytes(), " ", b.name() == name, " ", b.bytes(), " ",
              glIsBuffer(name) == GL_TRUE);
    gpgpu::Buffer c(4);
    const GLuint replaced = c.name();
    c = std::move(b);
    facts.add("assigned", c.name() == name, " old deleted=", glIsBuffer(replaced) == GL_FALSE);
    gpgpu::ComputeKernel k(std::string(computeVersion) +
                           "layout(local_size_x = 4) in;\n"
                           "layout(std430) buffer Data { int v[]; };\n"
                           "void main() { v[gl_GlobalInvocationID.x] *= 10; }\n");
    gpgpu::ComputeKernel other(std::move(k));
    other.buffer("Data", c).dispatch(1);
    facts.add("dispatched", c.download<int32_t>() == std::vector<int32_t>{10, 20, 30, 40});
    const GLuint kept = c.release();
    facts.add("released", c.name(), " ", glIsBuffer(kept) == GL_TRUE);
    gpgpuDeleteBuffer(kept);
    return 0;
  });
  EXPECT_EQ(r.facts, "moved=0 0 1 16 1\nassigned=1 old deleted=1\ndispatched=1\nreleased=0 1\n");
  EXPECT_EQ(r.out + r.err, "");
}
