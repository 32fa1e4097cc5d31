// The memory a MIDI file may need, estimated from its size, against a bound.

#include "shared/midi/FileMemory.h"

#include <gtest/gtest.h>

#include "platform/audiotoolbox/MusicSequence.h"

namespace {

using namespace zq;

TEST(MIDIFileMemory, EstimateAgainstTheBound) {
    struct Row {
        std::uint64_t fileSize;
        std::uint64_t bound;
        const char* refusal;  // nullptr: read
    };
    const std::uint64_t GB = 1000'000'000;
    const Row rows[] = {
        {0, 1, nullptr},
        {3'000'000, 330'000'000, nullptr},  // a million three-byte note-ons, exactly the bound
        {3'000'003, 330'000'000,
         "the MIDI file (3 MB) may need up to 330 MB of memory; at most 330 MB are used for one file"},
        {60'000'000, 3 * GB, "the MIDI file (60 MB) may need up to 3.3 GB of memory; at most 3.0 GB are used for one file"},
        {30, 999, "the MIDI file (30 bytes) may need up to 3 kB of memory; at most 999 bytes are used for one file"},
        // Beyond the reader's event limit the estimate stops growing: the reader refuses such files itself.
        {256'000'000, 3'300'000'000, nullptr},
    };
    for (const Row& r : rows) {
        const auto refusal = midiFileMemoryRefusal(r.fileSize, r.bound);
        if (r.refusal) {
            ASSERT_TRUE(refusal.has_value()) << r.fileSize;
            EXPECT_EQ(*refusal, r.refusal);
        } else {
            EXPECT_FALSE(refusal.has_value()) << r.fileSize << ": " << refusal.value_or("");
        }
    }
    EXPECT_EQ(estimatedMIDIFileMemory(256'000'000), au::kMusicSequenceMaxEventCount * kMIDIFileBytesPerEvent);
}

TEST(MIDIFileMemory, BoundIsHalfTheMachineUnlessSet) {
    const std::uint64_t machine = midiFileMemoryBound();
    EXPECT_GE(machine, std::uint64_t(256) << 20);
    setMIDIFileMemoryBound(1000);
    EXPECT_EQ(midiFileMemoryBound(), 1000u);
    setMIDIFileMemoryBound(0);
    EXPECT_EQ(midiFileMemoryBound(), machine);
}

}  // namespace
