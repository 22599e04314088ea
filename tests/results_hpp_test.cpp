// The C++ side of the results off the GPU (kernel.hpp): reductions and histograms as values,
// transfers that finish once, cancel when dropped and move, and every failure as an exception
// carrying the C text.

#include <gtest/gtest.h>

#include <kernel.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "child.h"
#include "kernel_host.h"

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::runInChild;
using gpgpu_test::str;

// A copy would leave two destructors cancelling the same handle, so this is settled at compile
// time.
static_assert(!std::is_copy_constructible_v<gpgpu::Transfer> &&
                  std::is_nothrow_move_constructible_v<gpgpu::Transfer>,
              "one owner per transfer, and it moves");

namespace {

// Runs body and turns its outcome into text, so a test can record a refusal as one fact. Only
// gpgpu::Error is caught; another exception type passes through to the caller.
template <typename Body>
std::string thrown(Body body) {
  try {
    body();
  } catch (const gpgpu::Error& error) {
    return gpgpu_test::escaped(error.what());
  }
  // Returned when body succeeds, so a call that wrongly goes through shows up as a mismatch in the
  // facts.
  return "no exception";
}

}  // namespace

TEST(ResultsHpp, ReductionsHistogramsAndTransfers) {
  const ChildResult r = runInChild([](Facts& facts) {
    // Declared first, so it is destroyed last, after the texture and the transfers that depend on
    // it.
    gpgpu::Context context(2, 2);
    std::vector<float> x(4 * 30 * 20);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 11) - 5.0f;
    gpgpu::Texture texture(30, 20, x);
    const std::array<double, 4> sum = gpgpu::reduce(texture, GPGPU_SUM);
    // A rectangle of one texel, number 19 * 30 + 29 = 599, so the maximum is that texel itself: 4
    // in channel 0 and -4 in channel 3.
    const std::array<double, 4> corner = gpgpu::reduce(texture, {29, 19, 1, 1}, GPGPU_MAX);
    facts.add("sum", sum[0], " ", sum[1], " ", sum[2], " ", sum[3]);
    facts.add("corner", corner[0], " ", corner[3]);
    // Eleven bins over -5 to 6 are each 1 wide, so every integer from -5 to 5 sits on the lower
    // edge of its own bin.
    const std::vector<unsigned> counts = gpgpu::histogram(texture, 2, 11, -5.0, 6.0);
    facts.add("histogram", counts.size(), " ", counts[0], " ", counts[10]);

    gpgpu::Transfer whole(texture);
    gpgpu::Transfer moved = std::move(whole);
    gpgpu::Transfer part(texture, {1, 2, 3, 4});
    texture.upload(std::vector<float>(x.size(), 0.0f));  // after the transfers: not in them
    // Without this wait ready() could still be 0 below.
    gpgpu::finish();
    facts.add("ready", moved.ready(), " moved-from=", whole.get() == nullptr);
    const std::vector<float> all = moved.finish();
    facts.add("whole", all == x ? "exact" : "wrong", " spent=", moved.get() == nullptr);
    std::vector<float> some;
    part.finish(some);
    facts.add("part", some.size(), " first=", some[0], " expected ", x[4 * (2 * 30 + 1)]);
    gpgpu::Transfer dropped(texture);  // cancelled by its destructor
    // The finish above emptied moved, so a second one reaches the C call with a NULL transfer.
    facts.add("spent", thrown([&] { moved.finish(); }));
    facts.add("op", thrown([&] { gpgpu::reduce(texture, 9); }));
    // The first 42 characters end just after "1 to "; the limit that follows depends on the GL.
    facts.add("bins", thrown([&] { gpgpu::histogram(texture, 0, 0, 0.0, 1.0); }).substr(0, 42));
    // The texture's name is known only inside the child, so the whole message is compared here and
    // only the verdict is recorded.
    facts.add("outside",
              thrown([&] {
                gpgpu::Transfer(texture, {0, 0, 31, 1});
              }) == str("gpgpuDownloadAsync: the rectangle 31 x 1 at (0, 0) is not inside "
                        "texture ",
                        texture.name(), ", 30 x 20"));
    return 0;
  });
  // The sum of (i % 11) - 5 over channel c of 600 texels.
  double sums[4] = {};
  unsigned first = 0, last = 0;  // the blue channel's -5s and 5s
  for (size_t i = 0; i < 4 * 600; ++i) {
    sums[i % 4] += static_cast<double>(i % 11) - 5.0;
    // Both conditions hold at i = 22, 66, 110 and so on, every 44, which gives 55 below 2400; the
    // last bin starts at i = 10 and also gets 55.
    first += i % 4 == 2 && i % 11 == 0;
    last += i % 4 == 2 && i % 11 == 10;
  }
  EXPECT_EQ(
      r.facts,
      str("sum=", sums[0], " ", sums[1], " ", sums[2], " ", sums[3], "\n") +
          str("corner=", (4 * 599) % 11 - 5.0, " ", (4 * 599 + 3) % 11 - 5.0, "\n") +
          str("histogram=11 ", first, " ", last, "\n") +
          "ready=1 moved-from=1\n"
          "whole=exact spent=1\n" +
          str("part=48 first=", (4 * 61) % 11 - 5.0, " expected ", (4 * 61) % 11 - 5.0, "\n") +
          "spent=gpgpuTransferFinish: transfer is NULL\n"
          "op=gpgpuReduce: op 9 is none of GPGPU_SUM (1), GPGPU_MIN (2), GPGPU_MAX (3)\n"
          "bins=gpgpuHistogram: bins 0 is not within 1 to \n"
          "outside=1\n");
  EXPECT_EQ(r.out + r.err, "");
}

// Another format than GL_RGBA32F: one value per channel, a transfer of the texture's own elements,
// and an array of another element type refused naming both.
TEST(ResultsHpp, FormatsReduceAndTransferInTheirOwnElements) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpu::Context context(2, 2);
    std::vector<uint32_t> x(2 * 9 * 5);
    // The values run from 0xfffffff0 to 0xffffffff without wrapping. A float cannot tell such
    // neighbours apart, so a detour through float would show.
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0xfffffff0u + static_cast<uint32_t>(i % 16);
    gpgpu::Texture texture(9, 5, x, GL_RG32UI);
    const std::array<double, 4> max = gpgpu::reduce(texture, GPGPU_MAX);
    // Texels 0 and 1 hold offsets 0 and 2 in channel 0, 1 and 3 in channel 1. Both sums exceed 32
    // bits, hence the uint64_t casts below.
    const std::array<double, 4> sum = gpgpu::reduce(texture, {0, 0, 2, 1}, GPGPU_SUM);
    facts.add("max", static_cast<uint64_t>(max[0]), " ", static_cast<uint64_t>(max[1]), " ",
              max[2]);
    facts.add("sum", static_cast<uint64_t>(sum[0]), " ", static_cast<uint64_t>(sum[1]));
    gpgpu::Transfer whole(texture);
    gpgpu::Transfer part(texture, {8, 4, 1, 1});
    gpgpu::Transfer wrong(texture);
    texture.upload(std::vector<uint32_t>(x.size(), 0u));
    facts.add("whole", whole.finish<uint32_t>() == x ? "exact" : "wrong");
    const std::vector<uint32_t> corner = part.finish<uint32_t>();
    // Texel 4 * 9 + 8 = 44 starts at element 88. The two comparisons print side by side, giving
    // "11".
    facts.add("part", corner.size(), " ", corner[0] == x[2 * 44], corner[1] == x[2 * 44 + 1]);
    // finish() without a type asks for float. The refusal still uses the transfer up, as the spent
    // fact shows.
    const std::string refusal = thrown([&] { wrong.finish(); });
    facts.add("wrong type", refusal, " spent=", wrong.get() == nullptr);
    return 0;
  });
  EXPECT_EQ(r.facts,
            str("max=", 0xfffffffeu, " ", 0xffffffffu, " 0\n") +
                str("sum=", 2ull * 0xfffffff0u + 2, " ", 2ull * 0xfffffff0u + 4, "\n") +
                "whole=exact\n"
                "part=2 11\n"
                "wrong type=gpgpu::Transfer::finish: the transfer is of a GL_RG32UI texture, whose "
                "elements are uint32, not float spent=1\n");
  EXPECT_EQ(r.out + r.err, "");
}

// gpgpu::scan: in place and into another texture, exclusive, and an overflow thrown as the C
// call's refusal with nothing written.
TEST(ResultsHpp, ScansInPlaceIntoAnOutputAndThrowOnOverflow) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpu::Context context(2, 2);
    std::vector<int32_t> x = {3, -1, 4, 1, -5, 9};
    gpgpu::Texture texture(3, 2, x, GL_R32I);
    gpgpu::Texture output(3, 2, GL_R32I);
    gpgpu::scan(texture, GPGPU_MAX, true, output);
    gpgpu::scan(texture, GPGPU_SUM);
    std::string sums, maxima;
    for (int32_t v : texture.download<int32_t>()) sums += str(v, " ");
    for (int32_t v : output.download<int32_t>()) maxima += str(v, " ");
    facts.add("sums", sums);
    facts.add("maxima", maxima);
    texture.upload(std::vector<int32_t>{1, 2147483647, 0, 0, 0, 0});
    facts.add("overflow", thrown([&] { gpgpu::scan(texture, GPGPU_SUM); }));
    facts.add("unchanged", texture.download<int32_t>()[1]);
    return 0;
  });
  EXPECT_EQ(r.facts,
            "sums=3 2 6 7 2 11 \n"
            "maxima=-2147483648 3 3 4 4 4 \n"
            "overflow=" + gpgpu_test::factValue(r.facts, "overflow") + "\n"
            "unchanged=2147483647\n");
  EXPECT_NE(gpgpu_test::factValue(r.facts, "overflow").find("at texel (1, 0), the 1-th"),
            std::string::npos);
  EXPECT_EQ(r.out + r.err, "");
}

// gpgpu::compact: the count returned, the kept texels first; too small an output thrown.
TEST(ResultsHpp, CompactReturnsTheCountAndThrowsForTooSmallAnOutput) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpu::Context context(2, 2);
    gpgpu::Texture texture(3, 2, std::vector<int32_t>{3, -1, 4, 1, -5, 9}, GL_R32I);
    gpgpu::Texture keep(3, 2, std::vector<int32_t>{1, 0, 1, 0, 0, 1}, GL_R32I);
    gpgpu::Texture output(3, 1, GL_R32I), small(2, 1, GL_R32I);
    facts.add("count", gpgpu::compact(texture, keep, 0, output));
    std::string kept;
    for (int32_t v : output.download<int32_t>()) kept += str(v, " ");
    facts.add("kept", kept);
    facts.add("small", thrown([&] { gpgpu::compact(texture, keep, 0, small); }));
    return 0;
  });
  EXPECT_EQ(r.facts, "count=3\nkept=3 4 9 \nsmall=" + gpgpu_test::factValue(r.facts, "small") +
                         "\n");
  EXPECT_NE(gpgpu_test::factValue(r.facts, "small").find("3 texels are kept"), std::string::npos);
  EXPECT_EQ(r.out + r.err, "");
}

// gpgpu::sort: keys in place, values moved with them.
TEST(ResultsHpp, SortMovesValuesWithTheKeys) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpu::Context context(2, 2);
    gpgpu::Texture keys(3, 2, std::vector<int32_t>{3, -1, 4, 1, -5, 3}, GL_R32I);
    gpgpu::Texture values(3, 2, std::vector<uint32_t>{0, 1, 2, 3, 4, 5}, GL_R32UI);
    gpgpu::sort(keys, values);
    std::string sorted, moved;
    for (int32_t v : keys.download<int32_t>()) sorted += str(v, " ");
    for (uint32_t v : values.download<uint32_t>()) moved += str(v, " ");
    facts.add("keys", sorted);
    facts.add("values", moved);
    return 0;
  });
  EXPECT_EQ(r.facts, "keys=-5 -1 1 3 3 4 \nvalues=4 1 3 0 5 2 \n");
  EXPECT_EQ(r.out + r.err, "");
}
