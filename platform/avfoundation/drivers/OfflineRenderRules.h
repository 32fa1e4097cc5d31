#pragma once
// What an offline render of a MIDI file does at its edges, the same in the host's --render and in
// zq_render: which pieces it refuses, how long it runs after a crowded moment, and what it says when
// the result is silent.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/Result.h"

namespace av {

// A piece without a single note is refused: there is nothing to hear. A piece with notes is rendered
// whatever its length, one of no length (a zero-length note at the start) too: its tail is heard.
fnd::Result<void> checkPieceNotes(std::size_t notes);

// The longest piece rendered, so that a broken file cannot make an endless render. The limit is on the
// piece itself (up to its end), whatever tail is rendered after it.
constexpr double kLongestPieceSeconds = 3 * 3600.0;
// Refuses a piece longer than that, saying how long it is; and one whose length cannot be read.
fnd::Result<void> checkPieceLength(double seconds);
// "2 h 51 min 00 s", "4 min 05 s".
std::string durationText(double seconds);

// Messages of crowded moments handed to the instrument in a later slice than their own. Counted on
// the render thread (lock-free, no allocation), read from any thread.
class CrowdLedger {
public:
    // A message due `lateFrames` before the start of the slice it went into, which ends at `sliceEnd`.
    void late(std::int64_t lateFrames, std::int64_t sliceEnd) noexcept {
        count_.fetch_add(1, std::memory_order_relaxed);
        if (lateFrames > longest_.load(std::memory_order_relaxed)) longest_.store(lateFrames, std::memory_order_relaxed);
        if (sliceEnd > lastEnd_.load(std::memory_order_relaxed)) lastEnd_.store(sliceEnd, std::memory_order_relaxed);
    }
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    std::int64_t longestFrames() const noexcept { return longest_.load(std::memory_order_relaxed); }
    // The end of the last slice a late message went into (0: none was late).
    std::int64_t lastLateSliceEnd() const noexcept { return lastEnd_.load(std::memory_order_relaxed); }
    void reset() noexcept {
        count_.store(0, std::memory_order_relaxed);
        longest_.store(0, std::memory_order_relaxed);
        lastEnd_.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::int64_t> longest_{0};
    std::atomic<std::int64_t> lastEnd_{0};
};

// Frames to render: the tail follows whichever comes last, the piece's end or the slice that took the
// last message that waited.
std::int64_t renderEndFrame(std::int64_t pieceEndFrame, std::int64_t lastLateSliceEnd, std::int64_t tailFrames);

// The line for messages that waited ("N MIDI messages of crowded moments were handed to the unit in
// later slices (up to X ms late)"), empty when none did.
std::string crowdLine(std::uint64_t count, std::int64_t longestFrames, double sampleRate);

// What the unit did not take of the messages it was given during a render.
struct UntakenMessages {
    // Longer than the unit takes: system-exclusive messages, which the instrument does nothing with, so
    // the render is complete without them. The first one's time and length, and the unit's limit.
    std::uint64_t tooLong = 0;
    double firstTooLongSeconds = 0;
    std::size_t firstTooLongLength = 0;
    std::size_t longestTaken = 0;
    // Lost: the unit's queue was full, or the render ended before they were handed over.
    std::uint64_t lost = 0;
};
// The line naming the messages too long and why they do not matter, empty when there were none.
std::string tooLongLine(const UntakenMessages& untaken);
// A failure when messages were lost, saying how many.
fnd::Result<void> checkNothingLost(const UntakenMessages& untaken);

// Why a render of `notes` notes whose loudest sample is `peak` is refused: nothing when it made a
// sound or had no notes, else the reason, from what the last instrument load could play.
fnd::Result<void> checkRenderSounded(std::size_t notes, double peak);

}  // namespace av
