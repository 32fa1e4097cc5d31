#include <gtest/gtest.h>

#include <limits>

#include "platform/foundation/Format.h"

namespace {

TEST(Format, ShortestDouble) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},           {0.1, "0.1"},
        {120.0, "120.0"},       {-2.5, "-2.5"},
        {0.0, "0.0"},           {100000.0, "100000.0"},
        {0.0001, "0.0001"},     {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},    {0.30000000000000004, "0.30000000000000004"},
        {1e16, "10000000000000000.0"}, {1e20, "1e+20"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(fnd::shortest(v), text);
}

TEST(Format, ShortestFloat) {
    EXPECT_EQ(fnd::shortest(0.1f), "0.1");
    EXPECT_EQ(fnd::shortest(1.0f), "1.0");
    EXPECT_EQ(fnd::shortest(0.0416666679f), "0.041666668");
    EXPECT_EQ(fnd::shortest(1e10f), "1e+10");
}

TEST(Format, CFormats) {
    EXPECT_EQ(fnd::hex2(0x0F), " F");
    EXPECT_EQ(fnd::hex2(0x90), "90");
    EXPECT_EQ(fnd::cformat("0x%2X", 7u), "0x 7");
    EXPECT_EQ(fnd::cformat("%c", 'A'), "A");
    EXPECT_EQ(fnd::cformat("%.2f", 0.125), "0.12");
    EXPECT_EQ(fnd::cformat("%#010x", 0x1234u), "0x00001234");
    EXPECT_EQ(fnd::cformat("kernel: we got wrong parameter address (%llu)", 1500ull),
              "kernel: we got wrong parameter address (1500)");
    EXPECT_EQ(fnd::cformat("%s", std::string(300, 'x').c_str()).size(), 300u);
}

}  // namespace
