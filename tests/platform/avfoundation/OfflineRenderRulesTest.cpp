// What both offline renders measure of a piece before rendering it: its notes, and where its last MIDI
// message is through the tempo map. Meta events and the ends of tracks are not heard and do not count.

#include <gtest/gtest.h>

#include <span>

#include "platform/avfoundation/drivers/OfflineRenderRules.h"
#include "support/SmfBuilder.h"

namespace av {
namespace {

using zq::test::Bytes;
using zq::test::cat;
using zq::test::vlq;

// What the renders measure of a file of these bytes.
PieceMeasure measureFile(const Bytes& file) {
    au::MusicSequence sequence;
    au::NewMusicSequence(&sequence);
    EXPECT_EQ(au::MusicSequenceFileLoadData(sequence, std::span<const std::uint8_t>(file), au::kMusicSequenceFile_MIDIType, 0),
              au::noErr);
    return measurePiece(sequence);
}

TEST(PieceMeasure, ThePieceLastsUntilItsLastMIDIMessage) {
    // 96 ticks a beat, 120 beats a minute: a beat is half a second.
    const Bytes note = {0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0};  // beats 0 to 1
    const Bytes slower = {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40};  // 60 beats a minute
    struct Case {
        const char* what;
        std::vector<Bytes> tracks;
        std::size_t notes;
        double seconds;
    } cases[] = {
        {"a note's end", {note}, 1, 0.5},
        {"a text event after it", {cat({note, vlq(960), {0xFF, 0x01, 0x02, 'h', 'i'}})}, 1, 0.5},
        {"the track's end after it", {cat({note, vlq(960), {0xFF, 0x2F, 0x00}})}, 1, 0.5},
        {"a pedal after it", {cat({note, vlq(288), {0xB0, 64, 0}})}, 1, 2.0},
        {"a system-exclusive message after it", {cat({note, vlq(480), {0xF0, 0x02, 0x7D, 0xF7}})}, 1, 3.0},
        {"another track's later note", {note, {0x81, 0x40, 0x90, 60, 100, 0x60, 0x80, 60, 0}}, 2, 1.5},
        {"the tempo map", {cat({slower, note})}, 1, 1.0},
        {"no notes", {{0x00, 0xB0, 7, 100, 0x60, 0xB0, 7, 90}}, 0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zq::test::SmfBuilder smf;
        smf.header(c.tracks.size() > 1 ? 1 : 0, std::uint16_t(c.tracks.size()), 96);
        for (const Bytes& t : c.tracks) smf.track(t);
        const PieceMeasure piece = measureFile(smf.bytes());
        EXPECT_EQ(piece.notes, c.notes);
        EXPECT_DOUBLE_EQ(piece.lastMessageSeconds, c.seconds);
    }
}

// Three hours at 120 beats a minute is 21,600 beats: a note that ends there is within the limit however
// it began and however finely the file counts, and one a tick later is past it. A note's duration is a
// float, whose steps are coarser than a tick that far into a piece: the end is measured in the file's ticks.
TEST(PieceMeasure, ALongNoteEndsOnItsOwnTick) {
    constexpr std::uint32_t kBeats = 3 * 3600 * 2;
    const auto noteFrom = [](std::uint32_t on, std::uint32_t off) {
        return cat({vlq(on), {0x90, 60, 100}, vlq(off - on), {0x80, 60, 0}});
    };
    struct Case {
        const char* what;
        std::uint16_t division;
        std::vector<Bytes> tracks;
        double seconds;
        bool accepted;
    } cases[] = {
        {"from tick 1 to three hours", 480, {noteFrom(1, 480 * kBeats)}, 10800.0, true},
        {"from tick 7 to three hours", 480, {noteFrom(7, 480 * kBeats)}, 10800.0, true},
        {"to three hours at 3840 a beat", 3840, {noteFrom(1, 3840 * kBeats)}, 10800.0, true},
        {"a tick past three hours at 3840 a beat", 3840, {noteFrom(1, 3840 * kBeats + 1)}, 10800.0 + 0.5 / 3840, false},
        // No note-off: the note runs to its track's end.
        {"to its track's end", 480, {cat({vlq(1), {0x90, 60, 100}, vlq(480 * kBeats - 1), {0xFF, 0x2F, 0x00}})}, 10800.0,
         true},
        // Another track's note-off ends it before its own track ends.
        {"to another track's note-off",
         480,
         {cat({vlq(1), {0x90, 60, 100}, vlq(480 * kBeats + 479), {0xFF, 0x2F, 0x00}}), cat({vlq(480 * kBeats), {0x80, 60, 0}})},
         10800.0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zq::test::SmfBuilder smf;
        smf.header(1, std::uint16_t(c.tracks.size()), c.division);
        // A track that ends itself (FF 2F 00) gets no second end.
        for (const Bytes& t : c.tracks) smf.track(t, t.size() < 3 || t[t.size() - 2] != 0x2F);
        const PieceMeasure piece = measureFile(smf.bytes());
        EXPECT_EQ(piece.notes, 1u);
        EXPECT_DOUBLE_EQ(piece.lastMessageSeconds, c.seconds);
        const auto length = checkPieceLength(piece.lastMessageSeconds);
        EXPECT_EQ(bool(length), c.accepted);
        if (!c.accepted && !length) {
            EXPECT_EQ(length.error().description,
                      "the piece's last MIDI message is at 3 h 00 min 01 s, past the three hours rendered at most");
        }
    }
}

// A piece changed after it was read is measured as its events are now, not as the file had it.
TEST(PieceMeasure, AChangedPieceIsMeasuredAsItIsNow) {
    zq::test::SmfBuilder smf;
    smf.header(0, 1, 480).track(cat({vlq(1), {0x90, 60, 100}, vlq(480 * 21600 - 1), {0x80, 60, 0}}));
    au::MusicSequence sequence;
    au::NewMusicSequence(&sequence);
    ASSERT_EQ(au::MusicSequenceFileLoadData(sequence, std::span<const std::uint8_t>(smf.bytes()),
                                            au::kMusicSequenceFile_MIDIType, 0),
              au::noErr);
    au::MusicTrack track;
    ASSERT_EQ(au::MusicSequenceGetIndTrack(sequence, 0, &track), au::noErr);
    ASSERT_EQ(au::MusicTrackMoveEvents(track, 0, 1, 1.0), au::noErr);
    EXPECT_NEAR(measurePiece(sequence).lastMessageSeconds, 10800.5, 1e-3);
}

}  // namespace
}  // namespace av
