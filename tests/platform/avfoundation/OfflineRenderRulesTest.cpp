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
        au::MusicSequence sequence;
        au::NewMusicSequence(&sequence);
        ASSERT_EQ(au::MusicSequenceFileLoadData(sequence, std::span<const std::uint8_t>(smf.bytes()),
                                                au::kMusicSequenceFile_MIDIType, 0),
                  au::noErr);
        const PieceMeasure piece = measurePiece(sequence);
        EXPECT_EQ(piece.notes, c.notes);
        EXPECT_DOUBLE_EQ(piece.lastMessageSeconds, c.seconds);
    }
}

}  // namespace
}  // namespace av
