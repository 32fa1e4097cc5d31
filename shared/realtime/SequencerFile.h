#pragma once
// A MIDI file as the player holds it: where it was read from and its events, ready to play.
// A plain holder; nothing in the system makes one yet.

#include <memory>
#include <string>
#include <vector>

#include "shared/realtime/AUMIDIEventEx.h"

namespace zq {

class SequencerFile {
public:
    std::string filePath;
    std::vector<std::shared_ptr<AUMIDIEventEx>> fileEvents;
};

}  // namespace zq
