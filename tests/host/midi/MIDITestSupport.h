/*
 * Turns delegate calls into comparable strings and lets a test wait for calls made on another
 * thread. The overrides format their arguments and pass through one private add, which stores text
 * and time stamp under the mutex and then wakes the waiters; the waiting methods test a predicate
 * over the stored list. Readers return copies made under the same mutex, so they can be used while
 * input is still arriving. The free polling function serves conditions outside the delegate, and
 * work that needs the waiting thread to drain the main queue.
 */
#pragma once
// A delegate that writes down every call as a short text, and bounded waiting for conditions.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/midi/MIDIMessageCallback.h"
#include "platform/foundation/Dispatch.h"
#include "support/Patience.h"

namespace zq::test {

class RecordingDelegate : public zq::MIDIMessageDelegate {
public:
    void onChannelMessage(MIDITimeStamp ts, std::uint8_t s, std::uint8_t d1, std::uint8_t d2,
                          std::uint16_t length) override {
        // Both data bytes are printed even for two-byte messages; the number after the slash tells
        // how many bytes count, as in "ch C0 05 00 /2".
        add(fmt::format("ch {:02X} {:02X} {:02X} /{}", s, d1, d2, length), ts);
    }
    void onSysEx(MIDITimeStamp ts, std::uint16_t length, const std::vector<std::uint8_t>& data) override {
        std::string text = fmt::format("sysex /{}", length);
        // Beyond 16 bytes only the length is recorded, which keeps expected texts short; use
        // lastSysEx to compare the content.
        if (data.size() <= 16) {
            for (auto b : data) text += fmt::format(" {:02X}", b);
        }
        {
            // Stored before add wakes the waiters, so a test that sees the text also finds the
            // data. The lock must be released first, because add takes the same non-recursive
            // mutex and would deadlock.
            std::lock_guard lock(mutex_);
            lastSysEx_ = data;
        }
        add(text, ts);
    }
    void onMidiTimeCode(MIDITimeStamp ts, std::uint8_t d) override { add(fmt::format("mtc {:02X}", d), ts); }
    void onSongPosition(MIDITimeStamp ts, std::uint8_t a, std::uint8_t b) override {
        add(fmt::format("songpos {:02X} {:02X}", a, b), ts);
    }
    void onSongSelect(MIDITimeStamp ts, std::uint8_t d) override { add(fmt::format("song {:02X}", d), ts); }
    void onTuneRequest(MIDITimeStamp ts) override { add("tune", ts); }
    void onSync(MIDITimeStamp ts) override { add("sync", ts); }
    void onStart(MIDITimeStamp ts) override { add("start", ts); }
    void onContinue(MIDITimeStamp ts) override { add("continue", ts); }
    void onStop(MIDITimeStamp ts) override { add("stop", ts); }
    void onActiveSensing(MIDITimeStamp ts) override { add("sensing", ts); }
    void onSystemReset(MIDITimeStamp ts) override { add("reset", ts); }
    // Stamped 0 so that calls and times keep the same length. Entries of times match those of
    // calls by index, but not those of messages, which drops the setup calls.
    void onSetupChanged() override { add("setup", 0); }
    // The per-kind requests and the undefined-status request, which the decoder never makes.
    void onNoteOff(MIDITimeStamp ts, std::uint8_t, std::uint8_t, std::uint8_t) override { add("noteoff!", ts); }
    // The exclamation mark sets these texts apart from the expected ones, so such a request shows
    // up as a mismatch in a comparison.
    void onNoteOn(MIDITimeStamp ts, std::uint8_t, std::uint8_t, std::uint8_t) override { add("noteon!", ts); }
    void onPolyPressure(MIDITimeStamp ts, std::uint8_t, std::uint8_t, std::uint8_t) override { add("polypressure!", ts); }
    void onControlChange(MIDITimeStamp ts, std::uint8_t, std::uint8_t, std::uint8_t) override { add("control!", ts); }
    void onProgramChange(MIDITimeStamp ts, std::uint8_t, std::uint8_t) override { add("program!", ts); }
    void onChannelPressure(MIDITimeStamp ts, std::uint8_t, std::uint8_t) override { add("pressure!", ts); }
    void onPitchBend(MIDITimeStamp ts, std::uint8_t, std::uint16_t) override { add("bend!", ts); }
    void onUndefined(MIDITimeStamp ts, std::uint8_t) override { add("undefined!", ts); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls without the setup-changed ones.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& c : calls_)
            if (c != "setup") out.push_back(c);
        return out;
    }
    bool waitForMessages(std::size_t n, double seconds = kHangSeconds) {
        return waitFor(
            [n](const auto& c) { return std::size_t(std::count_if(c.begin(), c.end(), [](const auto& s) { return s != "setup"; })) >= n; },
            seconds);
    }
    std::vector<MIDITimeStamp> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    std::vector<std::uint8_t> lastSysEx() const {
        std::lock_guard lock(mutex_);
        return lastSysEx_;
    }
    // The last system-exclusive data is kept; only the calls and their time stamps are emptied.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        times_.clear();
    }
    // Waits up to `seconds` until `pred(calls)` holds.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred, double seconds = kHangSeconds) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first sleep, so calls that arrived earlier count. It
        // runs with the mutex held and must not call this object's locking methods. On time-out
        // the result is the predicate's last value.
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return pred(calls_); });
    }
    // Counts setup calls too, unlike waitForMessages.
    bool waitForCount(std::size_t n, double seconds = kHangSeconds) {
        return waitFor([n](const auto& c) { return c.size() >= n; }, seconds);
    }

private:
    void add(std::string text, MIDITimeStamp ts) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(text));
            times_.push_back(ts);
        }
        // Notified after the lock is released, so a woken waiter does not at once block on the
        // mutex.
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::vector<MIDITimeStamp> times_;
    std::vector<std::uint8_t> lastSysEx_;
};

// Polls `pred` (draining the main queue in between) until it holds or `seconds` pass (by default a
// deadline that only bounds a hang).
inline bool eventually(const std::function<bool()>& pred, double seconds = kHangSeconds) {
    // A steady clock keeps the deadline unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        fnd::MainQueue::drain();
        // Tested before the deadline, so the condition is checked at least once even with a wait
        // of zero seconds.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace zq::test
