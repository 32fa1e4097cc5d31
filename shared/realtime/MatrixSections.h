#pragma once
// A grid of eight rows of sixteen looping players whose events of one render call are merged into
// one list. Each player is started once, at the first call after its file arrived, and then
// advances with the render time; the list lives in storage the grid keeps.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audiotoolbox/AURenderEvent.h"
#include "shared/realtime/MatrixTracks.h"
#include "shared/realtime/RenderEventList.h"

namespace zq {

class MatrixSections {
public:
    MatrixSections();
    virtual ~MatrixSections() = default;

    std::int64_t MAXEVENTS = 4096;
    std::int64_t sectionCount = 8;
    std::int64_t trackCount = 16;
    std::vector<std::shared_ptr<MatrixTracks>> sections;
    // Events gathered by the last call, at most MAXEVENTS.
    std::vector<au::AUMIDIEvent> allEvents;

    virtual void collectEvents(au::AUEventSampleTime time, au::AUAudioFrameCount frameCount);
    // The gathered events as a render-event list in the order gathered, valid until the next call;
    // none when nothing fell due.
    virtual au::AURenderEvent* process(au::AUEventSampleTime time, au::AUAudioFrameCount frameCount);
    // Gives the list's storage back; none does nothing.
    virtual void deallocateRealtimeEventListHead(au::AURenderEvent* head);

private:
    RenderEventArena arena_;
    // The event list each player was started with, so a new file starts it again.
    std::array<std::array<const void*, 16>, 8> started_{};
};

}  // namespace zq
