/*
 * Reads AIFF and AIFF-C files through libsndfile and writes AIFF files from memory, with one
 * handle type serving both directions. Opening for reading checks the header, opens the library
 * handle and copies the cue points, after which the read calls move a sample position and a cue
 * index forward independently. Writing gathers the format, the sample bytes and the markers in the
 * handle, and closing it passes them to libsndfile in one go. The format has to be set before
 * samples are started, and markers cannot be started while a sample block is open.
 */
#include "kernel/AIFF.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/RegularFile.h"

namespace zq {

// One open file in either direction; the fields of the other direction keep their defaults.
// AIFF_OpenFile gives it out as an owning raw pointer and AIFF_CloseFile deletes it.
struct AIFFFile {
    int flags = 0;
    // Reading
    SNDFILE* sf = nullptr;
    SF_INFO info{};
    std::uint64_t commFrames = 0;
    int bits = 0;
    std::vector<SF_CUE_POINT> cues;
    std::size_t nextCue = 0;
    char markerName[256] = {};
    // Writing
    std::string path;
    int channels = 0;
    double sampleRate = 0;
    int writeBits = 0;
    bool formatSet = false;
    bool writingSamples = false;
    bool writingMarkers = false;
    std::vector<std::uint8_t> data;
    std::vector<std::pair<std::uint64_t, std::string>> markers;
};

namespace {

// Most significant byte first, as AIFF stores its numbers: 00 00 AC 44 gives 44100.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The frame count stated by the COMM chunk; false when the file has no readable FORM/COMM.
bool readCommFrames(const char* path, std::uint64_t& frames) {
    auto opened = fnd::openRegularFileStream(path);
    if (!opened) return false;
    const fnd::FilePointer& f = *opened;
    unsigned char head[12];
    if (std::fread(head, 1, 12, f.get()) != 12) return false;
    if (std::memcmp(head, "FORM", 4) != 0) return false;
    if (std::memcmp(head + 8, "AIFF", 4) != 0 && std::memcmp(head + 8, "AIFC", 4) != 0) return false;
    // Chunks follow one another; a bounded number of them is looked at.
    for (int chunk = 0; chunk < 4096; ++chunk) {
        unsigned char ch[8];
        if (std::fread(ch, 1, 8, f.get()) != 8) return false;
        const std::uint32_t size = be32(ch + 4);
        if (std::memcmp(ch, "COMM", 4) == 0) {
            // COMM starts with a two-byte channel count, so the four-byte frame count begins at
            // offset 2.
            unsigned char comm[6];
            if (size < 6 || std::fread(comm, 1, 6, f.get()) != 6) return false;
            frames = be32(comm + 2);
            return true;
        }
        // Chunks are padded to an even length that their size leaves out: a size of 5 skips 6
        // bytes. Seeking past the end can succeed; the next fread then comes up short and ends the
        // search.
        const long skip = static_cast<long>(size) + (size & 1u);
        if (std::fseek(f.get(), skip, SEEK_CUR) != 0) return false;
    }
    return false;
}

int bitsOf(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 32;
        case SF_FORMAT_DOUBLE: return 64;
        case SF_FORMAT_ULAW: return 14;
        case SF_FORMAT_ALAW: return 13;
        default: return 0;
    }
}

bool isInteger(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    // 24-bit is absent: AIFF_ReadSamples has no branch for three-byte points, so such files go
    // through AIFF_ReadSamplesFloat.
    return sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_32;
}

bool readable(AIFF_Ref ref) { return ref && ref->flags == F_RDONLY && ref->sf; }
bool writable(AIFF_Ref ref) { return ref && ref->flags == F_WRONLY; }

int writeFile(AIFFFile& f) {
    if (!f.formatSet) return -1;
    int sub = 0;
    switch (f.writeBits) {
        case 8: sub = SF_FORMAT_PCM_S8; break;
        case 16: sub = SF_FORMAT_PCM_16; break;
        case 32: sub = SF_FORMAT_PCM_32; break;
        default: return -1;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(f.sampleRate);
    info.channels = f.channels;
    info.format = SF_FORMAT_AIFF | sub;
    SNDFILE* sf = sf_open(f.path.c_str(), SFM_WRITE, &info);
    if (!sf) return -1;
    if (!f.markers.empty()) {
        SF_CUES cues{};
        // SF_CUES has room for 100 cue points, the same limit at which AIFF_WriteMarker stops.
        cues.cue_count = static_cast<std::uint32_t>(std::min<std::size_t>(f.markers.size(), 100));
        for (std::uint32_t i = 0; i < cues.cue_count; ++i) {
            SF_CUE_POINT& c = cues.cue_points[i];
            c.indx = static_cast<int32_t>(i + 1);
            c.position = static_cast<std::uint32_t>(f.markers[i].first);
            c.sample_offset = static_cast<std::uint32_t>(f.markers[i].first);
            std::snprintf(c.name, sizeof c.name, "%s", f.markers[i].second.c_str());
        }
        // libsndfile takes cues only before audio has been written, so this call has to stay ahead
        // of the sample writes.
        sf_command(sf, SFC_SET_CUE, &cues, sizeof cues);
    }
    bool ok = true;
    const std::size_t width = static_cast<std::size_t>(f.writeBits / 8);
    const std::size_t points = f.data.size() / width;
    if (points) {
        if (f.writeBits == 16) {
            std::vector<short> s(points);
            std::memcpy(s.data(), f.data.data(), points * 2);
            ok = sf_write_short(sf, s.data(), static_cast<sf_count_t>(points)) == static_cast<sf_count_t>(points);
        } else if (f.writeBits == 32) {
            std::vector<int> s(points);
            std::memcpy(s.data(), f.data.data(), points * 4);
            ok = sf_write_int(sf, s.data(), static_cast<sf_count_t>(points)) == static_cast<sf_count_t>(points);
        } else {
            std::vector<short> s(points);
            // libsndfile's typed write calls start at short, so each point moves to the high byte
            // of one: -128 becomes -32768 and 127 becomes 32512.
            for (std::size_t i = 0; i < points; ++i) s[i] = static_cast<short>(static_cast<std::int8_t>(f.data[i]) * 256);
            ok = sf_write_short(sf, s.data(), static_cast<sf_count_t>(points)) == static_cast<sf_count_t>(points);
        }
    }
    if (sf_close(sf) != 0) ok = false;
    return ok ? 1 : -1;
}

}  // namespace

AIFF_Ref AIFF_OpenFile(const char* path, int flags) {
    if (!path) return nullptr;
    auto f = std::make_unique<AIFFFile>();
    f->flags = flags;
    if (flags == F_WRONLY) {
        f->path = path;
        // Fail now, as the kit does, when the file cannot be created.
        std::unique_ptr<FILE, int (*)(FILE*)> probe(std::fopen(path, "wb"), &std::fclose);
        // The probe closes when this block is left and leaves an empty file: earlier content at
        // the path is lost here, while the new content arrives at close.
        if (!probe) return nullptr;
        return f.release();
    }
    if (flags != F_RDONLY) return nullptr;
    std::uint64_t frames = 0;
    if (!readCommFrames(path, frames)) return nullptr;
    // Read through a descriptor opened as a regular file: the path may have changed into a FIFO since.
    auto opened = fnd::openRegularFile(path);
    if (!opened) return nullptr;
    // libsndfile owns the descriptor from here, and closes it also when it cannot read the file.
    f->sf = sf_open_fd(opened->fd.release(), SFM_READ, &f->info, SF_TRUE);
    if (!f->sf) return nullptr;
    // The read calls take remainders by the channel count, so a handle with fewer than one channel
    // must never be given out.
    if ((f->info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_AIFF || f->info.channels < 1) {
        // The unique_ptr frees the struct alone; the library handle inside needs its own close.
        sf_close(f->sf);
        return nullptr;
    }
    f->commFrames = frames;
    f->bits = bitsOf(f->info.format);
    sf_command(f->sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    uint32_t count = 0;
    if (sf_command(f->sf, SFC_GET_CUE_COUNT, &count, sizeof count) == SF_TRUE && count > 0) {
        auto cues = std::make_unique<SF_CUES>();
        if (sf_command(f->sf, SFC_GET_CUE, cues.get(), sizeof(SF_CUES)) == SF_TRUE) {
            // Bounds the copy by the array: a count of 250 would still copy 100.
            const uint32_t n = std::min<uint32_t>(cues->cue_count, 100);
            f->cues.assign(cues->cue_points, cues->cue_points + n);
        }
    }
    return f.release();
}

int AIFF_CloseFile(AIFF_Ref ref) {
    if (!ref) return -1;
    std::unique_ptr<AIFFFile> f(ref);
    int result = 1;
    if (f->sf) sf_close(f->sf);
    if (f->flags == F_WRONLY) result = writeFile(*f);
    return result;
}

int AIFF_GetAudioFormat(AIFF_Ref ref, std::uint64_t* frames, int* channels, double* sampleRate,
                        int* bitsPerSample, int* segmentSize) {
    if (!readable(ref)) return -1;
    if (frames) *frames = ref->commFrames;
    if (channels) *channels = ref->info.channels;
    if (sampleRate) *sampleRate = ref->info.samplerate;
    if (bitsPerSample) *bitsPerSample = ref->bits;
    // Rounds up to whole bytes: 24 bits give 3, while 14 and 13 give 2.
    if (segmentSize) *segmentSize = (ref->bits + 7) / 8;
    return 1;
}

int AIFF_ReadSamples(AIFF_Ref ref, void* buffer, std::size_t bytes) {
    if (!readable(ref) || !buffer || !isInteger(ref->info.format)) return -1;
    const std::size_t width = static_cast<std::size_t>(ref->bits / 8);
    std::size_t points = bytes / width;
    // Cuts the request to whole frames, which libsndfile demands: 10 bytes of 16-bit stereo are 5
    // points and become 4. A buffer smaller than one frame returns 0, the same as the end of the
    // file.
    points -= points % static_cast<std::size_t>(ref->info.channels);
    if (points == 0) return 0;
    if (points * width > 0x7fffffffu) return -1;
    sf_count_t got = 0;
    if (ref->bits == 16) {
        got = sf_read_short(ref->sf, static_cast<short*>(buffer), static_cast<sf_count_t>(points));
    } else if (ref->bits == 32) {
        got = sf_read_int(ref->sf, static_cast<int*>(buffer), static_cast<sf_count_t>(points));
    } else {
        std::vector<short> tmp(points);
        got = sf_read_short(ref->sf, tmp.data(), static_cast<sf_count_t>(points));
        auto* out = static_cast<std::int8_t*>(buffer);
        // The sample sits in the high byte of the short, so the shift brings it back: 32512 gives
        // 127. Unsigned 8-bit files come out signed too.
        for (sf_count_t i = 0; i < got; ++i) out[i] = static_cast<std::int8_t>(tmp[static_cast<std::size_t>(i)] >> 8);
    }
    if (got < 0) return -1;
    return static_cast<int>(static_cast<std::size_t>(got) * width);
}

int AIFF_ReadSamplesFloat(AIFF_Ref ref, float* buffer, int points) {
    if (!readable(ref) || !buffer || points < 0 || points % ref->info.channels != 0) return -1;
    if (points == 0) return 0;
    const sf_count_t got = sf_read_float(ref->sf, buffer, points);
    return got < 0 ? -1 : static_cast<int>(got);
}

int AIFF_ReadMarker(AIFF_Ref ref, int* id, std::uint64_t* position, char** name) {
    if (!readable(ref)) return -1;
    if (ref->nextCue >= ref->cues.size()) return 0;
    const SF_CUE_POINT& c = ref->cues[ref->nextCue++];
    if (id) *id = c.indx;
    if (position) *position = c.sample_offset;
    std::memcpy(ref->markerName, c.name, sizeof ref->markerName);
    // A name that fills all 256 bytes has no terminator of its own, so its last byte is given up
    // for one.
    ref->markerName[sizeof ref->markerName - 1] = 0;
    if (name) *name = ref->markerName;
    return 1;
}

int AIFF_SetAudioFormat(AIFF_Ref ref, int channels, double sampleRate, int bitsPerSample) {
    // Once sample bytes are held, changing the width or channels would give them another meaning,
    // so the format is frozen. Before that it may be set again.
    if (!writable(ref) || ref->writingSamples || !ref->data.empty()) return -1;
    // The rate test is written as a negated range so that NaN, which fails each comparison, is
    // refused too.
    if (channels < 1 || channels > 64 || !(sampleRate >= 1.0 && sampleRate <= 1e6)) return -1;
    if (bitsPerSample != 8 && bitsPerSample != 16 && bitsPerSample != 32) return -1;
    ref->channels = channels;
    ref->sampleRate = sampleRate;
    ref->writeBits = bitsPerSample;
    ref->formatSet = true;
    return 1;
}

int AIFF_StartWritingSamples(AIFF_Ref ref) {
    if (!writable(ref) || !ref->formatSet || ref->writingSamples) return -1;
    ref->writingSamples = true;
    return 1;
}

int AIFF_WriteSamples(AIFF_Ref ref, const void* data, std::size_t bytes) {
    if (!writable(ref) || !ref->writingSamples || (!data && bytes)) return -1;
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Copies the bytes, so the caller's buffer is free again on return; repeated calls append.
    ref->data.insert(ref->data.end(), p, p + bytes);
    return 1;
}

int AIFF_EndWritingSamples(AIFF_Ref ref) {
    if (!writable(ref) || !ref->writingSamples) return -1;
    ref->writingSamples = false;
    // Checked over everything collected, not the last call alone: for 16-bit stereo a frame is 4
    // bytes, so 6 bytes in total return -1.
    const std::size_t frameBytes = static_cast<std::size_t>(ref->writeBits / 8 * ref->channels);
    return ref->data.size() % frameBytes == 0 ? 1 : -1;
}

int AIFF_StartWritingMarkers(AIFF_Ref ref) {
    if (!writable(ref) || ref->writingSamples || ref->writingMarkers) return -1;
    ref->writingMarkers = true;
    return 1;
}

int AIFF_WriteMarker(AIFF_Ref ref, std::uint64_t position, const char* name) {
    if (!writable(ref) || !ref->writingMarkers || ref->markers.size() >= 100) return -1;
    ref->markers.emplace_back(position, name ? name : "");
    return 1;
}

int AIFF_EndWritingMarkers(AIFF_Ref ref) {
    if (!writable(ref) || !ref->writingMarkers) return -1;
    // Clears the flag and nothing more; the markers wait in the handle for the close.
    ref->writingMarkers = false;
    return 1;
}

}  // namespace zq
