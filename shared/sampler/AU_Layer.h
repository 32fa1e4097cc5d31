#pragma once
// A layer of the instrument with its connections, modulation and voice nodes and zones, and the
// instrument's list of layers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/sampler/AU_Connection.h"
#include "shared/sampler/AU_Envelope.h"
#include "shared/sampler/AU_Filters.h"
#include "shared/sampler/AU_LFO.h"
#include "shared/sampler/AU_Zone.h"

namespace zq {

class AU_Layer : public AU_Base {
public:
    // Comes with the 14 default connections, one LFO, one envelope, an amplifier, an oscillator,
    // a filter and one zone.
    AU_Layer();

    std::shared_ptr<AU_Connections> Connections;
    std::shared_ptr<AU_LFOs> LFOs;
    std::shared_ptr<AU_Envelopes> Envelopes;
    std::shared_ptr<AU_Amplifier> Amplifier;
    std::shared_ptr<AU_Oscillator> Oscillator;
    std::shared_ptr<AU_Filters> Filters;
    std::shared_ptr<AU_Zones> Zones;
    std::shared_ptr<AU_Integer> ID;
    std::shared_ptr<AU_Boolean> enabled;
    std::shared_ptr<AU_String> name;
    std::shared_ptr<AU_Integer> coarse_tune;
    std::shared_ptr<AU_Real> fine_tune;
    std::shared_ptr<AU_Integer> min_key;
    std::shared_ptr<AU_Integer> max_key;
    std::shared_ptr<AU_Integer> min_vel;
    std::shared_ptr<AU_Integer> max_vel;
    std::shared_ptr<AU_Integer> key_offset;
    std::shared_ptr<AU_Integer> vel_offset;
    std::shared_ptr<AU_Real> gain;
    std::shared_ptr<AU_Real> pan;
    std::shared_ptr<AU_Integer> sel_ctrlr;
    std::shared_ptr<AU_Integer> sel_ctrlr_min_val;
    std::shared_ptr<AU_Integer> sel_ctrlr_max_val;
    std::shared_ptr<AU_Boolean> self_exclusive;
    std::shared_ptr<AU_Integer> trigger_mode;
    std::shared_ptr<AU_Integer> zone_select;
    std::shared_ptr<AU_Integer> voice_count;

    // Destination codes of the platform sampler used by the default connections.
    std::int64_t DESTINATION_PITCH = 0x30B00000;
    std::int64_t DESTINATION_GAIN = 0x50100000;
    std::int64_t DESTINATION_PAN = 0x50200000;
    std::int64_t DESTINATION_CUTOFF = 0x41500000;
    std::int64_t DESTINATION_RESONANCE = 0x41600000;
    std::int64_t DESTINATION_ENV1_ATTACK = 0x22000000;
    std::int64_t DESTINATION_ENV1_DECAY = 0x22200000;
    std::int64_t DESTINATION_ENV1_RELEASE = 0x22300000;

    // "Connections", "Zones", "LFOs", "Envelopes": the list is emptied and refilled; each element
    // starts from its defaults and takes its position as `ID`.
    void parseArray(const std::string& key, const fnd::PlistArray& array) override;
    // "Amplifier", "Oscillator", "Filters": the node is replaced by a new one read from the value.
    void parseDictionary(const std::string& key, const fnd::PlistDictionary& dictionary) override;
    void parseValue(const std::string& key, const fnd::PlistValue& value) override;
    std::vector<std::shared_ptr<AU_Base>> children() const override;
    fnd::PlistDictionary toDictionary();

protected:
    bool knowsKey(const std::string& key) const override;

private:
    std::vector<std::shared_ptr<AU_Base>> scalars() const;
};

class AU_Layers : public AU_List<AU_Layer> {
public:
    AU_Layers() {
        values.push_back(std::make_shared<AU_Layer>());
        _type = "Layers";
    }
    std::int64_t MAXLAYERS = 1024;
};

}  // namespace zq
