/*
 * The render block walks the linked list of events it is given, copies the MIDI ones into a fixed
 * array and then clears the output buffers. Tests build the unit with make, or with
 * attachRecordingUnit when it should sit in an engine's graph, and after rendering read copies
 * through messages or sortedMessages. Messages that arrive once the array is full are counted and
 * dropped, so overflow tells whether the list is complete.
 */
#pragma once
// A small instrument unit for tests: renders silence and records every MIDI message of its render
// lists with its sample time, into fixed storage (no allocation on the render thread).

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioUnit.h"

namespace zq::test {

class RecordingMIDIUnit : public au::AUAudioUnit {
public:
    static constexpr au::AudioComponentDescription kDescription{au::fourCC("aumu"), au::fourCC("rcrd"),
                                                                 au::fourCC("Test"), 0, 0};

    struct Message {
        au::AUEventSampleTime time = 0;
        std::uint16_t length = 0;
        std::array<std::uint8_t, 3> bytes{};
        bool operator==(const Message&) const = default;
        // Equal times fall back to the bytes, then the length: at time 0, {0x80, 60, 0} sorts
        // before {0x90, 60, 100}, whichever came first.
        bool operator<(const Message& o) const {
            return std::tie(time, bytes, length) < std::tie(o.time, o.bytes, o.length);
        }
    };

    explicit RecordingMIDIUnit(double sampleRate = 44100) {
        outputBusses().replaceBusses({std::make_shared<au::AUAudioUnitBus>(au::AUAudioFormat{sampleRate, 2, false})});
    }

    // Made through the unit's two-phase construction and hosted in a node.
    static std::shared_ptr<RecordingMIDIUnit> make(double sampleRate = 44100) {
        auto made = au::AUAudioUnit::make<RecordingMIDIUnit>(kDescription, 0, sampleRate);
        return made.ok() ? made.value() : nullptr;
    }

    au::AUInternalRenderBlock internalRenderBlock() override {
        // The block holds a bare pointer to the unit, so the unit has to outlive it.
        return [this](au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp*, au::AUAudioFrameCount frames,
                      au::NSInteger, au::AudioBufferList* out, const au::AURenderEvent* events,
                      const au::AURenderPullInputBlock&) -> au::OSStatus {
            for (auto* e = events; e != nullptr; e = e->head.next) {
                if (e->head.eventType != au::AURenderEventMIDI) continue;
                if (count_ == storage_.size()) {
                    ++overflow_;
                    continue;
                }
                Message& m = storage_[count_++];
                m.time = e->MIDI.eventSampleTime;
                // The length is kept whole while at most three bytes are copied: a five-byte
                // message stores length 5 and its first three bytes.
                m.length = e->MIDI.length;
                std::memcpy(m.bytes.data(), e->MIDI.data, std::min<std::size_t>(3, e->MIDI.length));
            }
            // One float per frame in each buffer: 512 frames clear 2048 bytes.
            for (std::uint32_t c = 0; c < out->mNumberBuffers; ++c)
                std::memset(out->mBuffers[c].mData, 0, frames * sizeof(float));
            return au::noErr;
        };
    }

    std::vector<Message> messages() const { return {storage_.begin(), storage_.begin() + count_}; }
    std::vector<Message> sortedMessages() const {
        auto m = messages();
        std::stable_sort(m.begin(), m.end());
        return m;
    }
    std::size_t overflow() const { return overflow_; }
    // Resets the fill count alone; overflow keeps its total.
    void clearMessages() { count_ = 0; }

private:
    std::array<Message, 2048> storage_{};
    std::size_t count_ = 0;
    std::size_t overflow_ = 0;
};

// A recording unit in a node attached to `engine` and connected to its main mixer.
inline std::pair<std::shared_ptr<RecordingMIDIUnit>, std::shared_ptr<av::AVAudioUnit>> attachRecordingUnit(
    av::AVAudioEngine& engine, double sampleRate) {
    auto unit = RecordingMIDIUnit::make(sampleRate);
    auto node = std::make_shared<av::AVAudioUnit>(unit);
    // The engine must own the node before it can be connected.
    engine.attach(node);
    engine.connect(node, engine.mainMixerNode(), av::AVAudioFormat(sampleRate, 2));
    return {unit, node};
}

}  // namespace zq::test
