// The MIDI recorder: notes paired by wall clock and by sample time, render records dispatched by
// status, tempo handling, and recorded sequences saved and read back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "PlatformTrackReader.h"
#include "SequenceTestSupport.h"
#include "shared/midi/MIDIRecorder.h"

namespace {

using namespace zq;
using zq::test::eventCount;
using zq::test::noteRecord;
using zq::test::readTrack;
using zq::test::SequenceTest;
using Bytes = std::vector<std::uint8_t>;

// Gives the tests a recorder whose wall clock stands still until a test changes it, so that beat
// positions come out exact. Calls without a sample position take their time from this clock; the
// others take the sample position they are given.
class Recorder : public SequenceTest {
protected:
    double now = 1000.0;
    std::shared_ptr<MIDIRecorder> make() {
        auto r = MIDIRecorder::make();
        // The lambda reads the fixture's field at each call, so assigning to now moves the time of
        // every recorder made here. It holds a bare this, so a recorder must not use its clock
        // after the fixture is gone.
        r->clock = [this] { return now; };
        return r;
    }
    // The time is a sample position, not seconds or beats. The length is taken from the bytes, so
    // the two cannot disagree.
    static AUMIDIEventEx record(const Bytes& bytes, std::int64_t time) {
        return AUMIDIEventEx(au::AURenderEventMIDI, bytes, static_cast<std::uint32_t>(bytes.size()), time);
    }
};

constexpr const char* kStopped = "Warnung: Der MIDI Recorder wurde angehalten, empfängt aber Ereignisse.";

TEST_F(Recorder, StartsWithSixteenTracksAndTheDefaults) {
    auto r = make();
    EXPECT_EQ(r->sequenceNode->tracks.size(), 16u);
    EXPECT_EQ(r->getNumberOfTracks(), 16);
    EXPECT_EQ(r->maxTracks, 16);
    EXPECT_FALSE(r->isStarted);
    EXPECT_EQ(r->beatsFactor, 2.0);
    EXPECT_EQ(r->tempoFactor, 1.0);
    EXPECT_EQ(r->tempo, 120.0);
    // 120 beats per minute are 2 beats per second, the beatsFactor above, so 24000 samples per
    // beat correspond to a rate of 48000. The sample positions in the tests below rely on this
    // default.
    EXPECT_EQ(r->samplesPerBeat(), 24000.0);
}

// Wall-clock beats are the seconds since start() times 2: 1000.5 gives 0.5 * 2, beat 1. A note off
// closes every open note of its key and channel here, unlike the sample-time calls in the next
// test.
TEST_F(Recorder, WallClockNotesEndAtTheirNoteOff) {
    auto r = make();
    r->start();
    now = 1000.5;  // beat 1
    r->noteOn(2, 60, 100);
    now = 1000.75;
    r->noteOn(2, 60, 90);  // same key again
    // A note is stored with its length, which is unknown until the note off, so until then it
    // exists only in r->notes.
    EXPECT_EQ(eventCount(r->musicSequence), 0u);
    now = 1001.5;  // beat 3
    log.clear();
    r->noteOff(2, 60, 30);
    EXPECT_TRUE(r->notes.empty());
    auto stored = readTrack(r->musicSequence, 2);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].time, 1.0);
    // Both notes end at beat 3 and share the release velocity 30, so the lengths are 3 - 1 = 2 and
    // 3 - 1.5 = 1.5.
    EXPECT_EQ(stored[0].bytes, noteRecord(2, 60, 100, 30, 2.0f));
    EXPECT_EQ(stored[1].time, 1.5);
    EXPECT_EQ(stored[1].bytes, noteRecord(2, 60, 90, 30, 1.5f));
    // Each finished note goes into the node tree as well as into the music sequence.
    EXPECT_EQ(r->sequenceNode->tracks[2]->events.size(), 2u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Info: Momentane Position ist: 3.0"}));

    r->noteOff(2, 61, 0);
    auto lines = log.lines();
    // Only the last line is compared, because the log still holds the position line from the
    // earlier note off.
    EXPECT_EQ(lines.back(), "Warnung: Eine OFF Note konnte nicht zugeordnet werden.");
}

// With two notes open on the same key, the note off takes the one started first and leaves the
// other open.
TEST_F(Recorder, SampleTimeNotesPairFirstMatchOnly) {
    auto r = make();
    r->start();
    r->noteOnAtSamplePosition(0, 60, 100, 0);
    r->noteOnAtSamplePosition(0, 60, 80, 12000);
    r->noteOffAtSamplePosition(0, 60, 10, 48000);
    // An ASSERT, because the next line would read an element that is not there if both notes had
    // been closed.
    ASSERT_EQ(r->notes.size(), 1u);
    EXPECT_EQ(r->notes[0]->velocity, 80);
    auto stored = readTrack(r->musicSequence, 0);
    ASSERT_EQ(stored.size(), 1u);
    // 48000 samples at 24000 per beat make the length of 2 beats.
    EXPECT_EQ(stored[0].bytes, noteRecord(0, 60, 100, 10, 2.0f));

    log.clear();
    // On and off at the same sample give the length 0. The pair is dropped with a warning, and the
    // check on track 1 below shows that nothing was stored.
    r->noteOnAtSamplePosition(1, 62, 100, 500);
    r->noteOffAtSamplePosition(1, 62, 0, 500);  // no length
    r->noteOffAtSamplePosition(1, 63, 0, 700);  // nothing open
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Warnung: MIDI Note mit der Länge 0 oder negativ wurde entfernt.",
                               "Warnung: Eine OFF Note 63 auf Kanal 1 konnte nicht zugeordnet werden, an position 700.",
                           }));
    EXPECT_TRUE(readTrack(r->musicSequence, 1).empty());
}

TEST_F(Recorder, StoppedRecorderOnlyWarns) {
    auto r = make();
    r->noteOn(0, 60, 100);
    r->controllerAtSamplePosition(0, 7, 1, 0);
    r->addAUMIDIEvent(record({0x90, 60, 100}, 0));
    r->controller(0, 7, 1);  // no check, no effect
    // Four calls but three warnings: controller() is the one that stays silent. None of the four
    // leaves a note or an event behind.
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, kStopped));
    EXPECT_TRUE(r->notes.empty());
    EXPECT_EQ(eventCount(r->musicSequence), 0u);

    r->start();
    r->noteOnAtSamplePosition(0, 60, 100, 0);
    r->pause();
    // pause() drops the open notes but keeps the start time, while stop() sets both the start time
    // and the start position back to 0.
    EXPECT_TRUE(r->notes.empty());
    EXPECT_EQ(r->startTime, 1000.0);
    r->setBeatPosition(3);
    r->stop();
    EXPECT_EQ(r->startTime, 0.0);
    EXPECT_EQ(r->startPosition, 0.0);
}

// Each row sends one record to a fresh recorder. For channel messages the low half of the status
// byte picks the track, so 0xC3 goes to track 3; system messages have no channel and land on track
// 0.
TEST_F(Recorder, RenderRecordsAreDispatchedByStatus) {
    struct Row {
        const char* name;
        Bytes bytes;
        std::function<void(MIDIRecorder&)> check;
    };
    // The last three rows are records that must leave no trace: an end of exclusive alone, a first
    // byte below 0x80, and a status without its data byte.
    const std::vector<Row> rows = {
        {"program change", {0xC3, 0x05}, [](MIDIRecorder& r) {
             auto n = std::dynamic_pointer_cast<MidiProgramChangeEvent>(r.sequenceNode->tracks[3]->events.at(0));
             ASSERT_TRUE(n);
             EXPECT_EQ(n->value, 5);
             EXPECT_EQ(n->channel, 3);
             // The record is sent at sample 24000, which is one beat at the default rate and
             // tempo.
             EXPECT_EQ(n->position, 1.0);
         }},
        {"controller", {0xB1, 7, 99}, [](MIDIRecorder& r) {
             auto n = std::dynamic_pointer_cast<MidiControllerEvent>(r.sequenceNode->tracks[1]->events.at(0));
             ASSERT_TRUE(n);
             EXPECT_EQ(n->number, 7);
             EXPECT_EQ(n->value, 99);
         }},
        {"aftertouch", {0xD2, 44, 1}, [](MIDIRecorder& r) {
             auto n = std::dynamic_pointer_cast<MidiChannelPressureEvent>(r.sequenceNode->tracks[2]->events.at(0));
             ASSERT_TRUE(n);
             // The row has a third byte, 1, which must not reach the value: channel pressure has a
             // single data byte.
             EXPECT_EQ(n->value, 44);
         }},
        {"poly", {0xA4, 60, 20}, [](MIDIRecorder& r) {
             auto n = std::dynamic_pointer_cast<MidiPolyPressureEvent>(r.sequenceNode->tracks[4]->events.at(0));
             ASSERT_TRUE(n);
             EXPECT_EQ(n->number, 60);
             EXPECT_EQ(n->value, 20);
         }},
        {"pitch", {0xE5, 0x00, 0x40}, [](MIDIRecorder& r) {
             auto n = std::dynamic_pointer_cast<MidiPitchBendEvent>(r.sequenceNode->tracks[5]->events.at(0));
             ASSERT_TRUE(n);
             EXPECT_EQ(n->bend->msb, 0x00);
             EXPECT_EQ(n->bend->lsb, 0x40);
         }},
        {"sysex", {0xF0, 0x7E, 0x01, 0xF7}, [](MIDIRecorder& r) {
             auto n = std::dynamic_pointer_cast<SystemExclusiveEvent>(r.sequenceNode->tracks[0]->events.at(0));
             ASSERT_TRUE(n);
             // The stored data includes the leading 0xF0 and the closing 0xF7.
             EXPECT_EQ(n->data, (Bytes{0xF0, 0x7E, 0x01, 0xF7}));
             EXPECT_EQ(readTrack(r.musicSequence, 0).size(), 1u);
         }},
        {"meta in file form", {0xFD, 0x03, 0x00, 'a', 'b'}, [](MIDIRecorder& r) {
             auto n = std::dynamic_pointer_cast<MetaEvent>(r.sequenceNode->tracks[0]->events.at(0));
             ASSERT_TRUE(n);
             EXPECT_EQ(n->type, 0x03);  // the record's meta field
             auto stored = readTrack(r.musicSequence, 0);
             ASSERT_EQ(stored.size(), 1u);
             // Only the bytes after the first three are stored as the payload, here a and b.
             EXPECT_EQ(stored[0].bytes, zq::test::metaRecord(0x03, {'a', 'b'}));
         }},
        {"end of exclusive", {0xF7, 1}, [](MIDIRecorder& r) { EXPECT_EQ(eventCount(r.musicSequence), 0u); }},
        {"data byte", {0x40, 1, 2}, [](MIDIRecorder& r) { EXPECT_EQ(eventCount(r.musicSequence), 0u); }},
        {"one byte", {0xC0}, [](MIDIRecorder& r) { EXPECT_EQ(eventCount(r.musicSequence), 0u); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new recorder for each row keeps at(0) pointing at the event of that row.
        auto r = make();
        r->start();
        AUMIDIEventEx e = record(row.bytes, 24000);
        // Set on every record, though only the meta row checks it; the other rows must come out
        // right in spite of it.
        e.meta = 0x03;
        r->addAUMIDIEvent(e);
        // An ASSERT inside the check returns from the lambda only, so the remaining rows still
        // run.
        row.check(*r);
    }

    auto r = make();
    r->start();
    log.clear();
    r->addAUMIDIEvent(record({0xF8, 0}, 0));
    // 240 is 0xF0, which is 0xF8 with its low four bits cleared. The clock byte is logged but not
    // stored.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"240"}));
    EXPECT_EQ(eventCount(r->musicSequence), 0u);
}

// A note on with velocity 0 counts as a note off, with 64 standing in for the release velocity it
// cannot carry. 12000 samples are half a beat, the length 0.5.
TEST_F(Recorder, NoteOnWithoutVelocityClosesWithRelease64) {
    auto r = make();
    r->start();
    std::vector<std::shared_ptr<AUMIDIEventEx>> list;
    for (auto [bytes, t] : std::vector<std::pair<Bytes, std::int64_t>>{{{0x91, 60, 100}, 0}, {{0x91, 60, 0}, 12000}})
        list.push_back(std::make_shared<AUMIDIEventEx>(au::AURenderEventMIDI, bytes, 3, t));
    r->addAUMIDIEvents(list);
    auto stored = readTrack(r->musicSequence, 1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].bytes, noteRecord(1, 60, 100, 64, 0.5f));
}

TEST_F(Recorder, TempoRecordsBecomeTempoChanges) {
    // A tempo record as the render conversion makes it.
    auto source = MIDISequence16::make();
    source->setTempo(90.0);
    auto records = source->getTempoEvents(source->getTempoTrack(), 48000);
    ASSERT_EQ(records.size(), 1u);
    // Moves the record to sample 48000, so that it has to arrive at beat 2 and not at the start.
    records[0]->pEvent()->eventSampleTime = 48000;

    auto r = make();
    r->start();
    r->addAUMIDIEvent(*records[0]);
    EXPECT_EQ(eventCount(r->musicSequence), 0u);  // no meta event anywhere
    auto tempo = readTrack(r->getTempoTrack());
    ASSERT_EQ(tempo.size(), 1u);
    EXPECT_EQ(tempo[0].type, au::kMusicEventType_ExtendedTempo);
    EXPECT_EQ(tempo[0].time, 2.0);
    double bpm = 0;
    // The stored bytes begin with the tempo as a double. Copying them avoids reading a double
    // through a byte pointer, which C++ does not allow.
    std::memcpy(&bpm, tempo[0].bytes.data(), 8);
    EXPECT_EQ(bpm, 90.0);
    auto node = std::dynamic_pointer_cast<TempoEvent>(r->sequenceNode->tempoTrack->events.at(0));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->value, 90.0);
    EXPECT_EQ(node->position, 2.0);
}

// In these rows the last three bytes hold the tempo times 1953.125, cut to a whole number:
// 0x039387 is 234375, or 120 * 1953.125. They are not the microseconds per quarter note of a
// standard MIDI file. The third byte cannot replace them, as it is 0x78, or 120, in the 300 bpm
// row too.
TEST_F(Recorder, TempoRecordWithoutItsExactTempoIsReadFromItsBytes) {
    // A copy of the render record keeps the bytes but not the `duration` field.
    struct Row {
        Bytes bytes;
        double bpm;
    };
    const std::vector<Row> rows = {
        {{0xFD, 0x51, 0x78, 0xFF, 0x51, 0x03, 0x03, 0x93, 0x87}, 120.0},
        {{0xFD, 0x51, 0x5A, 0xFF, 0x51, 0x03, 0x02, 0xAE, 0xA5}, 90.0},
        {{0xFD, 0x51, 0x60, 0xFF, 0x51, 0x03, 0x02, 0xE0, 0x3C}, 96.5},
        {{0xFD, 0x51, 0x78, 0xFF, 0x51, 0x03, 0x08, 0xF0, 0xD1}, 300.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bpm);
        auto r = make();
        r->start();
        AUMIDIEventEx e(au::AURenderEventMIDISysEx, row.bytes, 9, 0);
        r->addAUMIDIEvent(e);
        auto node = std::dynamic_pointer_cast<TempoEvent>(r->sequenceNode->tempoTrack->events.at(0));
        ASSERT_TRUE(node);
        // An exact comparison, so the reader has to round: 0x02AEA5 is 175781, and divided by
        // 1953.125 that is slightly less than 90.
        EXPECT_EQ(node->value, row.bpm);
        EXPECT_EQ(eventCount(r->musicSequence), 0u);
    }
}

// The tempo is held between 12 and 1200 and the factor is the tempo over 120, thus between 0.1 and
// 10. A value of 5 gives the tempo 12 and the factor 0.1, while getTempo() still answers 5.
TEST_F(Recorder, TempoAndFactorAreClamped) {
    struct Row {
        double value, tempo, factor;
    };
    for (const Row& row : {Row{240, 240, 2.0}, Row{5, 12, 0.1}, Row{5000, 1200, 10.0}, Row{60, 60, 0.5}}) {
        SCOPED_TRACE(row.value);
        auto r = make();
        r->setTempoValue(row.value);
        EXPECT_EQ(r->tempo, row.tempo);
        EXPECT_DOUBLE_EQ(r->tempoFactor, row.factor);
        EXPECT_EQ(r->getTempo(), row.value);  // the sequence takes the value as given
    }
    auto r = make();
    r->setTempofactor(20);
    EXPECT_EQ(r->tempoFactor, 10.0);
    r->setTempofactor(0);
    EXPECT_EQ(r->tempoFactor, 0.1);

    // Twice the tempo: sample times advance half as fast in beats.
    r->setTempoValue(240);
    EXPECT_EQ(r->samplePositionToBeats(48000), 1.0);
    r->setStartPosition(24000);
    // The start position is subtracted first: 48000 - 24000 leaves 24000 samples, and at 240 bpm a
    // beat counts 48000 of them.
    EXPECT_EQ(r->samplePositionToBeats(48000), 0.5);
}

// reset() clears the node tree but not the music sequence, the open notes or the running state.
// After it, the tree and the sequence no longer match.
TEST_F(Recorder, ResetEmptiesTheTreeOnly) {
    auto r = make();
    r->start();
    r->controllerAtSamplePosition(0, 7, 1, 0);
    r->noteOnAtSamplePosition(0, 60, 1, 0);
    r->reset();
    EXPECT_TRUE(r->sequenceNode->tracks[0]->events.empty());
    EXPECT_EQ(readTrack(r->musicSequence, 0).size(), 1u);
    EXPECT_EQ(r->notes.size(), 1u);
    EXPECT_TRUE(r->isStarted);
}

class RecorderFiles : public Recorder {
protected:
    // The process number in the name keeps test programs that run at the same time out of each
    // other's folder.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zq_recorder_" + std::to_string(::getpid()));
    RecorderFiles() { std::filesystem::create_directories(dir); }
    ~RecorderFiles() override { std::filesystem::remove_all(dir); }
};

// Two rates with the same times in seconds must give the same beats, which shows that the rate set
// on the recorder is the one used for the conversion.
TEST_F(RecorderFiles, RecordedNotesReadBackAtTheirBeats) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        auto r = make();
        // Set before any record arrives. At the default rate, the 22050 samples of the first note
        // would count as about 0.92 beats and not as 1.
        r->setSampleRate(rate);
        r->start();
        // The cast cuts off fractions, but each time used here is a whole number of samples at
        // both rates: 2.25 s at 44100 is 99225.
        const auto s = [rate](double seconds) { return static_cast<std::int64_t>(seconds * rate); };
        // At 120 bpm: one beat is half a second.
        r->addAUMIDIEvent(record({0x90, 60, 100}, s(0.5)));   // beat 1
        r->addAUMIDIEvent(record({0x92, 67, 90}, s(1.0)));    // beat 2
        r->addAUMIDIEvent(record({0x80, 60, 40}, s(1.5)));    // beat 3
        r->addAUMIDIEvent(record({0x92, 67, 0}, s(2.25)));    // beat 4.5
        r->stop();
        const auto file = fnd::URL::fileURL((dir / "rec.mid").string());
        r->saveToFile(file);

        auto back = MIDISequence16::make();
        back->loadFromFile(file);
        // loadFromFile() fills the music sequence; this step builds the node tree that the checks
        // read.
        back->musicSequenceToSequenceNode();
        auto first = std::dynamic_pointer_cast<MidiNoteEvent>(back->sequenceNode->tracks[0]->events.at(0));
        auto second = std::dynamic_pointer_cast<MidiNoteEvent>(back->sequenceNode->tracks[2]->events.at(0));
        ASSERT_TRUE(first && second);
        EXPECT_DOUBLE_EQ(first->position, 1.0);
        // Durations are compared as float and positions as double. The first note lasts from beat
        // 1 to beat 3.
        EXPECT_FLOAT_EQ(first->duration, 2.0f);
        EXPECT_EQ(first->releaseVelocity, 40);
        EXPECT_DOUBLE_EQ(second->position, 2.0);
        // From beat 2 to beat 4.5; the velocity 0 that ends it is read back as release 64.
        EXPECT_FLOAT_EQ(second->duration, 2.5f);
        EXPECT_EQ(second->releaseVelocity, 64);
    }
}


TEST_F(RecorderFiles, WallClockNotesReadBackAtTheirBeats) {
    auto r = make();
    r->start();  // at 1000 s
    now = 1000.25;
    r->noteOn(4, 72, 80);   // beat 0.5
    now = 1001.0;
    r->noteOn(4, 74, 70);   // beat 2
    now = 1001.5;
    r->noteOff(4, 72, 20);  // beat 3
    now = 1002.0;
    r->noteOff(4, 74, 0);   // beat 4
    r->stop();
    const auto file = fnd::URL::fileURL((dir / "clock.mid").string());
    r->saveToFile(file);

    auto back = MIDISequence16::make();
    back->loadFromFile(file);
    back->musicSequenceToSequenceNode();
    const auto& events = back->sequenceNode->tracks[4]->events;
    ASSERT_EQ(events.size(), 2u);
    auto first = std::dynamic_pointer_cast<MidiNoteEvent>(events[0]);
    auto second = std::dynamic_pointer_cast<MidiNoteEvent>(events[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->number, 72);
    EXPECT_DOUBLE_EQ(first->position, 0.5);
    EXPECT_FLOAT_EQ(first->duration, 2.5f);
    EXPECT_EQ(first->releaseVelocity, 20);
    EXPECT_EQ(second->number, 74);
    EXPECT_DOUBLE_EQ(second->position, 2.0);
    EXPECT_FLOAT_EQ(second->duration, 2.0f);
}

// A message of 3000 bytes must stay one event in the tree, in the sequence and through the file.
// Splitting or shortening it at any stage fails one of the comparisons.
TEST_F(RecorderFiles, LongSysExIsWrittenAndReadBackWhole) {
    Bytes dump(3000, 0x11);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    auto r = make();
    r->setSampleRate(44100.0);
    r->start();
    log.clear();
    // At 44100 samples per second, 22050 samples are half a second, which is one beat at 120 bpm.
    r->addAUMIDIEvent(record(dump, 22050));  // beat 1
    auto node = std::dynamic_pointer_cast<SystemExclusiveEvent>(r->sequenceNode->tracks[0]->events.at(0));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->data, dump);  // the tree keeps the whole message
    EXPECT_EQ(node->length, 3000u);
    EXPECT_DOUBLE_EQ(node->position, 1.0);
    auto stored = readTrack(r->musicSequence, 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].bytes, zq::test::rawRecord(dump));
    // Nothing may be logged while the long message is recorded; the log was cleared after start()
    // to make this check exact.
    EXPECT_TRUE(log.lines().empty());

    const auto file = fnd::URL::fileURL((dir / "dump.mid").string());
    r->saveToFile(file);
    auto back = MIDISequence16::make();
    back->loadFromFile(file);
    back->musicSequenceToSequenceNode();
    auto read = std::dynamic_pointer_cast<SystemExclusiveEvent>(back->sequenceNode->tracks[0]->events.at(0));
    ASSERT_TRUE(read);
    EXPECT_DOUBLE_EQ(read->position, 1.0);
    // Equal to the original with both its first byte 0xF0 and its last byte 0xF7, so writing and
    // reading neither lose nor double them.
    EXPECT_EQ(read->data, dump);
}

}  // namespace
