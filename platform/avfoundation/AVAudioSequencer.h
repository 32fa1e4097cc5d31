#pragma once
// The engine's sequencer: plays a standard MIDI file into audio units attached to an audio engine.
// Loading parses the file (through the music-sequence service) into per-track lists of MIDI
// messages placed in seconds through the file's tempo map. While playing, the sequencer hooks into
// the engine's render cycle: before each slice it schedules the messages that fall into the slice
// on each track's destination unit, at their own sample times.
//
// Threads: loading, routing and the transport run on the caller's thread; delivery runs on the
// render thread and allocates nothing, takes no lock and does no I/O. Transport requests reach the
// render thread through atomics and take effect at the next slice. An engine in manual rendering
// mode is the sequencer's clock in tests: each `renderOffline` call advances it by that slice.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioUnit.h"
#include "platform/avfoundation/drivers/OfflineRenderRules.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/URL.h"

namespace av {

using AVMusicTimeStamp = double;  // beats
using AVMusicSequenceLoadOptions = std::uint32_t;
constexpr AVMusicSequenceLoadOptions AVMusicSequenceLoadSMF_PreserveTracks = 0;
constexpr AVMusicSequenceLoadOptions AVMusicSequenceLoadSMF_ChannelsToTracks = 1;

class AVAudioSequencer;

namespace detail {

// Beats <-> seconds through a list of tempo changes (120 beats per minute before the first one).
class SequencerTempoMap {
public:
    struct Segment {
        double beat;
        double seconds;
        double secondsPerBeat;
    };
    SequencerTempoMap();
    // Changes as (beat, beats per minute); unsorted input is sorted, non-positive tempos are ignored.
    explicit SequencerTempoMap(std::vector<std::pair<double, double>> changes);
    double secondsForBeats(double beats) const;
    double beatsForSeconds(double seconds) const;

private:
    std::vector<Segment> segments_;  // sorted by beat, first at beat 0
};

// One MIDI message of a track, placed in seconds from the start of the file.
struct SequencerEvent {
    double seconds;
    std::uint32_t offset;  // into the track's byte pool
    std::uint16_t length;
    au::OrderAtOneTime order;
};

}  // namespace detail

class AVMusicTrack {
public:
    // The unit the track's messages go to; none drops them. The node should be attached to the
    // sequencer's engine and connected, or its unit never renders what it is sent.
    std::shared_ptr<AVAudioUnit> destinationAudioUnit() const { return destination_; }
    void setDestinationAudioUnit(std::shared_ptr<AVAudioUnit> unit);

    AVMusicTimeStamp lengthInBeats() const { return lengthInBeats_; }
    double lengthInSeconds() const { return lengthInSeconds_; }
    bool isMuted() const { return muted_.load(std::memory_order_relaxed); }
    void setMuted(bool muted) { muted_.store(muted, std::memory_order_relaxed); }
    // Messages the track holds (a note gives two).
    std::size_t eventCount() const { return events_.size(); }
    bool isTempoTrack() const { return tempoTrack_; }

private:
    friend class AVAudioSequencer;

    // The sequencer's count of render passes, to wait for a slice that may still send to the old unit.
    std::shared_ptr<const std::atomic<std::uint64_t>> renderPass_;
    bool tempoTrack_ = false;
    std::vector<detail::SequencerEvent> events_;  // sorted by time, at one time as au::OrderAtOneTime says
    std::vector<std::uint8_t> bytes_;
    AVMusicTimeStamp lengthInBeats_ = 0;
    double lengthInSeconds_ = 0;
    std::shared_ptr<AVAudioUnit> destination_;
    std::atomic<const au::AUScheduleMIDIEventBlock*> schedule_{nullptr};
    std::atomic<bool> muted_{false};

    // Render thread only.
    std::array<std::uint64_t, 32> sounding_{};  // bit per channel * 128 + note
};

class AVAudioSequencer final : private AVAudioEngineRenderObserver {
public:
    // Bound to `engine` (not null) for its whole life.
    explicit AVAudioSequencer(std::shared_ptr<AVAudioEngine> engine);
    ~AVAudioSequencer() override;
    AVAudioSequencer(const AVAudioSequencer&) = delete;
    AVAudioSequencer& operator=(const AVAudioSequencer&) = delete;

    const std::shared_ptr<AVAudioEngine>& engine() const { return engine_; }

    // Replaces what is loaded (stopping playback first) by the file's content. A file that does not
    // read changes nothing; the error says why.
    fnd::Result<void> load(const fnd::URL& fileURL, AVMusicSequenceLoadOptions options);
    fnd::Result<void> load(std::span<const std::uint8_t> data, AVMusicSequenceLoadOptions options);

    // The loaded tracks in file (or channel) order, and the tempo track (null before a load).
    const std::vector<std::shared_ptr<AVMusicTrack>>& tracks() const { return tracks_; }
    const std::shared_ptr<AVMusicTrack>& tempoTrack() const { return tempoTrack_; }
    // Title and copyright of the file when it has them ("title", "copyright"); free to change.
    fnd::PlistDictionary& userInfo() { return userInfo_; }
    const fnd::PlistDictionary& userInfo() const { return userInfo_; }

    double secondsForBeats(AVMusicTimeStamp beats) const { return tempoMap_->secondsForBeats(beats); }
    AVMusicTimeStamp beatsForSeconds(double seconds) const { return tempoMap_->beatsForSeconds(seconds); }

    // Everything is parsed at load already; kept for callers that prepare before starting.
    void prepareToPlay() {}
    // Fails when nothing is loaded or the engine is not running.
    fnd::Result<void> start();
    // Stops at the current position; sounding notes get their note-off at the next slice.
    void stop();
    bool isPlaying() const { return playing_.load(std::memory_order_acquire); }

    // Position in the file; setting it while playing jumps there at the next slice.
    AVMusicTimeStamp currentPositionInBeats() const { return beatsForSeconds(currentPositionInSeconds()); }
    void setCurrentPositionInBeats(AVMusicTimeStamp beats);
    double currentPositionInSeconds() const;
    void setCurrentPositionInSeconds(double seconds);

    // Playback speed: 2 plays twice as fast. Values at or below 0 (and non-finite ones) are refused.
    float rate() const { return rate_.load(std::memory_order_relaxed); }
    void setRate(float rate);

    // Messages of crowded moments played in a later slice than their own: at most
    // au::kScheduledMessagesPerSlice go to the units in one slice, the rest follow in the next ones.
    // The piece waits for them: what follows plays that much later.
    std::uint64_t deferredMessageCount() const { return pacer_.ledger().count(); }
    // Those messages' count, the longest delay, the end (in the engine's sample time) of the last slice
    // one of them went into, and how much later the piece plays.
    const CrowdLedger& crowd() const { return pacer_.ledger(); }
    // After a slice: messages whose time had come still wait for the next slices (the slice was full).
    bool hasWaitingMessages() const { return waiting_.load(std::memory_order_relaxed); }

    // Messages of the loaded file too long to be played (64 KiB and more: system-exclusive messages), left
    // out at the load: how many, and the first one's time and length.
    struct LongMessages {
        std::size_t count = 0;
        double firstSeconds = 0;
        std::size_t firstLength = 0;
    };
    const LongMessages& messagesTooLong() const { return tooLong_; }

private:
    friend class AVMusicTrack;

    // What the render thread plays: swapped in whole by a load, freed once the render thread let go.
    struct Loaded {
        struct Ref {
            std::uint32_t track, event;
        };
        std::vector<std::shared_ptr<AVMusicTrack>> tracks;
        // Every track's messages in the order they play, across tracks as within one.
        std::vector<Ref> order;
        std::size_t cursor = 0;  // render thread: the next message of `order`
    };
    static const detail::SequencerEvent& eventAt(const Loaded& loaded, Loaded::Ref r) {
        return loaded.tracks[r.track]->events_[r.event];
    }

    void engineWillRender(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, double sampleRate) override;
    fnd::Result<void> loadSequence(const au::MusicSequence& sequence);
    void replaceLoaded(std::unique_ptr<Loaded> loaded);
    static void waitForRenderPass(const std::atomic<std::uint64_t>& pass);
    void waitForRenderPass() const { waitForRenderPass(*renderPass_); }
    void requestPosition(double seconds);
    // Render thread.
    void silence(AVMusicTrack& track, au::AUEventSampleTime when);
    void seekTracks(Loaded& loaded, double seconds);
    void deliver(AVMusicTrack& track, const detail::SequencerEvent& event, au::AUEventSampleTime when);

    std::shared_ptr<AVAudioEngine> engine_;
    std::vector<std::shared_ptr<AVMusicTrack>> tracks_;
    std::shared_ptr<AVMusicTrack> tempoTrack_;
    std::shared_ptr<const detail::SequencerTempoMap> tempoMap_;
    fnd::PlistDictionary userInfo_;
    LongMessages tooLong_;
    std::vector<std::unique_ptr<Loaded>> owned_;  // the current one last, before it retired ones
    std::atomic<Loaded*> loaded_{nullptr};

    // Caller's side of the transport.
    std::atomic<bool> playing_{false};
    std::atomic<float> rate_{1.0f};
    std::atomic<double> requestedSeconds_{0.0};
    std::atomic<std::uint64_t> seekGeneration_{0};

    // Render thread's side; published for the position queries.
    std::atomic<double> renderSeconds_{0.0};
    std::atomic<std::uint64_t> renderSeekGeneration_{0};
    CrowdPacer pacer_;  // also where the piece is since the anchor, in frames
    std::atomic<bool> waiting_{false};
    // Odd while a slice is being delivered; shared with the tracks.
    std::shared_ptr<std::atomic<std::uint64_t>> renderPass_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<Loaded*> renderHeld_{nullptr};   // the Loaded the render thread may still touch
    Loaded* renderLoaded_ = nullptr;
    bool renderPlaying_ = false;
    float renderRate_ = 1.0f;
    double renderSampleRate_ = 0.0;
    double anchorSeconds_ = 0.0;  // file position where the current run of slices began
};

}  // namespace av
