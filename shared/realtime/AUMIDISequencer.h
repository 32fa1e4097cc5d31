#pragma once
// A standard MIDI file player clocked by the render time stamps it is called with. The file is
// converted once (sample times at a fixed 120 beats per minute) on the thread that loads it and
// handed to the render thread through a single-producer queue, together with the transport
// commands and the live events, in the order they were issued. `process` runs on the render
// thread: it takes no lock, does no I/O and allocates nothing (its nodes come from a preallocated
// arena, its log lines go to the render log ring).
//
// Threads: the transport, live-event and load operations are called from one thread at a time
// (the main queue); `process`/`processInternal` from one render thread. Queries read values the
// render thread publishes after each call.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AURenderEvent.h"
#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/foundation/URL.h"
#include "shared/realtime/AUMIDIEventEx.h"
#include "shared/realtime/AUMIDIMonitor.h"
#include "shared/realtime/RenderEventList.h"

namespace zq {

class MIDISequence16;
class MIDIPhraseArranger;

// Render-time event records, sorted by sample time.
using AUMIDIEventList = std::vector<std::shared_ptr<AUMIDIEventEx>>;

// Told about the end, the wraps and the loads of a player; called on the thread that caused them
// (the render thread for the end and the wraps).
class AUMIDISequencerDelegate {
public:
    virtual ~AUMIDISequencerDelegate() = default;
    virtual void sequencerDidEnd() = 0;
    virtual void sequencerDidLoop(std::int64_t count) = 0;
    virtual void sequencerDidLoad() = 0;
};

// One converted file as the render thread sees it. Never changed once handed over.
struct PlayerFile {
    AUMIDIEventList events;
    std::int64_t lastTime = 0;  // sample time of the last record, 0 without records
    double lastBeats = 0.0;
};

// Transport command, live event or file hand-over, queued from the main side to the render side.
struct PlayerCommand {
    static constexpr std::size_t kMaxLiveBytes = 272;  // what fits into a render-event node
    enum class Kind : std::uint8_t {
        live, start, stop, pause, resume, rewind, seek, seekEvent, load, loadPending, replace, reset
    };
    Kind kind = Kind::live;
    std::int64_t value = 0;
    double number = 0.0;
    const PlayerFile* file = nullptr;
    au::AUMIDIEvent header{};
    std::uint8_t extra[kMaxLiveBytes - 3]{};  // data bytes beyond the header's three
};

// Fixed-size single-producer single-consumer ring; neither side allocates.
class PlayerCommandRing {
public:
    explicit PlayerCommandRing(std::size_t capacity);
    bool push(const PlayerCommand& c) noexcept;  // producer; false when full
    std::size_t tail() const noexcept { return tail_.load(std::memory_order_acquire); }
    std::size_t head() const noexcept { return head_.load(std::memory_order_relaxed); }
    const PlayerCommand& at(std::size_t index) const noexcept { return slots_[index % slots_.size()]; }
    void release(std::size_t newHead) noexcept { head_.store(newHead, std::memory_order_release); }

private:
    std::vector<PlayerCommand> slots_;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

// A list of bytes that the main side edits like a vector; every change is published at once as a
// 16-bit mask that the render thread reads without a lock. A channel list sets bit c for channels
// 0-15; a list of message kinds (status & 0xF0) sets bit kind >> 4; other entries set nothing.
class PlayerByteFilter {
public:
    enum class Keys { channels, kinds };
    using value_type = std::uint8_t;
    using const_iterator = std::vector<std::uint8_t>::const_iterator;
    using iterator = const_iterator;

    explicit PlayerByteFilter(Keys keys) : keys_(keys) {}
    PlayerByteFilter(const PlayerByteFilter&) = delete;
    PlayerByteFilter& operator=(const PlayerByteFilter&) = delete;
    PlayerByteFilter& operator=(std::vector<std::uint8_t> values) {
        values_ = std::move(values);
        publish();
        return *this;
    }
    PlayerByteFilter& operator=(std::initializer_list<std::uint8_t> values) {
        return *this = std::vector<std::uint8_t>(values);
    }

    // Main side.
    const std::vector<std::uint8_t>& values() const { return values_; }
    const_iterator begin() const { return values_.begin(); }
    const_iterator end() const { return values_.end(); }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    std::uint8_t operator[](std::size_t i) const { return values_[i]; }
    bool operator==(const std::vector<std::uint8_t>& other) const { return values_ == other; }
    void reserve(std::size_t n) { values_.reserve(n); }
    void push_back(std::uint8_t v) {
        values_.push_back(v);
        publish();
    }
    void assign(std::size_t n, std::uint8_t v) {
        values_.assign(n, v);
        publish();
    }
    const_iterator erase(const_iterator it) {
        auto next = values_.erase(it);
        publish();
        return next;
    }
    void clear() {
        values_.clear();
        publish();
    }

    // Any thread: whether the entry for `key` (a channel, or a status byte's kind) is in the list.
    std::uint16_t mask() const noexcept { return mask_.load(std::memory_order_relaxed); }
    bool has(std::uint8_t key) const noexcept {
        const int bit = keys_ == Keys::channels ? (key < 16 ? key : -1) : key >> 4;
        return bit >= 0 && (mask() & (1u << bit)) != 0;
    }

private:
    void publish() {
        std::uint16_t m = 0;
        for (std::uint8_t v : values_) {
            if (keys_ == Keys::channels && v < 16) m = static_cast<std::uint16_t>(m | (1u << v));
            if (keys_ == Keys::kinds && (v & 0x0F) == 0) m = static_cast<std::uint16_t>(m | (1u << (v >> 4)));
        }
        mask_.store(m, std::memory_order_relaxed);
    }

    Keys keys_;
    std::vector<std::uint8_t> values_;
    std::atomic<std::uint16_t> mask_{0};
};

class AUMIDISequencer : public AUMIDIMonitor {
public:
    struct Capacities {
        std::size_t nodes = 2048;        // render-event nodes per call
        std::size_t commands = 1024;     // queued commands and live events
        std::size_t specialEvents = 64;  // 0xFD records per render block pass
        std::size_t runningNotes = 256;
    };

    AUMIDISequencer();
    explicit AUMIDISequencer(const Capacities& capacities);
    ~AUMIDISequencer() override;

    // Public fields.
    bool isMultiChannel = true;
    std::atomic<bool> isLooping{false};
    std::shared_ptr<MIDISequence16> sequence;
    std::shared_ptr<MIDIPhraseArranger> arranger;
    // Copies of the file's 0xFD records that fell due, stamped with their render time; filled by
    // `process`, read and emptied by the render block.
    SpecialEventList specialEvents;
    // Channels whose file messages play (all 16 at first).
    PlayerByteFilter channelFilter{PlayerByteFilter::Keys::channels};
    // Kinds of file messages (status & 0xF0) that do not play; empty, and left to the owner.
    PlayerByteFilter statusFilter{PlayerByteFilter::Keys::kinds};
    // A request to end the notes the player started, honoured (and cleared) by the next slice that
    // has file or live events; every stop, seek and rewind sets it too.
    std::atomic<bool> seeking{false};

    void setDelegate(AUMIDISequencerDelegate* delegate) { delegate_.store(delegate); }
    AUMIDISequencerDelegate* delegate() const { return delegate_.load(); }

    void reset() override;
    // Re-converts a loaded file for the new rate (its position moves along).
    virtual void setSamplerate(double rate);
    double samplerate() const { return samplerate_; }
    std::uint8_t currentChannel() const { return currentChannel_; }
    std::uint8_t cable() const { return cable_; }
    const std::optional<fnd::URL>& currentFile() const { return currentFile_; }
    bool isLoadPending() const { return isLoadPending_ && !pendingTaken(); }
    bool stopped() const { return stopped_.load(); }

    // The loaded file's records (shared, never changed).
    virtual const AUMIDIEventList& getEventList() const;
    virtual std::shared_ptr<AUMIDIEventEx> getCurrentEvent() const;
    virtual std::int64_t getCurrentEventIndex() const;
    virtual bool isEmpty() const;

    // Loading runs on the calling thread; the render thread only swaps the result in.
    virtual void loadMIDIFile(const fnd::URL& url, bool force);
    virtual void parseMIDIFile();
    virtual void loadSequence(const au::MusicSequence& music);
    // Hands over an already converted list, as a forced load does.
    virtual void loadEvents(AUMIDIEventList events);
    virtual AUMIDIEventList getTempoEvents();
    virtual std::uint8_t getPatchForChannel(std::uint8_t channel);
    virtual void loadArranger();
    virtual void saveMIDIFile(const fnd::URL& url);
    virtual void saveMIDIFile2(const fnd::URL& url);
    virtual void dumpout();

    // Render thread.
    // The due file events of the slice stamped with their file sample time plus the start time,
    // without speed; transport commands are applied first, live events are dropped.
    virtual std::vector<au::AUMIDIEvent> processInternal(au::AUEventSampleTime time, au::AUAudioFrameCount frameCount);
    virtual void processInternal(au::AUEventSampleTime time, au::AUAudioFrameCount frameCount,
                                 std::vector<au::AUMIDIEvent>& out);
    // The slice's list: ended notes at `time`, live events at `time + frameCount` (those issued
    // before a start at `time`), then the due file events. Valid until the next call.
    virtual au::AURenderEvent* process(au::AUEventSampleTime time, au::AUAudioFrameCount frameCount);
    virtual void deallocateRealtimeEventListHead();

    // Live events.
    virtual void sendEvent(std::uint8_t channel, std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
    // When on, live events queued before the first slice (an instrument's initial controller
    // settings) are placed just before that slice instead of after it, so everything the first slice
    // carries follows them. Set before rendering.
    void setSettingsLeadFirstSlice(bool on) { settingsLeadFirstSlice_.store(on, std::memory_order_relaxed); }
    virtual void sendEvent(const std::vector<std::uint8_t>& data);
    virtual void allNotesOff(std::uint8_t channel);
    virtual void allNotesOff();
    virtual void allSoundsOff(std::uint8_t channel);
    virtual void allSoundsOff();
    virtual void resetProgram(std::uint8_t channel);
    virtual void resetPrograms();
    virtual void resetControllers(std::uint8_t channel);
    virtual void resetControllers();
    virtual void setChannel(std::uint8_t channel);

    // Positions.
    virtual std::int64_t getCurrentPositionInSamples() const;
    virtual std::int64_t getDurationInSamples() const;
    virtual double getCurrentPositionInBeats() const;
    virtual double getDurationInBeats() const;
    virtual double getPositionInSeconds() const;
    virtual double getDurationInSeconds() const;
    virtual double getCurrentTimeInSeconds() const;
    virtual double getProgress() const;
    virtual void setTempoFactor(double value);
    virtual double getTempoFactor() const;
    // The render block writes the file's tempo here (not clamped).
    void writeTempoFactor(double value) { tempoFactor_.store(value, std::memory_order_relaxed); }
    virtual void setRate(double value);
    virtual double getRate() const;

    // Transport.
    virtual void start(std::int64_t time);
    virtual void stop();
    virtual void pause();
    virtual void _continue();
    virtual bool isPlaying() const;
    virtual void rewind();
    virtual void seekToPosition(double value);
    virtual void seekToEvent(std::int64_t index);
    virtual void solo(std::uint8_t channel);
    virtual void mute(std::uint8_t channel);
    virtual void unmute(std::uint8_t channel);
    virtual void unmuteAll();
    virtual void muteAll();
    virtual void transpose(std::int64_t semitones);

    // Published by the render thread.
    std::int64_t loopCount() const { return loopCountPub_.load(std::memory_order_acquire); }
    std::int64_t currentSampleTime() const { return sampleTimePub_.load(std::memory_order_acquire); }
    std::int64_t sequencerStartTime() const { return startTimePub_.load(std::memory_order_acquire); }
    std::int64_t runningNoteCount() const { return runningPub_.load(std::memory_order_acquire); }
    // Copies of the notes the player has started and not yet ended (note-on records with their
    // sample times, oldest first), as the last render call left them. Any thread but the render
    // thread; it never makes the render thread wait.
    std::vector<EventPtr> getRunningNotes() override;
    std::int64_t getRunningNotesCount() override { return runningNoteCount(); }
    // Commands the render thread has not taken yet (overflow included).
    std::size_t queuedCommands() const;
    // File messages a slice hands on at most; a crowded moment's others follow in the next slices.
    static constexpr std::size_t kFileMessagesPerSlice = 256;
    // File messages played in a later slice than their own because their slice was full (total).
    std::uint64_t deferredEventCount() const { return deferredPub_.load(std::memory_order_acquire); }
    // Main side: moves commands that did not fit the ring into it as far as there is room. Every new
    // command does this first; an owner's main-queue timer calls it so the last commands of a burst
    // do not wait for the next one.
    void flushCommands();

private:
    struct RunningNote {
        au::AUMIDIEvent header;
    };

    // Main side.
    void push(const PlayerCommand& c);
    void pushLive(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t length = 3);
    void handOver(PlayerCommand::Kind kind, std::shared_ptr<PlayerFile> file, double number = 0.0);
    void collectFiles();
    std::shared_ptr<PlayerFile> makeFile(AUMIDIEventList events) const;
    // File conversion, on the calling thread.
    void createSequence();
    // `sequence` = the file at `url`, its tracks as the file has them, and its node tree.
    void readFile(const fnd::URL& url);
    AUMIDIEventList convertSequence();
    // True once the render thread has swapped the pending file in.
    bool pendingTaken() const { return pendingMain_ && currentPub_.load() == pendingMain_.get(); }
    // The file the render thread plays or is about to play.
    const PlayerFile& viewFile() const { return pendingTaken() ? *pendingMain_ : *mainFile_; }
    void adoptPending();

    // Render side.
    std::size_t applyCommands(std::size_t& lastStart, bool& anyLive);
    void rewindRender();
    void stopRender();
    void publish();
    void emit(const au::AUMIDIEvent& header, au::AUEventSampleTime time, const std::uint8_t* extra = nullptr);
    void endRunningNotes(au::AUEventSampleTime time);
    void track(const au::AUMIDIEvent& h);
    void warn(bool future, au::AUEventSampleTime time, au::AUEventSampleTime bound, au::AUEventSampleTime expected,
              au::AUEventSampleTime sliceEnd, double speed);

    // Main-side state.
    double samplerate_ = 48000.0;
    std::optional<fnd::URL> currentFile_;
    std::uint8_t currentChannel_ = 0;
    std::uint8_t cable_ = 1;
    bool isLoadPending_ = false;
    std::shared_ptr<PlayerFile> mainFile_;     // the file the render thread plays (or will)
    std::shared_ptr<PlayerFile> pendingMain_;  // a file waiting for the next wrap
    struct Handed {
        std::shared_ptr<PlayerFile> file;
        std::size_t seq;
    };
    std::deque<Handed> handed_;
    std::deque<PlayerCommand> overflow_;
    std::size_t pushed_ = 0;

    // Shared.
    std::atomic<AUMIDISequencerDelegate*> delegate_{nullptr};
    std::atomic<double> tempoFactor_{1.0};
    std::atomic<double> tempoRate_{1.0};
    std::atomic<bool> stopped_{true};
    PlayerCommandRing ring_;
    std::atomic<std::size_t> consumed_{0};
    std::atomic<const PlayerFile*> currentPub_{nullptr};
    std::atomic<const PlayerFile*> pendingPub_{nullptr};
    std::atomic<double> positionVPub_{0.0};
    std::atomic<std::int64_t> indexPub_{0};
    std::atomic<std::int64_t> sampleTimePub_{0};
    std::atomic<std::int64_t> startTimePub_{0};
    std::atomic<std::int64_t> loopCountPub_{0};
    std::atomic<std::int64_t> runningPub_{0};
    // The running notes for readers: the render thread rewrites them between two steps of the
    // sequence number (odd while it writes); a reader copies them until it sees the same even number
    // before and after.
    struct PublishedNote {
        std::atomic<std::int64_t> time{0};
        std::atomic<std::uint64_t> bytes{0};  // data[0..2], cable, event type
    };
    std::unique_ptr<PublishedNote[]> runningNotesPub_;
    std::atomic<std::size_t> runningNotesPubCount_{0};
    std::atomic<std::uint64_t> runningNotesSeq_{0};

    // Render-side state.
    const PlayerFile* file_ = nullptr;
    const PlayerFile* pending_ = nullptr;
    bool playing_ = false;
    bool stopResetsDue_ = false;
    bool firstSlice_ = true;  // no slice processed yet
    std::atomic<bool> settingsLeadFirstSlice_{false};
    bool ended_ = false;  // stopped by the end of the file; the position stays past the end
    double sequencerPositionV_ = 0.0;  // keeps its fraction
    std::int64_t sequencerPosition_ = 0;
    std::int64_t sequencerStartTime_ = 0;
    std::int64_t currentEventIndex_ = 0;
    std::int64_t currentSampleTime_ = 0;
    std::int64_t currentFrames_ = 512;
    std::int64_t pausedSampletime_ = 0;
    std::int64_t suspendTime_ = 0;
    std::int64_t loopCount_ = 0;
    RenderEventArena arena_;
    std::vector<RunningNote> running_;
    std::size_t runningCount_ = 0;
    bool arenaFull_ = false;
    // A crowded moment is being caught up: the walk stopped at a slice's budget, and the messages it
    // left are placed at the start of the following slices instead of counting as late.
    bool catchingUp_ = false;
    void endCatchingUp();
    std::uint64_t deferred_ = 0;         // total
    std::uint64_t deferredMoment_ = 0;   // of the moment being caught up
    std::int64_t latestDeferral_ = 0;    // frames, of that moment
    std::atomic<std::uint64_t> deferredPub_{0};
};

}  // namespace zq
