/*
 * Checks how tracks and events of a music sequence are stored, walked, edited and reported through
 * the C-style calls in MusicSequence.h. The fixture-based tests start from a new sequence with one
 * empty track, add events, act on them, then read the track back through helpers such as eventsOf
 * and compare times, record bytes or status codes. The playing order test needs no sequence and
 * sorts hand-made places instead. Injected call failures are the state that can outlive a test, so
 * the fixture clears them after each one.
 */
#include "platform/audiotoolbox/MusicSequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/platform/audiotoolbox/SequenceTestUtil.h"

using namespace au;
using namespace zq::test;

namespace {

// Each test gets its own sequence and track, so the fixture's track has index 0 and further tracks
// created by a test start at index 1. The tempo track comes with the sequence and takes no index.
struct SequenceTest : ::testing::Test {
    MusicSequence seq;
    MusicTrack track;
    void SetUp() override {
        ASSERT_EQ(NewMusicSequence(&seq), noErr);
        ASSERT_EQ(MusicSequenceNewTrack(seq, &track), noErr);
    }
    // Failures are armed through free functions that take no sequence, so one left over from a
    // test would hit a later test that makes the same call.
    void TearDown() override { test::clearCallFailures(); }
    // Adds a channel event whose first data byte doubles as a tag: it is stored at record[1],
    // where tests read it back to tell events apart. A failed assertion here ends only this
    // helper, and the calling test goes on.
    void addChannel(double t, std::uint8_t s, std::uint8_t d1) {
        MIDIChannelMessage m{s, d1, 0, 0};
        ASSERT_EQ(MusicTrackNewMIDIChannelEvent(track, t, &m), noErr);
    }
    std::vector<double> times(const MusicTrack& t) {
        std::vector<double> out;
        for (const Ev& e : eventsOf(t)) out.push_back(e.time);
        return out;
    }
};

TEST_F(SequenceTest, NewSequenceHasTempoTrackAndOrderedTracks) {
    MusicTrack second, tempoTrack;
    ASSERT_EQ(MusicSequenceNewTrack(seq, &second), noErr);
    // The count is 2, the fixture's track and this one, because the tempo track is left out.
    EXPECT_EQ(trackCount(seq), 2u);
    EXPECT_EQ(trackAt(seq, 1), second);
    // Starting at 9 shows that the 1 expected below was written by the call.
    std::uint32_t index = 9;
    EXPECT_EQ(MusicSequenceGetTrackIndex(seq, second, &index), noErr);
    EXPECT_EQ(index, 1u);
    tempoTrack = tempoTrackOf(seq);
    // The tempo track belongs to the sequence, yet a lookup of its index reports it as not found.
    EXPECT_EQ(MusicSequenceGetTrackIndex(seq, tempoTrack, &index), kAudioToolboxErr_TrackNotFound);
    std::int16_t resolution = 0;
    std::uint32_t size = 0;
    EXPECT_EQ(MusicTrackGetProperty(tempoTrack, kSequenceTrackProperty_TimeResolution, &resolution, &size), noErr);
    EXPECT_EQ(resolution, 480);
    // The size went in as 0 and comes back as the bytes of the value, 2 for a 16-bit resolution.
    EXPECT_EQ(size, 2u);
    // Resolution belongs to the tempo track only.
    EXPECT_EQ(MusicTrackGetProperty(track, kSequenceTrackProperty_TimeResolution, &resolution, &size),
              kAudioUnitErr_InvalidProperty);
}

TEST_F(SequenceTest, StatusCodesForBadIndicesAndHandles) {
    MusicTrack t;
    // One track exists, so index 1 is the first one out of range. The failing call must also write
    // null to its output, since t is not initialised before it.
    EXPECT_EQ(MusicSequenceGetIndTrack(seq, 1, &t), kAudioToolboxErr_TrackIndexError);
    EXPECT_EQ(t, nullptr);
    MusicSequence other;
    ASSERT_EQ(NewMusicSequence(&other), noErr);
    // This handle is valid but owned by another sequence, so lookup and disposal must check
    // membership in seq and not just that the handle is usable.
    MusicTrack foreign;
    ASSERT_EQ(MusicSequenceNewTrack(other, &foreign), noErr);
    std::uint32_t index;
    EXPECT_EQ(MusicSequenceGetTrackIndex(seq, foreign, &index), kAudioToolboxErr_TrackNotFound);
    EXPECT_EQ(MusicSequenceDisposeTrack(seq, foreign), kAudioToolboxErr_TrackNotFound);
    // Null handles give a status.
    MIDINoteMessage n{0, 60, 100, 0, 1.0f};
    EXPECT_EQ(MusicTrackNewMIDINoteEvent(nullptr, 0, &n), kAudio_ParamError);
    EXPECT_EQ(MusicSequenceNewTrack(nullptr, &t), kAudio_ParamError);
    EXPECT_EQ(MusicEventIteratorNextEvent(nullptr), kAudio_ParamError);
    // A disposed track is still a safe handle, but calls on it fail.
    ASSERT_EQ(MusicSequenceDisposeTrack(seq, track), noErr);
    EXPECT_EQ(trackCount(seq), 0u);
    EXPECT_EQ(MusicTrackNewMIDINoteEvent(track, 0, &n), kAudio_ParamError);
    EXPECT_EQ(MusicTrackClear(track, 0, 1), kAudio_ParamError);
}

TEST_F(SequenceTest, DisposeTrackShiftsLaterIndices) {
    MusicTrack b, c;
    MusicSequenceNewTrack(seq, &b);
    MusicSequenceNewTrack(seq, &c);
    // Before this call the fixture's track, b and c have indices 0, 1 and 2. Removing b closes the
    // gap, so c is then found at 1.
    ASSERT_EQ(MusicSequenceDisposeTrack(seq, b), noErr);
    EXPECT_EQ(trackAt(seq, 1), c);
}

TEST_F(SequenceTest, EventsStayInTimeOrderStableForEqualTimes) {
    addChannel(2.0, 0xB0, 1);
    addChannel(1.0, 0xB0, 2);
    addChannel(2.0, 0xB0, 3);
    addChannel(1.0, 0xB0, 4);
    addChannel(0.5, 0xB0, 5);
    auto evs = eventsOf(track);
    std::vector<int> order;
    for (auto& e : evs) order.push_back(e.record[1]);
    // Tag 5 leads at 0.5, then 2 and 4 at 1.0, then 1 and 3 at 2.0. Within each equal time the
    // order of insertion is kept, so a new event goes after those already at its time.
    EXPECT_EQ(order, (std::vector<int>{5, 2, 4, 1, 3}));
}

// The order every player of a sequence plays its messages in: by time; at one time the ends of earlier
// notes first, then the file's order, track by track.
TEST(PlayingOrder, ByTimeThenTheEndsOfEarlierNotesThenTheFilesOrder) {
    const auto off = OrderAtOneTime::endOfEarlierNote, in = OrderAtOneTime::inSequence;
    // The entry at 1.0 from track 1, place 5, comes before track 0's places 2 and 3 because the
    // end of an earlier note outranks both track and place. Without that rule it would be last of
    // the four at 1.0.
    const std::vector<PlayingPlace> expected = {
        {0.0, in, 0, 0}, {0.0, in, 0, 1}, {0.0, in, 1, 0}, {1.0, off, 1, 5},
        {1.0, in, 0, 2}, {1.0, in, 0, 3}, {1.0, in, 1, 4}, {2.0, in, 0, 4},
    };
    // The input is reversed so that the sort has work to do. std::sort does not keep the order of
    // ties, so the result is predictable only because playsBefore must separate all of these
    // places.
    std::vector<PlayingPlace> places(expected.rbegin(), expected.rend());
    std::sort(places.begin(), places.end(), playsBefore);
    // Track and place together are unique in the list, so comparing them identifies the entry
    // without comparing its kind.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(places[i].time, expected[i].time) << i;
        EXPECT_EQ(places[i].track, expected[i].track) << i;
        EXPECT_EQ(places[i].inTrack, expected[i].inTrack) << i;
    }
}

TEST_F(SequenceTest, IteratorWalkStepsPastTheLastEventWithSuccess) {
    addChannel(0.0, 0xC0, 1);
    addChannel(1.0, 0xC0, 2);
    MusicEventIterator it;
    // A new iterator stands on the first event, so the single step below already reaches the last
    // one. There, HasNextEvent is false while HasCurrentEvent is still true.
    ASSERT_EQ(NewMusicEventIterator(track, &it), noErr);
    bool has = false;
    EXPECT_EQ(MusicEventIteratorHasNextEvent(it, &has), noErr);
    EXPECT_TRUE(has);
    EXPECT_EQ(MusicEventIteratorNextEvent(it), noErr);
    EXPECT_EQ(MusicEventIteratorHasNextEvent(it, &has), noErr);
    EXPECT_FALSE(has);
    EXPECT_EQ(MusicEventIteratorHasCurrentEvent(it, &has), noErr);
    EXPECT_TRUE(has);
    EXPECT_EQ(MusicEventIteratorNextEvent(it), noErr);  // from the last event: past the end, success
    EXPECT_EQ(MusicEventIteratorHasCurrentEvent(it, &has), noErr);
    EXPECT_FALSE(has);
    double t;
    MusicEventType type;
    const void* data;
    std::uint32_t size;
    // Past the end is a real position: reading from it or stepping further gives EndOfTrack, while
    // stepping back returns to the last event.
    EXPECT_EQ(MusicEventIteratorGetEventInfo(it, &t, &type, &data, &size), kAudioToolboxErr_EndOfTrack);
    EXPECT_EQ(MusicEventIteratorNextEvent(it), kAudioToolboxErr_EndOfTrack);
    EXPECT_EQ(MusicEventIteratorPreviousEvent(it), noErr);
    EXPECT_EQ(MusicEventIteratorGetEventInfo(it, &t, &type, &data, &size), noErr);
    EXPECT_EQ(t, 1.0);
    // Seeking to a time between events lands on the next later one, here 1.0 and not 0.0.
    EXPECT_EQ(MusicEventIteratorSeek(it, 0.5), noErr);
    EXPECT_EQ(MusicEventIteratorGetEventInfo(it, &t, &type, &data, &size), noErr);
    EXPECT_EQ(t, 1.0);
    DisposeMusicEventIterator(it);

    // On an empty track the iterator starts past the end, so a loop that tests HasCurrentEvent
    // first never reads an event.
    MusicTrack empty;
    MusicSequenceNewTrack(seq, &empty);
    ASSERT_EQ(NewMusicEventIterator(empty, &it), noErr);
    EXPECT_EQ(MusicEventIteratorHasCurrentEvent(it, &has), noErr);
    EXPECT_FALSE(has);
    DisposeMusicEventIterator(it);
}

TEST_F(SequenceTest, DeleteLeavesTheIteratorOnTheNextEvent) {
    // The tempo-removal walk: delete every tempo event, step over the rest.
    MusicTrack tt = tempoTrackOf(seq);
    ASSERT_EQ(MusicTrackNewExtendedTempoEvent(tt, 0.0, 120.0), noErr);
    ASSERT_EQ(MusicTrackNewExtendedTempoEvent(tt, 1.0, 90.0), noErr);
    // The fifth value is the payload length, 1, and must match the number of data bytes that
    // follow.
    MIDIMetaEvent ts{0x58, 0, 0, 0, 1, {4}};
    ASSERT_EQ(MusicTrackNewMetaEvent(tt, 1.0, &ts), noErr);
    ASSERT_EQ(MusicTrackNewExtendedTempoEvent(tt, 2.0, 60.0), noErr);
    MusicEventIterator it;
    ASSERT_EQ(NewMusicEventIterator(tt, &it), noErr);
    bool has = false;
    // Deleting already moves the iterator on, so each pass must either delete or step, not both.
    // Here the event at 0.0 is deleted, then the tempo at 1.0, the meta event is stepped over, and
    // deleting the tempo at 2.0 leaves no current event. A step after the first delete would skip
    // the tempo at 1.0.
    while (MusicEventIteratorHasCurrentEvent(it, &has) == noErr && has) {
        MusicEventType type;
        // Outputs the caller has no use for may be null.
        ASSERT_EQ(MusicEventIteratorGetEventInfo(it, nullptr, &type, nullptr, nullptr), noErr);
        if (type == kMusicEventType_ExtendedTempo)
            ASSERT_EQ(MusicEventIteratorDeleteEvent(it), noErr);
        else
            ASSERT_EQ(MusicEventIteratorNextEvent(it), noErr);
    }
    DisposeMusicEventIterator(it);
    auto left = eventsOf(tt);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], meta(1.0, 0x58, {4}));
}

TEST_F(SequenceTest, EveryEventKindStoresItsRecord) {
    MIDINoteMessage n{2, 60, 100, 40, 0.5f};
    MIDIChannelMessage c{0xF8, 0, 0, 0};  // system statuses are accepted as channel events
    // The first four bytes hold the data length in little-endian order, 3 here and 2 in the next
    // buffer. The rest of each 8-byte buffer beyond that length must not reach the stored record.
    std::uint8_t rawBuf[8] = {3, 0, 0, 0, 0xF0, 0x01, 0xF7};
    std::uint8_t userBuf[8] = {2, 0, 0, 0, 0xAA, 0xBB};
    ExtendedNoteOnEvent xn{};
    xn.duration = 2.0f;
    ExtendedControlEvent xc{1, 7, 0.5f};
    ParameterEvent pe{3, 0, 0, 0.25f};
    AUPresetEvent ap{0, 0, nullptr};
    ASSERT_EQ(MusicTrackNewMIDINoteEvent(track, 0, &n), noErr);
    ASSERT_EQ(MusicTrackNewMIDIChannelEvent(track, 1, &c), noErr);
    ASSERT_EQ(MusicTrackNewMIDIRawDataEvent(track, 2, reinterpret_cast<MIDIRawData*>(rawBuf)), noErr);
    ASSERT_EQ(MusicTrackNewUserEvent(track, 3, reinterpret_cast<MusicEventUserData*>(userBuf)), noErr);
    ASSERT_EQ(MusicTrackNewExtendedNoteEvent(track, 4, &xn), noErr);
    ASSERT_EQ(MusicTrackNewExtendedControlEvent(track, 5, &xc), noErr);
    ASSERT_EQ(MusicTrackNewParameterEvent(track, 6, &pe), noErr);
    ASSERT_EQ(MusicTrackNewAUPresetEvent(track, 7, &ap), noErr);
    ASSERT_EQ(MusicTrackNewEventRecord(track, 8, kMusicEventType_NULL, {}), noErr);
    // An unknown type number is refused, whereas the NULL type with an empty record is accepted
    // just above.
    EXPECT_EQ(MusicTrackNewEventRecord(track, 8, 11, {}), kAudioToolboxErr_InvalidEventType);
    EXPECT_EQ(MusicTrackNewExtendedTempoEvent(track, 0, 0.0), kAudio_ParamError);
    auto evs = eventsOf(track);
    // Nine adds succeeded, so this count also shows that the two refused calls stored nothing.
    ASSERT_EQ(evs.size(), 9u);
    EXPECT_EQ(evs[0], Ev({0, kMusicEventType_MIDINoteMessage, bytesOf(n)}));
    EXPECT_EQ(evs[1], Ev({1, kMusicEventType_MIDIChannelMessage, bytesOf(c)}));
    EXPECT_EQ(evs[2], raw(2, {0xF0, 0x01, 0xF7}));
    // A user event keeps its four length bytes in the record, giving 6 bytes for 2 bytes of data.
    EXPECT_EQ(evs[3], Ev({3, kMusicEventType_User, {2, 0, 0, 0, 0xAA, 0xBB}}));
    EXPECT_EQ(evs[4], Ev({4, kMusicEventType_ExtendedNote, bytesOf(xn)}));
    EXPECT_EQ(evs[5], Ev({5, kMusicEventType_ExtendedControl, bytesOf(xc)}));
    EXPECT_EQ(evs[6], Ev({6, kMusicEventType_Parameter, bytesOf(pe)}));
    EXPECT_EQ(evs[7], Ev({7, kMusicEventType_AUPreset, bytesOf(ap)}));
    EXPECT_EQ(evs[8], Ev({8, kMusicEventType_NULL, {}}));
}

TEST_F(SequenceTest, PropertiesRoundTrip) {
    MusicTrackLoopInfo loop{4.0, 3};
    ASSERT_EQ(MusicTrackSetProperty(track, kSequenceTrackProperty_LoopInfo, &loop, sizeof loop), noErr);
    double offset = 2.5;
    ASSERT_EQ(MusicTrackSetProperty(track, kSequenceTrackProperty_OffsetTime, &offset, sizeof offset), noErr);
    std::uint8_t on = 1;
    ASSERT_EQ(MusicTrackSetProperty(track, kSequenceTrackProperty_SoloStatus, &on, 1), noErr);
    ASSERT_EQ(MusicTrackSetProperty(track, kSequenceTrackProperty_AutomatedParameters, &on, 1), noErr);

    MusicTrackLoopInfo gotLoop{};
    std::uint32_t size = 0;  // size 0 still fills the value
    ASSERT_EQ(MusicTrackGetProperty(track, kSequenceTrackProperty_LoopInfo, &gotLoop, &size), noErr);
    EXPECT_EQ(size, sizeof(MusicTrackLoopInfo));
    EXPECT_EQ(gotLoop.loopDuration, 4.0);
    EXPECT_EQ(gotLoop.numberOfLoops, 3);
    double gotOffset = 0;
    // The size pointer may be null when the caller doesn't need the size.
    ASSERT_EQ(MusicTrackGetProperty(track, kSequenceTrackProperty_OffsetTime, &gotOffset, nullptr), noErr);
    EXPECT_EQ(gotOffset, 2.5);
    // The 9s make sure each value is really written. Mute was never set, so its 0 is the default.
    std::uint8_t mute = 9, solo = 9, automated = 9;
    MusicTrackGetProperty(track, kSequenceTrackProperty_MuteStatus, &mute, nullptr);
    MusicTrackGetProperty(track, kSequenceTrackProperty_SoloStatus, &solo, nullptr);
    MusicTrackGetProperty(track, kSequenceTrackProperty_AutomatedParameters, &automated, nullptr);
    EXPECT_EQ(mute, 0);
    EXPECT_EQ(solo, 1);
    EXPECT_EQ(automated, 1);

    // Length: the end of the last event (notes include their duration); a set length is a lower bound.
    EXPECT_EQ(trackLength(track), 0.0);
    MIDINoteMessage n{0, 60, 100, 0, 1.5f};
    MusicTrackNewMIDINoteEvent(track, 2.0, &n);
    addChannel(3.0, 0xC0, 1);
    // The note runs from 2.0 to 3.5 and outlasts the channel event at 3.0, so the length follows
    // the latest end and not the latest start.
    EXPECT_EQ(trackLength(track), 3.5);
    double len = 8.0;
    ASSERT_EQ(MusicTrackSetProperty(track, kSequenceTrackProperty_TrackLength, &len, sizeof len), noErr);
    EXPECT_EQ(trackLength(track), 8.0);
    // Setting 1.0 replaces the earlier 8.0, and since it is below the 3.5 the events need, the
    // length falls back to 3.5.
    len = 1.0;
    ASSERT_EQ(MusicTrackSetProperty(track, kSequenceTrackProperty_TrackLength, &len, sizeof len), noErr);
    EXPECT_EQ(trackLength(track), 3.5);

    // Bad sizes and values.
    size = 4;
    // A size of 4 is too small for the 8-byte double and is refused, unlike the size of 0 that was
    // accepted earlier.
    EXPECT_EQ(MusicTrackGetProperty(track, kSequenceTrackProperty_TrackLength, &len, &size), kAudio_ParamError);
    EXPECT_EQ(MusicTrackSetProperty(track, kSequenceTrackProperty_TrackLength, &len, 4), kAudio_ParamError);
    len = -1.0;
    EXPECT_EQ(MusicTrackSetProperty(track, kSequenceTrackProperty_TrackLength, &len, sizeof len), kAudio_ParamError);
    EXPECT_EQ(MusicTrackGetProperty(track, 7, &len, nullptr), kAudioUnitErr_InvalidProperty);
    std::int16_t res = 960;
    MusicTrack tt = tempoTrackOf(seq);
    ASSERT_EQ(MusicTrackSetProperty(tt, kSequenceTrackProperty_TimeResolution, &res, 2), noErr);
    // Reset before reading, so that 960 can only come from the track and not from the value passed
    // in.
    res = 0;
    MusicTrackGetProperty(tt, kSequenceTrackProperty_TimeResolution, &res, nullptr);
    EXPECT_EQ(res, 960);
}

TEST_F(SequenceTest, ClearRemovesHalfOpenRange) {
    for (double t : {0.0, 1.0, 2.0, 3.0}) addChannel(t, 0xC0, 0);
    // The events at 1.0 and 2.0 go. The one at 3.0 stays because the end is exclusive, and it
    // keeps its time because clearing closes no gap.
    ASSERT_EQ(MusicTrackClear(track, 1.0, 3.0), noErr);
    EXPECT_EQ(times(track), (std::vector<double>{0.0, 3.0}));
    EXPECT_EQ(MusicTrackClear(track, 3.0, 1.0), kAudio_ParamError);
}

TEST_F(SequenceTest, CutShiftsLaterEventsEarlier) {
    for (double t : {0.0, 1.0, 2.0, 3.0, 4.5}) addChannel(t, 0xC0, 0);
    // Cutting removes 1.0 and 2.0 and pulls later events back by the 2.0 beats cut: 3.0 becomes
    // 1.0 and 4.5 becomes 2.5.
    ASSERT_EQ(MusicTrackCut(track, 1.0, 3.0), noErr);
    EXPECT_EQ(times(track), (std::vector<double>{0.0, 1.0, 2.5}));
}

TEST_F(SequenceTest, MoveEventsMovesByAnAmount) {
    // The data byte records the original time, so an event can still be recognised after it has
    // moved.
    for (double t : {0.0, 1.0, 2.0, 3.0}) addChannel(t, 0xC0, std::uint8_t(t));
    // The last argument is a distance, not a target time: 1.0 moves to 2.5 and 2.0 to 3.5. The
    // event at 3.0 is outside the range and stays, so the track has to be put back in time order
    // around it.
    ASSERT_EQ(MusicTrackMoveEvents(track, 1.0, 3.0, 1.5), noErr);
    auto evs = eventsOf(track);
    std::vector<std::pair<double, int>> got;
    for (auto& e : evs) got.push_back({e.time, e.record[1]});
    EXPECT_EQ(got, (std::vector<std::pair<double, int>>{{0.0, 0}, {2.5, 1}, {3.0, 3}, {3.5, 2}}));
    // Moving earlier stops at 0.
    ASSERT_EQ(MusicTrackMoveEvents(track, 3.0, 3.1, -10.0), noErr);
    // The narrow range held only the event at 3.0, which lands at 0.0 instead of -7.0.
    EXPECT_EQ(times(track), (std::vector<double>{0.0, 0.0, 2.5, 3.5}));
}

TEST_F(SequenceTest, MergeCopiesWithoutShiftingAndCopyInsertShifts) {
    MusicTrack dest;
    MusicSequenceNewTrack(seq, &dest);
    for (double t : {0.0, 1.0, 2.0}) addChannel(t, 0xC0, 1);
    MIDIChannelMessage m{0xC0, 9, 0, 0};
    for (double t : {0.0, 4.0}) MusicTrackNewMIDIChannelEvent(dest, t, &m);

    // Copies keep their distance from the range start: 1.0 lands at 4.0 and 2.0 at 5.0. The
    // destination's own event at 4.0 does not move.
    ASSERT_EQ(MusicTrackMerge(track, 1.0, 3.0, dest, 4.0), noErr);
    EXPECT_EQ(times(dest), (std::vector<double>{0.0, 4.0, 4.0, 5.0}));
    EXPECT_EQ(eventsOf(dest)[1].record[1], 9);  // existing events come first at equal times

    MusicTrack dest2;
    MusicSequenceNewTrack(seq, &dest2);
    for (double t : {0.0, 4.0}) MusicTrackNewMIDIChannelEvent(dest2, t, &m);
    // Insertion first opens a gap as long as the range, 3.0 - 1.0 = 2.0, at time 4.0. The event
    // already at 4.0 is pushed to 6.0, so here the copies come before it, the reverse of a merge.
    ASSERT_EQ(MusicTrackCopyInsert(track, 1.0, 3.0, dest2, 4.0), noErr);
    auto evs = eventsOf(dest2);
    std::vector<std::pair<double, int>> got;
    for (auto& e : evs) got.push_back({e.time, e.record[1]});
    EXPECT_EQ(got, (std::vector<std::pair<double, int>>{{0.0, 9}, {4.0, 1}, {5.0, 1}, {6.0, 9}}));
    // The source is untouched, and copying within one track works too.
    EXPECT_EQ(times(track), (std::vector<double>{0.0, 1.0, 2.0}));
    // Source and destination are the same track, so the range must be taken as it was before the
    // shift. The old events move from 0.0, 1.0 and 2.0 to 1.0, 2.0 and 3.0, and the copy of the
    // first lands at 0.0.
    ASSERT_EQ(MusicTrackCopyInsert(track, 0.0, 1.0, track, 0.0), noErr);
    EXPECT_EQ(times(track), (std::vector<double>{0.0, 1.0, 2.0, 3.0}));
    // Events of an ordinary track cannot be merged into the tempo track.
    EXPECT_EQ(MusicTrackMerge(track, 0, 1, tempoTrackOf(seq), 0), kAudioToolboxErr_IllegalTrackDestination);
}

TEST_F(SequenceTest, LongPayloadsSurviveRangeOperations) {
    // Laid out by hand as a meta event: 8 header bytes, with the type at 0 and the length at 4,
    // then 300 payload bytes. The payload is far longer than the struct's declared data, hence the
    // raw buffer and cast.
    std::vector<std::uint8_t> buf(8 + 300);
    buf[0] = 0x05;
    std::uint32_t n = 300;
    std::memcpy(buf.data() + 4, &n, 4);
    for (int i = 0; i < 300; ++i) buf[8 + i] = std::uint8_t(i);
    ASSERT_EQ(MusicTrackNewMetaEvent(track, 1.0, reinterpret_cast<MIDIMetaEvent*>(buf.data())), noErr);
    addChannel(0.5, 0xC0, 0);
    // The gap is 2.0 long, so the track becomes channel 0.5, meta 1.0, channel 2.5, meta 3.0.
    // Entries 1 and 3 are therefore the copy and the shifted original, and both must match all 308
    // bytes.
    ASSERT_EQ(MusicTrackCopyInsert(track, 0.0, 2.0, track, 0.0), noErr);
    auto evs = eventsOf(track);
    ASSERT_EQ(evs.size(), 4u);
    EXPECT_EQ(evs[1].record, buf);
    EXPECT_EQ(evs[3].record, buf);
}

TEST_F(SequenceTest, InjectedFailuresHitTheChosenCall) {
    MIDINoteMessage n{0, 60, 100, 0, 1.0f};
    test::failCall(MusicSequenceCall::MusicTrackNewMIDINoteEvent, kAudioToolboxErr_InvalidPlayerState);
    EXPECT_EQ(MusicTrackNewMIDINoteEvent(track, 0, &n), kAudioToolboxErr_InvalidPlayerState);
    EXPECT_EQ(MusicTrackNewMIDINoteEvent(track, 0, &n), noErr);  // once only
    // The failed call added no event; only the second one did.
    EXPECT_EQ(eventsOf(track).size(), 1u);

    // The third new track fails; others are unaffected.
    test::failCall(MusicSequenceCall::MusicSequenceNewTrack, -10863, 2);
    // The extra argument, 2, is how many calls are let through before the failure. The track made
    // in SetUp came before this was set and doesn't count.
    MusicTrack t;
    EXPECT_EQ(MusicSequenceNewTrack(seq, &t), noErr);
    EXPECT_EQ(MusicSequenceNewTrack(seq, &t), noErr);
    EXPECT_EQ(MusicSequenceNewTrack(seq, &t), -10863);
    // The fixture's track plus the two that succeeded; the failed call leaves no track behind.
    EXPECT_EQ(trackCount(seq), 3u);

    // This form keeps failing until the failures are cleared, unlike the one-shot form above.
    test::failCallAlways(MusicSequenceCall::MusicTrackGetProperty, -10852);
    double len;
    EXPECT_EQ(MusicTrackGetProperty(track, kSequenceTrackProperty_TrackLength, &len, nullptr), -10852);
    EXPECT_EQ(MusicTrackGetProperty(track, kSequenceTrackProperty_TrackLength, &len, nullptr), -10852);
    test::clearCallFailures();
    EXPECT_EQ(MusicTrackGetProperty(track, kSequenceTrackProperty_TrackLength, &len, nullptr), noErr);

    test::failCall(MusicSequenceCall::NewMusicSequence, -10854);
    MusicSequence s;
    EXPECT_EQ(NewMusicSequence(&s), -10854);
    // A failed creation still writes null to the output, so the uninitialised handle doesn't keep
    // a stray value.
    EXPECT_EQ(s, nullptr);
}

TEST_F(SequenceTest, DumpListsTracksAndEvents) {
    MIDINoteMessage n{1, 60, 100, 64, 0.5f};
    MusicTrackNewMIDINoteEvent(track, 1.0, &n);
    MusicTrackNewExtendedTempoEvent(tempoTrackOf(seq), 0.0, 96.5);
    std::string dump = MusicSequenceDump(seq);
    // The header counts ordinary tracks only, although the tempo track's events and resolution are
    // also listed. Searching for fragments leaves the rest of the layout free to change.
    EXPECT_NE(dump.find("MusicSequence: 1 tracks"), std::string::npos) << dump;
    EXPECT_NE(dump.find("tempo 96.5 bpm"), std::string::npos) << dump;
    // The channel is printed as stored, 1, with no shift to counting from one.
    EXPECT_NE(dump.find("note ch 1 key 60 vel 100 rel 64 dur 0.5"), std::string::npos) << dump;
    EXPECT_NE(dump.find("resolution 480"), std::string::npos) << dump;
}

}  // namespace
