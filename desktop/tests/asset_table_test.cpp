// Content negotiation of the embedded assets: whether an Accept-Encoding header admits Brotli, its
// q values read as decimal numbers whatever the process locale.

#include "desktop/assets/asset_table.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corv::desktop::assets {
namespace {

const std::pair<const char*, bool> kHeaders[] = {
    {"", false},
    {"gzip, deflate", false},
    {"br", true},
    {"br;q=0, gzip", false},
    {"br;q=0.000", false},
    {"gzip;q=1.0, BR;q=0.5", true},
    {"br; q=0.25", true},
    {"br;q=0x1", false},  // no hexadecimal q
    {"br;q=0,5", false},
    {"*;q=0.5", true},
    {"br;q=0, *", false},
};

TEST(AssetNegotiation, QValuesAreDecimalNumbersUnderAnyLocale) {
  for (const auto& [header, brotli] : kHeaders) EXPECT_EQ(accepts_brotli(header), brotli) << header;
  const corv::testing::CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be made here";
  for (const auto& [header, brotli] : kHeaders) EXPECT_EQ(accepts_brotli(header), brotli) << header;
}

}  // namespace
}  // namespace corv::desktop::assets
