// Fuzz target: a standard MIDI file read as each kind of phrase of an arranger, then mixed,
// converted into render-time events and saved.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/arrangement/MIDIPhraseArranger.h"

// The input bytes become one file that the chord, pad and drum tracks all load, so the same data
// is read three ways before the arranger converts and saves it. A broken rule traps, which the
// fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path dir = [] {
        fnd::Log::setSink([](std::string_view) {});
        auto d = std::filesystem::temp_directory_path() / ("zq_fuzz_phrase_" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    const auto in = dir / "in.mid";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // track loads it.
    std::ofstream(in, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    const fnd::URL url = fnd::URL::fileURL(in.string());

    zq::MIDIPhraseArranger arranger;
    arranger.chordTrack->loadPhrase(url);
    arranger.padTrack->loadPhrase(url);
    arranger.drumTrack->loadPhrase(url);
    for (const auto& e : arranger.drumTrack->events)
        if (e->position < 0.0 || e->position > 16.0) __builtin_trap();
    const auto events = arranger.phraseEventsToAUMIDIEvents();
    // Equal times pass; a list of none or one has no pair to compare.
    for (std::size_t i = 1; i < events.size(); ++i)
        if (events[i - 1].eventSampleTime > events[i].eventSampleTime) __builtin_trap();
    arranger.save(fnd::URL::fileURL((dir / "out.mid").string()));
    fnd::MainQueue::drain();
    return 0;
}
