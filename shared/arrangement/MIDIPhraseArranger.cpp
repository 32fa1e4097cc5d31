/*
 * Merges six phrase tracks into one list ordered by position and turns that list into a MIDI file
 * or into render events. Both outputs begin by calling mixChannels(), which rebuilds the shared
 * events_ from the tracks as they stand. The list holds the tracks' own records by shared pointer,
 * so a record changed later also changes in the last mix.
 */
#include "shared/arrangement/MIDIPhraseArranger.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zq {

MIDIPhraseArranger::MIDIPhraseArranger()
    : chordTrack(std::make_shared<MIDIChordPhrase>()),
      padTrack(std::make_shared<MIDIChordPhrase>()),
      sequenceTrack(std::make_shared<MIDIChordPhrase>()),
      leadTrack(std::make_shared<MIDIChordPhrase>()),
      bassTrack(std::make_shared<MIDIChordPhrase>()),
      drumTrack(std::make_shared<MIDIPhrase>()) {
    chordTrack->channel = 0;
    chordTrack->isMasterTrack = true;
    bassTrack->channel = 10;
    leadTrack->channel = 11;
    sequenceTrack->channel = 12;
    padTrack->channel = 13;
    drumTrack->channel = 9;
    drumTrack->quantizeEvents = false;
}

void MIDIPhraseArranger::loadTrack(std::int64_t, const fnd::URL&) {}

void MIDIPhraseArranger::save(const fnd::URL& url) {
    mixChannels();
    sequence_ = MIDISequence16::make();
    MIDISequence16& s = *sequence_;
    for (const PhraseEventPtr& r : events_) {
        switch (r->type) {
            case PhraseEvent::NoteStart:
                s.createNoteEvent(r->position, r->channel, r->number, r->value, r->value2, static_cast<float>(r->duration));
                break;
            case PhraseEvent::Controller:
                s.createControllerEvent(r->position, r->channel, r->number, r->value);
                break;
            case PhraseEvent::ProgramChange:
                s.createProgramChangeEvent(r->position, r->channel, r->number);
                break;
            case PhraseEvent::PitchBend:
                s.createPitchWheelEvent(r->position, r->channel, r->number, r->value);
                break;
            case PhraseEvent::ChannelPressure:
                s.createAfterTouchEvent(r->position, r->channel, r->number);
                break;
            default:
                break;  // a note's end travels with its start record's length
        }
    }
    s.saveToFile(url);
}

void MIDIPhraseArranger::mixChannels() {
    events_.clear();
    events_.insert(events_.end(), chordTrack->events1.begin(), chordTrack->events1.end());
    for (const auto& track : {padTrack, sequenceTrack, leadTrack, bassTrack}) {
        // Transposing comes before the copy, so the mix takes events1 as this call leaves it. The
        // drum records, added below, skip this step.
        chordTrack->transposeTrack(*track);
        events_.insert(events_.end(), track->events1.begin(), track->events1.end());
    }
    events_.insert(events_.end(), drumTrack->events.begin(), drumTrack->events.end());
    // Records at the same position keep the order they were inserted in: chords, pad, sequence,
    // lead, bass, drums.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const PhraseEventPtr& a, const PhraseEventPtr& b) { return a->position < b->position; });
}

std::vector<au::AUMIDIEvent> MIDIPhraseArranger::phraseEventsToAUMIDIEvents() {
    mixChannels();
    // Converts beats to samples: 1.5 beats give 36000, and 20 beats are cut to 16 and give 384000.
    // The finite test comes first because clamp cannot catch a NaN, and casting one to an integer
    // is undefined.
    const auto sampleTime = [](double beats) {
        // Phrases hold positions from 0 to 16 beats; anything else is clamped into that range.
        if (!std::isfinite(beats)) beats = 0.0;
        beats = std::clamp(beats, 0.0, static_cast<double>(MIDIPhrase::MAXBEATLENGTH));
        return static_cast<au::AUEventSampleTime>(beats * kSamplesPerBeat);
    };
    const auto make = [](au::AUEventSampleTime t, std::uint8_t s, std::uint8_t d1, std::uint8_t d2, std::uint16_t length) {
        au::AUMIDIEvent e;
        std::memset(&e, 0, sizeof e);
        e.next = nullptr;
        e.eventSampleTime = t;
        e.eventType = au::AURenderEventMIDI;
        e.length = length;
        e.data[0] = s;
        e.data[1] = d1;
        e.data[2] = length > 2 ? d2 : 0;
        return e;
    };
    std::vector<au::AUMIDIEvent> out;
    for (const PhraseEventPtr& r : events_) {
        // The mask keeps a channel above 15 from altering the message kind in the upper four bits.
        const std::uint8_t ch = r->channel & 0x0F;
        const au::AUEventSampleTime t = sampleTime(r->position);
        switch (r->type) {
            case PhraseEvent::NoteStart:
                out.push_back(make(t, static_cast<std::uint8_t>(0x90 | ch), r->number, r->value, 3));
                // By the MIDI standard a note-on with velocity 0 ends the note. A negative length
                // counts as 0, and a note at beat 15 lasting 4 beats ends at beat 16.
                out.push_back(make(sampleTime(r->position + std::max(0.0, r->duration)),
                                   static_cast<std::uint8_t>(0x90 | ch), r->number, 0, 3));
                break;
            case PhraseEvent::Controller:
                out.push_back(make(t, static_cast<std::uint8_t>(0xB0 | ch), r->number, r->value, 3));
                break;
            case PhraseEvent::ProgramChange:
                out.push_back(make(t, static_cast<std::uint8_t>(0xC0 | ch), r->number, 0, 2));
                break;
            case PhraseEvent::PitchBend:
                // Here number holds the low and value the high seven bits of the bend, so 0 and 64
                // make the centre, 8192.
                out.push_back(make(t, static_cast<std::uint8_t>(0xE0 | ch), r->number, r->value, 3));
                break;
            case PhraseEvent::ChannelPressure:
                out.push_back(make(t, static_cast<std::uint8_t>(0xD0 | ch), r->number, 0, 2));
                break;
            default:
                break;  // note ends travel with their starts
        }
    }
    // Needed because each end was added right after its start: notes at beats 0 and 1 lasting two
    // beats give 0, 48000, 24000, 72000. Being stable, the sort keeps a zero-length note's start
    // before its end.
    std::stable_sort(out.begin(), out.end(), [](const au::AUMIDIEvent& a, const au::AUMIDIEvent& b) {
        return a.eventSampleTime < b.eventSampleTime;
    });
    return out;
}

}  // namespace zq
