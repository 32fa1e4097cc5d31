#pragma once
// A row of sixteen looping players, one per MIDI channel.

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/realtime/AUMIDISequencer.h"

namespace zq {

class MatrixTracks {
public:
    MatrixTracks();
    virtual ~MatrixTracks() = default;

    std::int64_t trackCount = 16;
    std::vector<std::shared_ptr<AUMIDISequencer>> tracks;
};

}  // namespace zq
