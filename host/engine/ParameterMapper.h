#pragma once
// The automation map of the effect-bus engine: items that bind an automation address (0 to
// NUMPARAMETERS inclusive) to one parameter of one effect in a bus and slot.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "shared/sampler/AudioUnitBase.h"

namespace zq {

class InternalBusRenderer;

class ParameterMapper {
public:
    class ParameterMapperItem {
    public:
        ParameterMapperItem(std::shared_ptr<AudioUnitBase> unit, std::int64_t bus, std::int64_t slot,
                            std::uint64_t mappedAddress, std::uint64_t unitAddress)
            : unit(std::move(unit)), bus(bus), slot(slot), mappedAddress(mappedAddress), unitAddress(unitAddress) {}
        std::shared_ptr<AudioUnitBase> unit;  // empty once removed
        std::int64_t bus = 0;
        std::int64_t slot = 0;
        std::uint64_t mappedAddress = 0;
        std::uint64_t unitAddress = 0;
    };

    // The highest mapped address `add` accepts (so 17 addresses, 0 to 16).
    const std::int64_t NUMPARAMETERS = 16;
    std::vector<std::shared_ptr<ParameterMapperItem>> items;

    ParameterMapper() = default;
    void removeAll();
    // Sets the parameter of the first live item with that mapped address.
    void setParameter(std::uint64_t address, float value);
    std::vector<std::shared_ptr<AudioUnitBase>> getUnitsFor(std::uint64_t address) const;
    // Empties every item of that unit; the items stay in the list.
    void remove(const AudioUnitBase* unit);
    void add(std::int64_t bus, std::int64_t slot, const std::shared_ptr<AudioUnitBase>& unit, std::uint64_t mappedAddress,
             std::uint64_t unitAddress);
    // The live items as "item<K>" entries (removed items are not written, so they cannot come back).
    fnd::PlistDictionary toDictionary() const;
    // Adds the items of a "mapping" dictionary whose effects exist in the renderer; entries that are
    // not complete, non-negative integers are logged and skipped.
    void fromDictionary(const fnd::PlistDictionary& dictionary, InternalBusRenderer& renderer);
};

}  // namespace zq
