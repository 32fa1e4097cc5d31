// The impulse-response loader over the AIFF kit: the fixture table of encodings and broken files,
// markers and writing.

#include "IRFixtures.h"
#include "LogCapture.h"
#include "kernel/AIFF.h"
#include "kernel/AIFFLoader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace zq {
namespace {

using test::irSample;
using test::KernelLogCapture;
using test::TempDir;
using test::writeAiff;

// Stands in the table for "as many as the row's frames". It must differ from kAiffOK and
// kAiffFailed, which share the same field.
constexpr int kFrameCount = -2;

// One row describes a file to create and what loading it must give: the result, the exact log text
// and, where samples are expected, how close they must be.
struct Fixture {
    const char* name;
    int channels;
    int subtype;  // 0: not an AIFF file; -1: truncated 16-bit stereo; -2: a FIFO (refused, never waited on)
    int frames;
    int result;           // expected result (kFrameCount: the frame count)
    const char* line;     // expected log text ("%s" stands for the path)
    float tolerance;      // of the samples against the written ones; < 0: no samples expected
};

TEST(AIFFLoader, FixtureTable) {
    const Fixture table[] = {
        {"16-bit stereo", 2, SF_FORMAT_PCM_16, 3000, kFrameCount, "", 1.0f / 32767.0f},
        {"32-bit integer stereo", 2, SF_FORMAT_PCM_32, 3000, kFrameCount, "", 1e-6f},
        {"32-bit float stereo", 2, SF_FORMAT_FLOAT, 3000, kFrameCount, "", 0.0f},
        {"24-bit stereo", 2, SF_FORMAT_PCM_24, 3000, kFrameCount, "", 1e-6f},
        {"16-bit mono", 1, SF_FORMAT_PCM_16, 3000, kFrameCount, "", 1.0f / 32767.0f},
        {"three channels", 3, SF_FORMAT_PCM_16, 3000, kAiffFailed,
         "ERROR: The IR file has 3 channels; only mono and stereo files can be loaded.\n", -1},
        {"zero frames", 2, SF_FORMAT_PCM_16, 0, kAiffOK, "", -1},
        {"truncated", 2, -1, 3000, kAiffFailed, "ERROR: The file could not be read completely.\n", -1},
        {"not an AIFF", 2, 0, 0, kAiffFailed, "ERROR: File '%s' could not be opened.\n", -1},
        {"FIFO", 2, -2, 0, kAiffFailed,
         "ERROR: File '%s' could not be opened.\nERROR: cannot read '%s': not a regular file (a FIFO).\n", -1},
    };
    TempDir dir;
    for (const Fixture& f : table) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.file(std::string(f.name) + ".aif");
        if (f.subtype == 0) {
            std::ofstream(path) << "RIFF this is not an AIFF file at all";
        } else if (f.subtype == -2) {
            // Opening a FIFO for reading normally blocks until a writer appears, and none ever
            // does here, so a loader that simply opened it would hang the test.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (f.subtype == -1) {
            ASSERT_TRUE(writeAiff(path, f.channels, SF_FORMAT_PCM_16, f.frames));
            // 3000 frames of 16-bit stereo are 12000 bytes of samples. The header still announces
            // them all after the last 4000 bytes are cut off, so the loader has to notice the
            // short read.
            std::filesystem::resize_file(path, std::filesystem::file_size(path) - 4000);
        } else {
            ASSERT_TRUE(writeAiff(path, f.channels, f.subtype, f.frames));
        }
        // Created anew for each row and after the file is written, so the text compared below
        // belongs to this load alone.
        KernelLogCapture log;
        AiffFileData d = loadAiffFile(path.c_str());
        EXPECT_EQ(d.result, f.result == kFrameCount ? f.frames : f.result);
        std::string expected = f.line;
        // The search goes on behind the inserted path, so a "%s" inside the path itself could not
        // be replaced endlessly. The FIFO row needs the loop, as it names the path twice.
        for (auto at = expected.find("%s"); at != std::string::npos; at = expected.find("%s", at + path.size()))
            expected.replace(at, 2, path);
        EXPECT_EQ(KernelLogCapture::text(), expected);
        // Covers the failures and also the file with zero frames, which loads with kAiffOK but
        // must still give null channel pointers.
        if (f.tolerance < 0) {
            EXPECT_EQ(d.getAiffFileSize(), 0);
            EXPECT_EQ(d.getAiffFileLeft(), nullptr);
            EXPECT_EQ(d.getAiffFileRight(), nullptr);
            continue;
        }
        ASSERT_EQ(d.getAiffFileSize(), f.frames);
        ASSERT_NE(d.getAiffFileRight(), nullptr);
        // Every seventh frame is compared, which samples the whole length without testing all 3000
        // values.
        for (int k = 0; k < f.frames; k += 7) {
            // The 16-bit rows allow one quantisation step, 1/32767; the float row has tolerance 0
            // and must match exactly.
            EXPECT_NEAR(d.left[k], irSample(0, k), f.tolerance) << k;
            // A mono file gives its one channel on both sides.
            EXPECT_NEAR(d.right[k], f.channels == 1 ? d.left[k] : irSample(1, k), f.tolerance) << k;
        }
        EXPECT_EQ(d.sampleRate, 48000.0);
        // Cleaning must also reset the pointers and the size, so that nothing can reach the
        // released samples through the accessors.
        d.cleanAiffFile();
        EXPECT_EQ(d.getAiffFileLeft(), nullptr);
        EXPECT_EQ(d.getAiffFileSize(), 0);
    }
}

TEST(AIFFLoader, SixteenBitSamplesAreDividedBy32767) {
    TempDir dir;
    const std::string path = dir.file("edges.aif");
    // Four interleaved samples make two stereo frames: 32767 and -32768 are left and right of the
    // first, 0 and 1 of the second.
    ASSERT_TRUE(test::writeAiff16(path, {32767, -32768, 0, 1}));
    const AiffFileData d = loadAiffFile(path.c_str());
    ASSERT_EQ(d.result, 2);
    EXPECT_EQ(d.left[0], 1.0f);
    // About -1.00003: the most negative sample falls slightly below -1 and must not be clamped.
    EXPECT_EQ(d.right[0], -32768.0f / 32767.0f);
    EXPECT_EQ(d.left[1], 0.0f);
    EXPECT_EQ(d.right[1], 1.0f / 32767.0f);
}

TEST(AIFFLoader, MissingFileAndNullPath) {
    KernelLogCapture log;
    EXPECT_EQ(loadAiffFile("/nonexistent/x.aif").result, kAiffFailed);
    EXPECT_EQ(KernelLogCapture::text(), "ERROR: File '/nonexistent/x.aif' could not be opened.\n");
    // A null path must come back as a failure instead of crashing; its log text is not checked.
    EXPECT_EQ(loadAiffFile(nullptr).result, kAiffFailed);
}

TEST(AIFFLoader, WritesAndFindsLoopMarkers) {
    TempDir dir;
    const std::vector<short> samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The loop bounds to write and the markers expected back, with the log line findMarkers must
    // give. Where no markers are written, both come back as 0.
    struct Case {
        int loopStart, loopEnd;
        int marker1, marker2;
        const char* line;
    };
    const Case cases[] = {
        {1, 4, 1, 4, "WARNING: Unsupported additional markers in audio file. Ignoring.\n"},
        {kAiffNoLoop, 4, 0, 0, ""},  // no markers
        {3, 3, 0, 0, ""},   // end not after start: no markers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loopStart);
        const std::string path = dir.file("loop.aif");
        int m1 = 0, m2 = 0;
        KernelLogCapture log;
        // The 12 counts single samples over both channels, so the file holds 6 frames, which is
        // the sampleLen expected below.
        ASSERT_EQ(convert2Aiff(path.c_str(), samples.data(), 12, 2, 16, c.loopStart, c.loopEnd, 44100.0f, &m1, &m2), kAiffOK);
        // Checked before findMarkers runs, so that the warning expected further down is known to
        // come from reading and not from writing.
        EXPECT_EQ(KernelLogCapture::text(), "");
        const AiffMarkers found = findMarkers(path.c_str());
        EXPECT_EQ(found.result, kAiffOK);
        EXPECT_EQ(found.sampleLen, 6u);
        EXPECT_EQ(found.marker1, c.marker1);
        EXPECT_EQ(found.marker2, c.marker2);
        EXPECT_EQ(KernelLogCapture::text(), c.line);
        // The samples come back as written.
        AIFF_Ref ref = AIFF_OpenFile(path.c_str(), F_RDONLY);
        ASSERT_NE(ref, nullptr);
        double rate = 0;
        int bits = 0, channels = 0;
        // This call reports success with 1, not with 0; null is passed for the outputs the test
        // does not need.
        ASSERT_EQ(AIFF_GetAudioFormat(ref, nullptr, &channels, &rate, &bits, nullptr), 1);
        EXPECT_EQ(rate, 44100.0);
        EXPECT_EQ(bits, 16);
        std::vector<short> back(12);
        // Counted in bytes: 12 samples of 2 bytes are 24. AIFF_ReadSamplesFloat counts values
        // instead.
        EXPECT_EQ(AIFF_ReadSamples(ref, back.data(), 24), 24);
        EXPECT_EQ(back, samples);
        AIFF_CloseFile(ref);
    }
    EXPECT_EQ(convert2Aiff("/nonexistent/dir/x.aif", samples.data(), 12, 2, 16, kAiffNoLoop, 0, 48000.0f), kAiffFailed);
    EXPECT_EQ(convert2Aiff2(), 0);
}

// The raw contents of a headerless channel file.
template <typename T>
std::vector<T> rawFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops an incomplete last element. A file that cannot be opened gives an empty
    // vector, which then fails the comparison with the expected samples.
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

TEST(AIFFLoader, StereoFilesSplitIntoRawChannelFiles) {
    TempDir dir;
    const std::string s16 = dir.file("s16.aif"), f32 = dir.file("f32.aif");
    ASSERT_TRUE(test::writeAiff16(s16, {32767, -32768, 100, -1, 0, 3}));
    // Interleaved left and right. As 16-bit output, 0.5 gives 16383.5 and so 16383, -0.25 gives
    // -8191.75 and so -8191, 0.00002 gives 0.655 and so 0, and -0.99999 gives -32766.67 and so
    // -32766.
    const std::vector<float> floats{0.5f, -0.25f, 1.5f, -1.0f, 0.00002f, -0.99999f};
    ASSERT_TRUE(writeAiff(f32, 2, SF_FORMAT_FLOAT, 3, 48000, &floats));
    // Serves as a prefix: the file names are appended to it directly when the results are read
    // back.
    const std::string out = dir.file("");
    struct Case {
        const char* name;
        std::string source;
        int format;
        // One entry per frame and side, so three each from the six interleaved samples of a
        // source.
        std::vector<float> left, right;  // expected values (integers for 16-bit output)
        bool sixteen;
    } cases[] = {
        {"16-bit kept", s16, 16, {32767, 100, 0}, {-32768, -1, 3}, true},
        {"16-bit as floats", s16, 32, {1.0f, 100 / 32767.0f, 0}, {-32768 / 32767.0f, -1 / 32767.0f, 3 / 32767.0f}, false},
        {"floats kept", f32, 32, {0.5f, 1.5f, 0.00002f}, {-0.25f, -1.0f, -0.99999f}, false},
        // Times 32767, truncated towards zero; 1.5 is kept within 16 bits.
        {"floats as 16-bit", f32, 16, {16383, 32767, 0}, {-8191, -32767, -32766}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelLogCapture log;
        const AiffMarkers m = convertToMonoFiles(c.source.c_str(), out.c_str(), "piano", c.format);
        EXPECT_EQ(m.result, kAiffOK);
        EXPECT_EQ(m.sampleLen, 3u);
        EXPECT_EQ(KernelLogCapture::text(), "");
        for (const auto& [side, expected] : {std::pair{" (L).pcm", c.left}, std::pair{" (R).pcm", c.right}}) {
            // Each case writes the same two names again, so the files read here replace those of
            // the case before.
            const std::string path = out + "piano" + side;
            if (c.sixteen) {
                const auto got = rawFile<short>(path);
                ASSERT_EQ(got.size(), expected.size()) << side;
                // The conversion to short loses nothing, since a float holds every 16-bit integer
                // exactly.
                for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], short(expected[i])) << side << i;
            } else {
                // Compared without tolerance, so the converter's division by 32767 must give the
                // same float as the one in the table.
                EXPECT_EQ(rawFile<float>(path), expected) << side;
            }
        }
    }
}

TEST(AIFFLoader, SplittingRefusesWhatItCannotSplit) {
    TempDir dir;
    const std::string mono = dir.file("mono.aif"), stereo = dir.file("stereo.aif"), wide = dir.file("wide.aif");
    ASSERT_TRUE(writeAiff(mono, 1, SF_FORMAT_PCM_16, 10));
    // A 24-bit file is accepted but yields no output: the result is kAiffOK, yet no channel file
    // may appear.
    ASSERT_TRUE(writeAiff(wide, 2, SF_FORMAT_PCM_24, 10));
    int m1 = 0, m2 = 0;
    const std::vector<short> samples(24, 5);
    // 24 samples in two channels are 12 frames, so the loop from 2 to 9 lies inside the file.
    ASSERT_EQ(convert2Aiff(stereo.c_str(), samples.data(), 24, 2, 16, 2, 9, 48000.0f, &m1, &m2), kAiffOK);
    struct Case {
        const char* name;
        std::string source, directory;
        int result;
        std::string line;
    } cases[] = {
        {"missing file", dir.file("none.aif"), dir.file(""), kAiffFailed, "ERROR: File '" + dir.file("none.aif") + "' could not be opened.\n"},
        {"mono", mono, dir.file(""), kAiffFailed, "ERROR: The channel count of the file is not supported.\n"},
        {"24-bit stereo: nothing to write", wide, dir.file(""), kAiffOK, ""},
        {"no folder for the output", stereo, dir.file("none/"), kAiffFailed, "ERROR: The file for left channel could not be opened.\n"},
        {"output name too long", stereo, dir.file(std::string(1100, 'x')), kAiffFailed,
         "ERROR: The file for left channel could not be opened.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelLogCapture log;
        EXPECT_EQ(convertToMonoFiles(c.source.c_str(), c.directory.c_str(), "x", 16).result, c.result);
        EXPECT_EQ(KernelLogCapture::text(), c.line);
        // With an error code, exists returns false for the overlong path instead of throwing.
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::exists(c.directory + "x (L).pcm", ec));  // nothing written
    }
    // The markers come back as findMarkers gives them, without its warning.
    KernelLogCapture log;
    const AiffMarkers m = convertToMonoFiles(stereo.c_str(), dir.file("").c_str(), "looped", 16);
    EXPECT_EQ(m.result, kAiffOK);
    // Both markers must arrive although the log stays empty, unlike with findMarkers, which warns
    // about a file that has them.
    EXPECT_EQ(m.marker1, 2);
    EXPECT_EQ(m.marker2, 9);
    EXPECT_EQ(m.sampleLen, 12u);
    EXPECT_EQ(KernelLogCapture::text(), "");
}

TEST(AIFFKit, RefusesBadArguments) {
    EXPECT_EQ(AIFF_OpenFile(nullptr, F_RDONLY), nullptr);
    EXPECT_EQ(AIFF_OpenFile("/nonexistent", F_RDONLY), nullptr);
    EXPECT_EQ(AIFF_GetAudioFormat(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(AIFF_CloseFile(nullptr), -1);
    TempDir dir;
    const std::string path = dir.file("f.aif");
    ASSERT_TRUE(writeAiff(path, 2, SF_FORMAT_FLOAT, 10));
    AIFF_Ref ref = AIFF_OpenFile(path.c_str(), F_RDONLY);
    ASSERT_NE(ref, nullptr);
    float buf[4];
    char raw[8];
    // Eight bytes are exactly one stereo float frame, so the refusal comes from the sample type
    // and not from the size.
    EXPECT_EQ(AIFF_ReadSamples(ref, raw, 8), -1);      // float data has no raw integer form
    // Three values would be one and a half stereo frames. After both refusals the next read must
    // still work.
    EXPECT_EQ(AIFF_ReadSamplesFloat(ref, buf, 3), -1);  // not a whole number of frames
    EXPECT_EQ(AIFF_ReadSamplesFloat(ref, buf, 4), 4);
    EXPECT_EQ(AIFF_SetAudioFormat(ref, 2, 48000, 16), -1);  // not open for writing
    EXPECT_EQ(AIFF_CloseFile(ref), 1);
}

}  // namespace
}  // namespace zq
