#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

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

// Names from outside as the terminal, the log and the screen show them: every byte that is not part of a
// printable character is written \xNN, and so is a backslash, so that a name typed with "\x1b" in it never
// reads like one that holds an ESC. Nothing else changes. A line of the log that holds such a name goes to
// the terminal and the log file through printableLine, which leaves it as it is.
TEST(Format, PrintableNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"Walk 3 (final).mid", "Walk 3 (final).mid"},
        {"Für Elise – Ré.mid", "Für Elise – Ré.mid"},
        {"esc\x1b[31mred.wav", "esc\\x1b[31mred.wav"},
        {"two\nlines\r.mid", "two\\x0alines\\x0d.mid"},
        {"tab\there\x7f", "tab\\x09here\\x7f"},
        {std::string("nul\0in", 6), "nul\\x00in"},
        {"bad \xff\xfe utf-8", "bad \\xff\\xfe utf-8"},
        {"cut \xc3", "cut \\xc3"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},
        {"lone \x9b" "31m", "lone \\x9b31m"},
        {"bidi \xe2\x80\xaegnp.exe", "bidi \\xe2\\x80\\xaegnp.exe"},
        {"emoji \xf0\x9f\x8e\xb9.mid", "emoji \xf0\x9f\x8e\xb9.mid"},
        {"back\\x1b[31m.mid", "back\\x5cx1b[31m.mid"},
        {"C:\\Music\\a.mid", "C:\\x5cMusic\\x5ca.mid"},
    };
    for (const auto& [name, shown] : cases) {
        EXPECT_EQ(fnd::printable(name), shown) << name;
        EXPECT_EQ(fnd::printableLine(shown), shown) << "on a line of the log: " << shown;
    }
    // A real ESC and a typed one read differently.
    EXPECT_NE(fnd::printable("back\x1b[31m"), fnd::printable("back\\x1b[31m"));
    // A whole line keeps its tabs and backslashes; what a terminal would act on is escaped.
    EXPECT_EQ(fnd::printableLine("\t\tlength: 3\x1b[2J \\x5c"), "\t\tlength: 3\\x1b[2J \\x5c");
}

}  // namespace
