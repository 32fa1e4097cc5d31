#pragma once
// Converted files for player tests, built directly as render-time records.

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/realtime/AUMIDISequencer.h"
#include "shared/realtime/RenderEventList.h"

namespace zq::test {

inline std::shared_ptr<AUMIDIEventEx> fileEvent(std::int64_t time, std::vector<std::uint8_t> bytes,
                                                std::uint8_t type = au::AURenderEventMIDI, std::uint8_t cable = 1) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    auto e = std::make_shared<AUMIDIEventEx>(type, bytes, n, time);
    au::AUMIDIEvent h = e->event();
    h.cable = cable;
    e->setEvent(h);
    return e;
}

// A tempo record as the sequence layer makes it (0xFD 0x51 bpm 0xFF 0x51 0x03 + three bytes).
inline std::shared_ptr<AUMIDIEventEx> tempoEvent(std::int64_t time, std::uint8_t bpm) {
    const std::uint32_t v = static_cast<std::uint32_t>(bpm) * 500000u;
    return fileEvent(time, {0xFD, 0x51, bpm, 0xFF, 0x51, 0x03, std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8)},
                     au::AURenderEventMIDISysEx, 0);
}

// Notes every `step` samples from `first` on, `count` of them, each ending `step / 2` later, on
// channels cycling through `channels`.
inline AUMIDIEventList noteFile(std::int64_t first, std::int64_t step, int count, int channels = 1) {
    AUMIDIEventList out;
    for (int i = 0; i < count; ++i) {
        const auto ch = static_cast<std::uint8_t>(i % channels);
        const auto key = static_cast<std::uint8_t>(40 + i % 40);
        out.push_back(fileEvent(first + i * step, {std::uint8_t(0x90 | ch), key, 100}));
        out.push_back(fileEvent(first + i * step + step / 2, {std::uint8_t(0x90 | ch), key, 0}));
    }
    return out;
}

inline std::vector<ListedEvent> render(AUMIDISequencer& p, au::AUEventSampleTime time, std::uint32_t frames) {
    return listEvents(p.process(time, frames));
}

}  // namespace zq::test
