#pragma once
// The instrument's player as the unit uses it: per render call it hands over the events it produces
// for the slice (live events queued by the controller operations and the parameter routing, and the
// MIDI file's events once a file player is behind it), its special records (tempo), and it takes
// the transport calls. `LiveEventPlayer` carries the live events only; a MIDI-file player takes its
// place behind the same interface.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/audiotoolbox/AUAudioUnitEventQueue.h"
#include "platform/audiotoolbox/AURenderEvent.h"
#include "platform/foundation/URL.h"
#include "shared/realtime/RenderEventList.h"

namespace zq {

class InstrumentPlayer {
public:
    virtual ~InstrumentPlayer() = default;

    // Render thread: the slice's events (times may be relative to the immediate marker), or null.
    virtual const au::AURenderEvent* process(au::AUEventSampleTime time, au::AUAudioFrameCount frames) = 0;
    // Render thread: records the player set aside (tempo records 0xFD 0x51 ...); the unit empties it.
    virtual SpecialEventList* specialEvents() = 0;

    // Queues a three-byte live message for the next render call, on MIDI cable 0. A controller
    // change does not end the notes the player is sounding.
    virtual void sendEvent(std::uint8_t channel, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) = 0;

    virtual double tempoFactor() const = 0;
    virtual void setTempoFactor(double factor) = 0;
    virtual double tempoRate() const = 0;
    virtual void setTempoRate(double rate) = 0;
    virtual double samplerate() const = 0;
    virtual void setSamplerate(double rate) = 0;

    // Transport. Players without a file accept the calls and have nothing to play.
    virtual void start(std::int64_t time) = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual bool isStopped() const = 0;
    virtual void seekToPosition(double value) = 0;
    virtual bool loadMIDIFile(const fnd::URL& url) = 0;
    virtual std::optional<fnd::URL> currentFile() const = 0;
    virtual std::int64_t durationInSamples() const = 0;
    virtual std::int64_t positionInSamples() const = 0;
};

// The tempo factor of a tempo record [0xFD, 0x51, bpm, 0xFF, 0x51, 0x03, t2, t1, t0] whose bytes 6-8
// hold tempo x 500000 (high bytes): tempo / 120, within 0.1-10. Nothing for any other record or a
// record shorter than nine bytes.
std::optional<double> tempoFactorFromRecord(const std::uint8_t* bytes, std::size_t length);

class LiveEventPlayer final : public InstrumentPlayer {
public:
    LiveEventPlayer();

    const au::AURenderEvent* process(au::AUEventSampleTime time, au::AUAudioFrameCount frames) override;
    SpecialEventList* specialEvents() override { return &special_; }
    void sendEvent(std::uint8_t channel, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) override;

    double tempoFactor() const override { return tempoFactor_.load(std::memory_order_relaxed); }
    void setTempoFactor(double factor) override { tempoFactor_.store(factor, std::memory_order_relaxed); }
    double tempoRate() const override { return tempoRate_.load(std::memory_order_relaxed); }
    void setTempoRate(double rate) override { tempoRate_.store(rate, std::memory_order_relaxed); }
    double samplerate() const override { return samplerate_.load(std::memory_order_relaxed); }
    void setSamplerate(double rate) override { samplerate_.store(rate, std::memory_order_relaxed); }

    void start(std::int64_t) override { stopped_ = false; }
    void stop() override { stopped_ = true; }
    void pause() override { stopped_ = true; }
    void resume() override { stopped_ = false; }
    bool isStopped() const override { return stopped_; }
    void seekToPosition(double) override {}
    bool loadMIDIFile(const fnd::URL& url) override;
    std::optional<fnd::URL> currentFile() const override { return std::nullopt; }
    std::int64_t durationInSamples() const override { return 0; }
    std::int64_t positionInSamples() const override { return 0; }

    std::uint64_t droppedLiveEvents() const { return live_.droppedCount(); }

private:
    au::AUAudioUnitEventQueue live_{4096};
    SpecialEventList special_{16};
    std::atomic<double> tempoFactor_{1.0};
    std::atomic<double> tempoRate_{1.0};
    std::atomic<double> samplerate_{48000.0};
    std::atomic<bool> stopped_{true};
};

}  // namespace zq
