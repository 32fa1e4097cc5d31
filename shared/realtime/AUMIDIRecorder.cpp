#include "shared/realtime/AUMIDIRecorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/audiotoolbox/MusicSequence.h"
#include "shared/midi/Globals.h"
#include "shared/midi/MIDISequence.h"

namespace zq {

namespace {

std::string describe(const au::AUMIDIEvent& e) {
    return fmt::format("AUMIDIEvent(next: {}, eventSampleTime: {}, eventType: {}, reserved: {}, length: {}, cable: {}, "
                       "data: ({}, {}, {}))",
                       e.next ? "some" : "nil", e.eventSampleTime, e.eventType, e.reserved, e.length, e.cable,
                       e.data[0], e.data[1], e.data[2]);
}

}  // namespace

AUMIDIRecorder::AUMIDIRecorder() {
    setAutoClear(false);
    reset();
}

void AUMIDIRecorder::reset() {
    AUMIDIMonitor::reset();
    startTime_ = 0;
    eventPosition_ = 0;
    isStarted_ = false;
}

void AUMIDIRecorder::setSamplerate(float rate) {
    if (rate > 0.0f) samplerate_ = rate;
}

void AUMIDIRecorder::start(std::int64_t time) {
    clearMonitoring();
    startTime_ = time;
    isStarted_ = true;
}

void AUMIDIRecorder::stop() {
    startTime_ = 0;
    eventPosition_ = 0;
    isStarted_ = false;
}

void AUMIDIRecorder::pause() {}

void AUMIDIRecorder::record(const AUMIDIEventEx& event) {
    if (!isStarted_) return;
    const au::AUMIDIEvent h = event.event();
    // Notes on key 0 are notes like any other and are recorded too.
    const auto position = h.eventSampleTime - startTime_.load();
    eventPosition_ = position;
    AUMIDIEventEx copy(h.eventType, event.data(), event.length(), position);
    au::AUMIDIEvent c = copy.event();
    c.length = h.length;
    c.cable = h.cable;
    c.reserved = h.reserved;
    copy.setEvent(c);
    debugprint("AUMIDIRecorder::record() : Recorded MIDI event: " + describe(copy.event()));
    addMonitoring(copy);
}

std::int64_t AUMIDIRecorder::getPosition() const { return eventPosition_; }
std::int64_t AUMIDIRecorder::getCount() { return getSize(); }
std::int64_t AUMIDIRecorder::getStartTime() const { return startTime_; }
bool AUMIDIRecorder::isRecording() const { return isStarted_; }

void AUMIDIRecorder::save(const fnd::URL& url) {
    if (getSize() == 0) {
        safeprint("AUMIDIRecorder::save() : ERROR: The recorder list is empty.");
        return;
    }
    sort();
    const auto events = getEvents();
    auto sequence = MIDISequence16::make();
    sequence->setTempo(120.0);
    if (!sequence->musicSequence) {
        safeprint("MIDISequence::Fehler: MusicSequence konnte nicht initialisiert werden.");
        return;
    }
    const double samplesPerBeat = samplerate_ * 0.5;
    struct Open {
        std::uint8_t channel, key, velocity;
        double start;
    };
    std::vector<Open> open;
    double lastBeat = 0.0;
    auto trackFor = [&](std::uint8_t channel) { return sequence->getTrack(channel); };
    for (const auto& e : events) {
        const std::uint32_t n = e->length();
        if (n < 2) continue;
        const std::uint8_t* d = e->data();
        const std::uint8_t s = d[0];
        const double beat = static_cast<double>(std::max<std::int64_t>(e->pEvent()->eventSampleTime, 0)) / samplesPerBeat;
        lastBeat = std::max(lastBeat, beat);
        const std::uint8_t kind = s & 0xF0;
        const std::uint8_t ch = s & 0x0F;
        if (s == 0xF7 || s == 0xFD) continue;
        if (s == 0xF0) {
            std::vector<std::uint8_t> raw(sizeof(std::uint32_t) + n);
            auto* r = reinterpret_cast<au::MIDIRawData*>(raw.data());
            r->length = n;
            std::copy(d, d + n, r->data);
            au::MusicTrackNewMIDIRawDataEvent(trackFor(0), beat, r);
        } else if (kind == 0x90 && n >= 3 && d[2] > 0) {
            open.push_back({ch, d[1], d[2], beat});
        } else if (kind == 0x80 || kind == 0x90) {
            auto it = std::find_if(open.begin(), open.end(), [&](const Open& o) { return o.channel == ch && o.key == d[1]; });
            if (it == open.end()) continue;
            au::MIDINoteMessage m{ch, d[1], it->velocity, static_cast<std::uint8_t>(kind == 0x80 && n >= 3 ? d[2] : 0),
                                  static_cast<float>(beat - it->start)};
            au::MusicTrackNewMIDINoteEvent(trackFor(ch), it->start, &m);
            open.erase(it);
        } else if (s >= 0x80) {
            au::MIDIChannelMessage m{s, d[1], static_cast<std::uint8_t>(n >= 3 ? d[2] : 0), 0};
            au::MusicTrackNewMIDIChannelEvent(trackFor(ch), beat, &m);
        }
    }
    // Notes still held at the end last until the last recorded event.
    for (const Open& o : open) {
        au::MIDINoteMessage m{o.channel, o.key, o.velocity, 0, static_cast<float>(lastBeat - o.start)};
        au::MusicTrackNewMIDINoteEvent(trackFor(o.channel), o.start, &m);
    }
    const au::OSStatus status = au::MusicSequenceFileCreate(sequence->musicSequence, url, au::kMusicSequenceFile_MIDIType,
                                                            au::kMusicSequenceFileFlags_EraseFile, 0);
    if (status != 0) {
        safeprint(fmt::format("MIDISequence::Fehler: Die MIDI Datei konnte nicht gespeichert werden. : {}", status));
        sequence->checkStatus(status);
    }
}

}  // namespace zq
