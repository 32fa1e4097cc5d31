// Fuzz target: a standard MIDI file through the sequence object's main road: read into the node
// tree and converted into render-time events, in both track layouts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/midi/MIDISequence.h"

// Each track layout gets its own sequence, loaded from the same bytes, turned into nodes and then
// into events whose times may not go backwards.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool quiet = [] {
        fnd::Log::setSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    for (au::MusicSequenceLoadFlags flags : {au::kMusicSequenceLoadSMF_ChannelsToTracks, au::kMusicSequenceLoadSMF_PreserveTracks}) {
        au::MusicSequence loaded;
        if (au::NewMusicSequence(&loaded) != au::noErr) return 0;
        // Bytes refused in one layout move on to the next, which may still accept them.
        if (au::MusicSequenceFileLoadData(loaded, std::span<const std::uint8_t>(data, size), au::kMusicSequenceFile_MIDIType,
                                          flags) != au::noErr)
            continue;
        auto sequence = zq::MIDISequence16::make();
        sequence->setMusicSequence(loaded);
        // It takes no argument and works on the sequence handed over just above, so that call must
        // come first.
        sequence->musicSequenceToSequenceNode();
        auto list = sequence->nodesToAUMIDIEvent(44100.0, 1);
        for (std::size_t i = 1; i < list.size(); ++i)
            if (list[i - 1]->pEvent()->eventSampleTime > list[i]->pEvent()->eventSampleTime) __builtin_trap();
        // A second conversion of the same node tree at another sample rate; its result is dropped.
        sequence->nodesToAUMIDIEvent(48000.0);
        fnd::MainQueue::drain();
    }
    return 0;
}
