// Fuzz target: the standard MIDI file reader, in both track layouts, plus writing what it read; and the
// reader under a small event limit, so that small inputs reach the refusal of too many events.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/audiotoolbox/MusicSequenceModel.h"
#include "platform/foundation/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool quiet = [] {
        fnd::Log::setSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    for (au::MusicSequenceLoadFlags flags : {au::kMusicSequenceLoadSMF_PreserveTracks, au::kMusicSequenceLoadSMF_ChannelsToTracks}) {
        au::MusicSequence seq;
        if (au::NewMusicSequence(&seq) != au::noErr) return 0;
        if (au::MusicSequenceFileLoadData(seq, std::span<const std::uint8_t>(data, size), au::kMusicSequenceFile_MIDIType,
                                          flags) != au::noErr)
            continue;
        std::vector<std::uint8_t> out;
        au::MusicSequenceFileCreateData(seq, au::kMusicSequenceFile_MIDIType, 0, 0, &out);
        // What we write must read back.
        au::MusicSequence again;
        au::NewMusicSequence(&again);
        if (au::MusicSequenceFileLoadData(again, out, au::kMusicSequenceFile_MIDIType, flags) != au::noErr) __builtin_trap();
    }
    constexpr std::size_t kSmallLimit = 64;
    for (au::MusicSequenceLoadFlags flags : {au::kMusicSequenceLoadSMF_PreserveTracks, au::kMusicSequenceLoadSMF_ChannelsToTracks}) {
        au::detail::LoadedSequence loaded;
        std::string why;
        if (au::detail::readStandardMIDIFile(std::span<const std::uint8_t>(data, size), flags, loaded, why, kSmallLimit) !=
            au::noErr)
            continue;
        // What was read stays within the limit (end-of-track marks are not stored).
        std::size_t stored = loaded.tempo ? loaded.tempo->events.size() : 0;
        for (const auto& track : loaded.tracks) stored += track ? track->events.size() : 0;
        if (stored > kSmallLimit) __builtin_trap();
    }
    return 0;
}
