/*
 * Records MIDI events with times counted from the start of the recording and turns them into a
 * MIDI file. start empties the inherited input list and opens recording, record adds retimed
 * copies through addMonitoring, and stop closes recording but leaves the list alone. save then
 * sorts that list and feeds it through a freshly made MIDIRecorder.
 */
#include "shared/realtime/AUMIDIRecorder.h"

#include <fmt/format.h>

#include "shared/midi/Globals.h"

namespace zq {

namespace {

std::string describe(const au::AUMIDIEvent& e) {
    return fmt::format("AUMIDIEvent(next: {}, eventSampleTime: {}, eventType: {}, reserved: {}, length: {}, cable: {}, "
                       "data: ({}, {}, {}))",
                       e.next ? "some" : "nil", e.eventSampleTime, e.eventType, e.reserved, e.length, e.cable,
                       e.data[0], e.data[1], e.data[2]);
}

}  // namespace

AUMIDIRecorder::AUMIDIRecorder() : recorder(MIDIRecorder::make()) {
    // Without this the monitor would drop the oldest events once more than MAXEVENTS are held, and
    // a long recording would lose its beginning.
    setAutoClear(false);
    reset();
    recorder->setTempoValue(120.0);
}

void AUMIDIRecorder::reset() {
    AUMIDIMonitor::reset();
    startTime_ = 0;
    eventPosition_ = 0;
    isStarted_ = false;
}

void AUMIDIRecorder::setSamplerate(float rate) {
    // Zero, negative and not-a-number rates fail this test and leave the previous rate in force.
    if (rate > 0.0f) samplerate_ = rate;
}

void AUMIDIRecorder::start(std::int64_t time) {
    clearMonitoring();
    // The start time is stored before the flag, so a record call that sees the flag set subtracts
    // the new start time and not the old one.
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
    // Note-ons and note-offs on key 0 are not recorded.
    const std::uint32_t n = event.length();
    const std::uint8_t kind = n > 0 ? event.data()[0] & 0xF0 : 0;
    if ((kind == 0x80 || kind == 0x90) && n > 1 && event.data()[1] == 0) return;
    // With a start at 48000, an event at 72000 is stored at 24000, which is half a second at 48
    // kHz.
    const auto position = h.eventSampleTime - startTime_.load();
    eventPosition_ = position;
    AUMIDIEventEx copy(h.eventType, event.data(), event.length(), position);
    // The constructor was given just type, bytes and time, so the remaining header fields are
    // carried over by hand and written back with setEvent.
    au::AUMIDIEvent c = copy.event();
    c.length = h.length;
    c.cable = h.cable;
    c.reserved = h.reserved;
    copy.setEvent(c);
    // A meta record keeps its meta type (and a tempo record its tempo) for the file.
    copy.meta = event.meta;
    copy.duration = event.duration;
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
    // A new recorder for each save keeps the events of an earlier save out of this file.
    recorder = MIDIRecorder::make();
    recorder->setTempoValue(120.0);
    // Sample positions become beats at the rate they were recorded at.
    recorder->setSampleRate(samplerate_);
    recorder->start();
    // This reorders the kept list itself, so getEvents returns time order from here on.
    sort();
    for (const auto& event : getEvents()) recorder->addAUMIDIEvent(*event);
    recorder->stop();
    recorder->saveToFile(url);
}

}  // namespace zq
