// Storage buffers: what gpgpuCreateBuffer() makes, byte ranges copied exactly at every edge of a
// buffer and refused past it with nothing copied, the names every buffer function refuses and how
// it says so, and the host's buffer bindings and pixel-store state neither mattering nor changed.

#include "child.h"
#include "kernel_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::glInitScenario;
using gpgpu_test::lastError;
using gpgpu_test::told;

namespace {

// The buffer bindings and pixel-store settings a buffer call could disturb, as one line.
std::string bufferBindings() {
  static const GLenum bindings[] = {GL_ARRAY_BUFFER_BINDING, GL_COPY_READ_BUFFER_BINDING,
                                    GL_COPY_WRITE_BUFFER_BINDING, GL_PIXEL_PACK_BUFFER_BINDING,
                                    GL_PIXEL_UNPACK_BUFFER_BINDING, GL_UNPACK_ALIGNMENT,
                                    GL_UNPACK_ROW_LENGTH, GL_PACK_ALIGNMENT};
  std::string line;
  for (GLenum binding : bindings) {
    GLint value = 0;
    glGetIntegerv(binding, &value);
    line += std::to_string(value) + " ";
  }
  return line;
}

// Bytes that differ from one place to the next, and from zero.
std::vector<unsigned char> pattern(size_t bytes, unsigned seed) {
  std::vector<unsigned char> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(1 + (i * 7 + seed) % 251);
  return data;
}

// The whole buffer, read back.
std::vector<unsigned char> contents(GLuint buffer) {
  size_t bytes = 0;
  gpgpuBufferSize(buffer, &bytes);
  std::vector<unsigned char> data(bytes, 0xEE);
  gpgpuDownloadBuffer(buffer, 0, data.data(), bytes);
  return data;
}

// The facts with each buffer's name after "buffer " written N: the names the GL hands out are its
// own choice.
std::string masked(std::string facts) {
  for (size_t at = facts.find("buffer "); at != std::string::npos; at = facts.find("buffer ", at + 1)) {
    const size_t start = at + 7;
    size_t end = start;
    while (end < facts.size() && facts[end] >= '0' && facts[end] <= '9') ++end;
    if (end > start) facts.replace(start, end - start, "N");
  }
  return facts;
}

}  // namespace

// Zero-filled at every size, the size it was asked for, and the host's bindings as they were.
// Sizes past a mebibyte take more than one block of zeros where the GL has no clear.
TEST(Buffers, CreateMakesAZeroFilledBufferOfTheSizeAsked) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (size_t bytes : {size_t{1}, size_t{7}, size_t{4099}, (size_t{3} << 20) + 5}) {
      // Garbage first, so that a buffer that merely reused freed storage shows it.
      GLuint dirty = 0;
      gpgpuCreateBuffer(bytes, &dirty);
      const std::vector<unsigned char> ones(bytes, 0xFF);
      gpgpuUploadBuffer(dirty, 0, ones.data(), bytes);
      gpgpuDeleteBuffer(dirty);

      const std::string before = bufferBindings();
      GLuint buffer = 0;
      const int made = gpgpuCreateBuffer(bytes, &buffer);
      const std::string error = lastError();
      const bool kept = bufferBindings() == before;
      size_t size = 0;
      const int sized = gpgpuBufferSize(buffer, &size);
      facts.add("made", made, " ", error, " size=", sized, ":", size == bytes,
                " bindings kept=", kept);
      facts.add("zero", contents(buffer) == std::vector<unsigned char>(bytes, 0));
      facts.add("deleted", told(gpgpuDeleteBuffer(buffer)));
    }
  });
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    expected += "made=1 (null) size=1:1 bindings kept=1\nzero=1\ndeleted=1 (null)\n";
  }
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

TEST(Buffers, CreateRefusesNoBytesAndNoName) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint buffer = 77;
    facts.add("refused", told(gpgpuCreateBuffer(0, &buffer)));
    facts.add("refused", told(gpgpuCreateBuffer(SIZE_MAX, &buffer)));
    facts.add("refused", told(gpgpuCreateBuffer(16, nullptr)));
    facts.add("untouched", buffer);
  });
  EXPECT_EQ(r.facts,
            "refused=0 gpgpuCreateBuffer: bytes 0 is below 1; a buffer holds a byte at least\n"
            "refused=0 gpgpuCreateBuffer: bytes " + std::to_string(SIZE_MAX) +
                " is beyond what a GLsizeiptr holds, " + std::to_string(PTRDIFF_MAX) +
                "\n"
                "refused=0 gpgpuCreateBuffer: buffer is NULL\n"
                "untouched=77\npendingError=0\n");
}

// Each range at and around the edges of a 16-byte buffer, both ways: inside it, copied exactly,
// and nothing else of the buffer changed; past it (size_t's overflow included), refused, with
// neither the buffer nor the host's array touched.
TEST(Buffers, RangesAreCopiedExactlyInsideAndRefusedPastTheEnd) {
  struct Range {
    size_t offset, bytes;
    bool inside;
  };
  static const Range ranges[] = {
      {0, 16, true},         {0, 1, true},           {15, 1, true},  {16, 0, true},
      {0, 0, true},          {5, 7, true},           {0, 17, false}, {16, 1, false},
      {17, 0, false},        {15, 2, false},         {SIZE_MAX, 2, false},
      {1, SIZE_MAX, false},  {SIZE_MAX, SIZE_MAX, false},
  };
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint buffer = 0;
    gpgpuCreateBuffer(16, &buffer);
    for (const Range& range : ranges) {
      const std::vector<unsigned char> before = pattern(16, 3);
      gpgpuUploadBuffer(buffer, 0, before.data(), 16);
      // Enough room whatever the range says, so a copy past it would show, not crash.
      const std::vector<unsigned char> given = pattern(32, 11);
      const int up = gpgpuUploadBuffer(buffer, range.offset, given.data(), range.bytes);
      const std::string upError = lastError();
      std::vector<unsigned char> expected = before;
      if (range.inside) {
        for (size_t i = 0; i < range.bytes; ++i) expected[range.offset + i] = given[i];
      }
      const bool bufferRight = contents(buffer) == expected;
      std::vector<unsigned char> read(32, 0xEE);
      const int down = gpgpuDownloadBuffer(buffer, range.offset, read.data(), range.bytes);
      const std::string downError = lastError();
      bool readRight = true;
      for (size_t i = 0; i < read.size(); ++i) {
        const bool copied = range.inside && i < range.bytes;
        readRight &= read[i] == (copied ? expected[range.offset + i] : 0xEE);
      }
      facts.add(gpgpu_test::str("range ", range.offset, "+", range.bytes), "up=", up,
                " buffer=", bufferRight, " down=", down, " read=", readRight);
      if (!range.inside) facts.add("errors", upError, " / ", downError);
    }
  });
  std::string expected;
  for (const Range& range : ranges) {
    const std::string name = gpgpu_test::str("range ", range.offset, "+", range.bytes);
    expected += name + "=up=" + (range.inside ? "1" : "0") + " buffer=1 down=" +
                (range.inside ? "1" : "0") + " read=1\n";
    if (range.inside) continue;
    const std::string words = gpgpu_test::str(
        ": the range of ", range.bytes, " bytes at offset ", range.offset,
        " is not inside buffer N, 16 bytes; nothing was copied");
    expected += "errors=gpgpuUploadBuffer" + words + " / gpgpuDownloadBuffer" + words + "\n";
  }
  EXPECT_EQ(masked(r.facts), expected + "pendingError=0\n");
}

// Every function that takes a buffer, on each kind of name that is no buffer of the layer's in
// this context: refused, the name and what it is told, and no GL error left behind.
TEST(Buffers, EveryBufferFunctionRefusesWhatIsNoBufferOfTheLayers) {
  struct Name {
    const char* what;
    GLuint (*make)();
    const char* words;  // after "buffer <name> "
  };
  static const Name names[] = {
      {"zero", [] { return 0u; }, "is no buffer (0 names none)"},
      {"never made", [] { return 4242u; }, "is no buffer (never made, or deleted)"},
      {"deleted",
       [] {
         GLuint name = 0;
         gpgpuCreateBuffer(8, &name);
         gpgpuDeleteBuffer(name);
         return name;
       },
       "is no buffer (never made, or deleted)"},
      {"the host's",
       [] {
         GLuint name = 0;
         glGenBuffers(1, &name);
         glBindBuffer(GL_ARRAY_BUFFER, name);
         glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
         glBindBuffer(GL_ARRAY_BUFFER, 0);
         return name;
       },
       "is a GL buffer the layer did not make; gpgpuCreateBuffer() makes the buffers it takes"},
  };
  struct Use {
    const char* function;
    int (*call)(GLuint name);
  };
  static unsigned char bytes[8];
  static const Use uses[] = {
      {"gpgpuUploadBuffer", [](GLuint n) { return gpgpuUploadBuffer(n, 0, bytes, 8); }},
      {"gpgpuDownloadBuffer", [](GLuint n) { return gpgpuDownloadBuffer(n, 0, bytes, 8); }},
      {"gpgpuBufferSize",
       [](GLuint n) {
         size_t size = 0;
         return gpgpuBufferSize(n, &size);
       }},
      {"gpgpuDeleteBuffer", [](GLuint n) { return gpgpuDeleteBuffer(n); }},
  };
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (const Name& name : names) {
      const GLuint n = name.make();
      for (const Use& use : uses) facts.add(use.function, told(use.call(n)));
    }
  });
  std::string expected;
  for (const Name& name : names) {
    for (const Use& use : uses) {
      expected += std::string(use.function) + "=0 " + use.function + ": buffer N " + name.words +
                  "\n";
    }
  }
  EXPECT_EQ(masked(r.facts), expected + "pendingError=0\n");
}

// A buffer the host deleted with its own glDeleteBuffers is told as such, not taken.
TEST(Buffers, ABufferTheHostDeletedIsRefused) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint buffer = 0;
    gpgpuCreateBuffer(8, &buffer);
    glDeleteBuffers(1, &buffer);
    size_t size = 0;
    facts.add("size", told(gpgpuBufferSize(buffer, &size)));
    facts.add("again", told(gpgpuBufferSize(buffer, &size)));
  });
  EXPECT_EQ(masked(r.facts),
            "size=0 gpgpuBufferSize: buffer N is no buffer (deleted with glDeleteBuffers(), not "
            "gpgpuDeleteBuffer())\n"
            "again=0 gpgpuBufferSize: buffer N is no buffer (never made, or deleted)\n"
            "pendingError=0\n");
}

// With a host's buffers bound at every binding a copy could use and pixel-store settings that
// would change a texture copy: the bytes are exact, and every binding and setting is the host's
// after each call.
TEST(Buffers, TheHostsBindingsAndPixelStoreNeitherMatterNorChange) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint host[5] = {};
    glGenBuffers(5, host);
    const GLenum targets[] = {GL_ARRAY_BUFFER, GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER,
                              GL_PIXEL_PACK_BUFFER, GL_PIXEL_UNPACK_BUFFER};
    for (int i = 0; i < 5; ++i) {
      glBindBuffer(targets[i], host[i]);
      glBufferData(targets[i], 64, nullptr, GL_STATIC_DRAW);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    const std::string before = bufferBindings();
    GLuint buffer = 0;
    facts.add("made", told(gpgpuCreateBuffer(40, &buffer)), " kept=", bufferBindings() == before);
    const std::vector<unsigned char> given = pattern(40, 5);
    facts.add("up", told(gpgpuUploadBuffer(buffer, 0, given.data(), 40)),
              " kept=", bufferBindings() == before);
    std::vector<unsigned char> read(40, 0);
    const std::string down = told(gpgpuDownloadBuffer(buffer, 0, read.data(), 40));
    facts.add("down", down, " kept=", bufferBindings() == before, " exact=", read == given);
    facts.add("deleted", told(gpgpuDeleteBuffer(buffer)), " kept=", bufferBindings() == before);
  });
  EXPECT_EQ(r.facts,
            "made=1 (null) kept=1\nup=1 (null) kept=1\ndown=1 (null) kept=1 exact=1\n"
            "deleted=1 (null) kept=1\npendingError=0\n");
}
