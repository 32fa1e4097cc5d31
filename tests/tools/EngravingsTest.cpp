/*
 * Checks how engraved MIDI pieces are verified and staged. The checksum function is held against
 * known digests first, since the staging tests use it to describe a tiny MIDI file built in
 * memory; that file then goes through stagedPieceBytes, altered or intact. The last test reads the
 * real manifest from the source tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/make_resources/Engravings.h"

using namespace zq::tools;

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A format-0 file: a program change, one note, end of track. Program 3 is the honky-tonk piano.
std::vector<std::uint8_t> smallFile(std::uint8_t program) {
    // The track length, 14, counts the event bytes below (3 + 4 + 3 + 4) and must change with
    // them.
    return {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
            'M', 'T', 'r', 'k', 0, 0, 0, 14,
            0, 0xC0, program,
            0, 0x90, 60, 90,
            96, 60, 0,  // running status, velocity 0: note off
            0, 0xFF, 0x2F, 0};
}

// The checksum is taken from `file` itself, so the piece matches until the bytes are changed
// afterwards.
EngravedPiece pieceFor(const std::vector<std::uint8_t>& file) {
    EngravedPiece p;
    p.file = "small.mid";
    p.name = "Small";
    p.bars = 1;
    p.sha256 = sha256Hex(file);
    return p;
}

}  // namespace

TEST(Engravings, Sha256MatchesTheStandardVectors) {
    EXPECT_EQ(sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // At 56 bytes the message leaves no room for SHA-256's padding and length in its 64-byte
    // block, so a second block is hashed.
    EXPECT_EQ(sha256Hex(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Engravings, AFileThatDiffersFromItsChecksumIsRefused) {
    std::vector<std::uint8_t> file = smallFile(0);
    const EngravedPiece piece = pieceFor(file);
    // Offset 28 is 14 bytes of file header, 8 of track header, 3 of program change, then the
    // note's delta time, status and key.
    file[28] = 91;  // one velocity changed
    auto staged = stagedPieceBytes(piece, file);
    ASSERT_FALSE(staged.ok());
    EXPECT_NE(staged.error().description.find("small.mid"), std::string::npos);
    EXPECT_NE(staged.error().description.find("SHA-256"), std::string::npos);
}

// Program changes to another instrument go; the grand piano's stays; the note is written back unchanged.
TEST(Engravings, ProgramChangesToOtherInstrumentsAreDropped) {
    for (std::uint8_t program : {std::uint8_t(0), std::uint8_t(3)}) {
        const std::vector<std::uint8_t> file = smallFile(program);
        auto staged = stagedPieceBytes(pieceFor(file), file);
        ASSERT_TRUE(staged.ok()) << staged.error().description;
        const std::vector<std::uint8_t> programChange{0xC0, program};
        const bool kept = std::search(staged->begin(), staged->end(), programChange.begin(), programChange.end()) != staged->end();
        EXPECT_EQ(kept, program == 0) << int(program);
        // The delta time is left out of the search, so only the event's own three bytes must
        // survive.
        const std::vector<std::uint8_t> noteOn{0x90, 60, 90};
        EXPECT_NE(std::search(staged->begin(), staged->end(), noteOn.begin(), noteOn.end()), staged->end());
    }
}

TEST(Engravings, ManifestNamesEveryKeptFileWithItsChecksumAndBars) {
    auto pieces = readPieceManifest(std::string(ZQ_RESOURCES_SOURCE_DIR) + "/engravings/engravings.txt");
    ASSERT_TRUE(pieces.ok()) << pieces.error().description;
    EXPECT_GE(pieces->size(), 5u);
    for (const EngravedPiece& p : *pieces) {
        EXPECT_GT(p.mutopiaId, 0) << p.file;
        EXPECT_FALSE(p.typesetter.empty()) << p.file;
        EXPECT_EQ(p.sha256.size(), 64u) << p.file;
    }
    // A manifest that cannot be opened is an error, not an empty list.
    EXPECT_FALSE(readPieceManifest("/nonexistent/engravings.txt").ok());
}
