/*
 * Checks how an audio driver is chosen by option and environment, and how the null and file
 * drivers run. A driver is started with a callback that receives a time stamp, a frame count and
 * the output buffers; the null driver does not call it, while the file driver calls it slice by
 * slice and writes the samples to disk. The written files are read back with libsndfile and
 * compared with what the callback produced. The slice records are read only after
 * waitUntilFinished(), and a file is opened only after close().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "platform/avfoundation/drivers/AudioDriver.h"
#include "platform/avfoundation/drivers/FileDriver.h"
#include "platform/avfoundation/drivers/NullDriver.h"

namespace fs = std::filesystem;
using av::AudioDriverKind;

namespace {

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and they must be the
        // last characters of the pattern.
        std::string pattern = (fs::temp_directory_path() / "zq-driver-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    // Removes the folder with what the drivers wrote into it. The tests declare it before the
    // driver, so the driver is destroyed first.
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

// The sample a test source writes at a sample position: distinct per frame and channel, exact in float.
float sampleAt(double position, int channel) {
    // The divisor 1024 is a power of two, so the values are exact: position 1536 gives 536 / 1024
    // = 0.5234375. The pattern repeats after 1000 frames, not after 512, so slices written in the
    // wrong order do not match.
    const float v = float(int(position) % 1000) / 1024.0f;
    return channel == 0 ? v : -v;
}

}  // namespace

TEST(AudioDriverChoice, OptionThenEnvironmentThenJack) {
    struct Case {
        const char* option;
        const char* env;  // null: unset
        bool ok;
        AudioDriverKind kind;
        const char* said = "";  // how a refusal begins: where the value came from
    };
    const Case cases[] = {
        {"", nullptr, true, AudioDriverKind::jack},
        {"", "", true, AudioDriverKind::jack},
        {"", "file", true, AudioDriverKind::file},
        {"", "null", true, AudioDriverKind::null},
        {"null", "file", true, AudioDriverKind::null},
        {"jack", "null", true, AudioDriverKind::jack},
        {"jack", "bogus", true, AudioDriverKind::jack},
        {"alsa", nullptr, false, AudioDriverKind::jack, "bad value for --driver: unknown audio driver \"alsa\""},
        {"alsa", "null", false, AudioDriverKind::jack, "bad value for --driver: unknown audio driver \"alsa\""},
        {"", "JACK", false, AudioDriverKind::jack, "bad value for ZQ_AUDIO_DRIVER: unknown audio driver \"JACK\""},
    };
    // A given option is final: "jack" wins over a "bogus" environment, which is not even reported,
    // and "alsa" fails although the environment says "null". "JACK" is refused, so the names are
    // case-sensitive.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " / " + (c.env ? c.env : "(unset)"));
        if (c.env != nullptr) {
            setenv("ZQ_AUDIO_DRIVER", c.env, 1);
        } else {
            unsetenv("ZQ_AUDIO_DRIVER");
        }
        auto kind = av::chooseAudioDriver(c.option);
        ASSERT_EQ(kind.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*kind, c.kind);
        } else {
            // rfind from position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(kind.error().description.rfind(c.said, 0), 0u) << kind.error().description;
            EXPECT_NE(kind.error().description.find("choose jack, file or null"), std::string::npos);
        }
    }
    // The variable belongs to the whole process; left set, it would reach later tests.
    unsetenv("ZQ_AUDIO_DRIVER");
    for (auto kind : {AudioDriverKind::jack, AudioDriverKind::file, AudioDriverKind::null})
        EXPECT_EQ(av::makeAudioDriver(kind)->name(), av::audioDriverKindName(kind));
}

TEST(NullDriver, RunsWithoutRendering) {
    av::AudioDriverOptions options;
    options.sampleRate = 44100;
    av::NullDriver driver(options);
    int calls = 0;
    ASSERT_TRUE(driver.start([&](const au::AudioTimeStamp&, av::AVAudioFrameCount, au::AudioBufferList&) { ++calls; }));
    EXPECT_TRUE(driver.isRunning());
    EXPECT_EQ(driver.sampleRate(), 44100);
    driver.stop();
    EXPECT_FALSE(driver.isRunning());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(driver.framesRendered(), 0u);
}

// The file holds exactly the rendered frames, in order, for both containers; the last slice is short.
TEST(FileDriver, WritesTheRenderedFrames) {
    TempDir dir;
    struct Case {
        const char* name;
        int container;
    };
    // The upper-case name shows that the extension is matched without regard to case.
    for (const Case c : {Case{"out.wav", SF_FORMAT_WAV}, Case{"out.aiff", SF_FORMAT_AIFF}, Case{"OUT.AIF", SF_FORMAT_AIFF}}) {
        SCOPED_TRACE(c.name);
        av::AudioDriverOptions options;
        options.sampleRate = 8000;
        options.framesPerSlice = 512;
        options.fileSeconds = 0.25;  // 2000 frames: three whole slices and one of 464
        options.filePath = (dir / c.name).string();
        av::FileDriver driver(options);
        std::vector<double> sliceTimes;
        std::vector<av::AVAudioFrameCount> sliceSizes;
        // Reserved ahead so that the callback does not reallocate; four slices are expected.
        sliceTimes.reserve(8);
        sliceSizes.reserve(8);
        ASSERT_TRUE(driver.start([&](const au::AudioTimeStamp& ts, av::AVAudioFrameCount frames,
                                     au::AudioBufferList& out) {
            sliceTimes.push_back(ts.mSampleTime);
            sliceSizes.push_back(frames);
            auto* l = static_cast<float*>(out.mBuffers[0].mData);
            auto* r = static_cast<float*>(out.mBuffers[1].mData);
            for (av::AVAudioFrameCount i = 0; i < frames; ++i) {
                l[i] = sampleAt(ts.mSampleTime + i, 0);
                r[i] = sampleAt(ts.mSampleTime + i, 1);
            }
        }));
        driver.waitUntilFinished();
        EXPECT_TRUE(driver.isFinished());
        EXPECT_FALSE(driver.isRunning());
        EXPECT_EQ(driver.framesRendered(), 2000u);
        EXPECT_EQ(sliceTimes, (std::vector<double>{0, 512, 1024, 1536}));
        EXPECT_EQ(sliceSizes, (std::vector<av::AVAudioFrameCount>{512, 512, 512, 464}));
        driver.close();

        SF_INFO info{};
        SNDFILE* file = sf_open(options.filePath.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.container);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, 8000);
        ASSERT_EQ(info.frames, 2000);
        std::vector<float> data(4000);
        ASSERT_EQ(sf_readf_float(file, data.data(), 2000), 2000);
        sf_close(file);
        int mismatches = 0;
        // The samples are interleaved: frame i has its left sample at 2 * i and its right at 2 * i
        // + 1, hence 4000 floats for 2000 frames.
        for (int i = 0; i < 2000; ++i)
            mismatches += data[2 * i] != sampleAt(i, 0) || data[2 * i + 1] != sampleAt(i, 1);
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(FileDriver, StopEndsAnUnboundedRunAndLeavesAReadableFile) {
    TempDir dir;
    av::AudioDriverOptions options;
    options.fileSeconds = 0;  // until stopped
    options.filePath = (dir / "open-ended.wav").string();
    av::FileDriver driver(options);
    // With no callback the driver still runs and counts frames, so the loop below can wait for
    // 4096 of them.
    ASSERT_TRUE(driver.start(nullptr));
    while (driver.framesRendered() < 4096) std::this_thread::yield();
    // Closing without a stop() before it has to end the run. The count must not grow afterwards,
    // or it would differ from the one in the file.
    driver.close();
    SF_INFO info{};
    SNDFILE* file = sf_open(options.filePath.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::uint64_t(info.frames), driver.framesRendered());
    sf_close(file);
}

TEST(FileDriver, BadPathsAreReportedNotWritten) {
    TempDir dir;
    struct Case {
        std::string path;
        const char* expected;
    };
    const Case cases[] = {
        {(dir / "out.mp3").string(), "is neither a .wav nor an .aif/.aiff file"},
        {(dir / "no-such-folder/out.wav").string(), "could not open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        av::AudioDriverOptions options;
        options.filePath = c.path;
        av::FileDriver driver(options);
        // The first path is refused for its extension. The second has a fitting one, but its
        // folder does not exist and the driver does not create it.
        auto started = driver.start(nullptr);
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().description.find(c.expected), std::string::npos) << started.error().description;
        EXPECT_FALSE(driver.isRunning());
        EXPECT_FALSE(fs::exists(c.path));
    }
}
