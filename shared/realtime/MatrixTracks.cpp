#include "shared/realtime/MatrixTracks.h"

namespace zq {

MatrixTracks::MatrixTracks() {
    // The grid walks its players with processInternal and never asks for node lists, so each
    // player gets small render storage.
    AUMIDISequencer::Capacities small;
    small.nodes = 1;
    small.commands = 256;
    small.specialEvents = 1;
    tracks.reserve(16);
    for (std::uint8_t c = 0; c < 16; ++c) {
        auto player = std::make_shared<AUMIDISequencer>(small);
        player->isMultiChannel = false;
        player->isLooping = true;
        player->setChannel(c);
        tracks.push_back(std::move(player));
    }
}

}  // namespace zq
