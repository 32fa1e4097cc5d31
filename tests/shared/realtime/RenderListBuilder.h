/*
 * Each adding call appends one zeroed node, fills its MIDI or parameter fields and returns the
 * builder, so calls can be chained. The links stay null until head() joins the nodes, so head()
 * must be called again after further additions. It returns null when nothing was added. The nodes
 * belong to the builder, and a returned list is valid only while the builder lives and is not
 * cleared.
 */
#pragma once
// Builds render event lists for tests: nodes in stable storage, linked in the order added.

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/audiotoolbox/AURenderEvent.h"

namespace zq::test {

class RenderListBuilder {
public:
    // A MIDI (type 8) or system-exclusive (type 9) event; all bytes stand behind the header.
    RenderListBuilder& midi(au::AUEventSampleTime time, std::vector<std::uint8_t> bytes,
                            std::uint8_t type = au::AURenderEventMIDI, std::uint8_t cable = 0) {
        au::AURenderEvent& e = add();
        e.MIDI.eventSampleTime = time;
        e.MIDI.eventType = type;
        e.MIDI.length = static_cast<std::uint16_t>(bytes.size());
        e.MIDI.cable = cable;
        std::memcpy(reinterpret_cast<std::uint8_t*>(&e) + offsetof(au::AUMIDIEvent, data), bytes.data(), bytes.size());
        return *this;
    }
    RenderListBuilder& parameter(au::AUEventSampleTime time, std::uint32_t rampFrames, std::uint64_t address, float value,
                                 std::uint8_t type = au::AURenderEventParameter) {
        au::AURenderEvent& e = add();
        e.parameter.eventSampleTime = time;
        e.parameter.eventType = type;
        e.parameter.rampDurationSampleFrames = rampFrames;
        e.parameter.parameterAddress = address;
        e.parameter.value = value;
        return *this;
    }
    au::AURenderEvent* head() {
        for (std::size_t i = 0; i < nodes_.size(); ++i) nodes_[i].head.next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
        return nodes_.empty() ? nullptr : &nodes_[0];
    }
    // Pointers handed out by head() before this call are no longer valid after it.
    void clear() { nodes_.clear(); }

private:
    au::AURenderEvent& add() {
        nodes_.emplace_back();
        // Zeroing gives a null link and makes the bytes a short message does not fill read as 0:
        // {0xF3, 2} is listed with a third byte of 0.
        std::memset(static_cast<void*>(&nodes_.back()), 0, sizeof(au::AURenderEvent));
        return nodes_.back();
    }
    // A deque does not move its elements when one is added at the end, so earlier node pointers
    // survive later additions.
    std::deque<au::AURenderEvent> nodes_;
};

}  // namespace zq::test
