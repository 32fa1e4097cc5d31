/*
 * Checks that a table of functions is filled from a library opened at run time, and that it comes
 * back whole or not at all. Failures must give a null table and a single log line, which
 * LogCapture collects. The last test lists what is mapped into this very process, so it depends on
 * how the test program is linked and on what it has opened so far.
 */
#include <gtest/gtest.h>

#include <link.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/SharedLibrary.h"

namespace {

struct StringFunctions {
    // The leading :: is needed because the member has the same name as the function whose type it
    // takes.
    decltype(&::strlen) strlen = nullptr;
    decltype(&::strlen) other = nullptr;
};

TEST(SharedLibrary, TableOfAPresentLibraryCallsItsFunctions) {
    fnd::LogCapture capture;
    std::unique_ptr<const StringFunctions> table(fnd::loadLibrary<StringFunctions>(
        "libc.so.6", "a test", [](fnd::SharedLibrary& lib, StringFunctions& f) { lib.bind(f.strlen, "strlen"); }));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->strlen("four"), 4u);
    EXPECT_EQ(capture.text(), "");
}

TEST(SharedLibrary, MissingLibraryOrFunctionGivesNoTableAndOneLineNamingIt) {
    struct Case {
        const char* soname;
        const char* symbol;
        std::vector<std::string> said;
    };
    // One thing is wrong in each row: first the library with a function that exists elsewhere,
    // then the function in a library that is present.
    const Case cases[] = {
        {"libzq-no-such-library.so.7", "strlen", {"libzq-no-such-library.so.7", "a test"}},
        {"libc.so.6", "zq_no_such_function", {"libc.so.6", "zq_no_such_function", "a test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.soname);
        fnd::LogCapture capture;
        std::unique_ptr<const StringFunctions> table(
            fnd::loadLibrary<StringFunctions>(c.soname, "a test", [&](fnd::SharedLibrary& lib, StringFunctions& f) {
                lib.bind(f.other, c.symbol);
                // Bound after the symbol under test, so in the second row a later success must not
                // hide the earlier failure.
                lib.bind(f.strlen, "strlen");
            }));
        EXPECT_EQ(table, nullptr);
        const std::string said = capture.text();
        // Two binds are asked for, yet a failure is reported in exactly one line.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        for (const std::string& word : c.said) EXPECT_TRUE(capture.contains(word)) << capture.text();
    }
}

// The platform library opens the PDF, SoundFont, time-stretching and FFT libraries when they are first used:
// a program that only links it (as this test does) maps none of them, nor what they pull in.
TEST(SharedLibrary, LibrariesOpenedAtUseAreNotMappedByLinkingThePlatform) {
    std::vector<std::string> mapped;
    // The callback is a plain function pointer and cannot capture, so the vector travels through
    // the void pointer. Returning 0 continues the walk; any other value would end it.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name != nullptr) static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &mapped);
    // Without this the loop below would prove nothing: it would also pass if the list were empty
    // or the platform library were not linked as a shared one.
    ASSERT_TRUE(std::any_of(mapped.begin(), mapped.end(),
                            [](const std::string& name) { return name.find("libzq_platform") != std::string::npos; }));
    for (const std::string& name : mapped) {
        // Parts of names, so that any version suffix matches. The search covers the whole path, so
        // a folder with such a word in its name would fail the test too.
        for (const char* library : {"poppler", "fluidsynth", "rubberband", "fftw"})
            EXPECT_EQ(name.find(library), std::string::npos) << name;
    }
}

}  // namespace
