/*
 * Routes automation values to effect parameters and turns that routing into a property list and
 * back. `add` checks a binding against the effect's parameter tree once, so `setParameter` later
 * only compares addresses. `remove` empties items in place, so an item without a unit is dead and
 * the other methods pass over it. `fromDictionary` looks effects up in the renderer by bus and
 * slot, so the effects have to be created before it runs.
 */
#include "host/engine/ParameterMapper.h"

#include <string>

#include "host/engine/InternalBusRenderer.h"
#include "shared/midi/Globals.h"

namespace zq {

void ParameterMapper::removeAll() { items.clear(); }

void ParameterMapper::setParameter(std::uint64_t address, float value) {
    // The first match ends the search: with two live items on address 5 only the one added earlier
    // gets the value, though `getUnitsFor(5)` returns both units.
    for (const auto& item : items) {
        // The unit test is needed beside the address: a removed item has mapped address 0, which
        // is also a valid address, and would otherwise be called through an empty pointer.
        if (item->unit && item->mappedAddress == address) {
            item->unit->setParameter(std::int64_t(item->unitAddress), value);
            return;
        }
    }
    debugprint("ParameterMapper::setParameter(): INFO: An automated parameter could not be assigned.");
}

std::vector<std::shared_ptr<AudioUnitBase>> ParameterMapper::getUnitsFor(std::uint64_t address) const {
    std::vector<std::shared_ptr<AudioUnitBase>> units;
    // A unit bound twice to the same address appears twice in the result.
    for (const auto& item : items)
        if (item->unit && item->mappedAddress == address) units.push_back(item->unit);
    return units;
}

void ParameterMapper::remove(const AudioUnitBase* unit) {
    for (const auto& item : items) {
        // The loop runs to the end because one unit can hold several items. Dead items are passed
        // over first, so a null argument matches nothing.
        if (!item->unit || item->unit.get() != unit) continue;
        // Gives up the map's share of the unit. The argument is only compared as a pointer, so the
        // loop can go on even if this was the last owner.
        item->unit.reset();
        item->bus = item->slot = 0;
        item->mappedAddress = item->unitAddress = 0;
        safeprint("ParameterMapper::remove(): A unit was removed from automated parameters.");
    }
}

void ParameterMapper::add(std::int64_t bus, std::int64_t slot, const std::shared_ptr<AudioUnitBase>& unit,
                          std::uint64_t mappedAddress, std::uint64_t unitAddress) {
    if (mappedAddress > std::uint64_t(NUMPARAMETERS)) {
        debugprint("ParameterMapper::add(): ERROR: The mapped address " + std::to_string(mappedAddress) +
                   " is out of range.");
        return;
    }
    auto au = unit ? unit->audioUnit() : nullptr;
    auto tree = au ? au->parameterTree() : nullptr;
    if (!tree) {
        debugprint("ParameterMapper::add(): ERROR: The unit has no parameters for automation.");
        return;
    }
    // The parameter must exist in the tree now. Equal bindings are not looked for, so adding the
    // same one twice makes two items.
    for (const auto& p : tree->allParameters()) {
        if (p->address() == unitAddress) {
            items.push_back(std::make_shared<ParameterMapperItem>(unit, bus, slot, mappedAddress, unitAddress));
            debugprint("ParameterMapper::add(): Added automateable parameter with address " +
                       std::to_string(mappedAddress) + ".");
            return;
        }
    }
    debugprint("ParameterMapper::add(): ERROR: The unit parameters address " + std::to_string(unitAddress) +
               " is invalid.");
}

fnd::PlistDictionary ParameterMapper::toDictionary() const {
    fnd::PlistDictionary result;
    // Counts live items only: live, removed, live gives the keys item0 and item1.
    std::size_t k = 0;
    for (const auto& item : items) {
        if (!item->unit) continue;
        fnd::PlistDictionary entry;
        entry["bus"] = fnd::PlistValue(std::int64_t(item->bus));
        entry["slot"] = fnd::PlistValue(std::int64_t(item->slot));
        // Addresses above the signed range cannot be added (the mapped one is at most 16, unit
        // addresses are the tree's), so they fit the property list's integers.
        entry["mappedAddress"] = fnd::PlistValue(std::int64_t(item->mappedAddress));
        entry["unitAddress"] = fnd::PlistValue(std::int64_t(item->unitAddress));
        result["item" + std::to_string(k++)] = fnd::PlistValue(std::move(entry));
    }
    return result;
}

void ParameterMapper::fromDictionary(const fnd::PlistDictionary& dictionary, InternalBusRenderer& renderer) {
    std::size_t restored = 0;
    for (const auto& [key, value] : dictionary) {
        if (key.find("item") == std::string::npos) continue;
        const auto* entry = value.dictionary();
        // Negative numbers are turned away here because the addresses are cast to unsigned below,
        // where -1 would become a huge address.
        auto integer = [&](const char* name) -> std::optional<std::int64_t> {
            if (entry == nullptr) return std::nullopt;
            auto it = entry->find(name);
            if (it == entry->end() || it->second.integer() == nullptr || *it->second.integer() < 0) return std::nullopt;
            return *it->second.integer();
        };
        const auto bus = integer("bus"), slot = integer("slot"), mapped = integer("mappedAddress"),
                   address = integer("unitAddress");
        if (!bus || !slot || !mapped || !address) {
            debugprint("ParameterMapper::fromDictionary(): ERROR: The entry " + key + " is not a valid item.");
            continue;
        }
        auto unit = renderer.getUnitFor(*bus, *slot);
        if (!unit) continue;
        // `add` returns nothing, so the growth of the list, 0 or 1, tells whether the item was
        // accepted. Items already in the list stay.
        const auto before = items.size();
        add(*bus, *slot, unit, std::uint64_t(*mapped), std::uint64_t(*address));
        restored += items.size() - before;
    }
    if (restored == 0) debugprint("ParameterMapper::fromDictionary(): INFO: No automateable parameters found.");
}

}  // namespace zq
