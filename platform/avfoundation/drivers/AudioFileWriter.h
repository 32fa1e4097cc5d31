#pragma once
// A 32-bit float WAV or AIFF file (the container from the name's extension) written through
// libsndfile into a temporary file beside the target, renamed over it when complete. Every write is
// checked and a failure carries its reason ("No space left on device"). A WAV file that outgrows
// 4 GiB (or of a length not known beforehand) is written as RF64 (below 4 GiB libsndfile keeps it a
// plain WAV file); an AIFF file cannot hold more
// than 2 GiB of samples and is refused before it starts, or when it reaches that size.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/OutputFile.h"
#include "platform/foundation/Result.h"

typedef struct sf_private_tag SNDFILE;

namespace av {

// SF_FORMAT_WAV or SF_FORMAT_AIFF for a .wav or .aif/.aiff/.aifc name, SF_FORMAT_WAV for a character
// device of any name (/dev/null), else 0.
int audioContainerForPath(const std::string& path);

class AudioFileWriter {
public:
    static constexpr std::uint64_t kAiffMaxBytes = std::uint64_t(1) << 31;
    // Samples a plain WAV file takes, leaving room for its header within 32-bit sizes.
    static constexpr std::uint64_t kWavMaxBytes = (std::uint64_t(1) << 32) - (std::uint64_t(1) << 20);

    // `expectedFrames` (0: unknown) lets a file that could not hold them be refused up front.
    static fnd::Result<std::unique_ptr<AudioFileWriter>> create(const std::string& path, double sampleRate, int channels,
                                                                std::uint64_t expectedFrames = 0,
                                                                fnd::OutputName name = fnd::OutputName::given);
    ~AudioFileWriter();  // an unfinished file is removed; the target stays as it was
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Appends `frames` frames of interleaved samples.
    fnd::Result<void> write(const float* interleaved, std::uint64_t frames);
    // Completes the file and puts it at the target.
    fnd::Result<void> commit();

    // The file's name; for a made-up name, once committed, the free name it got.
    const std::string& path() const { return file_.target(); }
    bool replacesAFile() const { return file_.replacesAFile(); }
    bool writesThrough() const { return file_.writesThrough(); }
    std::uint64_t framesWritten() const { return frames_; }

private:
    AudioFileWriter(fnd::OutputFile file, int container, int channels)
        : file_(std::move(file)), container_(container), channels_(channels) {}
    fnd::Error failure(const char* what, int err) const;

    fnd::OutputFile file_;
    int container_;
    int channels_;
    bool rf64_ = false;
    SNDFILE* sndfile_ = nullptr;
    std::uint64_t frames_ = 0;
};

}  // namespace av
