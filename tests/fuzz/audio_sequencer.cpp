// Fuzz target: the engine's sequencer loading arbitrary bytes as a MIDI file and playing a few
// fast slices of it into a recording unit. Every message a unit receives must lie in its slice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioSequencer.h"
#include "tests/support/RecordingMIDIUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr av::AVAudioFrameCount kSlice = 512;
    static auto engine = [] {
        auto e = std::make_shared<av::AVAudioEngine>();
        (void)e->enableManualRenderingMode(av::AVAudioFormat(48000, 2), kSlice);
        return e;
    }();
    static auto recorder = zq::test::attachRecordingUnit(*engine, 48000);
    static auto buffer = av::AVAudioPCMBuffer::create(av::AVAudioFormat(48000, 2), kSlice);
    static bool started = engine->start().ok();
    if (!started) return 0;

    av::AVAudioSequencer sequencer(engine);
    if (!sequencer.load(std::span<const std::uint8_t>(data, size), av::AVMusicSequenceLoadSMF_ChannelsToTracks)) return 0;
    for (auto& track : sequencer.tracks()) track->setDestinationAudioUnit(recorder.second);
    sequencer.setRate(50.0f);
    if (!sequencer.start()) std::abort();
    for (int i = 0; i < 16; ++i) {
        const auto sliceStart = engine->manualRenderingSampleTime();
        recorder.first->clearMessages();
        engine->renderOffline(kSlice, *buffer);
        for (const auto& m : recorder.first->messages())
            if (m.time < sliceStart || m.time >= sliceStart + kSlice) std::abort();
        if (i == 8) sequencer.stop();
    }
    return 0;
}
