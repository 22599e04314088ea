// A context whose GL state the layer owns (gpgpuOwnState()): runs and transfers read none of the
// host's state there, an output is attached again only where it changed, and everything a call
// checks is still checked; a careful context, and one taken back to careful, still puts the
// host's state back.
//
// This program exports its own glGetIntegerv, glGetBooleanv, glGetFloatv and glIsEnabled, which
// the library then calls in place of libGL's, to count its reads of the GL's state, and its own
// glFramebufferTexture2D and glNamedFramebufferTexture entry points' callers are counted through
// GLEW's pointers.

#include <GL/glew.h>

#include "interpose.h"
#include "kernel_host.h"

using gpgpu_test::bringUpWithGlInit;
using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::lastError;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::told;

namespace {

// Reads of the GL's state since the count was zeroed. Not the 2D texture binding: without direct
// state access a texture is bound to be asked about, and the binding read tells whether it is
// bound already.
int stateReads = 0;

}  // namespace

extern "C" void GLAPIENTRY glGetIntegerv(GLenum name, GLint* values) {
  if (name != GL_TEXTURE_BINDING_2D) ++stateReads;
  FORWARD(glGetIntegerv, name, values);
}

extern "C" void GLAPIENTRY glGetBooleanv(GLenum name, GLboolean* values) {
  ++stateReads;
  FORWARD(glGetBooleanv, name, values);
}

extern "C" void GLAPIENTRY glGetFloatv(GLenum name, GLfloat* values) {
  ++stateReads;
  FORWARD(glGetFloatv, name, values);
}

extern "C" GLboolean GLAPIENTRY glIsEnabled(GLenum capability) {
  ++stateReads;
  return FORWARD(glIsEnabled, capability);
}

namespace {

int attaches = 0;  // calls that attach a texture to a framebuffer, through GLEW's pointers
PFNGLFRAMEBUFFERTEXTURE2DPROC realFramebufferTexture2D = nullptr;
PFNGLNAMEDFRAMEBUFFERTEXTUREPROC realNamedFramebufferTexture = nullptr;

void GLAPIENTRY countedFramebufferTexture2D(GLenum target, GLenum attachment, GLenum textarget,
                                            GLuint texture, GLint level) {
  ++attaches;
  realFramebufferTexture2D(target, attachment, textarget, texture, level);
}

void GLAPIENTRY countedNamedFramebufferTexture(GLuint framebuffer, GLenum attachment,
                                               GLuint texture, GLint level) {
  ++attaches;
  realNamedFramebufferTexture(framebuffer, attachment, texture, level);
}

void countAttaches() {
  realFramebufferTexture2D = glFramebufferTexture2D;
  realNamedFramebufferTexture = glNamedFramebufferTexture;
  glFramebufferTexture2D = countedFramebufferTexture2D;
  if (realNamedFramebufferTexture != nullptr) {
    glNamedFramebufferTexture = countedNamedFramebufferTexture;
  }
}

const char doubling[] =
    "#version 130\n"
    "uniform sampler2D x;\n"
    "out vec4 result;\n"
    "void main() { result = 2.0 * texelFetch(x, ivec2(gl_FragCoord.xy), 0); }\n";

// The reads of a run, an upload and a download of 4 x 4 texels, the second of each (the first
// makes the layer's own objects), as "run=R upload=U download=D".
std::string readsOfEachCall(gpgpuKernel* k, GLuint input, GLuint output) {
  std::vector<float> texels(4 * 4 * 4, 1.0f);
  int counts[3] = {};
  for (int pass = 0; pass < 2; ++pass) {
    stateReads = 0;
    gpgpuRun(k, &output, 1);
    counts[0] = stateReads;
    stateReads = 0;
    gpgpuUpload(input, 0, 0, 4, 4, texels.data(), texels.size());
    counts[1] = stateReads;
    stateReads = 0;
    gpgpuDownload(output, 0, 0, 4, 4, texels.data(), texels.size());
    counts[2] = stateReads;
  }
  return str("run=", counts[0], " upload=", counts[1], " download=", counts[2]);
}

}  // namespace

// Owned, a run reads none of the GL's state, and a transfer none but what the texture's own check
// asks; careful, each reads what it puts back, and after gpgpuOwnState(0) it does again.
TEST(OwnedState, RunsAndTransfersReadNoStateOfTheHosts) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
    gpgpuKernel* k = gpgpuCreateKernel(doubling);
    const GLuint input = gpgpu_test::texture(4, 4, std::vector<float>(64, 1.0f));
    const GLuint output = gpgpu_test::texture(4, 4, {});
    gpgpuSetTexture(k, "x", input);
    const std::string careful = readsOfEachCall(k, input, output);
    const std::string owned = told(gpgpuOwnState(1));
    facts.add("owned", owned, " ", readsOfEachCall(k, input, output));
    const std::string back = told(gpgpuOwnState(0));
    const std::string again = readsOfEachCall(k, input, output);
    facts.add("careful again", back, " reads as before=", again == careful,
              " reads on each call=", careful.find("=0") == std::string::npos);
    std::vector<float> texels(64, 0.0f);
    gpgpuDownload(output, 0, 0, 4, 4, texels.data(), texels.size());
    facts.add("doubled", texels == std::vector<float>(64, 2.0f));
    gpgpuDestroyKernel(k);
    return 0;
  });
  EXPECT_EQ(r.facts,
            "owned=1 (null) run=0 upload=0 download=0\n"
            "careful again=1 (null) reads as before=1 reads on each call=1\n"
            "doubled=1\n");
  EXPECT_EQ(r.out + r.err, "");
}

namespace {

// One step of a sum: x gains what a holds. a is the kernel's first sampler, on unit 1, which the
// passes of a test of convergence bind too.
const char accumulating[] =
    "#version 130\n"
    "uniform sampler2D a;\n"
    "uniform sampler2D x;\n"
    "out vec4 result;\n"
    "void main() {\n"
    "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "  result = texelFetch(x, p, 0) + texelFetch(a, p, 0);\n"
    "}\n";

// The reads of each pass of the layer's own, the second of each, as "reduce=R ..." (the first makes
// the layer's objects), and whether each gave its answer: a sum of 4 x 4 ones, a histogram by the
// compute shader where the GL has one and one of more bins than it takes (drawn as points), 10
// steps of accumulating by both iterations, and a run after each of them.
std::string readsOfEachPass(gpgpuKernel* doubling, gpgpuKernel* adding, GLuint ones,
                            GLuint output) {
  const GLuint first = gpgpu_test::texture(4, 4, {});
  const GLuint second = gpgpu_test::texture(4, 4, {});
  gpgpuSetTexture(adding, "a", ones);
  gpgpuSetTexture(doubling, "x", ones);
  int counts[4] = {};
  bool right[4] = {true, true, true, true};
  const auto doubledAfter = [&] {
    // A run after the passes: its program, viewport and inputs are its own again.
    gpgpuRun(doubling, &output, 1);
    std::vector<float> texels(64, 0.0f);
    gpgpuDownload(output, 0, 0, 4, 4, texels.data(), texels.size());
    return texels == std::vector<float>(64, 2.0f);
  };
  for (int pass = 0; pass < 2; ++pass) {
    stateReads = 0;
    double sum[4] = {};
    right[0] = gpgpuReduce(ones, 0, 0, 4, 4, GPGPU_SUM, sum) == 1 && sum[0] == 16.0 &&
               sum[3] == 16.0;
    counts[0] = stateReads;
    right[0] = right[0] && doubledAfter();
    stateReads = 0;
    std::vector<unsigned> few(16, 0), many(5000, 0);
    right[1] = gpgpuHistogram(ones, 0, 16, 0.0, 2.0, few.data()) == 1 && few[8] == 16;
    counts[1] = stateReads;
    right[1] = right[1] && doubledAfter();
    stateReads = 0;
    right[2] = gpgpuHistogram(ones, 1, 5000, 0.0, 2.0, many.data()) == 1 && many[2500] == 16;
    counts[2] = stateReads;
    right[2] = right[2] && doubledAfter();
    gpgpuUpload(first, 0, 0, 4, 4, std::vector<float>(64, 0.0f).data(), 64);
    stateReads = 0;
    int steps = 0;
    // 5 steps into second, then 5 more back into first, with tests after the 2nd and 4th of them
    // that never hold: 10 in first.
    right[3] = gpgpuIterate(adding, "x", first, second, 5) == 1 &&
               gpgpuIterateUntil(adding, "x", second, first, 5, 2, -1.0, &steps) == 1;
    counts[3] = stateReads;
    std::vector<float> texels(64, 0.0f);
    gpgpuDownload(first, 0, 0, 4, 4, texels.data(), texels.size());
    right[3] = right[3] && steps == 5 && texels == std::vector<float>(64, 10.0f) && doubledAfter();
  }
  gpgpuDeleteTexture(first);
  gpgpuDeleteTexture(second);
  return str("reduce=", counts[0], right[0] ? "" : " (wrong)", " histogram=", counts[1],
             right[1] ? "" : " (wrong)", " points=", counts[2], right[2] ? "" : " (wrong)",
             " iterations=", counts[3], right[3] ? "" : " (wrong)");
}

}  // namespace

// Owned, the reductions, histograms and iterations read none of the GL's state either, and a run
// after each finds what it needs; careful, each reads what it puts back.
TEST(OwnedState, PassesReadNoStateOfTheHosts) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
    gpgpuKernel* doubling = gpgpuCreateKernel(::doubling);
    gpgpuKernel* adding = gpgpuCreateKernel(accumulating);
    const GLuint ones = gpgpu_test::texture(4, 4, std::vector<float>(64, 1.0f));
    const GLuint output = gpgpu_test::texture(4, 4, {});
    const std::string careful = readsOfEachPass(doubling, adding, ones, output);
    facts.add("careful reads on each", careful.find("=0") == std::string::npos, " right=",
              careful.find("wrong") == std::string::npos);
    const std::string owned = told(gpgpuOwnState(1));
    facts.add("owned", owned, " ", readsOfEachPass(doubling, adding, ones, output));
    gpgpuDestroyKernel(adding);
    gpgpuDestroyKernel(doubling);
    return 0;
  });
  EXPECT_EQ(r.facts,
            "careful reads on each=1 right=1\n"
            "owned=1 (null) reduce=0 histogram=0 points=0 iterations=0\n");
  EXPECT_EQ(r.out + r.err, "");
}

namespace {

int textureQueries = 0;  // questions about a texture by name, through GLEW's pointers
PFNGLGETOBJECTLABELPROC realGetObjectLabel = nullptr;
PFNGLGETTEXTURELEVELPARAMETERIVPROC realGetTextureLevelParameteriv = nullptr;

void GLAPIENTRY countedGetObjectLabel(GLenum identifier, GLuint name, GLsizei bufSize,
                                      GLsizei* length, GLchar* label) {
  ++textureQueries;
  realGetObjectLabel(identifier, name, bufSize, length, label);
}

void GLAPIENTRY countedGetTextureLevelParameteriv(GLuint texture, GLint level, GLenum name,
                                                  GLint* values) {
  ++textureQueries;
  realGetTextureLevelParameteriv(texture, level, name, values);
}

}  // namespace

// Owned, a texture made before the state was taken over is asked about at its first transfer
// only, as one made after it is never: each transfer asked its label and format again, and an
// owned context that was entered anew (a host that takes turns with the careful way) never kept
// them.
TEST(OwnedState, ATextureMadeBeforeTheTakeOverIsAskedAboutOnce) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
    if (!(GLEW_VERSION_4_5 || GLEW_ARB_direct_state_access) || glGetObjectLabel == nullptr ||
        glGetTextureLevelParameteriv == nullptr) {
      facts.add("asked", "by binding");  // no direct state access: the other path, not counted
      return 0;
    }
    realGetObjectLabel = glGetObjectLabel;
    realGetTextureLevelParameteriv = glGetTextureLevelParameteriv;
    glGetObjectLabel = countedGetObjectLabel;
    glGetTextureLevelParameteriv = countedGetTextureLevelParameteriv;
    const GLuint texture = gpgpu_test::texture(4, 4, {});
    std::vector<float> texels(64, 5.0f), back(64, 0.0f);
    std::string counts;
    for (int period = 0; period < 2; ++period) {
      gpgpuOwnState(1);
      for (int i = 0; i < 3; ++i) {
        textureQueries = 0;
        gpgpuUpload(texture, 0, 0, 4, 4, texels.data(), texels.size());
        gpgpuDownload(texture, 0, 0, 4, 4, back.data(), back.size());
        counts += str(i == 0 ? "" : ",", textureQueries > 0);
      }
      counts += " ";
      gpgpuOwnState(0);
    }
    facts.add("asked", counts, "texels=", back == texels);
    return 0;
  });
  if (r.facts != "asked=by binding\n") {
    EXPECT_EQ(r.facts, "asked=1,0,0 1,0,0 texels=1\n");
  }
  EXPECT_EQ(r.out + r.err, "");
}

// Owned, an output is attached once, not at every run; a texture deleted through the layer is
// refused, and one made anew under its name is taken as it is now (its size and format), not as
// the record of the one before had it.
TEST(OwnedState, OutputsAreAttachedOnceAndNamesMadeAnewAreTakenAsTheyAre) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
    countAttaches();
    gpgpuOwnState(1);
    gpgpuKernel* k = gpgpuCreateKernel(doubling);
    const GLuint input = gpgpu_test::texture(4, 4, std::vector<float>(64, 3.0f));
    GLuint output = gpgpu_test::texture(4, 4, {});
    gpgpuSetTexture(k, "x", input);
    attaches = 0;
    for (int i = 0; i < 5; ++i) gpgpuRun(k, &output, 1);
    facts.add("attached for 5 runs", attaches);
    const GLuint old = output;
    gpgpuDeleteTexture(output);
    facts.add("deleted", told(gpgpuRun(k, &output, 1)));
    GLuint remade = 0;
    gpgpuCreateTextureFormat(2, 2, GL_R32F, &remade);
    // Mesa hands out a new name here; the record is by name, so either way it is attached again.
    static_cast<void>(old);
    attaches = 0;
    const std::string ran = told(gpgpuRun(k, &remade, 1));
    facts.add("remade", ran, " attached=", attaches > 0);
    float back[4] = {};
    gpgpuDownload(remade, 0, 0, 2, 2, back, 4);
    facts.add("texels", back[0], " ", back[1], " ", back[2], " ", back[3]);
    gpgpuDestroyKernel(k);
    return 0;
  });
  EXPECT_EQ(r.facts, str("attached for 5 runs=1\n",
                         "deleted=0 gpgpuRun: output 3 is no texture (never made, or deleted)\n",
                         "remade=1 (null) attached=1\n", "texels=6 6 6 6\n"));
  EXPECT_EQ(r.out + r.err, "");
}

// Taking the state over sets what a run needs once, whatever the host had set before it said so,
// and a careful context beside the same settings puts them back.
TEST(OwnedState, TakingTheStateOverSetsWhatARunNeeds) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
    gpgpuKernel* k = gpgpuCreateKernel(doubling);
    const GLuint input = gpgpu_test::texture(4, 4, std::vector<float>(64, 1.0f));
    GLuint output = gpgpu_test::texture(4, 4, {});
    gpgpuSetTexture(k, "x", input);
    std::vector<float> back(64, 0.0f);
    for (int owned = 0; owned < 2; ++owned) {
      glEnable(GL_BLEND);
      glBlendFunc(GL_ZERO, GL_ZERO);
      glEnable(GL_CULL_FACE);
      glCullFace(GL_FRONT_AND_BACK);
      glPixelStorei(GL_PACK_ROW_LENGTH, 9);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 9);
      if (owned) gpgpuOwnState(1);
      const int ran = gpgpuRun(k, &output, 1);
      gpgpuUpload(input, 0, 0, 4, 4, std::vector<float>(64, 4.0f).data(), 64);
      gpgpuRun(k, &output, 1);
      gpgpuDownload(output, 0, 0, 4, 4, back.data(), back.size());
      GLint rowLength = 0;
      glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
      facts.add(owned ? "owned" : "careful", ran, " eights=", back == std::vector<float>(64, 8.0f),
                " blend=", static_cast<int>(glIsEnabled(GL_BLEND)), " row length=", rowLength);
      gpgpuUpload(input, 0, 0, 4, 4, std::vector<float>(64, 1.0f).data(), 64);
    }
    gpgpuDestroyKernel(k);
    return 0;
  });
  EXPECT_EQ(r.facts,
            // A careful run applies the host's blending, as kernels.md says; an owned one has
            // none, as the state was taken over.
            "careful=1 eights=0 blend=1 row length=9\n"
            "owned=1 eights=1 blend=0 row length=0\n");
  EXPECT_EQ(r.out + r.err, "");
}

// gpgpuOwnState refuses as every call does: no context, an error left unread.
TEST(OwnedState, Refusals) {
  const ChildResult r = runInChild([](Facts& facts) {
    facts.add("no context", told(gpgpuOwnState(1)));
    bringUpWithGlInit();
    glEnable(0x1234);
    facts.add("pending", told(gpgpuOwnState(1)));
    return 0;
  });
  EXPECT_EQ(r.facts,
            "no context=0 gpgpuOwnState: no context is up; gpgpuInit() or glInit() brings one up\n"
            "pending=0 gpgpuOwnState: an earlier GL call left GL_INVALID_ENUM unread; nothing was "
            "done\n");
  EXPECT_EQ(r.out + r.err, "");
}

namespace {

// The indexed queries a dispatch puts the host's image units and buffer bindings back by are
// GLEW's entry points, counted through its pointers.
PFNGLGETINTEGERI_VPROC realGetIntegeri = nullptr;
PFNGLGETINTEGER64I_VPROC realGetInteger64i = nullptr;
PFNGLGETBOOLEANI_VPROC realGetBooleani = nullptr;

void GLAPIENTRY countedGetIntegeri(GLenum name, GLuint index, GLint* values) {
  ++stateReads;
  realGetIntegeri(name, index, values);
}

void GLAPIENTRY countedGetInteger64i(GLenum name, GLuint index, GLint64* values) {
  ++stateReads;
  realGetInteger64i(name, index, values);
}

void GLAPIENTRY countedGetBooleani(GLenum name, GLuint index, GLboolean* values) {
  ++stateReads;
  realGetBooleani(name, index, values);
}

void countIndexedReads() {
  realGetIntegeri = __glewGetIntegeri_v;
  __glewGetIntegeri_v = countedGetIntegeri;
  realGetInteger64i = __glewGetInteger64i_v;
  __glewGetInteger64i_v = countedGetInteger64i;
  realGetBooleani = __glewGetBooleani_v;
  __glewGetBooleani_v = countedGetBooleani;
}

}  // namespace

// Owned, a dispatch reads none of the GL's state, its image, blocks and sampler included; careful,
// it reads what it puts back.
TEST(OwnedState, ADispatchReadsNoStateOfTheHosts) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
    countIndexedReads();
    const std::string source =
        gpgpu_test::computeHead() +
        "layout(local_size_x = 1) in;\n"
        "layout(r32f) uniform image2D t;\n"
        "layout(std430) buffer B { float v; };\n"
        "layout(std140) uniform U { vec4 u; };\n"
        "uniform sampler2D s;\n"
        "void main() { v += u.x + texelFetch(s, ivec2(0), 0).r;\n"
        "  imageStore(t, ivec2(0), imageLoad(t, ivec2(0)) + vec4(1.0)); }\n";
    gpgpuKernel* k = gpgpuCreateComputeKernel(source.c_str());
    GLuint t = 0, s = 0, b = 0, u = 0;
    gpgpuCreateTextureFormat(1, 1, GL_R32F, &t);
    gpgpuCreateTextureFormat(1, 1, GL_R32F, &s);
    gpgpuCreateBuffer(16, &b);  // a float, padded by Mesa's GL_BUFFER_DATA_SIZE
    gpgpuCreateBuffer(16, &u);
    const int set = gpgpuSetImage(k, "t", t, GPGPU_READ_WRITE) && gpgpuSetTexture(k, "s", s) &&
                    gpgpuSetBuffer(k, "B", b) && gpgpuSetBuffer(k, "U", u);
    stateReads = 0;
    gpgpuDispatch(k, 1, 1, 1);
    const int careful = stateReads;
    const std::string owned = told(gpgpuOwnState(1));
    gpgpuDispatch(k, 1, 1, 1);  // the first owned one takes the program over
    stateReads = 0;
    const std::string ran = told(gpgpuDispatch(k, 1, 1, 1));
    facts.add("owned", set, " ", owned, " ", ran, " reads=", stateReads);
    facts.add("careful reads", careful > 0);
    gpgpuOwnState(0);
    float texel = 0.0f;
    gpgpuDownloadBytes(t, 0, 0, 1, 1, &texel, 4);
    facts.add("dispatched", texel);
    gpgpuDestroyKernel(k);
    return 0;
  });
  EXPECT_EQ(r.facts, "owned=1 1 (null) 1 (null) reads=0\ncareful reads=1\ndispatched=3\n");
  EXPECT_EQ(r.out + r.err, "");
}
