#pragma once
// The sample pool of a sampler preset: the "file-references" dictionary, the numbered samples and
// one sample file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/sampler/AU_Base.h"

namespace zq {

// Sample numbers start here (hexadecimal 10000000).
constexpr std::int64_t kFirstSampleUID = 268435456;

class AU_SampleBase : public AU_Base {
public:
    std::int64_t _usageCount = 0;
};

class AU_Sample : public AU_SampleBase {
public:
    AU_Sample();
    std::shared_ptr<AU_Integer> uid;
    std::string uidstring = "Sample:";
    std::shared_ptr<AU_String> path;

    std::vector<std::shared_ptr<AU_Base>> children() const override { return {uid, path}; }
    // The key under which the sample is stored: `uidstring` followed by the decimal number.
    std::string key() const;
};

class AU_Samples : public AU_Base {
public:
    AU_Samples() { _type = "Samples"; }
    std::int64_t startingUID = kFirstSampleUID;  // the highest sample number handed out so far
    std::vector<std::shared_ptr<AU_Sample>> values;

    std::vector<std::shared_ptr<AU_Base>> children() const override {
        return std::vector<std::shared_ptr<AU_Base>>(values.begin(), values.end());
    }
    // A new sample for `path` numbered `uid` (0: the next free number), not yet in `values`; or,
    // with a warning, the sample that already uses the path.
    std::shared_ptr<AU_Sample> addSample(const std::string& path, std::int64_t uid);
    // Removes the first sample with that number, if any.
    void removeSample(std::int64_t uid);
};

class AU_FileReference : public AU_Base {
public:
    AU_FileReference() : Samples(std::make_shared<AU_Samples>()) {
        _type = "File References";
        _indent = 1;
    }
    std::shared_ptr<AU_Samples> Samples;

    std::vector<std::shared_ptr<AU_Base>> children() const override { return {Samples}; }
    // Refills the pool from a "file-references" dictionary. Entries whose key has no number or
    // whose value is no text are logged and kept aside, so writing gives them back unchanged.
    void parseReferences(const fnd::PlistDictionary& references);
    void parseDictionary(const std::string& key, const fnd::PlistDictionary& dictionary) override;
    // One entry per sample (a later sample with the same key wins), plus the entries kept aside.
    fnd::PlistDictionary toDictionary();
};

}  // namespace zq
