/*
 * Reads the chunks of an EXS instrument from its byte buffer and turns them into typed objects.
 * `makeChunk()` reads the signature at an offset, finds its row in a table, builds the matching
 * chunk type and logs its header. A chunk copies no data: it keeps its offset and a weak reference
 * to the instrument, and fetches bytes on demand. Reads outside the buffer, or after the
 * instrument is gone, give zeros or a fallback text. The byte order comes from `exsBigEndian`,
 * which has to be set on the reading thread before the first chunk is made.
 */
#include "shared/sampler/EXSChunk.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"
#include "shared/sampler/EXSInstrument.h"

namespace zq {

// Each thread has its own copy, starting at 0 for little endian, so a setting made on one thread
// does not reach another. Only the value 1 selects big endian.
thread_local std::uint8_t exsBigEndian = 0;

// Starts empty and is filled from outside. `makeChunk()` uses it to warn about signatures and to
// stop early at an unlisted 0, while the chunk type comes from the table below.
std::vector<std::uint32_t>& knownChunkSignatures() {
    static std::vector<std::uint32_t> signatures;
    return signatures;
}

void exsLog(std::string_view text) {
    if (text.empty()) return;
    fnd::Log::writeLine(text);
}

namespace {

// Reverses the four bytes: 0x01020304 becomes 0x04030201.
std::uint32_t byteSwap(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Length of a valid UTF-8 sequence starting at `p` (at most `n` bytes available), or 0.
std::size_t utf8SequenceLength(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t b = p[0];
    if (b < 0x80) return 1;
    std::size_t len;
    // These limits apply to the second byte only. The lead bytes E0 and F0 raise the lower one to
    // shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 does so to
    // stay within U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the field counts as invalid, so no byte past `n` is read.
    if (n < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return len;
}

// How many bytes an invalid sequence at `p` spans: the lead byte and the continuation bytes that
// could still belong to it (a maximal invalid subpart gives one replacement character).
std::size_t invalidSpan(const std::uint8_t* p, std::size_t n) {
    // For E2 82 41 the lead byte wants three bytes, 82 fits and 41 does not, so the span is 2 and
    // 41 is decoded afresh as "A". The result is at least 1, which keeps the loop in
    // `exsDecodeText()` moving.
    const std::uint8_t b = p[0];
    std::size_t want = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 1;
    std::size_t i = 1;
    while (i < want && i < n) {
        std::uint8_t lo = 0x80, hi = 0xBF;
        // The same second-byte limits as in `utf8SequenceLength()`; the two have to change
        // together.
        if (i == 1) {
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        if (p[i] < lo || p[i] > hi) break;
        ++i;
    }
    return i;
}

// Each row gives signature, chunk type, two expected sizes and a log label. A v2 signature is the
// v1 one plus 0x40000000, as in 0x1000101 and 0x41000101. The backslash in the labels keeps two
// question marks and a bracket from forming a trigraph.
const std::vector<EXSSignatureInfo> kSignatureTable = {
    {0x100, EXSChunkKind::Header0, 124, 172, "Header (v0 wrong endian)"},
    {0x101, EXSChunkKind::Header, 164, 172, "Header (v1)"},
    {0x1000101, EXSChunkKind::Zone, 192, 232, "Zone (v1)"},
    {0x2000101, EXSChunkKind::Group, 204, 224, "Group (v1)"},
    {0x3000101, EXSChunkKind::Sample, 684, 0, "Sample (v1)"},
    {0x4000101, EXSChunkKind::Param, 388, 0, "Parameter (v1)"},
    {0x40000101, EXSChunkKind::Header2, 124, 172, "Header (v2)"},
    {0x41000101, EXSChunkKind::Zone, 192, 232, "Zone (v2)"},
    {0x42000101, EXSChunkKind::Group, 204, 224, "Group (v2)"},
    {0x43000101, EXSChunkKind::Sample, 684, 0, "Sample (v2)"},
    {0x44000101, EXSChunkKind::Param, 388, 0, "Parameter (v2)"},
    {0x48000101, EXSChunkKind::Plain, 0, 0, "Unknown (v2)"},
    {0x10080, EXSChunkKind::HeaderX, 124, 172, "Header (?\?)"},
    {0x10081, EXSChunkKind::HeaderX, 124, 172, "Header 2 (?\?)"},
    {0x10000, EXSChunkKind::HeaderX, 124, 172, "?\? (?\?)"},
    {0x10001, EXSChunkKind::Zone, 192, 232, "Zone (?\?)"},
    {0x10002, EXSChunkKind::Group, 204, 224, "Group (?\?)"},
    {0x10003, EXSChunkKind::Sample, 684, 0, "Sample (?\?)"},
    {0x10004, EXSChunkKind::Param, 388, 0, "Parameter (?\?)"},
};

}  // namespace

const std::vector<EXSSignatureInfo>& exsSignatureTable() { return kSignatureTable; }

EXSSignatureInfo exsSignatureInfo(std::uint32_t signature) {
    for (const auto& row : kSignatureTable)
        if (row.signature == signature) return row;
    // An unlisted signature still gets a usable row, so `makeChunk()` can build a plain chunk for
    // it.
    return {signature, EXSChunkKind::Plain, 0, 0, "<unknown signature>"};
}

std::string exsDecodeText(const std::uint8_t* bytes, std::size_t length) {
    // Text fields have a fixed width, so the text ends at the first zero byte or, without one, at
    // the full length.
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(bytes, 0, length));
    if (nul) length = static_cast<std::size_t>(nul - bytes);
    std::string out;
    out.reserve(length);
    std::size_t i = 0;
    while (i < length) {
        const std::size_t n = utf8SequenceLength(bytes + i, length - i);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(bytes + i), n);
            i += n;
        } else {
            // These three bytes are U+FFFD in UTF-8, which keeps the result valid UTF-8 whatever
            // the input holds.
            out += "\xEF\xBF\xBD";
            i += invalidSpan(bytes + i, length - i);
        }
    }
    return out;
}

EXSValue EXSObject::unpack(std::string_view format, const std::vector<std::uint8_t>& data,
                           std::uint32_t offset) const {
    const bool word = format == "<i" || format == "<I";
    const bool byte = format == "B" || format == "b";
    // An unsupported format gives a zero of another variant type, so a caller that asks for a
    // 32-bit value with `std::get` would get an exception.
    if (!word && !byte) return std::intptr_t(0);
    // The 4-byte window must lie inside the buffer; outside it every format reads 0.
    const bool inside = std::uint64_t(offset) + 4 <= data.size();
    std::uint32_t v = 0;
    if (inside) {
        const std::uint8_t* p = data.data() + offset;
        // Put together byte by byte as little endian, so the result does not depend on the byte
        // order of the machine.
        v = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
            (std::uint32_t(p[3]) << 24);
    }
    // Bytes share the 4-byte window: in a buffer of 10 bytes, offset 6 is the last one read, and 7
    // to 9 give 0. `byteAt()` has no such limit.
    if (byte) {
        const std::uint8_t first = std::uint8_t(v & 0xFF);
        if (format == "B") return first;
        return std::int8_t(first);
    }
    if (!inside) return format == "<i" ? EXSValue(std::int32_t(0)) : EXSValue(std::uint32_t(0));
    // Despite the "<" in the format, `exsBigEndian` picks the reading. The bytes 00 00 00 2A give
    // 42 as big endian and 0x2A000000 as little endian, and both are logged.
    const std::uint32_t swapped = byteSwap(v);
    if (format == "<i") {
        exsLog(fmt::format("big endian ({})", std::int32_t(swapped)));
        exsLog(fmt::format("little endian ({})", std::int32_t(v)));
        return std::int32_t(exsBigEndian == 1 ? swapped : v);
    }
    exsLog(fmt::format("big endian ({})", swapped));
    exsLog(fmt::format("little endian ({})", v));
    return std::uint32_t(exsBigEndian == 1 ? swapped : v);
}

EXSChunk::EXSChunk(const std::shared_ptr<EXSInstrument>& instrument, std::uint32_t offset)
    : offset(offset), instrument_(instrument) {}

std::uint32_t EXSChunk::word(std::uint32_t at) const {
    auto inst = instrument_.lock();
    if (!inst || !inst->data) return 0;
    // The sum is taken in 64 bits so that it cannot wrap: offset 0xFFFFFFFC plus 8 would otherwise
    // read at 4, in another part of the file.
    const std::uint64_t pos = std::uint64_t(offset) + at;
    if (pos > 0xFFFFFFFFu) return 0;
    return std::get<std::uint32_t>(unpack("<I", *inst->data, std::uint32_t(pos)));
}

std::string EXSChunk::text(std::uint32_t at, std::uint32_t length) const {
    auto inst = instrument_.lock();
    if (!inst || !inst->data) return "";
    const auto& d = *inst->data;
    const std::uint64_t start = std::uint64_t(offset) + at;
    if (start >= d.size()) return "";
    // A field that runs past the end of the buffer is shortened to the bytes that are there.
    const std::size_t n = std::min<std::uint64_t>(length, d.size() - start);
    return exsDecodeText(d.data() + start, n);
}

// The total is the body size stored at 4 plus the chunk header. It is kept after the first
// successful call, so a later change of `exsBigEndian` does not alter it. Here 0 means not known,
// and such a chunk is read again on the next call.
std::uint32_t EXSChunk::size() {
    if (size_ != 0) return size_;
    auto inst = instrument_.lock();
    if (!inst || !inst->data) return 0;
    const std::uint64_t total = std::uint64_t(word(4)) + kHeaderSize;
    // A body size whose total does not fit 32 bits gives no size.
    if (total > 0xFFFFFFFFu) return 0;
    size_ = std::uint32_t(total);
    return size_;
}

std::uint32_t EXSChunk::id() const { return word(8); }
std::uint32_t EXSChunk::auxWord() const { return word(12); }
std::uint32_t EXSChunk::tag() const { return word(16); }
// The name takes bytes 20 to 83, so the fields of a particular chunk type start at 84.
std::string EXSChunk::name() const { return text(20, 64); }

// A misplaced header is only logged; the chunk is still built.
void EXSChunk::checkHeaderLocation() const {
    if (offset != 0) exsLog(fmt::format("EXSConverter: ERROR: Found header at wrong location: {}.", offset));
}

EXSHeader0::EXSHeader0(const std::shared_ptr<EXSInstrument>& instrument, std::uint32_t offset)
    : EXSChunk(instrument, offset) {
    // Set here for the size check below. `makeChunk()` later overwrites both from the table, whose
    // rows hold the same numbers for the header types.
    expectedSize = 124;
    expectedSize2 = 172;
    checkHeaderLocation();
    const std::uint32_t s = size();
    if (s != expectedSize2) exsLog(fmt::format("EXSConverter: ERROR: The size of the header does not fit. ({})", s));
}

EXSHeader::EXSHeader(const std::shared_ptr<EXSInstrument>& instrument, std::uint32_t offset)
    : EXSChunk(instrument, offset) {
    expectedSize = 164;
    expectedSize2 = 172;
    checkHeaderLocation();
    const std::uint32_t s = size();
    // This header type may have either size, while EXSHeader0 and EXSHeader2 report anything but
    // the second.
    if (s != expectedSize2 && s != expectedSize)
        exsLog(fmt::format("EXSConverter: ERROR: The size of the header does not fit ({}).", s));
}

EXSHeader2::EXSHeader2(const std::shared_ptr<EXSInstrument>& instrument, std::uint32_t offset)
    : EXSChunk(instrument, offset) {
    expectedSize = 124;
    expectedSize2 = 172;
    checkHeaderLocation();
    const std::uint32_t s = size();
    if (s != expectedSize2) exsLog(fmt::format("EXSConverter: ERROR: The size of the header does not fit ({}).", s));
}

EXSHeaderX::EXSHeaderX(const std::shared_ptr<EXSInstrument>& instrument, std::uint32_t offset)
    : EXSChunk(instrument, offset) {
    expectedSize = 124;
    expectedSize2 = 172;
    checkHeaderLocation();
}

std::uint8_t EXSChunk::byteAt(std::uint32_t at) const {
    auto inst = instrument_.lock();
    if (!inst || !inst->data) return 0;
    const std::uint64_t pos = std::uint64_t(offset) + at;
    return pos < inst->data->size() ? (*inst->data)[std::size_t(pos)] : 0;
}

// Does the work of `word()` without its two log lines per read. The bytes 00 00 01 00 give 256 as
// big endian and 65536 as little endian. A word that crosses the end of the buffer keeps the bytes
// it has and takes the others as 0.
std::uint32_t EXSChunk::quietWord(std::uint32_t at) const {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t b = byteAt(at + i);
        v |= exsBigEndian == 1 ? b << (24 - 8 * i) : b << (8 * i);
    }
    return v;
}

std::optional<EXSZoneFields> EXSZone::fields() {
    // The test uses the size the chunk states for itself. If the buffer ends earlier, the fields
    // beyond it read as 0.
    if (size() < kFieldsEnd) return std::nullopt;
    auto signedByte = [this](std::uint32_t at) { return int(std::int8_t(byteAt(at))); };
    EXSZoneFields f;
    const std::uint8_t options = byteAt(84);
    f.oneShot = (options & 0x01) != 0;
    // This bit works the other way round: set, it turns pitch tracking off. Options of 0x03 mean
    // one-shot without tracking.
    f.pitchTracking = (options & 0x02) == 0;
    f.reverse = (options & 0x04) != 0;
    f.velocityRange = (options & 0x08) != 0;
    // Keys and velocities are capped at 127, so a stored 200 becomes 127. Minimum and maximum are
    // not compared, so a caller must allow for a reversed range.
    f.rootKey = std::min<int>(byteAt(85), 127);
    f.fineTune = signedByte(86);
    f.pan = std::clamp(signedByte(87), -100, 100);
    f.volume = signedByte(88);
    f.minKey = std::min<int>(byteAt(90), 127);
    f.maxKey = std::min<int>(byteAt(91), 127);
    f.minVel = std::min<int>(byteAt(93), 127);
    f.maxVel = std::min<int>(byteAt(94), 127);
    f.sampleStart = quietWord(96);
    f.sampleEnd = quietWord(100);
    f.loopStart = quietWord(104);
    f.loopEnd = quietWord(108);
    f.loop = (byteAt(117) & 0x01) != 0;
    f.coarseTune = signedByte(164);
    // Read as signed, so a stored 0xFFFFFFFF comes out as -1 and has to be checked before use as
    // an index.
    f.group = std::int32_t(quietWord(172));
    f.sampleIndex = std::int32_t(quietWord(176));
    return f;
}

std::string EXSSample::path() const { return text(kPathOffset, kTextFieldSize); }

// Gives the text "error" when the instrument is gone or the field does not fit into the buffer,
// whereas `path()` gives an empty or shortened text.
std::string EXSSample::fileName() const {
    auto inst = instrument();
    if (!inst || !inst->data) return "error";
    const std::uint64_t length = inst->data->size();
    if (length <= std::uint64_t(offset) + kFileNameOffset ||
        length <= std::uint64_t(offset) + kFileNameOffset + kTextFieldSize)
        return "error";
    return text(kFileNameOffset, kTextFieldSize);
}

std::shared_ptr<EXSChunk> EXSChunk::makeChunk(const std::shared_ptr<EXSInstrument>& instrument,
                                              const std::uint32_t& offset) {
    // Stands in for a missing instrument or buffer, so that the signature reads as 0 instead of a
    // null pointer being followed.
    static const std::vector<std::uint8_t> empty;
    const auto& data = instrument && instrument->data ? *instrument->data : empty;
    const std::uint32_t signature = std::get<std::uint32_t>(EXSObject().unpack("<I", data, offset));
    const auto& known = knownChunkSignatures();
    if (std::find(known.begin(), known.end(), signature) == known.end()) {
        exsLog(fmt::format("EXSConverter: WARNING: Unknown chunk signature found: {}.", signature));
        // Only a zero signature ends here, with a plain chunk whose details are not logged.
        // Another unlisted one goes on, since the table may still know it.
        if (signature == 0) return std::make_shared<EXSChunk>(instrument, offset);
    }
    exsLog("EXSConverter: Following chunks were found in the EXS files:");

    const EXSSignatureInfo info = exsSignatureInfo(signature);
    std::shared_ptr<EXSChunk> chunk;
    // Each kind has to assign `chunk`, because it is used right after the switch; a new kind needs
    // its own case here.
    switch (info.kind) {
        case EXSChunkKind::Header0: chunk = std::make_shared<EXSHeader0>(instrument, offset); break;
        case EXSChunkKind::Header: chunk = std::make_shared<EXSHeader>(instrument, offset); break;
        case EXSChunkKind::Header2: chunk = std::make_shared<EXSHeader2>(instrument, offset); break;
        case EXSChunkKind::HeaderX: chunk = std::make_shared<EXSHeaderX>(instrument, offset); break;
        case EXSChunkKind::Zone: chunk = std::make_shared<EXSZone>(instrument, offset); break;
        case EXSChunkKind::Group: chunk = std::make_shared<EXSGroup>(instrument, offset); break;
        case EXSChunkKind::Sample: chunk = std::make_shared<EXSSample>(instrument, offset); break;
        case EXSChunkKind::Param: chunk = std::make_shared<EXSParam>(instrument, offset); break;
        case EXSChunkKind::Plain: chunk = std::make_shared<EXSChunk>(instrument, offset); break;
    }
    chunk->expectedSize = info.expectedSize;
    chunk->expectedSize2 = info.expectedSize2;
    chunk->sig = signature;

    exsLog(fmt::format("\n - signature: {} ({})", signature, info.label));
    // For chunk types whose constructor does not ask for the size, this call is the one that
    // computes and stores it.
    exsLog(fmt::format(" - size: {}", chunk->size()));
    exsLog(fmt::format(" - id: {}", chunk->id()));
    exsLog(fmt::format(" - unknown: {}", chunk->auxWord()));
    exsLog(fmt::format(" - tag: {}", stringValue(chunk->tag())));
    exsLog(fmt::format(" - name: {}", chunk->name()));
    if (info.kind == EXSChunkKind::Sample) {
        // The cast is valid because the same `info.kind` made the switch above create an
        // EXSSample.
        auto* sample = static_cast<EXSSample*>(chunk.get());
        const char* lead = signature == 0x3000101 ? " - " : "";
        const std::string path = sample->path();
        exsLog(fmt::format("{}path: {}", lead, path));
        const std::string file = sample->fileName();
        exsLog(fmt::format("{}filename: {}", lead, file));
    }
    return chunk;
}

}  // namespace zq
