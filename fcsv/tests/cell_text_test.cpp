// White-space trimming and device times.
#include <gtest/gtest.h>

#include "fcsv/cell_text.h"

namespace corv::fcsv {
namespace {

TEST(CellText, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  // Covers the six ASCII spaces and U+0085, which takes two bytes.
  EXPECT_EQ(trim_white_space(" \t\r\n\v\fabc \xC2\x85"), "abc");
  // The literal is split before "a b" because a hex escape takes in every hex digit that follows,
  // and the "a" would become part of \x8A. The space between the letters must stay.
  EXPECT_EQ(trim_white_space("\xE2\x80\x80\xE2\x80\x8A" "a b\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F"), "a b");
  EXPECT_EQ(trim_white_space("\xE1\x9A\x80x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // Not white space: zero-width space U+200B, and letters whose encodings share bytes with spaces.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  // The letter's last byte, A0, also ends the no-break space C2 A0, so trimming single bytes from
  // the end would cut it.
  EXPECT_EQ(trim_white_space("\xC3\xA0"), "\xC3\xA0");
  // The euro sign starts with E2, as the spaces from U+2000 on do; the whole sequence has to be
  // compared.
  EXPECT_EQ(trim_white_space("x\xE2\x82\xAC"), "x\xE2\x82\xAC");
}

// An empty `micros` means that the text must be rejected.
struct TimeCase {
  const char* text;
  std::optional<std::int64_t> micros;
};

class DeviceTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(DeviceTimes, ParseExactlyTheUtcForm) {
  EXPECT_EQ(parse_device_time_micros(GetParam().text), GetParam().micros) << GetParam().text;
}

// 24 × 60 × 60 seconds of 1,000,000 microseconds.
constexpr std::int64_t kDay = 86'400'000'000;

// Fractions are padded or cut to six digits: .5 gives 500,000, and .1234567 gives 123,456, where
// rounding would give 123,457. Times before 1970 are negative. The leap days check the century
// rule: 2000 has a 29 February and 1900 has none. The rejected texts break one thing at a time,
// such as a field out of range, a zone suffix, a leading space, a missing digit or a point with no
// digits after it.
INSTANTIATE_TEST_SUITE_P(
    Texts, DeviceTimes,
    ::testing::Values(TimeCase{"1970-01-01 00:00:00", 0}, TimeCase{"1970-01-01T00:00:01", 1'000'000},
                      TimeCase{"1970-01-02 00:00:00.5", kDay + 500'000},
                      TimeCase{"1970-01-01 00:00:00.1234567", 123'456},
                      TimeCase{"1970-01-01 00:00:00.000001", 1},
                      TimeCase{"1969-12-31 23:59:59", -1'000'000},
                      TimeCase{"2024-02-29 23:59:59.5", 1'709'251'199'500'000},
                      TimeCase{"2000-02-29 00:00:00", 951'782'400'000'000},
                      TimeCase{"0000-01-01 00:00:00", -62'167'219'200'000'000},
                      TimeCase{"9999-12-31 23:59:59.999999", 253'402'300'799'999'999},
                      TimeCase{"2024-02-30 00:00:00", std::nullopt}, TimeCase{"2023-02-29 00:00:00", std::nullopt},
                      TimeCase{"1900-02-29 00:00:00", std::nullopt}, TimeCase{"2024-04-31 00:00:00", std::nullopt},
                      TimeCase{"2024-13-01 00:00:00", std::nullopt}, TimeCase{"2024-00-01 00:00:00", std::nullopt},
                      TimeCase{"2024-01-00 00:00:00", std::nullopt}, TimeCase{"2024-01-01 24:00:00", std::nullopt},
                      TimeCase{"2024-01-01 00:60:00", std::nullopt}, TimeCase{"2024-01-01 00:00:60", std::nullopt},
                      TimeCase{"2024-01-01 00:00:00.", std::nullopt}, TimeCase{"2024-01-01 00:00:00Z", std::nullopt},
                      TimeCase{"2024-01-01 00:00:00.5Z", std::nullopt},
                      TimeCase{"2024-01-01 00:00:00+01:00", std::nullopt},
                      TimeCase{" 2024-01-01 00:00:00", std::nullopt}, TimeCase{"2024-01-01 00:00", std::nullopt},
                      TimeCase{"2024-1-01 00:00:00", std::nullopt}, TimeCase{"2024/01/01 00:00:00", std::nullopt},
                      TimeCase{"2024-01-01_00:00:00", std::nullopt}, TimeCase{"+024-01-01 00:00:00", std::nullopt},
                      TimeCase{"2024-01-01 00:00:00.1a", std::nullopt}, TimeCase{"", std::nullopt}));

}  // namespace
}  // namespace corv::fcsv
