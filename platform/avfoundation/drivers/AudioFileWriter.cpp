/*
 * Writes float samples through libsndfile onto a descriptor held by an fnd::OutputFile. create
 * picks the container, checks rate, channels and size, and opens both layers; write appends blocks
 * and counts their frames; commit closes the libsndfile handle first and the OutputFile after it.
 * Once commit has closed the handle, sndfile_ is null and further calls to write or commit are
 * refused.
 */
#include "platform/avfoundation/drivers/AudioFileWriter.h"
#include "platform/foundation/Format.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <sndfile.h>
#include <sys/stat.h>

namespace av {

namespace {

constexpr int kIoErr = -36;

}  // namespace

int audioContainerForPath(const std::string& path) {
    // Only the last extension counts, in either case: "take.WAV" gives ".wav", "take.wav.txt"
    // gives ".txt". A file named just ".wav" has no extension at all.
    std::string ext = std::filesystem::path(path).extension().string();
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // the bytes of a non-ASCII name can be.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == ".wav") return SF_FORMAT_WAV;
    if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") return SF_FORMAT_AIFF;
    // A character device (/dev/null, a terminal), named or reached through a link, takes WAV data
    // whatever its name.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return SF_FORMAT_WAV;
    return 0;
}

fnd::Result<std::unique_ptr<AudioFileWriter>> AudioFileWriter::create(const std::string& path, double sampleRate,
                                                                      int channels, std::uint64_t expectedFrames,
                                                                      fnd::OutputName name) {
    const int container = audioContainerForPath(path);
    if (container == 0)
        return fnd::Error{-50, fmt::format("cannot write \"{}\": the output must be a .wav or .aif/.aiff file",
                                           fnd::printable(path))};
    // Written as a negated range so that a NaN rate, for which both comparisons are false, is
    // refused too. The upper bound keeps the rounded rate within an int.
    if (!(sampleRate >= 1 && sampleRate <= 1e7) || channels < 1 || channels > 64)
        return fnd::Error{
            -50, fmt::format("cannot write \"{}\": {} channels at {} Hz", fnd::printable(path), channels, sampleRate)};
    const std::uint64_t bytesPerFrame = std::uint64_t(channels) * sizeof(float);
    // The limit is divided, so a huge frame count cannot overflow the comparison. A stereo frame
    // takes 8 bytes: 2^31 / 8 = 268,435,456 frames pass and one more is refused. A count of 0
    // (unknown) passes here and leaves the limit to write.
    if (container == SF_FORMAT_AIFF && expectedFrames > kAiffMaxBytes / bytesPerFrame)
        return fnd::Error{-50,
                          fmt::format("cannot write \"{}\": {:.1f} GiB of samples do not fit an AIFF file (2 GiB at "
                                      "most); write a .wav file instead",
                                      fnd::printable(path), double(expectedFrames * bytesPerFrame) / double(1u << 30))};
    auto file = fnd::OutputFile::create(path, name);
    if (!file) return file.error();
    // make_unique cannot reach the private constructor. From here on an early return destroys the
    // writer, and file_ with it.
    std::unique_ptr<AudioFileWriter> writer(new AudioFileWriter(std::move(*file), container, channels));
    SF_INFO info{};
    info.samplerate = int(std::lround(sampleRate));
    info.channels = channels;
    // A WAV file that will not fit WAV's 32-bit sizes, or of a length not known, is RF64 (which
    // libsndfile writes as a plain WAV file when it ends up small enough).
    writer->rf64_ = container == SF_FORMAT_WAV &&
                    (expectedFrames == 0 || expectedFrames > kWavMaxBytes / bytesPerFrame);
    // kWavMaxBytes is 4,293,918,720, so a stereo file becomes RF64 above 536,739,840 expected
    // frames, about 3.1 hours at 48 kHz.
    info.format = (writer->rf64_ ? SF_FORMAT_RF64 : container) | SF_FORMAT_FLOAT;
    // Cleared because errno is read after a failure: an old value would be named as the cause,
    // while 0 selects libsndfile's own text.
    errno = 0;
    // SF_FALSE leaves the descriptor with file_: sf_close does not close it, and file_ can still
    // finish its work in commit.
    writer->sndfile_ = sf_open_fd(writer->file_.descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (writer->sndfile_ == nullptr)
        return fnd::Error{kIoErr, fmt::format("cannot write \"{}\": {}", fnd::printable(path),
                                              errno ? std::strerror(errno) : sf_strerror(nullptr))};
    // Has to come before the first samples are written; libsndfile ignores it afterwards.
    if (writer->rf64_) sf_command(writer->sndfile_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    return writer;
}

AudioFileWriter::~AudioFileWriter() {
    if (sndfile_ != nullptr) sf_close(sndfile_);
    // file_ removes its temporary file unless committed
}

// An err of 0 means the system named no cause, and the handle's own error text is used; so call
// this while sndfile_ is still open.
fnd::Error AudioFileWriter::failure(const char* what, int err) const {
    const std::string why = err != 0 ? std::string(std::strerror(err)) : std::string(sf_strerror(sndfile_));
    return fnd::Error{kIoErr, fmt::format("{} \"{}\" failed: {}", what, fnd::printable(path()), why)};
}

fnd::Result<void> AudioFileWriter::write(const float* interleaved, std::uint64_t frames) {
    if (sndfile_ == nullptr)
        return fnd::Error{kIoErr, fmt::format("writing \"{}\" failed: the file is closed", fnd::printable(path()))};
    // Checked before anything is handed to libsndfile, so a refused block leaves the file and
    // frames_ as they were. With 268,435,000 stereo frames written, 456 more fit and a block of
    // 512 is refused whole.
    if (container_ == SF_FORMAT_AIFF && (frames_ + frames) * std::uint64_t(channels_) * sizeof(float) > kAiffMaxBytes)
        return fnd::Error{-50,
                          fmt::format("writing \"{}\" stopped: an AIFF file holds 2 GiB of samples at most; write a "
                                      ".wav file instead",
                                      fnd::printable(path()))};
    if (container_ == SF_FORMAT_WAV && !rf64_ &&
        (frames_ + frames) * std::uint64_t(channels_) * sizeof(float) > kWavMaxBytes)
        return fnd::Error{-50, fmt::format("writing \"{}\" stopped: the file outgrew the length it was made for",
                                           fnd::printable(path()))};
    errno = 0;
    const sf_count_t done = sf_writef_float(sndfile_, interleaved, sf_count_t(frames));
    // A short count is a failure, and none of the block's frames are added to frames_.
    if (done != sf_count_t(frames)) return failure("writing", errno);
    frames_ += frames;
    return {};
}

fnd::Result<void> AudioFileWriter::commit() {
    if (sndfile_ == nullptr)
        return fnd::Error{kIoErr, fmt::format("writing \"{}\" failed: the file is closed", fnd::printable(path()))};
    // The header's sizes are written when the file closes.
    errno = 0;
    sf_write_sync(sndfile_);
    // errno is taken after both calls, so it covers the sync and the close. The handle is gone
    // whatever sf_close returns, and clearing sndfile_ keeps the destructor from closing it again.
    const int closed = sf_close(sndfile_);
    const int err = errno;
    sndfile_ = nullptr;
    // A close that reports success is still taken as failed when errno names a full disk, an I/O
    // error, a quota or a size limit. Other values are ignored, since calls that succeed may leave
    // errno set.
    if (closed != 0 || err == ENOSPC || err == EIO || err == EDQUOT || err == EFBIG) {
        const int why = err != 0 ? err : EIO;
        file_.discard();
        return fnd::Error{kIoErr, fmt::format("writing \"{}\" failed: {}", fnd::printable(path()), std::strerror(why))};
    }
    // Comes after sf_close, because the target must not receive a file whose header is unfinished.
    if (auto done = file_.commit(); !done) return fnd::Error{kIoErr, done.error().description};
    return {};
}

}  // namespace av
