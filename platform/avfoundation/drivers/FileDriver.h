#pragma once
// A driver that renders as fast as it can into a WAV or AIFF file (32-bit float, stereo) through
// libsndfile, on its own thread, until the requested length is written or it is stopped. The file
// is written beside its target and put in place only when complete (AudioFileWriter).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/avfoundation/drivers/AudioDriver.h"
#include "platform/avfoundation/drivers/AudioFileWriter.h"

namespace av {

class FileDriver final : public AudioDriver {
public:
    explicit FileDriver(const AudioDriverOptions& options);
    ~FileDriver() override;

    std::string_view name() const override { return "file"; }
    fnd::Result<void> open() override;
    fnd::Result<void> start(RenderCallback render) override;
    void stop() override;
    void close() override;
    bool isRunning() const override { return running_; }
    double sampleRate() const override { return sampleRate_; }
    AVAudioFrameCount maximumFramesPerSlice() const override { return framesPerSlice_; }
    std::uint64_t framesRendered() const override { return framesRendered_; }

    // Frames the file will hold when done.
    std::uint64_t lengthFrames() const { return lengthFrames_; }
    // Blocks until the whole length has been rendered and the file is closed, or the driver stopped.
    void waitUntilFinished();
    // The same for at most `seconds`; true when the run has ended.
    bool waitUntilFinished(double seconds);
    // True once the whole length is in the file and the file is closed.
    bool isFinished() const { return finished_; }
    // The file's name: once it is complete, the one it really got (a made-up name may have been taken).
    const std::string& path() const { return path_; }
    // Whether the complete file took the place of one that was there.
    bool replacedAFile() const { return replacedAFile_; }
    // Why the file could not be written (empty while nothing failed). Read once the run has ended.
    const std::string& failure() const { return failure_; }
    // Asked on the render thread once the whole length is rendered, before the file is put in place:
    // a reason the render failed (the file is then removed and the reason is the failure), or empty.
    // Set before start.
    void setCompletionCheck(std::function<std::string()> check) { completionCheck_ = std::move(check); }

private:
    void run();
    void finishFile();

    std::string path_;
    bool pathMadeUp_;
    double sampleRate_;
    AVAudioFrameCount framesPerSlice_;
    std::uint64_t lengthFrames_;
    std::unique_ptr<AudioFileWriter> file_;
    std::string failure_;
    bool replacedAFile_ = false;

    RenderCallback render_;
    std::function<std::string()> completionCheck_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> framesRendered_{0};
    std::vector<float> left_, right_, interleaved_;

    std::mutex doneMutex_;
    std::condition_variable doneCondition_;
    bool threadDone_ = true;
};

}  // namespace av
