#pragma once
// The chunks of an EXS sampler instrument. An EXS file is a run of chunks, each an 84-byte header
// (signature, body size, id, an auxiliary word, a tag and a 64-byte name) followed by its body.
// A chunk object copies no bytes: it reads its fields from its instrument's buffer on each access.
//
// Every read stays inside the buffer: a word whose 4-byte window is not wholly inside reads as 0,
// and text fields are cut at the end of the buffer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zq {

class EXSInstrument;

// Byte-order flag of the calling thread: 1 when the words of the EXS file being read are big-endian.
// Set by `EXSInstrument::load`, cleared by `EXSInstrument::reset`, read by the chunk reader. Each
// thread has its own, so instruments loaded on different threads never mix their byte orders; an
// instrument is loaded, parsed and read on one thread.
extern thread_local std::uint8_t exsBigEndian;

// Signatures the chunk factory accepts without a warning; filled once, when the first instrument is
// made (safe from any thread), and only read after that.
std::vector<std::uint32_t>& knownChunkSignatures();

// Result of `EXSObject::unpack`: a signed or unsigned 32-bit word, an unsigned or signed byte, or
// a plain integer 0 for a format that is not understood.
using EXSValue = std::variant<std::int32_t, std::uint32_t, std::uint8_t, std::int8_t, std::intptr_t>;

class EXSObject {
public:
    EXSObject() = default;
    virtual ~EXSObject() = default;

    // Reads a value from `data` at `offset`: "<i" and "<I" a 32-bit word in the file's byte order
    // (logging the word read both ways), "B" and "b" the first byte of the 4-byte window. Any other
    // format reads nothing and gives the integer 0. A window that is not inside `data` reads as 0.
    virtual EXSValue unpack(std::string_view format, const std::vector<std::uint8_t>& data,
                            std::uint32_t offset) const;
};

// Text of a field: the bytes up to the first NUL, decoded as UTF-8 with invalid sequences replaced
// by U+FFFD.
std::string exsDecodeText(const std::uint8_t* bytes, std::size_t length);

// One line of the EXS log, written at once on the calling thread; an empty text writes nothing.
void exsLog(std::string_view text);

class EXSChunk : public EXSObject {
public:
    static constexpr std::uint32_t kHeaderSize = 84;
    static constexpr std::uint32_t kPathOffset = 164;
    static constexpr std::uint32_t kFileNameOffset = 420;
    static constexpr std::uint32_t kTextFieldSize = 256;

    EXSChunk(const std::shared_ptr<EXSInstrument>& instrument, std::uint32_t offset);

    // Builds the chunk at `offset` of the instrument's buffer, of the class its signature names,
    // and logs it.
    static std::shared_ptr<EXSChunk> makeChunk(const std::shared_ptr<EXSInstrument>& instrument,
                                               const std::uint32_t& offset);

    // Total size (body size + 84), cached on the first read; 0 without data or when the sum does
    // not fit 32 bits.
    std::uint32_t size();
    std::uint32_t id() const;
    std::uint32_t auxWord() const;
    std::uint32_t tag() const;
    std::string name() const;

    std::uint32_t sig = 0;
    std::uint32_t offset = 0;
    std::uint32_t expectedSize = 0;
    std::uint32_t expectedSize2 = 0;
    std::uint32_t commonOffset = kHeaderSize;
    std::shared_ptr<EXSInstrument> instrument() const { return instrument_.lock(); }

protected:
    std::uint32_t word(std::uint32_t at) const;  // the word at offset + at
    std::string text(std::uint32_t at, std::uint32_t length) const;
    // The byte or word at offset + at, read without logging; 0 outside the buffer.
    std::uint8_t byteAt(std::uint32_t at) const;
    std::uint32_t quietWord(std::uint32_t at) const;
    // Logs a header found away from offset 0.
    void checkHeaderLocation() const;

private:
    std::uint32_t size_ = 0;
    // Non-owning: the instrument owns its chunks through its lists.
    std::weak_ptr<EXSInstrument> instrument_;
};

class EXSHeader0 : public EXSChunk {
public:
    EXSHeader0(const std::shared_ptr<EXSInstrument>& instrument, std::uint32_t offset);
};
class EXSHeader : public EXSChunk {
public:
    EXSHeader(const std::shared_ptr<EXSInstrument>& instrument, std::uint32_t offset);
};
class EXSHeader2 : public EXSChunk {
public:
    EXSHeader2(const std::shared_ptr<EXSInstrument>& instrument, std::uint32_t offset);
};
class EXSHeaderX : public EXSChunk {
public:
    EXSHeaderX(const std::shared_ptr<EXSInstrument>& instrument, std::uint32_t offset);
};
// What a zone's body says about playing it. Key, velocity, tuning, level and pan are single bytes;
// sample start and end, loop points, group and sample index are words in the file's byte order.
struct EXSZoneFields {
    int rootKey = 60;
    int minKey = 0, maxKey = 127;
    bool velocityRange = false;  // when false the zone answers every velocity
    int minVel = 1, maxVel = 127;
    int fineTune = 0;            // cents
    int coarseTune = 0;          // semitones
    int volume = 0;              // dB
    int pan = 0;                 // -100 (left) .. 100 (right)
    bool pitchTracking = true;
    bool oneShot = false;
    bool reverse = false;
    bool loop = false;
    std::uint32_t sampleStart = 0, sampleEnd = 0, loopStart = 0, loopEnd = 0;
    std::int32_t group = -1;
    std::int32_t sampleIndex = -1;  // position of its sample among the instrument's sample chunks
};

class EXSZone : public EXSChunk {
public:
    using EXSChunk::EXSChunk;
    // The playing fields, read without logging. A zone whose chunk ends before the sample index
    // (offset 180) has none: the result is empty.
    std::optional<EXSZoneFields> fields();
    static constexpr std::uint32_t kFieldsEnd = 180;
};
class EXSGroup : public EXSChunk {
    using EXSChunk::EXSChunk;
};
class EXSParam : public EXSChunk {
    using EXSChunk::EXSChunk;
};
class EXSSample : public EXSChunk {
public:
    using EXSChunk::EXSChunk;
    // The sample's folder, from the 256-byte field at chunk offset 164.
    std::string path() const;
    // The file name from the field at chunk offset 420; "error" unless the buffer reaches past
    // chunk offset 676.
    std::string fileName() const;
};

// Sample pools: kept for completeness of the format's object model; nothing builds them yet.
class EXSSamplePool : public EXSObject {
public:
    std::vector<std::string> locations;
};
class EXSSamplePoolDummy : public EXSSamplePool {
public:
    explicit EXSSamplePoolDummy(std::string name) : name(std::move(name)) {}
    std::string name;
};
class EXSSamplePoolFixed : public EXSSamplePool {
public:
    explicit EXSSamplePoolFixed(std::string base) : base(std::move(base)) {}
    std::string base;
};
class EXSSamplePoolLocator : public EXSSamplePool {
public:
    explicit EXSSamplePoolLocator(std::string base) : base(std::move(base)) {}
    std::string base;
};

// The signature table: class, expected sizes and label of each known signature.
enum class EXSChunkKind { Header0, Header, Header2, HeaderX, Zone, Group, Sample, Param, Plain };
struct EXSSignatureInfo {
    std::uint32_t signature;
    EXSChunkKind kind;
    std::uint32_t expectedSize;
    std::uint32_t expectedSize2;
    const char* label;
};
// The row of `signature`; unknown signatures give a plain chunk labelled "<unknown signature>".
EXSSignatureInfo exsSignatureInfo(std::uint32_t signature);
// The nineteen known rows, in table order.
const std::vector<EXSSignatureInfo>& exsSignatureTable();

}  // namespace zq
