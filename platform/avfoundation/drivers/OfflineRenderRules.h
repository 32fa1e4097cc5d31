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

// Why a render of `notes` notes whose loudest sample is `peak` is refused: nothing when it made a
// sound or had no notes, else the reason, from what the last instrument load could play.
fnd::Result<void> checkRenderSounded(std::size_t notes, double peak);

}  // namespace av
