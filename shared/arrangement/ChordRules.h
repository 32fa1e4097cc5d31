#pragma once
// Chord recognition: 168 rules (the 14 basic chord kinds on each of the 12 roots). `findMatches`
// lists the rules that a set of notes fits and marks the exact fit; `transpose` moves notes onto
// the nearest free keys of a rule's tones.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zq {

class ChordRule {
public:
    virtual ~ChordRule() = default;
    std::int64_t index = -1;
    std::string shortName;  // root + symbol, such as "CM", "F#m7"
    std::string longName;   // root + " " + name, such as "C Major"
    std::int64_t inversion = 0;
    std::vector<std::int64_t> rule;  // tones as pitch classes, in the chord's order
};

class ChordRules {
public:
    using RulePtr = std::shared_ptr<ChordRule>;

    ChordRules();
    virtual ~ChordRules() = default;

    std::vector<RulePtr> rules;
    std::int64_t exactMatch = -1;                  // position of the exact fit in the last result
    std::vector<std::int64_t> opattern = std::vector<std::int64_t>(12, 0);  // notes per pitch class
    std::vector<std::int64_t> keys = std::vector<std::int64_t>(128, 0);     // marks of the last transpose

    // Appends the 168 rules, numbered from 0.
    virtual void makeRules();
    // The rules whose first k tones are exactly the notes' k pitch classes, in rule order; the
    // last rule with exactly k tones is the exact match.
    virtual std::vector<RulePtr> findMatches(const std::vector<std::int64_t>& notes);
    virtual std::int64_t getMatchingIndex() const { return exactMatch; }
    virtual RulePtr getExactMatch(const std::vector<RulePtr>& values) const;
    // The pitch classes present, ascending; counts them into `opattern`. Notes outside 0-127
    // are moved by octaves, so they keep their pitch class.
    virtual std::vector<std::int64_t> reduceToOctave(const std::vector<std::int64_t>& notes);
    virtual const std::vector<std::int64_t>& getOctavePattern() const { return opattern; }
    // The keys the notes move to, ascending: each note takes the first free key at or above it
    // whose pitch class is one of the rule's first n tones (n = number of notes, cyclically).
    // Notes outside 0-127 are dropped.
    virtual std::vector<std::int64_t> transpose(const ChordRule& rule, const std::vector<std::int64_t>& notes);
    virtual const std::vector<std::int64_t>& getCurrentKeys() const { return keys; }
    // Prints the rule list.
    virtual void dumpout() const;
};

}  // namespace zq
