/*
 * Writes float samples as 16-bit AIFF and reads sound files back as floats, both through
 * libsndfile. Writing has two stages: the library writes and closes the sound, then the file is
 * opened again and the marker and instrument chunks are added by hand at its end. That order
 * matters, because the second stage takes the finished file's length as its starting point.
 */
#include "tools/make_resources/SampleFile.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <fmt/format.h>

namespace zq::tools {

namespace {

// AIFF numbers are big-endian, so the high byte goes first: 0x1234 becomes 0x12, 0x34.
void put16(std::vector<std::uint8_t>& b, int v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// Appends the marker and instrument chunks (root key, ranges, the sustain loop between markers 1 and 2)
// to a finished AIFF file and corrects the FORM size.
fnd::Result<void> appendInstrumentChunks(const std::string& path, const SampleInstrument& in) {
    // Appended in place: the sample data is not read back (a recorded piano's files are large).
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    char head[4] = {};
    file.read(head, 4);
    // Also catches a file that could not be opened, since the read then fails.
    if (!file || std::memcmp(head, "FORM", 4) != 0) return fnd::Error{-1, "not an AIFF file: " + path};
    file.seekg(0, std::ios::end);
    const std::uint64_t size = std::uint64_t(file.tellg());
    std::vector<std::uint8_t> chunks;
    if (in.loop) {
        const std::uint8_t mark[] = {'M', 'A', 'R', 'K'};
        chunks.insert(chunks.end(), mark, mark + 4);
        // 2 + 2 * 8 = 18 bytes: the marker count, then for each marker its id, position and empty
        // name. The chunk's own 8-byte header is not included.
        put32(chunks, 2 + 2 * (2 + 4 + 2));  // two markers with empty names (count byte + pad byte)
        put16(chunks, 2);
        for (int id = 1; id <= 2; ++id) {
            put16(chunks, id);
            put32(chunks, std::uint32_t(id == 1 ? in.loop->start : in.loop->end));
            chunks.push_back(0);
            chunks.push_back(0);
        }
    }
    const std::uint8_t inst[] = {'I', 'N', 'S', 'T'};
    chunks.insert(chunks.end(), inst, inst + 4);
    // Six single bytes, two for the gain and six for each of the two loops: 6 + 2 + 12 = 20.
    put32(chunks, 20);
    // The fixed 0 is the detune. Each value is cut to one byte, so callers must keep them in
    // range.
    for (int v : {in.rootKey, 0, in.minKey, in.maxKey, in.minVelocity, in.maxVelocity}) chunks.push_back(std::uint8_t(v));
    put16(chunks, 0);                                // gain
    put16(chunks, in.loop ? 1 : 0);                  // sustain loop: forward
    // The loop refers to the marker ids written above; without a loop there is no marker chunk and
    // the ids are 0.
    put16(chunks, in.loop ? 1 : 0);
    put16(chunks, in.loop ? 2 : 0);
    put16(chunks, 0), put16(chunks, 0), put16(chunks, 0);  // no release loop
    file.seekp(std::streamoff(size));
    file.write(reinterpret_cast<const char*>(chunks.data()), std::streamsize(chunks.size()));
    // The FORM size leaves out its own 8-byte header. A 1000-byte file with a loop gains 26 + 28
    // bytes and stores 1046.
    const std::uint32_t formSize = std::uint32_t(size + chunks.size() - 8);
    const char sizeBytes[4] = {char(formSize >> 24), char(formSize >> 16), char(formSize >> 8), char(formSize)};
    file.seekp(4);
    file.write(sizeBytes, 4);
    // Closed before the check, so that a failure while flushing is seen too.
    file.close();
    if (!file) return fnd::Error{-1, "cannot write the instrument chunks of " + path};
    return {};
}

}  // namespace

fnd::Result<void> writeAiff16(const std::string& path, const SampleData& data) {
    // A channel count of 0 would divide by zero below.
    if (data.channels <= 0 || data.sampleRate <= 0) return fnd::Error{-1, "no channels or sample rate: " + path};
    SF_INFO info{};
    info.samplerate = data.sampleRate;
    info.channels = data.channels;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return fnd::Error{-1, fmt::format("cannot write {}: {}", path, sf_strerror(nullptr))};
    // Our own rounding, so the bytes do not depend on libsndfile's conversion settings.
    std::vector<short> pcm(data.frames.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        // The top is one step below 1.0 because 32768 does not fit a short: 1.0 gives 32767, 0.5
        // gives 16384 and -1.0 gives -32768.
        const double v = std::clamp(double(data.frames[i]), -1.0, 32767.0 / 32768.0) * 32768.0;
        pcm[i] = short(std::lrint(v));
    }
    // Values that do not fill a whole frame are dropped: 7 values in stereo make 3 frames.
    const sf_count_t frames = sf_count_t(pcm.size()) / data.channels;
    const sf_count_t written = sf_writef_short(file, pcm.data(), frames);
    // Closed before the result is judged, so the file is released on failure as well.
    const int closed = sf_close(file);
    if (written != frames || closed != 0) return fnd::Error{-1, "cannot write all frames of " + path};
    return data.instrument ? appendInstrumentChunks(path, *data.instrument) : fnd::Result<void>{};
}

fnd::Result<SampleData> readSampleFile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return fnd::Error{-1, fmt::format("cannot read {}: {}", path, sf_strerror(nullptr))};
    SampleData data;
    data.sampleRate = info.samplerate;
    data.channels = info.channels;
    // Checked before memory is reserved: at most 2^28 values in total, which is 134217728 frames
    // in stereo. The channel test comes first and guards the division.
    if (info.channels <= 0 || info.frames < 0 || info.frames > (sf_count_t(1) << 28) / info.channels) {
        sf_close(file);
        return fnd::Error{-1, "implausible sample file: " + path};
    }
    data.frames.resize(std::size_t(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(file, data.frames.data(), info.frames);
    // A file that ends early is not an error; the frames actually read are kept.
    data.frames.resize(std::size_t(got * info.channels));
    SF_INSTRUMENT inst;
    std::memset(&inst, 0, sizeof inst);
    if (sf_command(file, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE) {
        SampleInstrument in;
        in.rootKey = inst.basenote;
        in.minKey = inst.key_lo;
        in.maxKey = inst.key_hi;
        in.minVelocity = inst.velocity_lo;
        in.maxVelocity = inst.velocity_hi;
        // Only the first loop is kept, whatever its mode.
        if (inst.loop_count > 0) in.loop = SampleLoop{inst.loops[0].start, inst.loops[0].end};
        data.instrument = in;
    }
    sf_close(file);
    return data;
}

}  // namespace zq::tools
