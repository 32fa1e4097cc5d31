/*
 * Checks how EXS chunks are read from raw bytes: the class chosen for a signature, the decoded
 * sizes and texts, and the exact log lines. Most tests build bytes with EXSFixture, place them in
 * a fresh instrument through withData() and let makeChunk() read the chunk at a given offset,
 * while a log capture records what that prints. The byte order is a global shared by all tests, so
 * the one test that changes it sets it back to 0. Offsets and sizes rest on the fixture's 84-byte
 * chunk header.
 */
#include "shared/sampler/EXSChunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "shared/sampler/EXSInstrument.h"
#include "EXSFixture.h"

namespace zq {
namespace {

using test::EXSFixture;

// The casts are tried in turn and the first match wins, so a class derived from another listed
// here would have to be tested before its base. A null pointer fails every cast and is reported as
// Plain as well.
EXSChunkKind kindOf(const std::shared_ptr<EXSChunk>& c) {
    if (std::dynamic_pointer_cast<EXSHeader0>(c)) return EXSChunkKind::Header0;
    if (std::dynamic_pointer_cast<EXSHeader>(c)) return EXSChunkKind::Header;
    if (std::dynamic_pointer_cast<EXSHeader2>(c)) return EXSChunkKind::Header2;
    if (std::dynamic_pointer_cast<EXSHeaderX>(c)) return EXSChunkKind::HeaderX;
    if (std::dynamic_pointer_cast<EXSZone>(c)) return EXSChunkKind::Zone;
    if (std::dynamic_pointer_cast<EXSGroup>(c)) return EXSChunkKind::Group;
    if (std::dynamic_pointer_cast<EXSSample>(c)) return EXSChunkKind::Sample;
    if (std::dynamic_pointer_cast<EXSParam>(c)) return EXSChunkKind::Param;
    return EXSChunkKind::Plain;
}

// Only the buffer is filled and no chunk is parsed, so the tests choose the offsets to read. The
// buffer is set after reset(), so that reset() cannot affect it.
std::shared_ptr<EXSInstrument> withData(std::vector<std::uint8_t> bytes) {
    auto inst = EXSInstrument::create();
    inst->reset();
    inst->data = std::move(bytes);
    return inst;
}

// The whole line has to match, unlike the capture's contains(), which the tests use for parts of a
// line.
bool hasLine(const fnd::LogCapture& log, const std::string& line) {
    for (const auto& l : log.lines())
        if (l == line) return true;
    return false;
}

TEST(EXSChunk, UnpackReadsWordsInTheFilesByteOrderAndLogsBothReadings) {
    const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXSObject o;
    for (std::uint8_t flag : {0, 1}) {
        // The flag decides the result, not the "<" in the format. Bytes 01 02 00 00 give 1 + 2 *
        // 256 = 513 read as little endian and 0x01020000 = 16908288 read as big endian. Both
        // readings are logged either way.
        exsBigEndian = flag;
        fnd::LogCapture log;
        EXPECT_EQ(std::get<std::uint32_t>(o.unpack("<I", bytes, 0)), flag ? 16908288u : 513u);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"big endian (16908288)", "little endian (513)"}));
    }
    // The global goes back to little endian here; the fixtures of the later tests write their
    // words in that order.
    exsBigEndian = 0;
    fnd::LogCapture log;
    EXPECT_EQ(std::get<std::int32_t>(o.unpack("<i", bytes, 4)), -1);
    EXPECT_TRUE(hasLine(log, "big endian (-1)"));
    log.clear();
    EXPECT_EQ(std::get<std::uint8_t>(o.unpack("B", bytes, 0)), 1);
    EXPECT_EQ(std::get<std::int8_t>(o.unpack("b", bytes, 4)), -1);
    // This format is not one the reader handles: it yields a zero of another type, intptr_t, and
    // logs nothing.
    EXPECT_EQ(std::get<std::intptr_t>(o.unpack(">I", bytes, 0)), 0);
    EXPECT_EQ(log.text(), "");
    // A window that is not wholly inside the buffer reads 0 and logs nothing.
    EXPECT_EQ(std::get<std::uint32_t>(o.unpack("<I", bytes, 5)), 0u);
    // The byte at offset 7 is 0xFF, yet 0 is expected: a one-byte read at the very end of the
    // buffer counts as outside.
    EXPECT_EQ(std::get<std::uint8_t>(o.unpack("B", bytes, 7)), 0);
    // Adding the four bytes of the word to this offset in 32 bits would wrap round to 2 and seem
    // to lie inside the buffer, so the bounds check must not overflow.
    EXPECT_EQ(std::get<std::uint32_t>(o.unpack("<I", bytes, 0xFFFFFFFE)), 0u);
    EXPECT_EQ(log.text(), "");
}

// Sizes count the 84-byte header, so a zone's 192 is 84 + 108. An expected2 of 0 means there is no
// second accepted size.
struct SignatureRow {
    std::uint32_t signature;
    EXSChunkKind kind;
    std::uint32_t expected, expected2;
    std::string label;
};

TEST(EXSChunk, SignatureTableGivesClassSizesAndLabel) {
    const std::vector<SignatureRow> rows = {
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
        {0x7, EXSChunkKind::Plain, 0, 0, "<unknown signature>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXSFixture f;
        // The body of 88 makes every chunk 172 bytes. That suits the header rows, and the zone,
        // group, sample and parameter rows show that a size other than the expected one logs no
        // error for them.
        f.chunk(row.signature, 88, "N", 5, 6, 0x61756D75);
        auto inst = withData(f.bytes);
        fnd::LogCapture log;
        auto chunk = EXSChunk::makeChunk(inst, 0);
        EXPECT_EQ(kindOf(chunk), row.kind);
        EXPECT_EQ(chunk->sig, row.signature);
        EXPECT_EQ(chunk->expectedSize, row.expected);
        EXPECT_EQ(chunk->expectedSize2, row.expected2);
        EXPECT_EQ(chunk->commonOffset, 84u);
        // 0x48000101 counts as known although it gives a plain chunk, because it has an entry in
        // the table. Only 0x7 draws the warning.
        const bool known = row.label != "<unknown signature>";
        EXPECT_EQ(log.contains("EXSConverter: WARNING: Unknown chunk signature found: "), !known);
        EXPECT_TRUE(hasLine(log, "EXSConverter: Following chunks were found in the EXS files:"));
        EXPECT_TRUE(hasLine(log, " - signature: " + std::to_string(row.signature) + " (" + row.label + ")"));
        EXPECT_TRUE(hasLine(log, " - size: 172"));
        EXPECT_TRUE(hasLine(log, " - id: 5"));
        EXPECT_TRUE(hasLine(log, " - unknown: 6"));
        // The tag 0x61756D75 is printed from its highest byte down: 61 75 6D 75 reads "aumu".
        EXPECT_TRUE(hasLine(log, " - tag: aumu"));
        EXPECT_TRUE(hasLine(log, " - name: N"));
        EXPECT_FALSE(log.contains("ERROR"));
    }
    // The rows above hold these 19 signatures and the unknown 0x7, so a new table entry needs a
    // new row.
    EXPECT_EQ(exsSignatureTable().size(), 19u);
}

TEST(EXSChunk, SignatureZeroGivesAPlainChunkWithoutADump) {
    EXSFixture f;
    f.chunk(0, 10);
    auto inst = withData(f.bytes);
    fnd::LogCapture log;
    auto chunk = EXSChunk::makeChunk(inst, 0);
    EXPECT_EQ(kindOf(chunk), EXSChunkKind::Plain);
    EXPECT_EQ(chunk->sig, 0u);
    // The first two lines come from reading the signature word. The list of fields that even the
    // unknown 0x7 gets is left out for zero.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"big endian (0)", "little endian (0)",
                                                     "EXSConverter: WARNING: Unknown chunk signature found: 0."}));
}

TEST(EXSChunk, HeaderChecksLogWrongSizesAndLocations) {
    struct Row {
        std::uint32_t signature, body, offset;
        std::string error;  // empty: no error line
    };
    // Bodies of 80, 88 and 96 make chunks of 164, 172 and 180 bytes. 0x101 accepts both 164 and
    // 172, 0x100 and 0x40000101 reject 164, and 0x10080 passes with 180. The full stop stands
    // before the number for 0x100 and after it for the others.
    const std::vector<Row> rows = {
        {0x101, 88, 0, ""},
        {0x101, 80, 0, ""},
        {0x101, 96, 0, "EXSConverter: ERROR: The size of the header does not fit (180)."},
        {0x100, 88, 0, ""},
        {0x100, 80, 0, "EXSConverter: ERROR: The size of the header does not fit. (164)"},
        {0x100, 96, 0, "EXSConverter: ERROR: The size of the header does not fit. (180)"},
        {0x40000101, 88, 0, ""},
        {0x40000101, 80, 0, "EXSConverter: ERROR: The size of the header does not fit (164)."},
        {0x10080, 96, 0, ""},
        {0x101, 88, 172, "EXSConverter: ERROR: Found header at wrong location: 172."},
        {0x10000, 88, 172, "EXSConverter: ERROR: Found header at wrong location: 172."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.signature) + "/" + std::to_string(row.body) + "@" + std::to_string(row.offset));
        EXSFixture f;
        // A leading header fills the space in front: for offset 172 its body is 88, so the chunk
        // under test starts exactly at 172.
        if (row.offset) f.chunk(0x101, row.offset - 84);
        f.chunk(row.signature, row.body);
        auto inst = withData(f.bytes);
        fnd::LogCapture log;
        auto chunk = EXSChunk::makeChunk(inst, row.offset);
        // A wrong size or place is only logged; the chunk is still made with its header class.
        EXPECT_NE(kindOf(chunk), EXSChunkKind::Plain);
        std::vector<std::string> errors;
        for (const auto& l : log.lines())
            if (l.find("ERROR") != std::string::npos) errors.push_back(l);
        EXPECT_EQ(errors, row.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.error});
    }
}

TEST(EXSChunk, TextFieldsDecodeUpToTheFirstNul) {
    EXSFixture f;
    // A name of 64 characters fills the field and leaves no NUL, so decoding must stop at the
    // field's end.
    const std::string full(64, 'x');
    f.chunk(0x1000101, 108, full);
    f.chunk(0x1000101, 108, "");
    f.chunk(0x1000101, 108, "A\xFF" "B\xC3");  // invalid bytes become replacement characters
    f.chunk(0x1000101, 108, "Fl\xC3\xBCgel");
    auto inst = withData(f.bytes);
    EXPECT_EQ(EXSChunk::makeChunk(inst, 0)->name(), full);
    EXPECT_EQ(EXSChunk::makeChunk(inst, 192)->name(), "");
    // EF BF BD is the replacement character in UTF-8. The lone FF and the final C3, which lacks
    // its second byte, each become one.
    EXPECT_EQ(EXSChunk::makeChunk(inst, 384)->name(), "A\xEF\xBF\xBD" "B\xEF\xBF\xBD");
    EXPECT_EQ(EXSChunk::makeChunk(inst, 576)->name(), "Fl\xC3\xBCgel");
}

TEST(EXSChunk, FileNameNeedsTheBufferToReachPastItsField) {
    // The file name occupies bytes 420 to 675. A buffer of 676 bytes ends exactly with the field
    // and still gives "error"; one more byte is enough to read it.
    for (std::size_t length : {676u, 677u, 684u}) {
        EXSFixture f;
        f.sample(0x3000101, "C3", "/p", "C3.aif");
        f.bytes.resize(length);
        auto inst = withData(f.bytes);
        auto sample = std::dynamic_pointer_cast<EXSSample>(EXSChunk::makeChunk(inst, 0));
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->fileName(), length > 676 ? "C3.aif" : "error") << length;
        EXPECT_EQ(sample->path(), "/p");
    }
    // A sample chunk cut off before its path field reads empty texts, not bytes past the buffer.
    EXSFixture f;
    // An empty body leaves only the 84 header bytes, while the path would begin at 164.
    f.chunk(0x3000101, 0, "C3");
    auto inst = withData(f.bytes);
    auto sample = std::dynamic_pointer_cast<EXSSample>(EXSChunk::makeChunk(inst, 0));
    EXPECT_EQ(sample->path(), "");
    EXPECT_EQ(sample->fileName(), "error");
}

TEST(EXSChunk, SizeIsReadOnceAndCached) {
    EXSFixture f;
    f.chunk(0x1000101, 108);
    auto inst = withData(f.bytes);
    auto chunk = std::make_shared<EXSZone>(inst, 0);
    fnd::LogCapture log;
    EXPECT_EQ(chunk->size(), 192u);
    // Two lines are one word read, one for each byte order. The count staying at two below proves
    // that the second call did not read again.
    EXPECT_EQ(log.lines().size(), 2u);
    (*inst->data)[4] = 0;  // a later change of the buffer does not refresh it
    EXPECT_EQ(chunk->size(), 192u);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(EXSChunk, SizeThatDoesNotFit32BitsIsNone) {
    EXSFixture f;
    f.chunk(0x1000101, 0);
    // 0xFFFFFFAC + 84 is exactly 2^32, the smallest sum that no longer fits, so the size is
    // reported as 0.
    f.put(4, 0xFFFFFFAC);
    auto inst = withData(f.bytes);
    EXSZone zone(inst, 0);
    EXPECT_EQ(zone.size(), 0u);
    // With the optional buffer emptied there is nothing to read, and the size is 0 again instead
    // of an access to absent data.
    inst->data.reset();
    EXSZone noData(inst, 0);
    EXPECT_EQ(noData.size(), 0u);
}

TEST(EXSChunk, FreshInstrumentHasNoChunks) {
    // Here reset() is not called, so the null header and empty lists are what create() alone must
    // provide.
    auto inst = EXSInstrument::create();
    EXPECT_EQ(inst->header(), nullptr);
    EXPECT_TRUE(inst->samples().empty());
    EXPECT_FALSE(inst->data.has_value());
}

}  // namespace
}  // namespace zq
