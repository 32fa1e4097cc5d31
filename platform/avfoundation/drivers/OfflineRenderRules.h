#pragma once
// What an offline render of a MIDI file does at its edges, the same in the host's --render and in
// zq_render: which pieces it refuses, how a crowded moment is handed over (the host's player does it
// so in the window too) and how long the render runs after it, and what it says when the result is
// silent.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/audiotoolbox/AUAudioUnitEventQueue.h"
#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/foundation/Result.h"

namespace av {

// What both programs measure of a piece before they render it: its notes, and where its last MIDI
// message is (a note's end, a controller, a system-exclusive message), in seconds through its tempo map.
// That is the piece's length: the render runs to it and then the tail. Meta events (text, markers, the
// end of a track) are not heard, so they neither lengthen a piece nor count against the three hours.
struct PieceMeasure {
    std::size_t notes = 0;
    double lastMessageSeconds = 0;
};
PieceMeasure measurePiece(const au::MusicSequence& sequence);

// A piece without a single note is refused: there is nothing to hear. A piece with notes is rendered
// whatever its length, one of no length (a zero-length note at the start) too: its tail is heard.
fnd::Result<void> checkPieceNotes(std::size_t notes);

// The longest piece rendered, so that a broken file cannot make an endless render. The limit is on the
// piece itself (up to its last message), whatever tail is rendered after it; a last message at three
// hours exactly is within it.
constexpr double kLongestPieceSeconds = 3 * 3600.0;
// Refuses a piece whose last message is `seconds` later than that, saying where it is; and one whose
// length cannot be read.
fnd::Result<void> checkPieceLength(double seconds);
// "2 h 51 min 00 s", "4 min 05 s".
std::string durationText(double seconds);

// What the crowded moments of a render came to: messages handed over in a later slice than their own,
// the longest such delay, and how much later than written the piece plays after them.
struct CrowdFigures {
    std::uint64_t count = 0;
    std::int64_t longestFrames = 0;
    std::int64_t waitedFrames = 0;
    // When the first of them would have played, in sample time.
    std::int64_t firstLateFrame = 0;
};

// Messages of crowded moments handed to the instrument in a later slice than their own. Counted on
// the render thread (lock-free, no allocation), read from any thread.
class CrowdLedger {
public:
    // A message handed over `lateFrames` after sample time `due`, in the slice that ends at `sliceEnd`.
    void late(std::int64_t lateFrames, std::int64_t due, std::int64_t sliceEnd) noexcept {
        if (count_.fetch_add(1, std::memory_order_relaxed) == 0) firstDue_.store(due, std::memory_order_relaxed);
        if (lateFrames > longest_.load(std::memory_order_relaxed)) longest_.store(lateFrames, std::memory_order_relaxed);
        if (sliceEnd > lastEnd_.load(std::memory_order_relaxed)) lastEnd_.store(sliceEnd, std::memory_order_relaxed);
    }
    // The piece waited `frames` more for a crowd to be handed over.
    void waited(std::int64_t frames) noexcept { waited_.fetch_add(frames, std::memory_order_relaxed); }
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    std::int64_t longestFrames() const noexcept { return longest_.load(std::memory_order_relaxed); }
    // The end of the last slice a late message went into (0: none was late).
    std::int64_t lastLateSliceEnd() const noexcept { return lastEnd_.load(std::memory_order_relaxed); }
    // How much later than written the piece plays from its last crowd on.
    std::int64_t waitedFrames() const noexcept { return waited_.load(std::memory_order_relaxed); }
    CrowdFigures figures() const noexcept {
        return {count(), longestFrames(), waitedFrames(), firstDue_.load(std::memory_order_relaxed)};
    }

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::int64_t> longest_{0};
    std::atomic<std::int64_t> lastEnd_{0};
    std::atomic<std::int64_t> waited_{0};
    std::atomic<std::int64_t> firstDue_{0};
};

// Hands a piece's messages to a unit slice by slice, at most au::kScheduledMessagesPerSlice a slice.
// When a crowded moment does not fit, the piece waits for it: what did not fit goes at the start of
// the next slices, and everything after it plays as much later, so its notes keep their lengths and
// the piece its timing. Piece frames count the piece's own time, from where it was (re)started; sample
// times are the render's. Render thread only; the ledger may be read from any thread.
class CrowdPacer {
public:
    // The piece at `pieceFrame`, with nothing waiting.
    void restart(std::int64_t pieceFrame = 0) noexcept {
        pieceFrame_ = pieceFrame;
        lag_ = 0;
    }
    // Where the piece is: the end of the last slice.
    std::int64_t pieceFrame() const noexcept { return pieceFrame_; }
    // A slice of `frames` frames starting at sample time `sliceStart`.
    void beginSlice(std::int64_t sliceStart, std::int64_t frames) noexcept {
        sliceStart_ = sliceStart;
        frames_ = frames;
        from_ = pieceFrame_;
        end_ = pieceFrame_ + frames;
        sent_ = 0;
        cells_ = 0;
    }
    // Whether the time of a message at the piece's `frame` has come by the end of this slice (a double,
    // so a far-off time cannot overflow), and whether it also goes into it: the slice takes
    // au::kScheduledMessagesPerSlice messages and au::kScheduledCellsPerSlice cells of the unit's queue,
    // and a message longer than that alone.
    bool due(double frame) const noexcept { return frame < double(end_); }
    bool fits(double frame, std::size_t length) const noexcept {
        if (!due(frame) || sent_ >= au::kScheduledMessagesPerSlice) return false;
        return sent_ == 0 || cells_ + au::AUAudioUnitEventQueue::cellsForMIDI(length) <= au::kScheduledCellsPerSlice;
    }
    // Takes a message that fits, in the piece's order; the sample time it goes at. One whose time passed
    // while it waited holds the piece back, so what follows keeps its distance from it.
    std::int64_t take(std::int64_t frame, std::size_t length) noexcept {
        if (frame < from_) {
            const std::int64_t behind = from_ - frame;
            from_ = frame;
            end_ -= behind;
            lag_ += behind;
            ledger_.waited(behind);
        }
        const std::int64_t at = sliceStart_ + (frame - from_);
        // Later than it would have played had this crowd not waited.
        if (frame < from_ + lag_) ledger_.late(from_ + lag_ - frame, at - (from_ + lag_ - frame), sliceStart_ + frames_);
        ++sent_;
        cells_ += au::AUAudioUnitEventQueue::cellsForMIDI(length);
        return at;
    }
    // The slice is over; `waiting`: messages whose time had come did not fit into it (the next message
    // is due: it did not fit).
    void endSlice(bool waiting) noexcept {
        pieceFrame_ = end_;
        if (!waiting) lag_ = 0;
    }
    CrowdLedger& ledger() noexcept { return ledger_; }
    const CrowdLedger& ledger() const noexcept { return ledger_; }

private:
    CrowdLedger ledger_;
    std::int64_t pieceFrame_ = 0;
    std::int64_t lag_ = 0;  // how long the current crowd has held the piece back
    std::int64_t sliceStart_ = 0, frames_ = 0, from_ = 0, end_ = 0;
    std::size_t sent_ = 0, cells_ = 0;
};

// Frames to render: the tail follows whichever comes last, the piece's end or the slice that took the
// last message that waited.
std::int64_t renderEndFrame(std::int64_t pieceEndFrame, std::int64_t lastLateSliceEnd, std::int64_t tailFrames);

// The line for messages that waited ("N MIDI messages of crowded moments were handed to the unit in
// later slices (up to X ms late); the piece plays Y ms later from there on"), empty when none did.
std::string crowdLine(const CrowdFigures& crowd, double sampleRate);

// What the unit did not take of the messages it was given during a render.
struct UntakenMessages {
    // Longer than the unit takes: system-exclusive messages, which the instrument does nothing with, so
    // the render is complete without them. The first one's time and length, and the unit's limit.
    std::uint64_t tooLong = 0;
    double firstTooLongSeconds = 0;
    std::size_t firstTooLongLength = 0;
    std::size_t longestTaken = 0;
    // Lost: the unit's queue was full, or the render ended before they were handed over; and where the
    // render was when the first was.
    std::uint64_t lost = 0;
    double firstLostSeconds = 0;
};
// The line naming the messages too long and why they do not matter, empty when there were none.
std::string tooLongLine(const UntakenMessages& untaken);
// A failure when messages were lost, saying how many.
fnd::Result<void> checkNothingLost(const UntakenMessages& untaken);

// Why a render of `notes` notes whose loudest sample is `peak` is refused: nothing when it made a
// sound or had no notes, else the reason, from what the last instrument load could play.
fnd::Result<void> checkRenderSounded(std::size_t notes, double peak);

}  // namespace av
