/*
 * Converts between a dictionary of sample paths and a list of numbered samples, and hands out
 * numbers for new ones. A key such as "Sample:268435457" is split into prefix and number on
 * reading, and key() joins them again on writing. Entries that do not yield a number and a path
 * wait in _unknownKeys until the next write.
 */
#include "shared/sampler/AU_FileReference.h"

#include <algorithm>
#include <charconv>

#include "shared/midi/Globals.h"

namespace zq {

// Relinks the most recently created or reset preset (defined with the preset root).
void relinkLastAUPreset();

namespace {

// The searched text must not be empty: find would keep matching, erase nothing and loop forever.
void removeAll(std::string& text, const std::string& what) {
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) text.erase(pos, what.size());
}

bool parseNumber(const std::string& text, std::int64_t& out) {
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    // An overflowing number sets ec, and comparing ptr with the end rejects trailing text, so
    // "12a" fails as a whole.
    auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last;
}

}  // namespace

AU_Sample::AU_Sample()
    : uid(std::make_shared<AU_Integer>(kFirstSampleUID)), path(std::make_shared<AU_String>("/Presets/default.aif")) {
    _type = "Sample";
}

std::string AU_Sample::key() const { return uidstring + std::to_string(uid->value); }

std::shared_ptr<AU_Sample> AU_Samples::addSample(const std::string& path, std::int64_t uid) {
    for (const auto& sample : values) {
        if (sample->path->value == path) {
            safeprint("AUPresetFile::checkUnique() : WARNUNG: A sample with this name (" + path + ") is already in use.");
            return sample;
        }
    }
    auto sample = std::make_shared<AU_Sample>();
    // The sample is not in the list yet, so setParents on the pool would not reach it.
    sample->_parent = weak_from_this();
    if (uid == 0) {
        // The scan covers numbers read from a file or passed in explicitly: with a highest sample
        // of 268435460 the new one gets 268435461. The counter is not lowered here, so two new
        // paths added in a row get different numbers even before either is in the list.
        for (const auto& s : values) startingUID = std::max(startingUID, s->uid->value);
        ++startingUID;
        sample->uid->value = startingUID;
    } else {
        sample->uid->value = uid;
    }
    sample->path->value = path;
    relinkLastAUPreset();
    return sample;
}

void AU_Samples::removeSample(std::int64_t uid) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if ((*it)->uid->value == uid) {
            // erase invalidates the iterator, so the loop has to end here.
            values.erase(it);
            return;
        }
    }
}

void AU_FileReference::parseReferences(const fnd::PlistDictionary& references) {
    Samples->values.clear();
    // Entries set aside from an earlier dictionary must not be written with the new pool.
    _unknownKeys.clear();
    for (const auto& [key, value] : references) {
        // A key with neither prefix keeps this one, so a bare "7" is written back as "Sample:7".
        std::string prefix = "Sample:";
        std::string rest = key;
        if (rest.find("Sample:") != std::string::npos) {
            removeAll(rest, "Sample:");
        } else if (rest.find("Bank:") != std::string::npos) {
            removeAll(rest, "Bank:");
            prefix = "Bank:";
        }
        std::int64_t number = 0;
        const auto* path = value.string();
        if (!parseNumber(rest, number) || !path) {
            safeprint("AUPresetFile::parseReferences() : WARNING: The sample entry '" + key +
                      "' has no sample number or no path; it is kept as it is.");
            _unknownKeys[key] = value;
            continue;
        }
        auto sample = std::make_shared<AU_Sample>();
        sample->uidstring = prefix;
        sample->uid->value = number;
        sample->path->value = *path;
        Samples->values.push_back(std::move(sample));
    }
}

void AU_FileReference::parseDictionary(const std::string&, const fnd::PlistDictionary& dictionary) {
    parseReferences(dictionary);
}

fnd::PlistDictionary AU_FileReference::toDictionary() {
    _dictionary.clear();
    for (const auto& sample : Samples->values) _dictionary[sample->key()] = sample->path->value;
    writeUnknownKeys();
    return _dictionary;
}

}  // namespace zq
