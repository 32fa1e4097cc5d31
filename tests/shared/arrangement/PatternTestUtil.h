/*
 * Turns patterns, sequences and platform tracks into strings and small values, so that a test can
 * compare a whole state with one equality check. The describe overloads build on one another, from
 * the sequence down to a single event, and read the program's own nodes. trackEvents, trackCount
 * and trackAt read the platform sequence instead, which lets a test check both sides of a write.
 * TempDir and FailureGuard undo their effects when they leave scope.
 */
#pragma once
// Helpers of the pattern tests: event descriptions, track contents, a temporary folder and a
// listener that records its calls.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/arrangement/MIDIPatternSequence.h"

namespace zq::test {

// One line per event: its kind, position and the fields that matter for a round trip.
inline std::string describe(const EventNode& e) {
    const std::string at = fmt::format("@{}", e.position);
    // dynamic_cast also matches derived types, so a derived kind that needs its own format has to
    // be tried before its base.
    if (auto n = dynamic_cast<const MidiNoteEvent*>(&e))
        return fmt::format("note{} ch{} key{} vel{} rel{} dur{}", at, n->channel, n->number, n->velocity,
                           n->releaseVelocity, n->duration);
    if (auto c = dynamic_cast<const MidiControllerEvent*>(&e))
        return fmt::format("cc{} ch{} {}={}", at, c->channel, c->number, c->value);
    if (auto p = dynamic_cast<const MidiProgramChangeEvent*>(&e)) return fmt::format("pc{} ch{} {}", at, p->channel, p->value);
    if (auto b = dynamic_cast<const MidiPitchBendEvent*>(&e))
        return fmt::format("bend{} ch{} {}/{}", at, b->channel, b->bend->msb, b->bend->lsb);
    if (auto a = dynamic_cast<const MidiChannelPressureEvent*>(&e)) return fmt::format("at{} ch{} {}", at, a->channel, a->value);
    if (auto m = dynamic_cast<const MetaEvent*>(&e))
        return fmt::format("meta{} type{} [{}]", at, m->type, fmt::join(m->data, ","));
    if (auto s = dynamic_cast<const SystemExclusiveEvent*>(&e)) return fmt::format("sysex{} [{}]", at, fmt::join(s->data, ","));
    // The type name depends on the compiler, so this form is fit for comparing two descriptions
    // but not for a fixed expected string.
    return fmt::format("{}{}", typeid(e).name(), at);
}

inline std::vector<std::string> describe(const PatternNode& pattern) {
    std::vector<std::string> out;
    for (const auto& e : pattern.events) out.push_back(describe(*e));
    return out;
}

// Each section as 16 lists of event descriptions.
inline std::vector<std::vector<std::vector<std::string>>> describe(const MIDIPatternSequence& seq) {
    // Indexed as section, channel, event. An empty pattern still adds an empty list, so positions
    // keep matching channel indices.
    std::vector<std::vector<std::vector<std::string>>> out;
    for (const auto& section : seq.sections) {
        out.emplace_back();
        for (const auto& p : section->patterns) out.back().push_back(describe(*p));
    }
    return out;
}

// (time, type) of each event of a platform track; for notes the key, for channel messages data1.
struct TrackEvent {
    double time;
    std::uint32_t type;
    // Meta events give their meta type, such as 0x20; event types without a rule of their own give
    // -1.
    int value;
    // Times are compared exactly, which suits positions like 0.5 or 1.5 that a double holds
    // without rounding.
    bool operator==(const TrackEvent&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const TrackEvent& e) {
    return os << "{" << e.time << ", " << e.type << ", " << e.value << "}";
}

// If no iterator can be made the result is empty, the same as for a track without events.
inline std::vector<TrackEvent> trackEvents(const au::MusicTrack& track) {
    std::vector<TrackEvent> out;
    au::MusicEventIterator it = nullptr;
    if (au::NewMusicEventIterator(track, &it) != au::noErr) return out;
    bool has = false;
    while (au::MusicEventIteratorHasCurrentEvent(it, &has) == au::noErr && has) {
        double t;
        au::MusicEventType type;
        const void* data;
        std::uint32_t size;
        au::MusicEventIteratorGetEventInfo(it, &t, &type, &data, &size);
        int value = -1;
        // The payload belongs to the current event, so it is read before the iterator moves on.
        if (type == au::kMusicEventType_MIDINoteMessage) value = static_cast<const au::MIDINoteMessage*>(data)->note;
        if (type == au::kMusicEventType_MIDIChannelMessage) value = static_cast<const au::MIDIChannelMessage*>(data)->data1;
        if (type == au::kMusicEventType_Meta) value = static_cast<const au::MIDIMetaEvent*>(data)->metaEventType;
        out.push_back({t, type, value});
        au::MusicEventIteratorNextEvent(it);
    }
    au::DisposeMusicEventIterator(it);
    return out;
}

inline std::uint32_t trackCount(const au::MusicSequence& seq) {
    std::uint32_t n = 0;
    au::MusicSequenceGetTrackCount(seq, &n);
    return n;
}

// Indices count from 0 and have to be below trackCount.
inline au::MusicTrack trackAt(const au::MusicSequence& seq, std::uint32_t i) {
    au::MusicTrack t;
    au::MusicSequenceGetIndTrack(seq, i, &t);
    return t;
}

// How often `needle` appears in the captured log.
inline int occurrences(const fnd::LogCapture& log, const std::string& needle) {
    const std::string text = log.text();
    int n = 0;
    // The search resumes behind each hit, so hits do not overlap: "aa" is found twice in "aaaa".
    // An empty needle would never move on and must not be passed.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The process id keeps parallel test runs apart. Two objects with the same tag in one process
// share a folder, and the first to be destroyed removes it for both.
class TempDir {
public:
    explicit TempDir(const std::string& tag)
        : path_(std::filesystem::temp_directory_path() / fmt::format("zq_{}_{}", tag, ::getpid())) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code is used because a destructor must not throw.
        std::filesystem::remove_all(path_, ec);
    }
    fnd::URL url(const std::string& name) const { return fnd::URL::fileURL((path_ / name).string()); }

private:
    std::filesystem::path path_;
};

// Creations carry the new count and deletions the index, so "created 1" and "deleted 0" can mean
// the same section. One shared list keeps their relative order.
class SectionRecorder : public PatternSequenceDelegate {
public:
    std::vector<std::string> calls;
    void onSectionCreated(std::uint16_t count) override { calls.push_back(fmt::format("created {}", count)); }
    void onSectionDeleted(std::uint16_t index) override { calls.push_back(fmt::format("deleted {}", index)); }
};

// Clears failure injection at the end of a test.
struct FailureGuard {
    // Runs on an early return from a failed ASSERT as well, so an injected failure cannot leak
    // into the next test.
    ~FailureGuard() { au::test::clearCallFailures(); }
};

}  // namespace zq::test
