#pragma once
// Engraved pieces: standard MIDI files kept in the repository with their source, checksum and bar count
// (resources/engravings/engravings.txt). Each is checked against its SHA-256 before it is staged; program changes
// to instruments other than the acoustic grand are dropped, and a bar order, where the manifest gives one,
// writes out the repeats the file leaves out. Nothing else is changed: notes, velocities, pedal and tempo
// stay as the typesetter's file has them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

namespace zq::tools {

struct BarRange {
    int first = 1, last = 1;  // 1-based, inclusive
};

struct EngravedPiece {
    std::string file;        // in resources/engravings/
    std::string name;        // in the collection, without ".mid"
    std::string work;        // composer and title
    int mutopiaId = 0;
    std::string typesetter;
    int bars = 0;            // bars as played, repeats written out
    std::string sha256;      // of the file as kept
    std::vector<BarRange> order;  // empty: as the file has them
};

fnd::Result<std::vector<EngravedPiece>> readPieceManifest(const std::string& path);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(const std::vector<std::uint8_t>& bytes);

// The file as the collection carries it (checksum checked, program changes dropped, bars reordered).
fnd::Result<std::vector<std::uint8_t>> stagedPieceBytes(const EngravedPiece& piece, const std::vector<std::uint8_t>& original);

}  // namespace zq::tools
