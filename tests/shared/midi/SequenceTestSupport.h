/*
 * Gives sequence tests a known starting state, a way to put events into a platform track and a way
 * to see what a sequence reports about them. A test derives from SequenceTest, fills a track with
 * the add helpers and can hand a RecordingDelegate to the code that walks the events. The delegate
 * keeps the calls in the order in which they arrive, so a test can check both the kind and the
 * sequence of callbacks.
 */
#pragma once
// Helpers for the MIDI sequence tests: a fixture that resets injected failures and captures the
// log, a listener that records its calls, and shortcuts for adding platform events.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MidiTestSupport.h"
#include "platform/audiotoolbox/MusicSequence.h"
#include "shared/midi/MIDISequence.h"

namespace zq::test {

// Injected failures are cleared on both sides of a test. The destructor runs even after a failed
// ASSERT has left the test body early, so a failure set up in one test can't reach the next.
class SequenceTest : public ::testing::Test {
protected:
    SequenceTest() { au::test::clearCallFailures(); }
    ~SequenceTest() override { au::test::clearCallFailures(); }
    CapturedLog log;
};

// Records every call as "<operation>" with the node it was given.
class RecordingDelegate : public SequenceFoundDelegate {
public:
    struct Call {
        std::string name;
        // Held through the common base, so nodes of all kinds fit in one list. Sharing ownership
        // keeps the node alive for later checks, and its pointer can be compared with the one in
        // the sequence.
        std::shared_ptr<EventNode> node;
    };
    std::vector<Call> calls;

// #op turns the method name into the recorded string, so foundNoteEvent is stored as
// "foundNoteEvent". `Kind` must convert to EventNode, and `override` stops the build if a
// signature no longer matches the base class.
#define ZQ_RECORD(op, Kind) \
    void op(const std::shared_ptr<Kind>& event) override { calls.push_back({#op, event}); }
    ZQ_RECORD(foundNoteEvent, MidiNoteEvent)
    ZQ_RECORD(foundPolyPressureEvent, MidiPolyPressureEvent)
    ZQ_RECORD(foundControllerEvent, MidiControllerEvent)
    ZQ_RECORD(foundProgramChangeEvent, MidiProgramChangeEvent)
    ZQ_RECORD(foundChannelPressureEvent, MidiChannelPressureEvent)
    ZQ_RECORD(foundPitchBendEvent, MidiPitchBendEvent)
    ZQ_RECORD(foundSysExEvent, SystemExclusiveEvent)
    ZQ_RECORD(foundTempoEvent, TempoEvent)
    ZQ_RECORD(foundParameterEvent, AParameterEvent)
    ZQ_RECORD(foundAUPresetEvent, AAUPresetEvent)
    ZQ_RECORD(foundMetaEvent, MetaEvent)
    ZQ_RECORD(foundMetaSequenceNumberEvent, MetaSequenceNumberEvent)
    ZQ_RECORD(foundMetaTextEvent, MetaTextEvent)
    ZQ_RECORD(foundMetaCopyrightEvent, MetaCopyrightEvent)
    ZQ_RECORD(foundMetaTrackNameEvent, MetaTrackNameEvent)
    ZQ_RECORD(foundMetaInstrumentNameEvent, MetaInstrumentNameEvent)
    ZQ_RECORD(foundMetaLyricsEvent, MetaLyricsEvent)
    ZQ_RECORD(foundMetaMarkerEvent, MetaMarkerEvent)
    ZQ_RECORD(foundMetaCuePointEvent, MetaCuePointEvent)
    ZQ_RECORD(foundMetaProgramNameEvent, MetaProgramNameEvent)
    ZQ_RECORD(foundMetaDeviceNameEvent, MetaDeviceNameEvent)
    ZQ_RECORD(foundMetaChannelPrefixEvent, MetaChannelPrefixEvent)
    ZQ_RECORD(foundMetaMidiPortEvent, MetaMidiPortEvent)
    ZQ_RECORD(foundMetaEndOfTrackEvent, MetaEndOfTrackEvent)
    ZQ_RECORD(foundMetaSetTempoEvent, MetaSetTempoEvent)
    ZQ_RECORD(foundMetaSMTPOffsetEvent, MetaSMTPOffsetEvent)
    ZQ_RECORD(foundMetaTimeSignatureEvent, MetaTimeSignatureEvent)
    ZQ_RECORD(foundMetaKeySignatureEvent, MetaKeySignatureEvent)
    ZQ_RECORD(foundMetaSequencerSpecificEvent, MetaSequencerSpecificEvent)
    ZQ_RECORD(foundMetaUnknownEvent, MetaUnknownEvent)
    ZQ_RECORD(foundUserEvent, UserEvent)
    ZQ_RECORD(foundUnknownEvent, UnknownEvent)
#undef ZQ_RECORD
};

inline void addNote(const au::MusicTrack& t, double time, std::uint8_t ch, std::uint8_t key, std::uint8_t vel,
                    float duration) {
    au::MIDINoteMessage m{ch, key, vel, 0, duration};
    // A failed ASSERT returns from this helper but not from the test that called it, which runs on
    // with the event absent. The same holds for the other add helpers.
    ASSERT_EQ(au::MusicTrackNewMIDINoteEvent(t, time, &m), au::noErr);
}
inline void addChannel(const au::MusicTrack& t, double time, std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
    // The channel is part of the status byte: 0x91 is a note on for channel index 1.
    au::MIDIChannelMessage m{status, d1, d2, 0};
    ASSERT_EQ(au::MusicTrackNewMIDIChannelEvent(t, time, &m), au::noErr);
}
// A record with a 32-bit length at `lengthOffset` and the payload at `dataOffset`.
inline std::vector<std::uint8_t> payloadRecord(std::size_t lengthOffset, std::size_t dataOffset,
                                               const std::vector<std::uint8_t>& payload, std::uint8_t first = 0) {
    // dataOffset must be at least lengthOffset + 4, so that the length fits even when the payload
    // is empty.
    std::vector<std::uint8_t> rec(dataOffset + payload.size());
    // Written before the length, which therefore replaces it when lengthOffset is 0.
    rec[0] = first;
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::memcpy(rec.data() + lengthOffset, &n, 4);
    std::memcpy(rec.data() + dataOffset, payload.data(), payload.size());
    return rec;
}
inline void addMeta(const au::MusicTrack& t, double time, std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    ASSERT_EQ(au::MusicTrackNewEventRecord(t, time, au::kMusicEventType_Meta, payloadRecord(4, 8, payload, type)),
              au::noErr);
}

}  // namespace zq::test
