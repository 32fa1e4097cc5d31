/*
 * Builds transposed rules for the basic chord kinds at construction, then uses them to recognise a
 * set of notes or to move notes onto a chord. Recognition folds the notes to pitch classes,
 * compares these with the leading tones of the rules, and leaves the exact fit's position and the
 * class counts in the object. The next call overwrites them, as it does the key marks of a
 * transposition, so read them first.
 */
#include "shared/arrangement/ChordRules.h"

#include <string>

#include "platform/foundation/Log.h"
#include "shared/arrangement/EnumMIDIChords.h"
#include "shared/arrangement/MIDINote.h"

namespace zq {

// A virtual call in a constructor runs this class's version, so a subclass override of makeRules
// is not reached here.
ChordRules::ChordRules() { makeRules(); }

void ChordRules::makeRules() {
    std::int64_t number = 0;
    const auto kinds = static_cast<std::int64_t>(EnumMIDIChords::NUMBEROFCHORDSINKEY);
    for (std::int64_t kind = 0; kind < kinds; ++kind) {
        for (std::int64_t root = 0; root < 12; ++root) {
            auto r = std::make_shared<ChordRule>();
            r->index = number;
            r->rule = MIDIChordTable::getRule(kind);
            if (r->rule.empty()) continue;
            // The folded tones stay in chord order, root first, and are not sorted: Major on root
            // 7 turns {0, 4, 7} into {7, 11, 2}, with index 2 * 12 + 7 = 31.
            for (auto& v : r->rule) v = (v + root) % 12;
            const std::string rootName = MIDINoteNames::getName(root);
            r->shortName = rootName + MIDIChordTable::getShortName(kind);
            r->longName = rootName + " " + MIDIChordTable::getLongName(kind);
            rules.push_back(std::move(r));
            ++number;
        }
    }
}

std::vector<std::int64_t> ChordRules::reduceToOctave(const std::vector<std::int64_t>& notes) {
    if (notes.empty()) {
        fnd::Log::writeLine("Warning: The notes array is empty.");
        return {};
    }
    opattern.assign(12, 0);
    // A C++ remainder keeps the dividend's sign: -1 % 12 is -1, and adding 12 before reducing
    // again gives slot 11.
    for (std::int64_t n : notes) ++opattern[static_cast<std::size_t>(((n % 12) + 12) % 12)];
    std::vector<std::int64_t> out;
    for (std::int64_t pc = 0; pc < 12; ++pc)
        if (opattern[static_cast<std::size_t>(pc)] > 0) out.push_back(pc);
    return out;
}

std::vector<ChordRules::RulePtr> ChordRules::findMatches(const std::vector<std::int64_t>& notes) {
    exactMatch = -1;
    std::vector<RulePtr> result;
    if (notes.empty()) return result;
    const std::vector<std::int64_t> pattern = reduceToOctave(notes);
    const std::size_t k = pattern.size();
    if (k == 0) return result;
    for (const RulePtr& r : rules) {
        if (r->rule.size() < k) continue;
        // The first k tones, as a set, must be the pattern (whose classes are distinct).
        std::vector<bool> seen(12, false);
        bool matches = true;
        for (std::size_t i = 0; i < k && matches; ++i) {
            const std::int64_t t = r->rule[i];
            bool inPattern = false;
            for (std::int64_t p : pattern) inPattern = inPattern || p == t;
            matches = inPattern && !seen[static_cast<std::size_t>(t)];
            if (matches) seen[static_cast<std::size_t>(t)] = true;
        }
        if (!matches) continue;
        // This is a position in the result, not a rule index. A later fit replaces an earlier one:
        // classes {0, 2, 7} fit Suspended 2nd on 0, then Suspended 4th on 7, and the latter stays.
        if (r->rule.size() == k) exactMatch = static_cast<std::int64_t>(result.size());
        result.push_back(r);
    }
    return result;
}

ChordRules::RulePtr ChordRules::getExactMatch(const std::vector<RulePtr>& values) const {
    if (exactMatch >= 0 && exactMatch < static_cast<std::int64_t>(values.size()))
        return values[static_cast<std::size_t>(exactMatch)];
    return nullptr;
}

// A mark of 0 is a key outside the chord, 1 a free key and 2 a taken one, so two notes cannot
// share a key. With tones {0, 4, 7}, notes {60, 60, 62} go to 60, 64 and 67. A note with no free
// key left above it is lost.
std::vector<std::int64_t> ChordRules::transpose(const ChordRule& rule, const std::vector<std::int64_t>& notes) {
    keys.assign(128, 0);
    const std::size_t n = notes.size();
    if (!rule.rule.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t t = rule.rule[i % rule.rule.size()];
            if (t < 0 || t > 11) continue;  // octave doublings mark no key
            for (std::int64_t k = t; k < 128; k += 12) keys[static_cast<std::size_t>(k)] = 1;
        }
    }
    for (std::int64_t note : notes) {
        if (note < 0 || note > 127) continue;
        for (std::int64_t k = note; k < 128; ++k) {
            if (keys[static_cast<std::size_t>(k)] == 1) {
                keys[static_cast<std::size_t>(k)] = 2;
                break;
            }
        }
    }
    std::vector<std::int64_t> out;
    for (std::int64_t k = 0; k < 128; ++k)
        if (keys[static_cast<std::size_t>(k)] == 2) out.push_back(k);
    return out;
}

void ChordRules::dumpout() const {
    fnd::Log::writeLine("The count of chord rules is: " + std::to_string(rules.size()));
    for (const RulePtr& r : rules) fnd::Log::writeLine(std::to_string(r->index) + ": " + r->shortName + ", " + r->longName);
}

}  // namespace zq
