// Fuzz target: a standard MIDI file read into the sections of a pattern sequence (each file track
// kept as a track), then written back into a sequence and a file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/arrangement/MIDIPatternSequence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool quiet = [] {
        fnd::Log::setSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    au::MusicSequence loaded;
    if (au::NewMusicSequence(&loaded) != au::noErr) return 0;
    if (au::MusicSequenceFileLoadData(loaded, std::span<const std::uint8_t>(data, size), au::kMusicSequenceFile_MIDIType,
                                      au::kMusicSequenceLoadSMF_PreserveTracks) != au::noErr)
        return 0;
    auto sequence = zq::MIDIPatternSequence::make();
    sequence->setMusicSequence(loaded);
    sequence->clearAllSections();
    sequence->musicSequenceToSequenceNode();
    if (sequence->sections.empty() || sequence->sections.size() > zq::MIDIPatternSequence::kMaxSections) __builtin_trap();
    sequence->sectionsToMusicSequence();
    std::vector<std::uint8_t> out;
    au::MusicSequenceFileCreateData(sequence->musicSequence, au::kMusicSequenceFile_MIDIType,
                                    au::kMusicSequenceFileFlags_EraseFile, 0, &out);
    fnd::MainQueue::drain();
    return 0;
}
