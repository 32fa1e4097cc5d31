#include "shared/arrangement/MIDIPhrase.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "shared/midi/MetaEvent.h"

namespace zq {

namespace {
constexpr double kMaxBeats = static_cast<double>(MIDIPhrase::MAXBEATLENGTH);
}

void MIDIPhrase::foundNoteEvent(const std::shared_ptr<MidiNoteEvent>& event) {
    if (!event || event->position > kMaxBeats) return;
    // A duplicate is a second note of the same number starting at the same position: note records
    // all carry the phrase's channel, so the file's channel does not tell them apart. The starts
    // are kept in a set so that a file with very many notes is not checked in quadratic time.
    if (!noteStarts_.insert({event->position, event->number}).second) {
        fnd::Log::writeLine("Warning: Duplicated note event (" + std::to_string(event->number) + ") at position " +
                            fnd::shortest(event->position) + ".");
        return;
    }
    const auto ch = static_cast<std::uint8_t>(channel & 0x0F);
    auto start = std::make_shared<PhraseEvent>();
    start->id = currentID;
    start->type = PhraseEvent::NoteStart;
    start->channel = ch;
    start->number = event->number;
    start->position = event->position;
    start->duration = static_cast<double>(event->duration);
    start->value = event->velocity;
    start->value2 = event->releaseVelocity;
    auto end = std::make_shared<PhraseEvent>(*start);
    end->type = PhraseEvent::NoteEnd;
    end->position = std::min(kMaxBeats, event->position + static_cast<double>(event->duration));
    events.push_back(std::move(start));
    events.push_back(std::move(end));
    ++currentID;
}

void MIDIPhrase::foundControllerEvent(const std::shared_ptr<MidiControllerEvent>& event) {
    if (!event || event->position > kMaxBeats) return;
    auto r = std::make_shared<PhraseEvent>();
    r->id = currentID;
    r->type = PhraseEvent::Controller;
    r->channel = event->channel;
    r->number = event->number;
    r->position = event->position;
    r->duration = 0.0;
    r->value = event->value;
    r->value2 = 0;
    events.push_back(std::move(r));
    ++currentID;
}

void MIDIPhrase::foundMetaMarkerEvent(const std::shared_ptr<MetaMarkerEvent>& event) {
    if (!event) return;
    fnd::Log::writeLine("marker: " + fnd::shortest(event->position));
}

void MIDIPhrase::beginRead(const fnd::URL& url) {
    currentURL = url;
    events.clear();
    noteStarts_.clear();
    currentID = 0;
}

void MIDIPhrase::endRead(double length) {
    fnd::Log::writeLine("MIDIPhrase: Sequence length is: " + fnd::shortest(length));
    currentLength = static_cast<std::int64_t>(std::min(kMaxBeats, std::ceil(std::max(0.0, length))));
    std::stable_sort(events.begin(), events.end(),
                     [](const PhraseEventPtr& a, const PhraseEventPtr& b) { return a->position < b->position; });
}

void MIDIPhrase::loadPhrase(const fnd::URL& url) {
    std::error_code ec;
    if (url.isEmpty() || !std::filesystem::exists(url.path(), ec)) {
        fnd::Log::writeLine("MIDIPhrase: Error: The pattern file does not exist.");
        return;
    }
    beginRead(url);
    auto fresh = MIDISequence16::make();
    sequence = fresh;
    // The sequence reports to this phrase while it reads; it does not own its listener. A phrase
    // owned by a shared pointer stays the listener after the load; one that is not listens only
    // for the duration of the read.
    std::shared_ptr<SequenceFoundDelegate> listener = weak_from_this().lock();
    if (!listener) listener = std::shared_ptr<SequenceFoundDelegate>(this, [](SequenceFoundDelegate*) {});
    fresh->delegate = listener;
    fresh->loadFromFile(url);
    fresh->musicSequenceToSequenceNode();
    endRead(fresh->sequenceLength);
}

void MIDIPhrase::savePhrase(const fnd::URL& url) {
    if (!sequence) return;
    sequence->saveToFile(url);
}

}  // namespace zq
