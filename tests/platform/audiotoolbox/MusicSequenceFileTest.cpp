/*
 * Checks that standard MIDI files become the right music sequences, and the reverse. The loading
 * tests assemble file bytes with SmfBuilder, pass them to the loader and compare the tempo track
 * and the numbered tracks with lists of expected events; the load flag decides which track an
 * event lands on. The writing tests fill a sequence through the API, write it, and compare the
 * bytes, the dump of the sequence read back, or what Python's mido prints. The last test hands the
 * reader a low event limit so that refusals can be tried on small files.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/audiotoolbox/MusicSequenceModel.h"
#include "platform/foundation/Log.h"
#include "tests/platform/audiotoolbox/SequenceTestUtil.h"
#include "tests/support/SmfBuilder.h"

using namespace au;
using namespace zq::test;

namespace {

// Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions need a function returning
// void. A failed load is therefore recorded and the sequence still comes back, so callers check
// the track count before they index into it.
MusicSequence load(const Bytes& file, MusicSequenceLoadFlags flags, OSStatus expected = noErr) {
    MusicSequence seq;
    EXPECT_EQ(NewMusicSequence(&seq), noErr);
    EXPECT_EQ(MusicSequenceFileLoadData(seq, file, kMusicSequenceFile_MIDIType, flags), expected);
    return seq;
}

// Format 0, division 96: running status (also across a meta), two tempo changes, time and key
// signature, sysex, a track name and a marker, two notes overlapping on one key.
Bytes fixtureFormat0() {
    // At 96 ticks a beat, 0x30 is half a beat. The notes on key 60 begin at beats 0 and 0.5; an
    // explicit note-off follows at beat 1.0. The next event, {0x30, 0x3C, 0x00}, has no status of
    // its own: it takes 0x80 from before the tempo meta and so is a second note-off, at 1.5 with
    // velocity 0. The channel 1 messages and the sysex share beat 1.5, and the marker falls a beat
    // later, at 2.5.
    return SmfBuilder()
        .header(0, 1, 96)
        .track(cat({{0x00, 0xFF, 0x03, 0x04}, text("Song"),
                    {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20},
                    {0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08},
                    {0x00, 0xFF, 0x59, 0x02, 0x00, 0x00},
                    {0x00, 0x90, 0x3C, 0x64},
                    {0x30, 0x3C, 0x50},
                    {0x30, 0x80, 0x3C, 0x40},
                    {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40},
                    {0x30, 0x3C, 0x00},
                    {0x00, 0xC1, 0x05},
                    {0x00, 0xB1, 0x07, 0x64},
                    {0x00, 0xE1, 0x00, 0x40},
                    {0x00, 0xD1, 0x30},
                    {0x00, 0xF0, 0x03, 0x7E, 0x09, 0xF7},
                    {0x60, 0xFF, 0x06, 0x03}, text("End")}))
        .bytes();
}

// Splitting by channel gives one track for each channel in use, in channel order, and a last one
// for what has no channel: here channel 0, channel 1, then the name, sysex and marker. Tempo, time
// signature and key signature go to the tempo track instead.
TEST(MusicSequenceFile, Format0ChannelsToTracks) {
    MusicSequence seq = load(fixtureFormat0(), kMusicSequenceLoadSMF_ChannelsToTracks);
    // Tempo is stored in the file as microseconds a beat: 0x07A120 is 500,000, or 120 a minute,
    // and 0x0F4240 is 1,000,000, or 60 a minute.
    EXPECT_EQ(eventsOf(tempoTrackOf(seq)),
              (std::vector<Ev>{tempo(0, 120.0), meta(0, 0x58, {4, 2, 0x18, 8}), meta(0, 0x59, {0, 0}),
                               tempo(1.0, 60.0)}));
    // Fatal, because the checks below fetch tracks 0 to 2 by index.
    ASSERT_EQ(trackCount(seq), 3u);
    // FIFO pairing: the first note-off ends the first note-on of the key.
    EXPECT_EQ(eventsOf(trackAt(seq, 0)),
              (std::vector<Ev>{note(0, 0, 60, 100, 0x40, 1.0f), note(0.5, 0, 60, 80, 0, 1.0f)}));
    // Program change and channel pressure carry one data byte, so their second one is expected to
    // be 0.
    EXPECT_EQ(eventsOf(trackAt(seq, 1)), (std::vector<Ev>{chan(1.5, 0xC1, 5, 0), chan(1.5, 0xB1, 7, 0x64),
                                                          chan(1.5, 0xE1, 0, 0x40), chan(1.5, 0xD1, 0x30, 0)}));
    // The file stores the sysex as F0, a length of 3 and three bytes. The event holds F0 and those
    // bytes but not the length.
    EXPECT_EQ(eventsOf(trackAt(seq, 2)),
              (std::vector<Ev>{meta(0, 0x03, text("Song")), raw(1.5, {0xF0, 0x7E, 0x09, 0xF7}),
                               meta(2.5, 0x06, text("End"))}));
    // Each track gets the length of the file's one track, 2.5 beats, even the channel 0 track
    // whose last note stops at beat 1.5.
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(trackLength(trackAt(seq, i)), 2.5) << i;
    // The file's division is kept as the resolution of the tempo track, where a later save can
    // find it.
    std::int16_t resolution = 0;
    MusicTrackGetProperty(tempoTrackOf(seq), kSequenceTrackProperty_TimeResolution, &resolution, nullptr);
    EXPECT_EQ(resolution, 96);
}

// Same bytes as the test above, other flag: the events stay in one track in file order, but the
// tempo and signature events still move to the tempo track.
TEST(MusicSequenceFile, Format0PreserveTracksKeepsOneTrack) {
    MusicSequence seq = load(fixtureFormat0(), kMusicSequenceLoadSMF_PreserveTracks);
    ASSERT_EQ(trackCount(seq), 1u);
    auto evs = eventsOf(trackAt(seq, 0));
    // Nine is the name, two notes, four channel messages, the sysex and the marker. The note-offs
    // are folded into their notes, and the four tempo and signature events are counted on the
    // tempo track below.
    ASSERT_EQ(evs.size(), 9u);
    EXPECT_EQ(evs[0], meta(0, 0x03, text("Song")));
    EXPECT_EQ(evs[1], note(0, 0, 60, 100, 0x40, 1.0f));
    EXPECT_EQ(evs[8], meta(2.5, 0x06, text("End")));
    EXPECT_EQ(eventsOf(tempoTrackOf(seq)).size(), 4u);
}

Bytes fixtureFormat1() {
    // Delta times here need two bytes at 480 ticks a beat: 0x87 0x40 is 7 * 128 + 64 = 960 ticks,
    // or 2 beats; 0x81 0x70 is 240, half a beat; 0x83 0x60 is 480, one beat. The second track's
    // last event repeats status 0x90 with velocity 0, which ends the note on key 0x43. The third
    // track is on channel 9 and its note lasts 0x78 = 120 ticks, a quarter beat.
    return SmfBuilder()
        .header(1, 3, 480)
        .track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08,
                0x87, 0x40, 0xFF, 0x51, 0x03, 0x0A, 0x2C, 0x2B})
        .track(cat({{0x00, 0xFF, 0x03, 0x05}, text("Piano"), {0x00, 0x90, 0x40, 0x50},
                    {0x81, 0x70, 0x80, 0x40, 0x00}, {0x01, 0x90, 0x43, 0x50}, {0x83, 0x60, 0x43, 0x00}}))
        .track({0x00, 0xC9, 0x00, 0x00, 0x99, 0x24, 0x64, 0x78, 0x89, 0x24, 0x00})
        .bytes();
}

TEST(MusicSequenceFile, Format1PreserveTracksAndExactBeats) {
    MusicSequence seq = load(fixtureFormat1(), kMusicSequenceLoadSMF_PreserveTracks);
    // 0x0A2C2B is 666,667 microseconds a beat, close to 90 a minute but not equal to it. The
    // expected value is the quotient itself, so a tempo rounded to a whole number does not match.
    EXPECT_EQ(eventsOf(tempoTrackOf(seq)), (std::vector<Ev>{tempo(0, 120.0), meta(0, 0x58, {3, 2, 0x18, 8}),
                                                            tempo(2.0, 60000000.0 / 666667)}));
    EXPECT_EQ(trackLength(tempoTrackOf(seq)), 2.0);
    // The conductor track leaves nothing behind, so the file's tracks 1 and 2 become tracks 0 and 1.
    ASSERT_EQ(trackCount(seq), 2u);
    // The second note starts one tick after the half beat, 240 + 1 = 241 ticks, so its time has to
    // come from the tick count and not from a coarser grid.
    EXPECT_EQ(eventsOf(trackAt(seq, 0)), (std::vector<Ev>{meta(0, 0x03, text("Piano")), note(0, 0, 0x40, 0x50, 0, 0.5f),
                                                          note(241.0 / 480.0, 0, 0x43, 0x50, 0, 1.0f)}));
    EXPECT_EQ(eventsOf(trackAt(seq, 1)), (std::vector<Ev>{chan(0, 0xC9, 0, 0), note(0, 9, 0x24, 0x64, 0, 0.25f)}));
}

// Channels 0 and 9 are in use, so they fill tracks 0 and 1 with no empty tracks for the channels
// between them. The track name belongs to no channel and goes to the track after them.
TEST(MusicSequenceFile, Format1ChannelsToTracksInChannelOrderThenTheRest) {
    MusicSequence seq = load(fixtureFormat1(), kMusicSequenceLoadSMF_ChannelsToTracks);
    ASSERT_EQ(trackCount(seq), 3u);
    EXPECT_EQ(eventsOf(trackAt(seq, 0)).size(), 2u);
    EXPECT_EQ(eventsOf(trackAt(seq, 1)), (std::vector<Ev>{chan(0, 0xC9, 0, 0), note(0, 9, 0x24, 0x64, 0, 0.25f)}));
    EXPECT_EQ(eventsOf(trackAt(seq, 2)), (std::vector<Ev>{meta(0, 0x03, text("Piano"))}));
}

// The controller values number the messages in file order, 1, 2, 3. Sorted by time they must read
// 2, 1, 3; joining the chunks end to end would leave the message at beat 1.0 in front of the one
// at beat 0.
TEST(MusicSequenceFile, ChannelsFromSeveralTrackChunksMergeInTimeOrder) {
    Bytes file = SmfBuilder()
                     .header(1, 2, 96)
                     .track({0x60, 0xB0, 0x01, 0x01})                    // ch0 CC at 1.0
                     .track({0x00, 0xB0, 0x01, 0x02, 0x81, 0x40, 0xB0, 0x01, 0x03})  // ch0 CC at 0 and 2.0
                     .bytes();
    MusicSequence seq = load(file, kMusicSequenceLoadSMF_ChannelsToTracks);
    ASSERT_EQ(trackCount(seq), 1u);
    EXPECT_EQ(eventsOf(trackAt(seq, 0)),
              (std::vector<Ev>{chan(0, 0xB0, 1, 2), chan(1.0, 0xB0, 1, 1), chan(2.0, 0xB0, 1, 3)}));
}

TEST(MusicSequenceFile, EveryMetaKindLandsWhereItBelongs) {
    // One meta event and the place it must end up: on the tempo track if tempoTrack is set,
    // otherwise on the track for events without a channel.
    struct Row {
        std::uint8_t type;
        Bytes data;
        bool tempoTrack;
    };
    // The tempo track takes types 0x54, 0x58 and 0x59, the SMPTE offset and the time and key
    // signatures. The last row has no data at all, which must still give an event.
    const Row rows[] = {
        {0x00, {0x00, 0x01}, false}, {0x01, text("t"), false},  {0x02, text("(c)"), false},
        {0x03, text("n"), false},    {0x04, text("i"), false},  {0x05, text("la"), false},
        {0x06, text("m"), false},    {0x07, text("cue"), false}, {0x08, text("p"), false},
        {0x09, text("d"), false},    {0x20, {0x01}, false},     {0x21, {0x00}, false},
        {0x54, {0x60, 0, 0, 0, 0}, true}, {0x58, {4, 2, 24, 8}, true}, {0x59, {0xFF, 1}, true},
        {0x7F, {0x41, 0x01}, false}, {0x4B, {}, false},
    };
    for (const Row& r : rows) {
        // The size is written as a single byte, which works as a variable-length number while a
        // row's data stays below 128 bytes. The program change gives the file a channel track in
        // each case, so the meta event's place shows in the track count.
        Bytes file = SmfBuilder()
                         .header(0, 1, 96)
                         .track(cat({{0x00, 0xFF, r.type, std::uint8_t(r.data.size())}, r.data, {0x00, 0xC0, 0x01}}))
                         .bytes();
        MusicSequence seq = load(file, kMusicSequenceLoadSMF_ChannelsToTracks);
        auto tempoEvents = eventsOf(tempoTrackOf(seq));
        if (r.tempoTrack) {
            EXPECT_EQ(tempoEvents, (std::vector<Ev>{meta(0, r.type, r.data)})) << int(r.type);
            // One track, for the program change: a meta event on the tempo track must not open a
            // further track for the rest.
            EXPECT_EQ(trackCount(seq), 1u) << int(r.type);
        } else {
            EXPECT_TRUE(tempoEvents.empty()) << int(r.type);
            ASSERT_EQ(trackCount(seq), 2u) << int(r.type);
            // Track 0 belongs to the program change, so the meta event is looked for on track 1.
            EXPECT_EQ(eventsOf(trackAt(seq, 1)), (std::vector<Ev>{meta(0, r.type, r.data)})) << int(r.type);
        }
    }
    // Set-tempo never stays a meta event, and end-of-track never becomes an event.
    Bytes file = SmfBuilder().header(0, 1, 96).track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xC0, 0x01}).bytes();
    MusicSequence seq = load(file, kMusicSequenceLoadSMF_ChannelsToTracks);
    EXPECT_EQ(eventsOf(tempoTrackOf(seq)), (std::vector<Ev>{tempo(0, 120.0)}));
    // If the set-tempo or the end-of-track were kept as a plain meta event, a second track would
    // be here to hold it.
    ASSERT_EQ(trackCount(seq), 1u);
    EXPECT_EQ(eventsOf(trackAt(seq, 0)).size(), 1u);
}

TEST(MusicSequenceFile, OpenNotesRunToTheEndOfTheirTrackAndStrayOffsAreDropped) {
    Bytes file = SmfBuilder()
                     .header(0, 1, 96)
                     .track({0x00, 0x80, 0x30, 0x40, 0x00, 0x90, 0x3C, 0x64, 0x81, 0x40, 0xFF, 0x2F, 0x00}, false)
                     .bytes();
    fnd::LogCapture log;
    MusicSequence seq = load(file, kMusicSequenceLoadSMF_ChannelsToTracks);
    ASSERT_EQ(trackCount(seq), 1u);
    EXPECT_EQ(eventsOf(trackAt(seq, 0)), (std::vector<Ev>{note(0, 0, 60, 100, 0, 2.0f)}));
    // The message counts channels and track chunks from 1, while the events count channels from 0:
    // the stray note-off has status 0x80 and is reported as channel 1.
    EXPECT_TRUE(log.contains("MusicSequenceFileLoad: WARNING: data: 1 note-off found no note of its channel and key "
                             "sounding in any track, so it ends nothing (the first: channel 1, key 48, at beat 0.000 of "
                             "track chunk 1)"))
        << log.text();
}

// The tracks of a format 0 or 1 file sound together: a note-off that finds no note of its key open in its
// own track ends the earliest one another track left sounding at its time, whichever track comes first in
// the file, and whether or not that note's own track has ended by then. One that ends nothing (a format 2
// file whose tracks are separate pieces, no such note at all) is counted, and said once.
TEST(MusicSequenceFile, ANoteOffEndsANoteAnotherTrackLeftSounding) {
    const Bytes conductor{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
    // Key 60 on at beat 2 in a track that ends at beat 12, held in a track of its own.
    const Bytes on = cat({vlq(192), {0x90, 60, 100}, vlq(960), {0xB0, 64, 0}});
    // Builds a track holding a single note-off at the given tick. Release velocity 0x40 tells a
    // note ended by it from one cut at its track's end, which gets 0.
    const auto offAt = [](std::uint32_t tick, std::uint8_t key) {
        return cat({vlq(tick), {0x80, key, 0x40}});
    };
    // The note begins at tick 192. An off at tick 288 makes it (288 - 192) / 96 = 1 beat long. If
    // nothing ends it, it runs to its track's end at tick 192 + 960 = 1152, which is beat 12, for
    // a duration of 10. The off at tick 1300 lies beyond that end and must still count, giving
    // about 11.54 beats.
    struct Case {
        const char* what;
        std::uint16_t format;
        std::vector<Bytes> tracks;  // after the conductor
        float duration;             // of the note, in beats
        std::uint8_t release;
        std::string said;  // empty: nothing
    } cases[] = {
        {"its off in a later track", 1, {on, offAt(288, 60)}, 1.0f, 0x40, ""},
        {"its off in an earlier track", 1, {offAt(288, 60), on}, 1.0f, 0x40, ""},
        {"its off after its track's end", 1, {on, offAt(1300, 60)}, float((1300.0 - 192.0) / 96.0), 0x40, ""},
        {"its track ends at its note-on", 1, {cat({vlq(192), {0x90, 60, 100}}), offAt(288, 60)}, 1.0f, 0x40, ""},
        {"an off of another key", 1, {on, cat({offAt(288, 62), offAt(0, 61)})}, 10.0f, 0,
         "2 note-offs found no note of their channel and key sounding in any track, so they end nothing (the first: "
         "channel 1, key 62, at beat 3.000 of track chunk 3)"},
        {"separate pieces of a format 2 file", 2, {on, offAt(288, 60)}, 10.0f, 0,
         "1 note-off found no note of its channel and key sounding in any track, so it ends nothing (the first: "
         "channel 1, key 60, at beat 3.000 of track chunk 3)"},
    };
    for (const Case& c : cases) {
        // Both layouts must give the same note, since what ends a note depends on the file's
        // tracks and not on how the events are shared out afterwards.
        for (const MusicSequenceLoadFlags flags : {kMusicSequenceLoadSMF_PreserveTracks, kMusicSequenceLoadSMF_ChannelsToTracks}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.what, flags == kMusicSequenceLoadSMF_PreserveTracks ? "tracks" : "channels"));
            SmfBuilder smf;
            // The header's track count includes the conductor, which is put in front of the case's
            // own tracks. That is why the expected messages speak of track chunk 3 for the second
            // of them.
            smf.header(c.format, std::uint16_t(c.tracks.size() + 1), 96).track(conductor);
            for (const Bytes& t : c.tracks) smf.track(t);
            fnd::LogCapture log;
            MusicSequence seq = load(smf.bytes(), flags);
            // Gathered over the whole sequence, because the note's track index changes with the
            // case and the layout. Comparing the whole list also catches a note that is stored
            // twice.
            std::vector<Ev> notes;
            for (std::uint32_t t = 0; t < trackCount(seq); ++t)
                for (const Ev& e : eventsOf(trackAt(seq, t)))
                    if (e.type == kMusicEventType_MIDINoteMessage) notes.push_back(e);
            EXPECT_EQ(notes, (std::vector<Ev>{note(2.0, 0, 60, 100, c.release, c.duration)}));
            if (c.said.empty()) {
                // A note-off that ended a note in another track is normal input and must not be
                // reported as a stray one.
                EXPECT_FALSE(log.contains("note-off")) << log.text();
            } else {
                EXPECT_TRUE(log.contains("MusicSequenceFileLoad: WARNING: data: " + c.said)) << log.text();
            }
        }
    }
}

// Two notes of one key left sounding by two tracks: the offs of a third end them in the order they began.
TEST(MusicSequenceFile, StrayOffsEndTheNotesOfOtherTracksInTheOrderTheyBegan) {
    // The note that starts later, at beat 1, sits in the earlier track, so file order and time
    // order disagree. The offs come at ticks 192 and 288 and are told apart by release velocities
    // 1 and 2. In order of beginning, both notes last 2 beats; paired in file order they would
    // last 1 and 3.
    Bytes file = SmfBuilder()
                     .header(1, 3, 96)
                     .track(cat({vlq(96), {0x90, 60, 90}, vlq(960), {0xFF, 0x2F, 0x00}}), false)
                     .track(cat({{0x00, 0x90, 60, 100}, vlq(960), {0xFF, 0x2F, 0x00}}), false)
                     .track(cat({vlq(192), {0x80, 60, 1}, vlq(96), {0x80, 60, 2}}))
                     .bytes();
    MusicSequence seq = load(file, kMusicSequenceLoadSMF_PreserveTracks);
    // The third track holds nothing but note-offs that end notes elsewhere, yet it still counts as
    // a track.
    ASSERT_EQ(trackCount(seq), 3u);
    EXPECT_EQ(eventsOf(trackAt(seq, 0)), (std::vector<Ev>{note(1.0, 0, 60, 90, 2, 2.0f)}));
    EXPECT_EQ(eventsOf(trackAt(seq, 1)), (std::vector<Ev>{note(0, 0, 60, 100, 1, 2.0f)}));
}

TEST(MusicSequenceFile, SmpteDivisionIsPlacedAtAFixedTempo) {
    // 25 frames per second, 40 ticks per frame: tick 1000 is one second, two beats at 120 bpm.
    Bytes file = SmfBuilder()
                     .header(0, 1, 0xE728)
                     .track({0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x87, 0x68, 0xC0, 0x01})
                     .bytes();
    MusicSequence seq = load(file, kMusicSequenceLoadSMF_ChannelsToTracks);
    // The file's own set-tempo asks for 60 a minute and must not appear. Time-code ticks measure
    // real time, so beats are laid out at 120 a minute, and a second tempo would move the events
    // away from their seconds.
    EXPECT_EQ(eventsOf(tempoTrackOf(seq)), (std::vector<Ev>{tempo(0, 120.0)}));
    EXPECT_EQ(eventsOf(trackAt(seq, 0)), (std::vector<Ev>{chan(2.0, 0xC0, 1, 0)}));
}

TEST(MusicSequenceFile, TrackLongerThanItsHeaderSaysIsReadToItsEnd) {
    // The first chunk's declared length ends inside a note-on; the real end-of-track follows.
    Bytes body{0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    // Six bytes cover the whole note-on, then the delta time and status of the note-off; its key
    // and velocity lie beyond the declared end.
    Bytes file = SmfBuilder()
                     .header(1, 2, 96)
                     .chunk("MTrk", body, 6)
                     .track({0x00, 0xC1, 0x02})
                     .bytes();
    MusicSequence seq = load(file, kMusicSequenceLoadSMF_ChannelsToTracks);
    ASSERT_EQ(trackCount(seq), 2u);
    // The one-beat duration and release velocity 0x40 can be had only by reading past the declared
    // length.
    EXPECT_EQ(eventsOf(trackAt(seq, 0)), (std::vector<Ev>{note(0, 0, 60, 100, 0x40, 1.0f)}));
    // The second chunk is found where the first one really ends, not six bytes into it.
    EXPECT_EQ(eventsOf(trackAt(seq, 1)), (std::vector<Ev>{chan(0, 0xC1, 2, 0)}));
}

TEST(MusicSequenceFile, MalformedFilesGiveAStatusAndLeaveTheSequenceAlone) {
    // Returns a fresh builder on each call, so chunks added for one row do not carry over to the
    // next.
    auto header1 = [] { return SmfBuilder().header(1, 1, 96); };
    // For a row with an error status, tracks is not looked at: the sequence must then still hold
    // the two tracks it had.
    struct Row {
        const char* name;
        Bytes file;
        OSStatus status;
        std::uint32_t tracks;  // after a good load, preserving tracks
        const char* reason = "";  // the reader's reason, where the row pins it
    };
    // Rows that expect noErr mark how much the reader forgives. A chunk length running past the
    // end of the data is fatal for a track, but accepted for an unknown chunk that follows the
    // track. A missing end-of-track is accepted, while an event cut short is not.
    const Row rows[] = {
        {"empty input", {}, kAudioFileInvalidFileError, 0, "no header chunk"},
        {"not a MIDI file", text("RIFF0000WAVEfmt "), kAudioFileInvalidFileError, 0, "no header chunk"},
        {"truncated header", cat({text("MThd"), {0, 0, 0, 6, 0, 1}}), kAudioFileInvalidFileError, 0},
        {"truncated track", header1().chunk("MTrk", {0x00, 0x90, 0x3C, 0x64, 0x00}, 20).bytes(),
         kAudioFileInvalidFileError, 0},
        {"truncated event", header1().chunk("MTrk", {0x00, 0x90, 0x3C}).bytes(), kAudioFileInvalidFileError, 0},
        {"huge chunk length", header1().chunk("MTrk", {0x00, 0x90, 0x3C, 0x64}, 0xFFFFFFF0).bytes(),
         kAudioFileInvalidFileError, 0},
        {"huge sysex length", header1().track({0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0x7F, 0x01}).bytes(),
         kAudioFileInvalidFileError, 0},
        {"zero tracks", SmfBuilder().header(1, 0, 96).bytes(), kAudioFileInvalidFileError, 0},
        {"data bytes without status", header1().track({0x00, 0x3C, 0x64}).bytes(), kAudioFileInvalidFileError, 0},
        {"status where data belongs", header1().track({0x00, 0x90, 0x3C, 0x90}).bytes(),
         kAudioFileInvalidFileError, 0},
        {"variable-length number of five bytes", header1().track({0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xC0, 0x01}).bytes(),
         kAudioFileInvalidFileError, 0},
        {"system status in a track", header1().track({0x00, 0xF8}).bytes(), kAudioFileInvalidFileError, 0},
        {"division zero", SmfBuilder().header(1, 1, 0).track({}).bytes(), kAudioFileInvalidFileError, 0, "division 0"},
        // Time-code divisions: the high byte is minus 24, 25, 29 or 30; 0x80 would be 128 frames a second.
        {"SMPTE division of 128 frames a second", SmfBuilder().header(1, 1, 0x8028).track({}).bytes(),
         kAudioFileInvalidFileError, 0, "SMPTE division with an unknown frame rate"},
        {"SMPTE division of 23 frames a second", SmfBuilder().header(1, 1, 0xE928).track({}).bytes(),
         kAudioFileInvalidFileError, 0, "SMPTE division with an unknown frame rate"},
        {"SMPTE division of 30 frames a second", SmfBuilder().header(0, 1, 0xE228).track({0x00, 0xC0, 0x01}).bytes(), noErr, 1},
        {"unknown format", SmfBuilder().header(3, 1, 96).track({}).bytes(), kAudioFileInvalidFileError, 0},
        {"unknown chunk", SmfBuilder().header(0, 1, 96).chunk("XFIH", {1, 2, 3}).track({0x00, 0xC0, 0x01}).bytes(), noErr, 1},
        {"unknown chunk claiming too much", SmfBuilder().header(0, 1, 96).track({0x00, 0xC0, 0x01}).chunk("XFIH", {1}, 1000).bytes(),
         noErr, 1},
        {"missing end-of-track", SmfBuilder().header(0, 1, 96).track({0x00, 0xC0, 0x01}, false).bytes(), noErr, 1},
        {"zero-length track chunk", SmfBuilder().header(1, 2, 96).track({}, false).track({}, false).bytes(), noErr, 1},
        {"track shorter than its chunk", SmfBuilder().header(0, 1, 96).track({0x00, 0xC0, 0x01, 0x00, 0xFF, 0x2F, 0x00, 0, 0, 0}, false).bytes(),
         noErr, 1},
        {"more track chunks than the header says", SmfBuilder().header(1, 1, 96).track({}).track({0x00, 0xC0, 0x01}).bytes(), noErr, 1},
        {"RIFF wrapper", [] {
             Bytes smf = SmfBuilder().header(0, 1, 96).track({0x00, 0xC0, 0x01}).bytes();
             // The sizes in the wrapper are little-endian, unlike those in the MIDI file itself.
             // One byte is enough for this tiny file.
             auto n = std::uint8_t(smf.size());
             // The RIFF size counts what follows it: four bytes each for RMID, data and the inner
             // length, then the file, hence n + 12.
             return cat({text("RIFF"), {std::uint8_t(n + 12), 0, 0, 0}, text("RMID"), text("data"), {n, 0, 0, 0}, smf});
         }(),
         noErr, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MusicSequence seq;
        ASSERT_EQ(NewMusicSequence(&seq), noErr);
        // The two tracks made beforehand tell the outcomes apart. A good load replaces them and
        // leaves the single track its row expects; a failed one must leave both where they are.
        MusicTrack a, b;
        MusicSequenceNewTrack(seq, &a);
        MusicSequenceNewTrack(seq, &b);
        fnd::LogCapture log;
        std::string reason;
        EXPECT_EQ(MusicSequenceFileLoadData(seq, r.file, kMusicSequenceFile_MIDIType, kMusicSequenceLoadSMF_PreserveTracks,
                                            &reason),
                  r.status);
        // An empty expected reason means the row does not fix the wording; a failing row must
        // still give some reason.
        if (*r.reason) {
            EXPECT_EQ(reason, r.reason);
        }
        if (r.status != noErr) {
            EXPECT_FALSE(reason.empty());
            EXPECT_EQ(trackCount(seq), 2u);  // untouched: no half-filled sequence
            // Comparing the handle as well as the count shows that the old track is still there,
            // rather than a new one in its place.
            EXPECT_EQ(trackAt(seq, 0), a);
            EXPECT_TRUE(log.contains("MusicSequenceFileLoad: data is not a readable standard MIDI file")) << log.text();
        } else {
            EXPECT_EQ(trackCount(seq), r.tracks);
        }
    }
}

// With no declared length to go by, the end-of-track event decides where the second chunk stops.
// The program change on channel 2 in the third track shows that reading goes on at the right byte.
TEST(MusicSequenceFile, ZeroLengthTrackChunkFollowedByEventsIsReadWithAWarning) {
    // The second chunk declares 0 bytes, but its events follow it up to an end-of-track.
    Bytes file = SmfBuilder()
                     .header(1, 3, 96)
                     .track({0x00, 0xC0, 0x01})
                     .chunk("MTrk", {0x00, 0x91, 0x3C, 0x64, 0x60, 0x81, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}, 0)
                     .track({0x00, 0xC2, 0x03})
                     .bytes();
    fnd::LogCapture log;
    MusicSequence seq = load(file, kMusicSequenceLoadSMF_PreserveTracks);
    ASSERT_EQ(trackCount(seq), 3u);
    EXPECT_EQ(eventsOf(trackAt(seq, 1)), (std::vector<Ev>{note(0, 1, 60, 100, 0x40, 1.0f)}));
    EXPECT_EQ(eventsOf(trackAt(seq, 2)), (std::vector<Ev>{chan(0, 0xC2, 3, 0)}));
    EXPECT_TRUE(log.contains("MusicSequenceFileLoad: WARNING: data: track chunk 2 declares a length of 0 but events "
                             "follow it; they are read as its events"))
        << log.text();
}

// ---------------------------------------------------------------------------------------------
// Writing

MusicSequence makeSequence() {
    // Builds the sequence for the round-trip and disk tests, with cases that are easy to lose in a
    // file: overlapping notes on one key, a note of no length, a sysex longer than 127 bytes, and
    // a track with no events but a length. It uses EXPECT because it returns a value.
    MusicSequence seq;
    EXPECT_EQ(NewMusicSequence(&seq), noErr);
    MusicTrack tt = tempoTrackOf(seq), t0, t1, t2;
    MusicSequenceNewTrack(seq, &t0);
    MusicSequenceNewTrack(seq, &t1);
    MusicSequenceNewTrack(seq, &t2);
    MusicTrackNewExtendedTempoEvent(tt, 0.0, 120.0);
    // 75 a minute is exactly 800,000 microseconds a beat, as 120 is 500,000. A tempo that is not a
    // whole number of microseconds would come back slightly changed and break the comparison of
    // dumps.
    MusicTrackNewExtendedTempoEvent(tt, 4.0, 75.0);
    // Laid out by hand as a MIDIMetaEvent: the type, three bytes of padding, a four-byte
    // little-endian data length and then the data.
    std::uint8_t ts[12] = {0x58, 0, 0, 0, 4, 0, 0, 0, 3, 2, 24, 8};
    MusicTrackNewMetaEvent(tt, 0.0, reinterpret_cast<MIDIMetaEvent*>(ts));
    // The first two notes share key 60 and overlap, from 0 to 1.0 and from 0.5 to 1.5, so reading
    // them back depends on the first off ending the first note. The third has duration 0: its on
    // and off share a tick, and the on has to be written first.
    const MIDINoteMessage notes[] = {{0, 60, 100, 64, 1.0f}, {0, 60, 90, 0, 1.0f}, {0, 62, 80, 10, 0.0f}, {3, 40, 127, 127, 0.25f}};
    MusicTrackNewMIDINoteEvent(t0, 0.0, &notes[0]);
    MusicTrackNewMIDINoteEvent(t0, 0.5, &notes[1]);
    MusicTrackNewMIDINoteEvent(t0, 2.0, &notes[2]);
    MusicTrackNewMIDINoteEvent(t0, 2.25, &notes[3]);
    const MIDIChannelMessage msgs[] = {{0xB0, 7, 100, 0}, {0xC3, 5, 0, 0}, {0xE0, 0, 0x40, 0}, {0xD3, 0x22, 0, 0}, {0xA0, 60, 3, 0}};
    for (int i = 0; i < 5; ++i) MusicTrackNewMIDIChannelEvent(t0, 0.25 * i, &msgs[i]);
    // A MIDIRawData is a four-byte length followed by the bytes. The message has 300 of them, so
    // its length takes more than one byte as a variable-length number in the file.
    std::vector<std::uint8_t> sysex(4 + 300);
    std::uint32_t n = 300;
    std::memcpy(sysex.data(), &n, 4);
    sysex[4] = 0xF0;
    // Bytes between F0 and F7 must stay below 0x80, the range where status bytes start, hence the
    // mask.
    for (int i = 1; i < 299; ++i) sysex[4 + i] = std::uint8_t(i & 0x7F);
    sysex[4 + 299] = 0xF7;
    MusicTrackNewMIDIRawDataEvent(t2, 1.0, reinterpret_cast<MIDIRawData*>(sysex.data()));
    std::uint8_t name[13] = {0x03, 0, 0, 0, 5, 0, 0, 0, 'P', 'i', 'a', 'n', 'o'};
    MusicTrackNewMetaEvent(t2, 0.0, reinterpret_cast<MIDIMetaEvent*>(name));
    std::uint8_t seqSpecific[11] = {0x7F, 0, 0, 0, 3, 0, 0, 0, 0x00, 0x00, 0x41};
    MusicTrackNewMetaEvent(t2, 3.0, reinterpret_cast<MIDIMetaEvent*>(seqSpecific));
    // This track has no events, so its length of 6 beats can reach the file only as the time of
    // its end-of-track.
    double len = 6.0;
    MusicTrackSetProperty(t1, kSequenceTrackProperty_TrackLength, &len, sizeof len);
    return seq;
}

TEST(MusicSequenceFile, SaveThenLoadGivesTheSameSequence) {
    MusicSequence seq = makeSequence();
    std::vector<std::uint8_t> data;
    ASSERT_EQ(MusicSequenceFileCreateData(seq, kMusicSequenceFile_MIDIType, kMusicSequenceFileFlags_EraseFile, 480, &data), noErr);
    MusicSequence back = load(data, kMusicSequenceLoadSMF_PreserveTracks);
    // The dump puts both sequences into text, so a failure shows which event or track differs.
    EXPECT_EQ(MusicSequenceDump(back), MusicSequenceDump(seq));
    // And once more: the bytes are stable.
    std::vector<std::uint8_t> again;
    // A resolution of 0 asks for the sequence's own, which the load took from the first file: 480
    // again. With any other division the delta times, and so the bytes, would differ.
    ASSERT_EQ(MusicSequenceFileCreateData(back, kMusicSequenceFile_MIDIType, 0, 0, &again), noErr);
    EXPECT_EQ(again, data);
}

TEST(MusicSequenceFile, WrittenBytesAreExact) {
    MusicSequence seq;
    NewMusicSequence(&seq);
    MusicTrack t;
    MusicSequenceNewTrack(seq, &t);
    MusicTrackNewExtendedTempoEvent(tempoTrackOf(seq), 0.0, 120.0);
    MIDINoteMessage a{0, 60, 100, 64, 1.0f}, b{0, 60, 100, 64, 1.0f};
    MIDIChannelMessage program{0xC0, 5, 0, 0};
    // System statuses have no place as channel messages in a track. Written out raw, 0xFF 0x2F
    // would even begin an end-of-track event in the middle of the notes.
    MIDIChannelMessage systemOnes[] = {{0xF8, 0, 0, 0}, {0xFF, 0x2F, 0, 0}, {0xF2, 1, 2, 0}};
    MusicTrackNewMIDINoteEvent(t, 0.0, &a);
    MusicTrackNewMIDINoteEvent(t, 1.0, &b);
    MusicTrackNewMIDIChannelEvent(t, 1.0, &program);
    for (auto& m : systemOnes) MusicTrackNewMIDIChannelEvent(t, 0.5, &m);  // never written as raw bytes
    std::vector<std::uint8_t> data;
    ASSERT_EQ(MusicSequenceFileCreateData(seq, kMusicSequenceFile_MIDIType, 0, 0, &data), noErr);
    // The header says format 1, two tracks and 0x01E0 = 480 ticks a beat. One beat is the delta
    // time 0x83 0x60, and each event repeats its status byte, even where running status would do.
    // The system messages at beat 0.5 leave no trace: the first delta runs unbroken from the
    // note-on to its off.
    const Bytes expected = cat({
        text("MThd"), {0, 0, 0, 6, 0, 1, 0, 2, 0x01, 0xE0},
        text("MTrk"), {0, 0, 0, 11, 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00},
        // At beat 1 the first note's off comes before the repeated key's on.
        text("MTrk"), {0, 0, 0, 25, 0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x80, 0x3C, 0x40, 0x00, 0x90, 0x3C, 0x64,
                       0x00, 0xC0, 0x05, 0x83, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00},
    });
    EXPECT_EQ(data, expected);
    // The tempo track's resolution is the default division.
    std::int16_t res = 96;
    MusicTrackSetProperty(tempoTrackOf(seq), kSequenceTrackProperty_TimeResolution, &res, 2);
    ASSERT_EQ(MusicSequenceFileCreateData(seq, kMusicSequenceFile_MIDIType, 0, 0, &data), noErr);
    // The division is the last field of the header, two bytes with the high one first, after the
    // four-byte tag, the four-byte length, the format and the track count.
    EXPECT_EQ(data[12], 0);
    EXPECT_EQ(data[13], 96);
}

// A piece whose end lies past the largest tick at the asked division (2^28 - 1 ticks; at 480 a beat,
// 559,240 beats: 77 h 40 min at 120 a minute) is written at a coarser division, its events where they were.
TEST(MusicSequenceFile, APieceTooLongForTheLargestTickKeepsItsEnd) {
    // The division expected is the largest that keeps the last tick within the limit. 559,240 *
    // 480 = 268,435,200 still fits below 268,435,455. 233 hours are 1,677,600 beats, and the limit
    // divided by that is just over 160. For 200 million beats, two ticks a beat would already be
    // too many.
    struct Row {
        const char* name;
        double lastBeat;
        std::uint16_t division;
    } rows[] = {
        {"within the largest tick", 559240.0, 480},
        {"233 hours at 120 a minute", 233 * 3600 * 2.0, 160},
        {"one tick a beat", 2.0e8, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MusicSequence seq;
        NewMusicSequence(&seq);
        MusicTrack t;
        MusicSequenceNewTrack(seq, &t);
        MusicTrackNewExtendedTempoEvent(tempoTrackOf(seq), 0.0, 120.0);
        MIDINoteMessage first{0, 60, 100, 64, 1.0f}, last{0, 64, 100, 64, 1.0f};
        MusicTrackNewMIDINoteEvent(t, 0.0, &first);
        // The last note is one beat long, so its off, and with it the end of the track, falls
        // exactly on lastBeat.
        MusicTrackNewMIDINoteEvent(t, r.lastBeat - 1.0, &last);
        std::vector<std::uint8_t> data;
        ASSERT_EQ(MusicSequenceFileCreateData(seq, kMusicSequenceFile_MIDIType, 0, 480, &data), noErr);
        EXPECT_EQ((data[12] << 8) | data[13], r.division);
        MusicSequence back = load(data, kMusicSequenceLoadSMF_PreserveTracks);
        const auto events = eventsOf(trackAt(back, 0));
        ASSERT_EQ(events.size(), 2u);
        // The positions are whole beats, which any whole number of ticks a beat can express, so a
        // coarser division must not shift them.
        EXPECT_DOUBLE_EQ(events[1].time, r.lastBeat - 1.0);
        EXPECT_DOUBLE_EQ(trackLength(trackAt(back, 0)), r.lastBeat);
    }
}

TEST(MusicSequenceFile, FilesOnDisk) {
    // The process id keeps test runs at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("zq_musicseq_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto url = fnd::URL::fileURL((dir / "song.mid").string());
    MusicSequence seq = makeSequence();
    // The three calls depend on their order: the first makes the file, the second finds it there
    // and is refused without the erase flag, and the third replaces it with the flag.
    ASSERT_EQ(MusicSequenceFileCreate(seq, url, kMusicSequenceFile_MIDIType, kMusicSequenceFileFlags_EraseFile, 0), noErr);
    EXPECT_EQ(MusicSequenceFileCreate(seq, url, kMusicSequenceFile_MIDIType, 0, 0), kAudioFileDuplicateError);
    ASSERT_EQ(MusicSequenceFileCreate(seq, url, kMusicSequenceFile_MIDIType, kMusicSequenceFileFlags_EraseFile, 0), noErr);
    MusicSequence back;
    NewMusicSequence(&back);
    ASSERT_EQ(MusicSequenceFileLoad(back, url, kMusicSequenceFile_MIDIType, kMusicSequenceLoadSMF_PreserveTracks), noErr);
    EXPECT_EQ(MusicSequenceDump(back), MusicSequenceDump(seq));
    {
        // A file that cannot be read is described in the system's own words.
        fnd::LogCapture log;
        std::string reason;
        EXPECT_EQ(MusicSequenceFileLoad(back, fnd::URL::fileURL((dir / "missing.mid").string()), 0, 1, &reason),
                  kAudioFileFileNotFoundError);
        EXPECT_EQ(reason, std::strerror(ENOENT));
        EXPECT_TRUE(log.contains("missing.mid: " + reason)) << log.text();
        // A directory exists but cannot be read as a file, so the status is an I/O error and not
        // file-not-found.
        EXPECT_EQ(MusicSequenceFileLoad(back, fnd::URL::fileURL(dir.string()), 0, 1, &reason), kAudioFileIOError);
        EXPECT_EQ(reason, std::strerror(EISDIR));
        // A FIFO is refused at once, never waited on.
        ASSERT_EQ(::mkfifo((dir / "pipe.mid").c_str(), 0600), 0);
        // Opening a FIFO for reading normally blocks until a writer appears, and none comes here.
        // A loader that opened it that way would hang the test.
        EXPECT_EQ(MusicSequenceFileLoad(back, fnd::URL::fileURL((dir / "pipe.mid").string()), 0, 1, &reason),
                  kAudioFileIOError);
        EXPECT_EQ(reason, "not a regular file (a FIFO)");
        EXPECT_TRUE(log.contains("pipe.mid: not a regular file (a FIFO)")) << log.text();
    }
    // The directory "no" does not exist. Saving must report that and not create it.
    EXPECT_EQ(MusicSequenceFileCreate(seq, fnd::URL::fileURL((dir / "no" / "x.mid").string()), kMusicSequenceFile_MIDIType, 1, 0),
              kAudioFileIOError);
    // The same kind of call succeeded above with the file in place, so this status can come only
    // from the failure set here.
    test::failCall(MusicSequenceCall::MusicSequenceFileCreate, -10854);
    EXPECT_EQ(MusicSequenceFileCreate(seq, url, kMusicSequenceFile_MIDIType, 1, 0), -10854);
    std::filesystem::remove_all(dir);
}

// An independent reader sees what we wrote.
TEST(MusicSequenceFile, IndependentReaderAgrees) {
    // Tries the import first, so a machine without Python or mido skips the test instead of
    // failing it.
    if (std::system("/usr/bin/python3 -c 'import mido' 2>/dev/null") != 0) GTEST_SKIP() << "python3-mido is not installed";
    auto dir = std::filesystem::temp_directory_path() / ("zq_musicseq_mido_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / "song.mid";
    MusicSequence seq;
    NewMusicSequence(&seq);
    MusicTrack t;
    MusicSequenceNewTrack(seq, &t);
    MusicTrackNewExtendedTempoEvent(tempoTrackOf(seq), 0.0, 75.0);
    MIDINoteMessage a{1, 60, 100, 64, 1.5f};
    MusicTrackNewMIDINoteEvent(t, 0.5, &a);
    // The 0xFF message must not reach the file; the expected output has one line at tick 120, for
    // the controller.
    MIDIChannelMessage cc{0xB1, 7, 100, 0}, sys{0xFF, 0, 0, 0};
    MusicTrackNewMIDIChannelEvent(t, 0.25, &cc);
    MusicTrackNewMIDIChannelEvent(t, 0.25, &sys);
    // The first four bytes are the little-endian length, 6, of the message that follows, from F0
    // to F7.
    std::uint8_t sx[10] = {6, 0, 0, 0, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    MusicTrackNewMIDIRawDataEvent(t, 1.0, reinterpret_cast<MIDIRawData*>(sx));
    std::uint8_t name[13] = {0x03, 0, 0, 0, 5, 0, 0, 0, 'P', 'i', 'a', 'n', 'o'};
    MusicTrackNewMetaEvent(t, 0.0, reinterpret_cast<MIDIMetaEvent*>(name));
    ASSERT_EQ(MusicSequenceFileCreate(seq, fnd::URL::fileURL(path.string()), kMusicSequenceFile_MIDIType, 1, 0), noErr);

    // The script prints the format, division and track count, then one line a message. It adds up
    // mido's delta times to print absolute ticks, and sorts the fields so that the text does not
    // depend on their order in the dictionary.
    const std::string script =
        "import mido,sys\n"
        "f=mido.MidiFile(sys.argv[1])\n"
        "print(f.type,f.ticks_per_beat,len(f.tracks))\n"
        "for i,t in enumerate(f.tracks):\n"
        "  a=0\n"
        "  for m in t:\n"
        "    a+=m.time\n"
        "    d=m.dict(); d.pop('time')\n"
        "    print(i,a,' '.join('%s=%s'%(k,list(v) if isinstance(v,tuple) else v) for k,v in sorted(d.items())))\n";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(dir / "read.py") << script;
    // Python's error output is joined to its normal output, so an exception in the script shows up
    // in the failed comparison.
    std::string cmd = "/usr/bin/python3 " + (dir / "read.py").string() + " " + path.string() + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    // At 480 ticks a beat, the note at beat 0.5 lasting 1.5 beats runs from tick 240 to tick 960.
    // mido gives the sysex without its F0 and F7, so four of the six bytes are printed. 75 a
    // minute reads as 800,000 microseconds.
    EXPECT_EQ(out,
              "1 480 2\n"
              "0 0 tempo=800000 type=set_tempo\n"
              "0 0 type=end_of_track\n"
              "1 0 name=Piano type=track_name\n"
              "1 120 channel=1 control=7 type=control_change value=100\n"
              "1 240 channel=1 note=60 type=note_on velocity=100\n"
              "1 480 data=[126, 127, 9, 1] type=sysex\n"
              "1 960 channel=1 note=60 type=note_off velocity=64\n"
              "1 960 type=end_of_track\n");
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// `count` events in one track: program changes, or notes (note-on, then its note-off by velocity 0).
Bytes manyEvents(std::size_t count, bool notes) {
    Bytes track;
    track.reserve(count * 6 + 4);
    track.insert(track.end(), {0x00, std::uint8_t(notes ? 0x90 : 0xC0)});
    for (std::size_t i = 0; i < count; ++i) {
        // The first event's delta time was already written, in front of the status byte.
        if (i > 0) track.push_back(0x00);
        if (notes) track.insert(track.end(), {0x3C, 0x64, 0x01, 0x3C, 0x00});
        else track.push_back(std::uint8_t(i & 0x7F));
    }
    return track;
}

// A format-0 file whose one track chunk declares a length of 0, its events following anyway.
Bytes lengthlessTrack(const Bytes& events) {
    Bytes file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0, 0};
    file.insert(file.end(), events.begin(), events.end());
    file.insert(file.end(), {0x00, 0xFF, 0x2F, 0x00});
    return file;
}

}  // namespace

TEST(MusicSequenceFile, TooManyEventsAreRefusedWithTheirCountBeforeAnythingIsStored) {
    // The rows count events as the sequence would store them: a note and its note-off are one. Two
    // tracks of 50 notes are 200 MIDI events in the file but exactly 100 here, so they load.
    struct Row {
        const char* name;
        Bytes file;
        MusicSequenceLoadFlags flags;
        const char* reason;  // empty: it loads
    };
    const Row rows[] = {
        {"at the limit", SmfBuilder().header(0, 1, 96).track(manyEvents(100, false)).bytes(),
         kMusicSequenceLoadSMF_PreserveTracks, ""},
        {"one over", SmfBuilder().header(0, 1, 96).track(manyEvents(101, false)).bytes(),
         kMusicSequenceLoadSMF_PreserveTracks, "the file has too many events (101); at most 100 are read"},
        {"one over, by channel", SmfBuilder().header(0, 1, 96).track(manyEvents(101, false)).bytes(),
         kMusicSequenceLoadSMF_ChannelsToTracks, "the file has too many events (101); at most 100 are read"},
        {"notes with their note-offs count once", SmfBuilder().header(1, 2, 96).track(manyEvents(50, true))
                                                      .track(manyEvents(50, true)).bytes(),
         kMusicSequenceLoadSMF_PreserveTracks, ""},
        // Said in the file's own count too: 101 notes are 202 MIDI events in the file.
        {"over across tracks", SmfBuilder().header(1, 2, 96).track(manyEvents(50, true))
                                   .track(manyEvents(51, true)).bytes(),
         kMusicSequenceLoadSMF_PreserveTracks,
         "the file has too many events: 202 MIDI events, 101 once each note-off is joined to its note; at most 100 "
         "are read"},
        // A chunk declaring no bytes is read to its end-of-track: its events are not counted beforehand.
        {"over in a chunk that declares no length", lengthlessTrack(manyEvents(101, false)),
         kMusicSequenceLoadSMF_PreserveTracks, "the file has more than 100 events; at most 100 are read"},
        {"at the limit in a chunk that declares no length", lengthlessTrack(manyEvents(100, false)),
         kMusicSequenceLoadSMF_ChannelsToTracks, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        detail::LoadedSequence loaded;
        std::string why;
        // Calls the reader beneath the public function, because this one takes the limit as an
        // argument: 100 here.
        const OSStatus status = detail::readStandardMIDIFile(r.file, r.flags, loaded, why, 100);
        if (*r.reason) {
            EXPECT_EQ(status, kAudioFileInvalidFileError);
            EXPECT_EQ(why, r.reason);
            // A refused file must not leave part of its tracks in the result.
            EXPECT_TRUE(loaded.tracks.empty());
        } else {
            EXPECT_EQ(status, noErr) << why;
            std::size_t events = 0;
            // Summed over the tracks, because the layout by channel may split them differently.
            // Accepted rows sit exactly at the limit, so 100 also shows that no event was dropped
            // to fit.
            for (const auto& t : loaded.tracks) events += t->events.size();
            EXPECT_EQ(events, 100u);
        }
    }

    // The real limit, through the public call: refused with its reason and the sequence left alone.
    MusicSequence seq;
    ASSERT_EQ(NewMusicSequence(&seq), noErr);
    MusicTrack kept;
    MusicSequenceNewTrack(seq, &kept);
    fnd::LogCapture log;
    std::string reason;
    // Program changes count one for one as events, so this is a single event over the real limit.
    const Bytes huge = SmfBuilder().header(0, 1, 96).track(manyEvents(kMusicSequenceMaxEventCount + 1, false)).bytes();
    EXPECT_EQ(MusicSequenceFileLoadData(seq, huge, kMusicSequenceFile_MIDIType, kMusicSequenceLoadSMF_PreserveTracks,
                                        &reason),
              kAudioFileInvalidFileError);
    EXPECT_EQ(reason, fmt::format("the file has too many events ({}); at most {} are read",
                                  kMusicSequenceMaxEventCount + 1, kMusicSequenceMaxEventCount));
    EXPECT_TRUE(log.contains("too many events")) << log.text();
    // The track made beforehand is still the only one, and the same handle, so nothing of the
    // refused file was put into the sequence.
    EXPECT_EQ(trackCount(seq), 1u);
    EXPECT_EQ(trackAt(seq, 0), kept);
}
