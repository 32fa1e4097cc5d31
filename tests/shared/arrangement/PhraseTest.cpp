/*
 * Exercises phrase recording, chord detection and the arranger that turns tracks into timed MIDI
 * events. Chord tests feed notes through read, call buildChords, which works on what was read
 * before it, and then check the chords, the regenerated events1 and the log text. The arranger
 * tests go on to the channel layout and to the order and raw bytes of the rendered list.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Log.h"
#include "shared/arrangement/MIDIChordPhrase.h"
#include "shared/arrangement/MIDIPhraseArranger.h"

namespace zq {
namespace {

// The release velocity is fixed at 3, unlike the other defaults, so it can be recognised when it
// turns up as value2 of a start event.
std::shared_ptr<MidiNoteEvent> note(double pos, int number, float length, int channel = 0, int velocity = 100) {
    auto n = std::make_shared<MidiNoteEvent>();
    n->position = pos;
    n->number = static_cast<std::uint8_t>(number);
    n->duration = length;
    n->channel = static_cast<std::uint8_t>(channel);
    n->velocity = static_cast<std::uint8_t>(velocity);
    n->releaseVelocity = 3;
    return n;
}

std::shared_ptr<MidiControllerEvent> controller(double pos, int number, int value, int channel) {
    auto c = std::make_shared<MidiControllerEvent>();
    c->position = pos;
    c->number = static_cast<std::uint8_t>(number);
    c->value = static_cast<std::uint8_t>(value);
    c->channel = static_cast<std::uint8_t>(channel);
    return c;
}

// Reads notes into a phrase the way a sequence reports them, then sorts as a load does.
template <typename P>
void read(P& phrase, const std::vector<std::shared_ptr<MidiNoteEvent>>& notes) {
    for (const auto& n : notes) phrase.foundNoteEvent(n);
    // Each note is recorded as a start followed by its end, so the list is not in time order. A
    // stable sort keeps the tones of a chord in the order given.
    std::stable_sort(phrase.events.begin(), phrase.events.end(),
                     [](const PhraseEventPtr& a, const PhraseEventPtr& b) { return a->position < b->position; });
}

TEST(MIDIPhrase, RecordsNotesAndControllersWithinSixteenBeats) {
    fnd::LogCapture log;
    MIDIPhrase p;
    // Notes take the phrase's channel, so the first one is stored with 9 and not its own 3.
    // Controllers keep theirs, as the 5 at index 2 shows.
    p.channel = 9;
    p.foundNoteEvent(note(0.0, 60, 1.0f, 3));
    p.foundControllerEvent(controller(0.5, 7, 90, 5));
    p.foundNoteEvent(note(15.5, 62, 2.0f));
    p.foundNoteEvent(note(16.0, 64, 1.0f));
    // The limit is inclusive: the note at 16.0 is kept, while this one and the controller at 17.0
    // leave no event and use no id.
    p.foundNoteEvent(note(16.5, 65, 1.0f));
    p.foundControllerEvent(controller(17.0, 7, 1, 5));
    p.foundControllerEvent(controller(2.0, 10, 64, 6));
    p.foundNoteEvent(note(0.0, 60, 1.0f, 4));  // duplicate of the first note
    // Three accepted notes give a start and an end each, two controllers one event each: 3 * 2 + 2
    // = 8. Ids are used once per accepted item, hence currentID 5. The repeated note is refused
    // although its channel differs.
    ASSERT_EQ(p.events.size(), 8u);
    EXPECT_EQ(p.currentID, 5);
    const PhraseEvent& start = *p.events[0];
    EXPECT_EQ(start.type, 1);
    EXPECT_EQ(start.channel, 9);
    EXPECT_EQ(start.value, 100);
    EXPECT_EQ(start.value2, 3);
    EXPECT_EQ(p.events[2]->type, 3);
    EXPECT_EQ(p.events[2]->channel, 5);
    EXPECT_EQ(p.events[2]->id, 1);
    // The note at 15.5 would end at 17.5, so its end is held at 16.0 while the duration keeps the
    // full 2.0.
    const PhraseEvent& clampedEnd = *p.events[4];
    EXPECT_EQ(clampedEnd.type, 2);
    EXPECT_EQ(clampedEnd.position, 16.0);
    EXPECT_EQ(clampedEnd.duration, 2.0);
    EXPECT_EQ(p.events[5]->position, 16.0);
    EXPECT_EQ(p.events[6]->position, 16.0);
    EXPECT_EQ(log.text(), "Warning: Duplicated note event (60) at position 0.0.\n");
}

TEST(MIDIChordPhrase, MasterFindsCMajorAndHoldsItToTheEnd) {
    fnd::LogCapture log;
    MIDIChordPhrase p;
    p.isMasterTrack = true;
    read(p, {note(0, 60, 4), note(0, 64, 4), note(0, 67, 4)});
    p.buildChords();
    ASSERT_EQ(p.chords().size(), 1u);
    // This warning comes even when a chord is found, so it does not mean that detection failed.
    EXPECT_TRUE(log.contains("MIDIChordPhrase: Warning: No exact chord match (possibly precalculation).\n"));
    EXPECT_TRUE(log.contains("MIDIChordPhrase: Following chord sequence (reduced) was detected: \n0 : C Major at 0.0 (1.0)\n"
                             "lowest note is: 60\nlowest octave start is: 60\n"));
    ASSERT_EQ(p.events1.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.events1[i]->id, static_cast<std::int64_t>(i));
        // A master chord sounds until the next chord or, for the last one, beat 16, whatever
        // length was played. The 0.0001 makes it stop just before that point.
        EXPECT_EQ(p.events1[i]->duration, 16.0 - 0.0001);
    }
    EXPECT_EQ(p.events1[1]->number, 64);
    EXPECT_TRUE(log.contains("0 (60) position: 0.0, duration: 15.9999\n"));
}

TEST(MIDIChordPhrase, DoubledToneAddsTheOctave) {
    fnd::LogCapture log;
    MIDIChordPhrase p;
    p.isMasterTrack = true;
    read(p, {note(0, 60, 4), note(0, 64, 4), note(0, 67, 4), note(0, 72, 4)});
    p.buildChords();
    ASSERT_EQ(p.events1.size(), 4u);
    EXPECT_EQ(p.events1[3]->number, 72);
    EXPECT_EQ(p.events1[3]->id, 3);
}

TEST(MIDIChordPhrase, ChordLengthsReductionAndTooShortChords) {
    fnd::LogCapture log;
    MIDIChordPhrase p;
    p.isMasterTrack = true;
    read(p, {note(0, 60, 1), note(0, 64, 1), note(0, 67, 1), note(4, 60, 1), note(4, 64, 1), note(4, 67, 1),
             note(8, 67, 1), note(8, 71, 1), note(8, 74, 1)});
    p.buildChords();
    // The C major at 4 repeats the one at 0 and is merged into it, leaving C major from 0 to 8 and
    // G major from 8 to 16.
    ASSERT_EQ(p.chords().size(), 2u);
    EXPECT_EQ(p.events1.front()->duration, 8.0 - 0.0001);
    EXPECT_EQ(p.events1.back()->duration, 8.0 - 0.0001);

    MIDIChordPhrase q;
    q.isMasterTrack = true;
    // With quantizing on, 0.03 would round to 0.0 and fall onto the first chord.
    q.quantizeEvents = false;
    read(q, {note(0, 60, 0.01f), note(0, 64, 0.01f), note(0, 67, 0.01f), note(0.03, 62, 1), note(0.03, 66, 1), note(0.03, 69, 1),
             note(16, 60, 1)});
    log.clear();
    q.buildChords();
    // The first chord lasts 0.03 - 0.0001 = 0.0299. Filtering only keeps it from producing events;
    // it still counts in chords().
    EXPECT_TRUE(log.contains("Warning: A chord event is too short 0.0299 and filtered out.\n"));
    ASSERT_EQ(q.chords().size(), 3u);
    ASSERT_EQ(q.events1.size(), 3u);  // only the chord at 0.03; the one at 16.0 has no length
    for (const auto& r : q.events1) EXPECT_EQ(r->position, 0.03);
}

TEST(MIDIChordPhrase, QuantizeRoundsHalvesAwayFromZero) {
    fnd::LogCapture log;
    // Positions snap to eighths of a beat: 2.06 * 8 = 16.48 gives 16, or 2.0, and 2.07 * 8 = 16.56
    // gives 17, or 2.125. 1.0625 * 8 is exactly 8.5, which rounding half to even would take down
    // to 1.0, so that row pins the direction.
    for (auto [at, expected] : {std::pair<double, double>{2.06, 2.0}, {2.07, 2.125}, {1.0625, 1.125}}) {
        MIDIChordPhrase p;
        read(p, {note(at, 60, 1)});
        p.buildChords();
        ASSERT_EQ(p.chords().size(), 1u);
        EXPECT_EQ(p.chords()[0]->position, expected) << at;
    }
}

TEST(MIDIChordPhrase, ChordTonesAboveTheTopKeepTheirPitchClass) {
    fnd::LogCapture log;
    MIDIChordPhrase p;
    read(p, {note(0, 60, 1), note(0, 64, 1), note(0, 67, 1)});
    p.buildChords();
    p.baseC = 125;  // set by hand: 125 + 4 and 125 + 7 lie above 127
    // Rebuilds events1 from the chords already found and the current baseC, so no second
    // buildChords is needed.
    p.regenerateEvents();
    ASSERT_EQ(p.events1.size(), 3u);
    EXPECT_EQ(p.events1[0]->number, 125);
    EXPECT_EQ(p.events1[1]->number, 117);  // 129 an octave lower
    EXPECT_EQ(p.events1[2]->number, 120);  // 132 an octave lower
}

TEST(MIDIChordPhrase, MasterTransposesAFollowingTrack) {
    fnd::LogCapture log;
    MIDIChordPhrase master, pad;
    master.isMasterTrack = true;
    read(master, {note(0, 60, 8), note(0, 64, 8), note(0, 67, 8)});
    master.buildChords();
    // The pad needs its own chord first, because transposeTrack replaces the rule of a chord that
    // exists. At beat 1 it lies under the master's C major from 0.
    read(pad, {note(1, 57, 2), note(1, 60, 2), note(1, 64, 2)});
    pad.buildChords();
    EXPECT_EQ(pad.chords()[0]->nrule->shortName, "Am");
    pad.baseC = 48;
    master.transposeTrack(pad);
    EXPECT_EQ(pad.chords()[0]->nrule->longName, "C Major (*)");
    EXPECT_EQ(pad.chords()[0]->nrule->shortName, "CM (*)");
    ASSERT_EQ(pad.events1.size(), 3u);
    // The tones sit at offsets 0, 4 and 12 from baseC, so the third is a C an octave up and not
    // the G at 55. The pad is no master, so it keeps its played length of 2 beats.
    EXPECT_EQ(pad.events1[0]->number, 48);
    EXPECT_EQ(pad.events1[1]->number, 52);
    EXPECT_EQ(pad.events1[2]->number, 60);
    EXPECT_EQ(pad.events1[0]->duration, 2.0);
    log.clear();
    pad.transposeTrack(master);
    EXPECT_EQ(log.text(), "Error: Only a master track can transpose other tracks.\n");
}

TEST(MIDIChordPhrase, NoChordsPrintsTheDefaults) {
    fnd::LogCapture log;
    MIDIChordPhrase p;
    p.buildChords();
    // Without notes the lowest note stays at 255, and 252 = 21 * 12 is the highest octave start
    // not above it.
    EXPECT_EQ(p.baseC, 252);
    EXPECT_TRUE(log.contains("lowest note is: 255\nlowest octave start is: 252\n"));
    EXPECT_TRUE(p.events1.empty());
}

TEST(MIDIPhraseArranger, FreshArranger) {
    fnd::LogCapture log;
    MIDIPhraseArranger a;
    // Channels count from zero, so the drum track's 9 is MIDI channel 10.
    EXPECT_EQ(a.chordTrack->channel, 0);
    EXPECT_EQ(a.padTrack->channel, 13);
    EXPECT_EQ(a.sequenceTrack->channel, 12);
    EXPECT_EQ(a.leadTrack->channel, 11);
    EXPECT_EQ(a.bassTrack->channel, 10);
    EXPECT_EQ(a.drumTrack->channel, 9);
    EXPECT_TRUE(a.chordTrack->isMasterTrack);
    EXPECT_FALSE(a.padTrack->isMasterTrack);
    EXPECT_FALSE(a.drumTrack->quantizeEvents);
    EXPECT_TRUE(a.phraseEventsToAUMIDIEvents().empty());
    EXPECT_TRUE(log.contains("Following events on channel 13 were (re)generated: \n"));
}

TEST(MIDIPhraseArranger, MixedListInRenderForm) {
    fnd::LogCapture log;
    MIDIPhraseArranger a;
    read(*a.chordTrack, {note(1.5, 60, 4), note(1.5, 64, 4), note(1.5, 67, 4)});
    a.chordTrack->buildChords();
    read(*a.padTrack, {note(1.5, 60, 1), note(1.5, 64, 1), note(1.5, 67, 1)});
    a.padTrack->buildChords();
    read(*a.drumTrack, {note(1.5, 36, 0.5f, 0, 90)});
    a.drumTrack->foundControllerEvent(controller(2.0, 7, 99, 9));
    std::sort(a.drumTrack->events.begin(), a.drumTrack->events.end(),
              [](const PhraseEventPtr& x, const PhraseEventPtr& y) { return x->position < y->position; });
    // Built by hand and appended last; at 2.0, the latest position in the track, it keeps the list
    // in order without another sort.
    auto extra = std::make_shared<PhraseEvent>();
    extra->type = PhraseEvent::ProgramChange;
    extra->channel = 9;
    extra->number = 5;
    extra->position = 2.0;
    a.drumTrack->events.push_back(extra);

    auto out = a.phraseEventsToAUMIDIEvents();
    // 3 chord + 3 pad notes and 1 drum note, each with an end; a controller and a program change.
    ASSERT_EQ(out.size(), 16u);
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1].eventSampleTime, out[i].eventSampleTime);
    // At 36000: chord before pad before drum.
    EXPECT_EQ(out[0].eventSampleTime, 36000);
    // One beat is 24000 samples here, so 1.5 beats is 36000. The status is 0x90 plus the track's
    // channel, which gives 0x9D for the pad on 13.
    EXPECT_EQ(out[0].data[0], 0x90);
    EXPECT_EQ(out[3].data[0], 0x9D);
    EXPECT_EQ(out[3].data[1], 60);
    const au::AUMIDIEvent& drum = out[6];
    EXPECT_EQ(drum.eventSampleTime, 36000);
    EXPECT_EQ(drum.data[0], 0x99);
    EXPECT_EQ(drum.data[1], 36);
    EXPECT_EQ(drum.data[2], 90);
    EXPECT_EQ(drum.length, 3);
    // Drum note end at 2.0 beats, then the controller and the two-byte program change.
    auto at48k = std::vector<au::AUMIDIEvent>();
    for (const auto& e : out)
        if (e.eventSampleTime == 48000) at48k.push_back(e);
    ASSERT_EQ(at48k.size(), 3u);  // drum end, controller, program
    EXPECT_EQ(at48k[0].data[0], 0x99);
    // A note end is sent as a note-on with velocity 0, so the status stays 0x99.
    EXPECT_EQ(at48k[0].data[2], 0);
    EXPECT_EQ(at48k[1].data[0], 0xB9);
    EXPECT_EQ(at48k[2].data[0], 0xC9);
    EXPECT_EQ(at48k[2].length, 2);
    EXPECT_EQ(at48k[2].data[1], 5);
    EXPECT_EQ(at48k[2].data[2], 0);
    // Pad notes end after their own length (1 beat), the chord track's at the next chord.
    EXPECT_EQ(out[10].eventSampleTime, 60000);
    EXPECT_EQ(out[10].data[0], 0x9D);
    // The chord ends at beat 15.9999, or 383997.6 samples, and the cast drops the fraction.
    EXPECT_EQ(out[13].eventSampleTime, static_cast<au::AUEventSampleTime>((1.5 + 16.0 - 1.5 - 0.0001) * 24000.0));
    for (const auto& e : out) {
        EXPECT_EQ(e.eventType, 8);
        EXPECT_EQ(e.cable, 0);
        EXPECT_EQ(e.next, nullptr);
    }
}

}  // namespace
}  // namespace zq
