#pragma once
// A key and velocity region of a layer bound to one sample of the pool, and the layer's list of them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/sampler/AU_Base.h"

namespace zq {

class AU_Zone : public AU_Base {
public:
    AU_Zone();
    std::shared_ptr<AU_Integer> ID;
    std::shared_ptr<AU_Boolean> enabled;
    std::shared_ptr<AU_Integer> waveform;  // the `uid` of the sample it plays
    std::shared_ptr<AU_String> name;
    std::shared_ptr<AU_Integer> root_key;
    std::shared_ptr<AU_Integer> min_key;
    std::shared_ptr<AU_Integer> max_key;
    std::shared_ptr<AU_Integer> min_vel;
    std::shared_ptr<AU_Integer> max_vel;
    std::shared_ptr<AU_Real> fine_tune;
    std::shared_ptr<AU_Integer> coarse_tune;
    std::shared_ptr<AU_Real> gain;
    std::shared_ptr<AU_Real> pan;
    std::shared_ptr<AU_Boolean> loop_enabled;
    std::shared_ptr<AU_Integer> loop_end;
    std::shared_ptr<AU_Integer> loop_start;
    std::shared_ptr<AU_Real> loop_tune;
    std::shared_ptr<AU_Integer> looping_mode;
    std::shared_ptr<AU_Integer> key_group;
    std::shared_ptr<AU_Boolean> pitch_tracking;

    void parseValue(const std::string& key, const fnd::PlistValue& value) override;
    std::vector<std::shared_ptr<AU_Base>> children() const override;
    // The zone's keys with their conditions. The loop points ("loop start", "loop end",
    // "loop tune") are written when the zone read them or when they differ from their defaults,
    // so neither a round trip nor an edit loses them.
    fnd::PlistDictionary toDictionary();

    // Whether the zone's input held the loop-point keys.
    bool hasLoopStart = false;
    bool hasLoopEnd = false;
    bool hasLoopTune = false;

protected:
    bool knowsKey(const std::string& key) const override;
};

class AU_Zones : public AU_List<AU_Zone> {
public:
    AU_Zones() {
        values.push_back(std::make_shared<AU_Zone>());
        _type = "Zones";
    }
    std::int64_t MAXZONES = 128;
};

}  // namespace zq
