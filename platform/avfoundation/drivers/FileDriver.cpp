/*
 * Pulls slices from the render callback as fast as they come and writes them to a stereo file.
 * start opens the file when needed and launches run, which commits the file itself when a set
 * length is reached; a run of no set length is committed by close, through finishFile. The atomics
 * may be read while the thread runs, threadDone_ is guarded by doneMutex_, and file_ belongs to
 * the render thread until stop has joined it.
 */
#include "platform/avfoundation/drivers/FileDriver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"

namespace av {

// Unusable options fall back to defaults and are not reported. lengthFrames_ uses sampleRate_, so
// that member must stay declared before it: 60 s at 48000 gives 2,880,000 frames. A length of 0
// means that the run goes on until it is stopped.
FileDriver::FileDriver(const AudioDriverOptions& options)
    : path_(options.filePath),
      pathMadeUp_(options.filePathMadeUp),
      sampleRate_(options.sampleRate > 0 && std::isfinite(options.sampleRate) ? options.sampleRate : 48000),
      framesPerSlice_(options.framesPerSlice > 0 ? options.framesPerSlice : 512),
      lengthFrames_(options.fileSeconds > 0 && std::isfinite(options.fileSeconds)
                        ? static_cast<std::uint64_t>(std::llround(options.fileSeconds * sampleRate_))
                        : 0) {
    // Sized once for the largest slice, so the loop in run does not have to allocate them.
    left_.assign(framesPerSlice_, 0.0f);
    right_.assign(framesPerSlice_, 0.0f);
    interleaved_.assign(std::size_t(framesPerSlice_) * 2, 0.0f);
}

// The thread uses the members and must be joined before they go; destroying a joinable std::thread
// would end the program.
FileDriver::~FileDriver() { close(); }

fnd::Result<void> FileDriver::open() {
    if (file_ != nullptr) return {};
    if (audioContainerForPath(path_) == 0) {
        return fnd::Error{
            au::kAudioUnitErr_InvalidFilePath,
            fmt::format("file driver: \"{}\" is neither a .wav nor an .aif/.aiff file", fnd::printable(path_))};
    }
    auto file = AudioFileWriter::create(path_, sampleRate_, 2, lengthFrames_,
                                        pathMadeUp_ ? fnd::OutputName::madeUp : fnd::OutputName::given);
    if (!file) {
        return fnd::Error{au::kAudioUnitErr_InvalidFilePath,
                          fmt::format("file driver: could not open \"{}\" for writing: {}", fnd::printable(path_),
                                      file.error().description)};
    }
    file_ = std::move(*file);
    framesRendered_ = 0;
    // start refuses while this is set, so after a complete file an explicit open is what allows
    // another run.
    finished_ = false;
    replacedAFile_ = false;
    failure_.clear();
    return {};
}

fnd::Result<void> FileDriver::start(RenderCallback render) {
    if (running_) return {};
    // Tested before open is called, which would clear the flag and begin a new file.
    if (finished_) {
        return fnd::Error{au::kAudio_ParamError,
                          fmt::format("file driver: \"{}\" is already complete", fnd::printable(path_))};
    }
    // Assigning to a std::thread that is still joinable would end the program.
    if (thread_.joinable()) thread_.join();  // a run that ended by itself
    // After a stop the file is still open: open does nothing, and the run carries on from
    // framesRendered_ in the same file.
    if (auto opened = open(); !opened) return opened;
    render_ = std::move(render);
    stopRequested_ = false;
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        // Cleared before the thread starts, so that waitUntilFinished cannot return on the flag of
        // the run before. It is true initially, so waiting on a driver that was never started
        // returns at once.
        threadDone_ = false;
    }
    // Set before the thread exists: a short run could otherwise clear it first, and this later
    // store would leave isRunning true.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return {};
}

void FileDriver::run() {
    au::AudioBufferList list;
    list.mNumberBuffers = 2;
    bool failed = false;
    while (!stopRequested_ && (lengthFrames_ == 0 || framesRendered_ < lengthFrames_)) {
        const std::uint64_t done = framesRendered_;
        // The last slice is cut to what remains: a length of 1000 frames in slices of 512 gives
        // 512, then 488.
        const auto frames = static_cast<AVAudioFrameCount>(
            lengthFrames_ == 0 ? framesPerSlice_ : std::min<std::uint64_t>(framesPerSlice_, lengthFrames_ - done));
        // Silence first, so a callback that writes nothing does not repeat the slice before.
        std::fill_n(left_.data(), frames, 0.0f);
        std::fill_n(right_.data(), frames, 0.0f);
        // Set anew for each slice, since the callback may have changed the pointers; 512 frames
        // make 2048 bytes a channel.
        list.mBuffers[0] = {1, frames * 4u, left_.data()};
        list.mBuffers[1] = {1, frames * 4u, right_.data()};
        au::AudioTimeStamp ts;
        ts.mSampleTime = double(done);
        ts.mFlags = au::kAudioTimeStampSampleTimeValid;
        if (render_) render_(ts, frames, list);
        // A render call may point the buffers elsewhere; read from where they point now.
        const float* l = static_cast<const float*>(list.mBuffers[0].mData);
        const float* r = static_cast<const float*>(list.mBuffers[1].mData);
        for (AVAudioFrameCount i = 0; i < frames; ++i) {
            interleaved_[2 * i] = l[i];
            interleaved_[2 * i + 1] = r[i];
        }
        if (auto written = file_->write(interleaved_.data(), frames); !written) {
            failure_ = written.error().description;
            fnd::Log::writeLine("file driver: " + failure_);
            failed = true;
            break;
        }
        framesRendered_ += frames;
    }
    // A run stopped short of its length skips this and leaves file_ open, for a later start or for
    // finishFile.
    if (!failed && lengthFrames_ != 0 && framesRendered_ >= lengthFrames_) {
        const bool replaces = file_->replacesAFile();
        // A reason from the check skips the commit, and the reset below then drops the uncommitted
        // file.
        if (std::string why = completionCheck_ ? completionCheck_() : std::string(); !why.empty()) {
            failure_ = std::move(why);
        } else if (auto done = file_->commit(); done) {
            path_ = file_->path();
            replacedAFile_ = replaces;
            finished_ = true;
        } else {
            failure_ = done.error().description;
            fnd::Log::writeLine("file driver: " + failure_);
        }
        file_.reset();
    }
    running_ = false;
    // Announced last, after file_, path_ and failure_ have settled, so a waiter woken by it can
    // read them.
    std::lock_guard<std::mutex> lock(doneMutex_);
    threadDone_ = true;
    doneCondition_.notify_all();
}

void FileDriver::waitUntilFinished() {
    std::unique_lock<std::mutex> lock(doneMutex_);
    // The flag is tested under the lock, so a run that ended before the wait began is not missed.
    doneCondition_.wait(lock, [this] { return threadDone_; });
}

bool FileDriver::waitUntilFinished(double seconds) {
    std::unique_lock<std::mutex> lock(doneMutex_);
    return doneCondition_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return threadDone_; });
}

void FileDriver::stop() {
    // run reads the flag between slices, so the join waits for the callback in progress. Do not
    // call this from the render callback: the thread would be joining itself.
    stopRequested_ = true;
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

// A run of no set length (stopped by hand) keeps what it wrote; an unfinished one of a set length
// is removed, leaving an earlier file at the path as it was.
void FileDriver::finishFile() {
    if (file_ == nullptr) return;
    // A run that failed is not committed even when it had no set length.
    if (lengthFrames_ == 0 && failure_.empty()) {
        if (auto done = file_->commit(); !done) failure_ = done.error().description;
    }
    file_.reset();
}

void FileDriver::close() {
    // The thread must have ended before finishFile touches file_.
    stop();
    finishFile();
}

}  // namespace av
