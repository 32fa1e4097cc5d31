/*
 * Records live MIDI input into the tracks of a sequence. Events arrive by one of two routes:
 * noteOn and noteOff stamp them with a clock, while the AtSamplePosition methods take a sample
 * time from the caller; addAUMIDIEvent decodes raw event bytes and feeds the second route. Both
 * routes turn time into beats and keep sounding notes in the shared list `notes` until the
 * matching note-off gives them a length. Recording needs start first, since the event methods drop
 * input while isStarted is false.
 */
#include "shared/midi/MIDIRecorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "platform/foundation/Format.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// The value counts from the epoch of the system clock, so only the difference between two readings
// means anything here.
double systemSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Casting a double that does not fit into an integer is undefined behaviour, so NaN becomes 0 and
// values out of range stop at the nearest limit.
std::int64_t truncateToInt64(double v) {
    if (!(v == v)) return 0;
    // This is 2 to the power of 63. The largest int64 is one less and has no exact double, hence
    // the comparison with >= before the cast.
    constexpr double kMax = 9.2233720368547748e18;
    if (v >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (v <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// The tempo of a tempo record: its `duration` holds it exactly; a copy that lost that field still
// carries tempo x 500000 in bytes 6-8 (the top 24 bits), good to a thousandth of a beat per minute.
double recordedTempo(double duration, const std::uint8_t* bytes) {
    if (duration > 0.0 && std::isfinite(duration)) return duration;
    // Reads up to bytes[8], so the caller must have checked for nine bytes. The casts come before
    // the shifts because a first byte of 0x80 or more would overflow a signed int.
    const std::uint32_t n = (std::uint32_t(bytes[6]) << 24) | (std::uint32_t(bytes[7]) << 16) |
                            (std::uint32_t(bytes[8]) << 8);
    // Rounding hides the lost low byte, worth at most 255 / 500000. For 125.5 the product is
    // 62750000; without its low byte it is 62749952, which gives 125.499904 and rounds back to
    // 125.5.
    return std::round(n / 500000.0 * 1000.0) / 1000.0;
}

}  // namespace

// Construction has two steps, and init supplies the clock and the tracks. The shared_ptr takes
// ownership first, so the object is released if init throws.
std::shared_ptr<MIDIRecorder> MIDIRecorder::make() {
    std::shared_ptr<MIDIRecorder> recorder(new MIDIRecorder());
    recorder->init();
    return recorder;
}

void MIDIRecorder::init() {
    clock = systemSeconds;
    MIDISequence::init();
    // Sixteen matches the number of MIDI channels; noteOff looks up its track by channel number.
    maxTracks = 16;
    create(16);
}

// Gate at the top of the event methods. It also reports each event that arrives while the recorder
// is stopped, so a busy input prints one line per event.
bool MIDIRecorder::taking() {
    if (!isStarted) safeprint("Warnung: Der MIDI Recorder wurde angehalten, empfängt aber Ereignisse.");
    return isStarted;
}

// Both setters write the same field, but the two routes read it differently: currentBeatPosition
// adds it to elapsed seconds, samplePositionToBeats truncates it and subtracts it as a sample
// time.
void MIDIRecorder::setBeatPosition(double position) { startPosition = position; }
void MIDIRecorder::setStartPosition(double sampletime) { setBeatPosition(sampletime); }

// Leaves startPosition alone, so it can be set beforehand. Events already in the tracks stay as
// well; reset is what empties them.
void MIDIRecorder::start() {
    startTime = clock ? clock() : systemSeconds();
    isStarted = true;
    notes.clear();
}

// Notes still held are discarded, not written with a shortened length. Unlike stop, this keeps
// startPosition for the next start.
void MIDIRecorder::pause() {
    isStarted = false;
    notes.clear();
}

void MIDIRecorder::stop() {
    isStarted = false;
    startTime = 0.0;
    startPosition = 0.0;
    notes.clear();
}

// Empties the tracks but keeps the track objects, and touches neither isStarted nor the held
// notes.
void MIDIRecorder::reset() {
    if (!sequenceNode) return;
    if (sequenceNode->tempoTrack) sequenceNode->tempoTrack->clear();
    for (const auto& track : sequenceNode->tracks)
        if (track) track->clear();
}

double MIDIRecorder::currentBeatPosition() {
    const double now = clock ? clock() : systemSeconds();
    // With startPosition 0 and a beatsFactor of 2, a call 1.5 seconds after start gives 3 beats.
    // tempoFactor plays no part on this route.
    const double position = (now - startTime + startPosition) * beatsFactor;
    safeprint("Info: Momentane Position ist: " + fnd::shortest(position));
    return position;
}

// The lower limit also keeps the division by tempoFactor in samplePositionToBeats away from zero.
void MIDIRecorder::setTempofactor(double value) { tempoFactor = std::clamp(value, 0.1, 10.0); }

void MIDIRecorder::setTempoValue(double value) {
    tempo = std::clamp(value, 12.0, 1200.0);
    // 120 is the neutral tempo with factor 1: 90 gives 0.75, and a value of 5 is raised to 12 and
    // gives 0.1.
    tempoFactor = std::clamp(tempo / 120.0, 0.1, 10.0);
    setTempo(value);
}

void MIDIRecorder::setSampleRate(double value) {
    // Zero, negative, infinite and NaN rates are ignored and the previous rate stays in force.
    if (value > 0.0 && std::isfinite(value)) sampleRate = value;
}

double MIDIRecorder::samplePositionToBeats(std::int64_t sampletime) const {
    const std::int64_t p = truncateToInt64(startPosition);
    // With a start position of 0, 24000 samples per beat and a factor of 2, sample 96000 gives 4 *
    // 0.5 = 2 beats. A time before the start position gives a negative result.
    return (1.0 / tempoFactor) * (static_cast<double>(sampletime - p) / samplesPerBeat());
}

// ---------------------------------------------------------------------------------------------
// Wall clock

void MIDIRecorder::noteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity) {
    if (!taking()) return;
    auto pending = std::make_shared<Note>();
    // duration is left alone here: a value of 0 is what marks a note as still sounding when
    // noteOff searches the list.
    pending->position = currentBeatPosition();
    pending->channel = channel;
    pending->number = note;
    pending->velocity = velocity;
    notes.push_back(std::move(pending));
}

void MIDIRecorder::noteOff(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity) {
    if (!taking()) return;
    const double end = currentBeatPosition();
    // The loop erases from `notes`, which would invalidate its iterators, so it walks a copy.
    // Every open note with this channel and key is closed, all at the same end time; the sample
    // route closes only one.
    const auto snapshot = notes;
    bool matched = false;
    for (const auto& pending : snapshot) {
        if (pending->channel != channel || pending->number != note || pending->duration != 0.0) continue;
        matched = true;
        pending->release = velocity;
        pending->duration = end - pending->position;
        auto event = std::make_shared<MidiNoteEvent>();
        event->channel = pending->channel;
        event->position = pending->position;
        event->duration = static_cast<float>(end - pending->position);
        event->number = pending->number;
        event->velocity = pending->velocity;
        event->releaseVelocity = velocity;
        // Without a sequence or a track for the channel the event is not stored, yet
        // createNoteMessage still receives it and the held note is removed.
        if (sequenceNode)
            if (auto track = sequenceNode->getTrack(channel)) track->addEvent(event);
        createNoteMessage(event);
        notes.erase(std::find(notes.begin(), notes.end(), pending));
    }
    if (!matched) safeprint("Warnung: Eine OFF Note konnte nicht zugeordnet werden.");
}

void MIDIRecorder::controller(std::uint8_t, std::uint8_t, std::uint8_t) {}

// ---------------------------------------------------------------------------------------------
// Sample time

void MIDIRecorder::noteOnAtSamplePosition(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity,
                                          std::int64_t position) {
    if (!taking()) return;
    auto pending = std::make_shared<Note>();
    pending->position = samplePositionToBeats(position);
    // The raw sample time is kept beside the beat position so that the note-off can measure the
    // length in whole samples, free of rounding.
    pending->samplePosition = position;
    pending->channel = channel;
    pending->number = note;
    pending->velocity = velocity;
    notes.push_back(std::move(pending));
}

void MIDIRecorder::noteOffAtSamplePosition(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity,
                                           std::int64_t position) {
    if (!taking()) return;
    // Finds the oldest open note first: after two note-ons at samples 0 and 100, a note-off at 200
    // ends the one from 0 and the other stays open.
    auto it = std::find_if(notes.begin(), notes.end(), [&](const std::shared_ptr<Note>& n) {
        return n->channel == channel && n->number == note && n->duration == 0.0;
    });
    if (it == notes.end()) {
        safeprint("Warnung: Eine OFF Note " + std::to_string(note) + " auf Kanal " + std::to_string(channel) +
                  " konnte nicht zugeordnet werden, an position " + std::to_string(position) + ".");
        return;
    }
    // Copies the pointer out of the list, because the erase calls below invalidate `it` while the
    // note is still needed.
    const std::shared_ptr<Note> pending = *it;
    pending->sampleDuration = position - pending->samplePosition;
    // A note must last at least one sample. On and off both at sample 4800 give 0, and the note is
    // dropped without an event.
    if (pending->sampleDuration < 1) {
        safeprint("Warnung: MIDI Note mit der Länge 0 oder negativ wurde entfernt.");
        notes.erase(it);
        return;
    }
    pending->release = velocity;
    const double end = samplePositionToBeats(position);
    pending->duration = end - pending->position;
    // Can be reached although the sample length is positive, for instance if the start position
    // moved between on and off. The note is reported but still recorded.
    if (pending->duration <= 0.0)
        safeprint("ERROR: Die Dauer der Note ist " + fnd::shortest(pending->duration) + ", von " +
                  fnd::shortest(pending->position) + " bis " + fnd::shortest(end) + ".");
    notes.erase(it);
    createNoteEvent(pending->position, pending->channel, pending->number, pending->velocity, pending->release,
                    static_cast<float>(pending->duration));
}

void MIDIRecorder::controllerAtSamplePosition(std::uint8_t channel, std::uint8_t number, std::uint8_t value,
                                              std::int64_t position) {
    if (!taking()) return;
    createControllerEvent(samplePositionToBeats(position), channel, number, value);
}

void MIDIRecorder::polyPressureAtSamplePosition(std::uint8_t channel, std::uint8_t number, std::uint8_t value,
                                                std::int64_t position) {
    if (!taking()) return;
    createPolyphonicPressureEvent(samplePositionToBeats(position), channel, number, value);
}

// number and value are the two data bytes in wire order, low 7 bits first. The centre position
// 0x2000 arrives as 0 and 64.
void MIDIRecorder::pitchWheelAtSamplePosition(std::uint8_t channel, std::uint8_t number, std::uint8_t value,
                                              std::int64_t position) {
    if (!taking()) return;
    createPitchWheelEvent(samplePositionToBeats(position), channel, number, value);
}

// Channel pressure has a single data byte, which arrives in number; the value is ignored. Program
// changes below work the same way.
void MIDIRecorder::aftertouchAtSamplePosition(std::uint8_t channel, std::uint8_t number, std::uint8_t /*value*/,
                                              std::int64_t position) {
    if (!taking()) return;
    createAfterTouchEvent(samplePositionToBeats(position), channel, number);
}

void MIDIRecorder::programChangeAtSamplePosition(std::uint8_t channel, std::uint8_t number, std::uint8_t /*value*/,
                                                 std::int64_t position) {
    if (!taking()) return;
    createProgramChangeEvent(samplePositionToBeats(position), channel, number);
}

void MIDIRecorder::sysexAtSamplePosition(std::int64_t length, const Bytes& data, std::int64_t position) {
    if (!taking()) return;
    // The event stores its length in 16 bits, so the value is limited before the narrowing cast:
    // 70000 becomes 65535 instead of wrapping to 4464.
    const auto count = static_cast<std::uint16_t>(std::clamp<std::int64_t>(length, 0, 65535));
    createSysExEvent(samplePositionToBeats(position), count, data);
}

void MIDIRecorder::metaAtSamplePosition(std::int64_t length, const Bytes& data, std::int64_t position,
                                        std::uint8_t type) {
    if (!taking()) return;
    createMetaEvent(samplePositionToBeats(position), length, data, type);
}

// Sorts a record by its first byte. System exclusive, 0xF7 and 0xFD are dealt with first, so that
// the later test for 0xF1 and above catches only the remaining system messages.
void MIDIRecorder::addAUMIDIEvent(const AUMIDIEventEx& event) {
    if (!taking()) return;
    const au::AUMIDIEvent header = event.event();
    const std::int64_t t = header.eventSampleTime;
    const std::uint32_t count = event.length();
    const std::uint8_t* bytes = event.data();
    // Missing bytes read as 0, so a short record is not read past its end.
    const std::uint8_t b0 = count > 0 ? bytes[0] : 0;
    const std::uint8_t b1 = count > 1 ? bytes[1] : 0;
    const std::uint8_t b2 = count > 2 ? bytes[2] : 0;
    // Only the bytes the record holds are copied.
    auto payload = [&] { return Bytes(bytes, bytes + count); };

    if (b0 == 0xF0) {
        sysexAtSamplePosition(count, payload(), t);
        return;
    }
    if (b0 == 0xF7) return;
    if (b0 == 0xFD) {
        // The program's tempo records (set-tempo type with the tempo in `duration`) become tempo
        // changes; other records carry one meta event in file form.
        if (b1 == 0x51 && count >= 9 && bytes[3] == 0xFF) {
            const double bpm = recordedTempo(event.duration, bytes);
            if (bpm > 0.0) {
                // A tempo that was set before the start position applies from beat 0 instead of
                // landing at a negative beat.
                const double at = std::max(0.0, samplePositionToBeats(t));
                setTempo(bpm, at);
                if (sequenceNode && sequenceNode->tempoTrack) {
                    auto node = std::make_shared<TempoEvent>();
                    node->position = at;
                    node->value = bpm;
                    sequenceNode->tempoTrack->addEvent(node);
                }
            }
            return;
        }
        metaAtSamplePosition(count, payload(), t, event.meta);
        return;
    }
    // Drops records that begin with a data byte and those of a single byte, such as a timing
    // clock.
    if (b0 < 0x80 || count < 2) return;
    if (b0 >= 0xF1) {
        safeprint(std::to_string(b0 & 0xF0));
        return;
    }
    // 0x93 splits into channel 3 and kind 0x90.
    const std::uint8_t channel = b0 & 0x0F;
    switch (b0 & 0xF0) {
    case 0x80: noteOffAtSamplePosition(channel, b1, b2, t); break;
    case 0x90:
        // A note-on with velocity 0 is a note-off by MIDI convention. It carries no release
        // velocity, so the usual default of 64 is passed.
        if (b2 > 0)
            noteOnAtSamplePosition(channel, b1, b2, t);
        else
            noteOffAtSamplePosition(channel, b1, 64, t);
        break;
    case 0xA0: polyPressureAtSamplePosition(channel, b1, b2, t); break;
    case 0xB0: controllerAtSamplePosition(channel, b1, b2, t); break;
    case 0xC0: programChangeAtSamplePosition(channel, b1, b2, t); break;
    case 0xD0: aftertouchAtSamplePosition(channel, b1, b2, t); break;
    case 0xE0: pitchWheelAtSamplePosition(channel, b1, b2, t); break;
    default: break;
    }
}

// Events are handled in list order, so a note-off placed before its note-on finds no partner. Null
// entries are skipped.
void MIDIRecorder::addAUMIDIEvents(const std::vector<std::shared_ptr<AUMIDIEventEx>>& events) {
    for (const auto& event : events)
        if (event) addAUMIDIEvent(*event);
}

}  // namespace zq
