/*
 * Keeps a rectangular grid of built-in effects, one row per bus and one cell per slot, in an
 * engine of its own, and hands out their units and render blocks. A cell may be empty or hold a
 * wrapper whose node is gone, so liveUnit and forEachEffect pass over both. A saved state is first
 * turned into a plan of checked entries and only then into busses and effects, so a broken entry
 * costs its own bus and not the others. Effects must exist before allocateRenderResources is
 * called, and getRenderBlock gives nothing for a unit whose resources are not allocated.
 */
#include "host/engine/InternalBusRenderer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/engine/AudioUnit_AUEffects.h"
#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/RegularFile.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// One row of the effect table: the subtype text that selects it, the function that makes its
// wrapper, the name given to the unit and the word used in the log.
struct Kind {
    const char* subtype;
    std::shared_ptr<AudioUnitBase> (*make)(std::shared_ptr<av::AVAudioEngine>);
    const char* contextName;
    const char* line;  // creation line, or null
};

// Gives every wrapper class the same function signature, so that the table can hold them as plain
// function pointers.
template <typename T>
std::shared_ptr<AudioUnitBase> makeWrapper(std::shared_ptr<av::AVAudioEngine> engine) {
    return AudioUnitBase::make<T>(std::move(engine));
}

constexpr const char* kCreated = "InternalBusRenderer::createEffect(): Created an internal '";
// Rows are found by subtype with a linear search, so their order does not matter. An effect
// without a row here can neither be created nor restored from a saved state. A null last field
// only leaves out the creation log line.
const Kind kKinds[] = {
    {"bpas", makeWrapper<AudioUnit_AUBandPassFilter>, "WU AUBandPassFilter", "bandpass"},
    {"dcmp", makeWrapper<AudioUnit_AUDynamicsProcessor>, "WU AUDynamicsProcessor", "dynamics"},
    {"dely", makeWrapper<AudioUnit_AUDelay>, "WU AUDelay", "delay"},
    {"dist", makeWrapper<AudioUnit_AUDistortion>, "WU AUDistortion", nullptr},
    {"hpas", makeWrapper<AudioUnit_AUHighPassFilter>, "WU AUHighPassFilter", nullptr},
    {"hshf", makeWrapper<AudioUnit_AUHighShelfFilter>, "WU AUHighShelfFilter", "highshelf"},
    {"lmtr", makeWrapper<AudioUnit_AUPeakLimiter>, "WU AUPeakLimiter", nullptr},
    {"lpas", makeWrapper<AudioUnit_AULowPassFilter>, "WU AULowPassFilter", "lowpass"},
    {"lshf", makeWrapper<AudioUnit_AULowShelfFilter>, "WU AULowShelfFilter", "lowshelf"},
    {"nbeq", makeWrapper<AudioUnit_AUNBandEQ>, "WU AUNBandEQ", "multiband"},
    {"nutp", makeWrapper<AudioUnit_AUNewTimePitch>, "WU AUNewTimePitch", "pitch"},
    {"pmeq", makeWrapper<AudioUnit_AUParametricEQ>, "WU AUParametricEQ", "parametric"},
    {"rvb2", makeWrapper<AudioUnit_AUReverb2>, "WU AUReverb2", "reverb2"},
    {"sdly", makeWrapper<AudioUnit_AUSampleDelay>, "WU AUSampleDelay", "sample delay"},
};

// "rvb2" gives 0x72766232. The text must have at least four characters, as all the table's
// subtypes do.
std::uint32_t code(const char* s) {
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// The result points into the static table and so stays valid for the whole run; null means the
// subtype is not supported.
const Kind* kindOf(std::uint32_t subtype) {
    for (const auto& k : kKinds)
        if (code(k.subtype) == subtype) return &k;
    return nullptr;
}

constexpr const char* kLoad = "InternalBusRenderer::fromDictionary(): ERROR: ";

// The number in a "bus"/"slot" key: the last character must be a digit, every occurrence of the word
// is removed, and the rest must be a decimal integer from 0 to `most` - 1. Logs and gives none
// otherwise.
std::optional<std::int64_t> keyNumber(std::string key, const std::string& word, const char* notANumber,
                                      std::int64_t most, const char* tooLarge) {
    if (key.empty() || !std::isdigit(static_cast<unsigned char>(key.back()))) {
        debugprint(std::string(kLoad) + notANumber);
        return std::nullopt;
    }
    // The search begins again from the front after each removal, so a word formed by joining the
    // remains goes too: "bbusus1" becomes "bus1" and then "1".
    for (auto at = key.find(word); at != std::string::npos; at = key.find(word)) key.erase(at, word.size());
    // One leading sign is stepped over here, and what it means is settled after the digits are
    // read: "bus+7" gives 7.
    std::size_t i = (!key.empty() && (key[0] == '+' || key[0] == '-')) ? 1 : 0;
    const bool negative = !key.empty() && key[0] == '-';
    if (i == key.size() || !std::all_of(key.begin() + std::ptrdiff_t(i), key.end(),
                                        [](char c) { return c >= '0' && c <= '9'; })) {
        debugprint(std::string(kLoad) + "Not a number!");
        return std::nullopt;
    }
    std::int64_t n = 0;
    for (; i < key.size(); ++i) {
        n = n * 10 + (key[i] - '0');
        // Stopping as soon as the limit is reached keeps a long row of digits from overflowing the
        // integer. The value is then too large whatever digits follow.
        if (n >= most) break;
    }
    // "-0" passes as 0, while any other negative number is refused. This comes before the size
    // check, so a large negative number is logged as not a number.
    if (negative && n != 0) {
        debugprint(std::string(kLoad) + "Not a number!");
        return std::nullopt;
    }
    if (n >= most) {
        debugprint(std::string(kLoad) + tooLarge);
        return std::nullopt;
    }
    return n;
}

// One effect of a state: where, which kind, and its saved full state.
struct PlannedEffect {
    // By the time planOf stores one of these, the bus and slot are below the renderer's limits and
    // the subtype has a row in the table.
    std::int64_t bus, slot;
    std::uint32_t subtype;
    fnd::PlistDictionary state;
};

}  // namespace

// The cells start empty. A negative count is raised to 0, since converted to an unsigned size it
// would ask for an enormous chain.
InternalRenderBus::InternalRenderBus(std::int64_t slotCount) : chain(std::size_t(std::max<std::int64_t>(0, slotCount))) {}

void InternalRenderBus::clear() {
    index = 0;
    chain.clear();
}

// The engine has to exist before any effect does, because createEffect passes it to each wrapper.
InternalBusRenderer::InternalBusRenderer(std::int64_t busCount, std::int64_t slotCount)
    : engine(std::make_shared<av::AVAudioEngine>()) {
    createBusses(busCount, slotCount);
}

// The first bus speaks for all of them, which holds because createBusses always brings every chain
// to the same width.
std::int64_t InternalBusRenderer::slotCount() const {
    return busses.empty() ? 0 : std::int64_t(busses.front()->chain.size());
}

bool InternalBusRenderer::inGrid(std::int64_t bus, std::int64_t slot) const {
    return bus >= 0 && bus < std::int64_t(busses.size()) && slot >= 0 && slot < slotCount();
}

// Adds busses to those already there and widens all of them if needed; it never narrows. A grid of
// 2 busses by 3 slots, asked for 1 more bus and 5 slots, becomes 3 by 5, with the existing effects
// in their places.
void InternalBusRenderer::createBusses(std::int64_t count, std::int64_t slots) {
    const std::int64_t width = std::max(slots, slotCount());
    if (count == 0 && slots <= slotCount()) return;
    // Both limits are tested before anything is changed, so a refused request leaves the grid as
    // it was.
    if (count < 0 || std::int64_t(busses.size()) + count > kMostBusses || width > kMostSlots) {
        debugprint("InternalBusRenderer::createBusses(): ERROR: A grid of " + std::to_string(count) + " more busses by " +
                   std::to_string(slots) + " slots is refused.");
        return;
    }
    // The existing chains are widened first, so that old and new busses end up equally wide, as
    // slotCount and inGrid rely on.
    for (auto& bus : busses) bus->chain.resize(std::size_t(width));
    for (std::int64_t i = 0; i < count; ++i) {
        auto bus = std::make_shared<InternalRenderBus>(width);
        // The number is taken before the push, so it equals the position the bus is about to get.
        bus->index = std::int64_t(busses.size());
        busses.push_back(std::move(bus));
    }
}

void InternalBusRenderer::destroy() {
    debugprint("InternalBusRenderer::destroy(): INFO: All effects will be discarded.");
    // Busses are shared objects, so emptying each one first means that anyone still holding a bus
    // no longer finds effects in it.
    for (auto& bus : busses) bus->clear();
    busses.clear();
    mapper.items.clear();
}

// Fills one cell. A position outside the grid or an unknown subtype is logged and leaves the grid
// unchanged.
void InternalBusRenderer::createEffect(std::uint32_t subtype, std::int64_t bus, std::int64_t slot) {
    if (bus < 0 || bus >= std::int64_t(busses.size())) {
        debugprint("InternalBusRenderer::createEffect(): ERROR: The bus number " + std::to_string(bus) +
                   " exeeds the available bus count. The effect is not created.");
        return;
    }
    if (slot < 0 || slot >= slotCount()) {
        debugprint("InternalBusRenderer::createEffect(): ERROR: The slot number " + std::to_string(slot) +
                   " exeeds the available slot count. The effect is not created.");
        return;
    }
    const Kind* kind = kindOf(subtype);
    if (kind == nullptr) {
        debugprint("InternalBusRenderer::createEffect(): INFO: Type of effect is unknown.");
        return;
    }
    auto unit = kind->make(engine);
    // If the node cannot be made, the wrapper still goes into its cell, but without a node, and
    // liveUnit and forEachEffect then treat the cell as empty.
    unit->create(kind->contextName);
    // getSlotFor and toDictionary read the slot number from the wrapper, so it has to match the
    // cell the wrapper is put in.
    unit->index = slot;
    busses[std::size_t(bus)]->chain[std::size_t(slot)] = unit;
    if (kind->line != nullptr)
        debugprint(std::string(kCreated) + kind->line + "' effect at bus" + std::to_string(bus) + "/slot" +
                   std::to_string(slot) + ".");
}

// Takes down the node but leaves the wrapper in its cell. getUnitFor therefore still returns it,
// while liveUnit gives null for it. A null or foreign pointer matches nothing.
void InternalBusRenderer::destroyEffect(const AudioUnitBase* unit) {
    for (auto& bus : busses)
        for (auto& u : bus->chain)
            if (u && u.get() == unit) u->destroy();
}

void InternalBusRenderer::destroyEffect(std::int64_t bus, std::int64_t slot) {
    if (auto unit = getUnitFor(bus, slot)) destroyEffect(unit.get());
}

// Returns the wrapper whether or not its node is live; a position outside the grid and an empty
// cell are logged alike and give null.
std::shared_ptr<AudioUnitBase> InternalBusRenderer::getUnitFor(std::int64_t bus, std::int64_t slot) {
    if (inGrid(bus, slot)) {
        if (auto unit = busses[std::size_t(bus)]->chain[std::size_t(slot)]) return unit;
    }
    debugprint("InternalBusRenderer::getUnitFor(): ERROR: The unit for bus " + std::to_string(bus) + " / slot " +
               std::to_string(slot) + " was not found.");
    return nullptr;
}

// Searches by identity, so a null or foreign pointer ends in the log line and -1.
std::int64_t InternalBusRenderer::getBusFor(const AudioUnitBase* unit) {
    for (auto& bus : busses)
        for (auto& u : bus->chain)
            if (u && u.get() == unit) return bus->index;
    debugprint("InternalBusRenderer::getBusFor(): ERROR: The unit is not assigned to a valid bus number.");
    return -1;
}

std::int64_t InternalBusRenderer::getSlotFor(const AudioUnitBase* unit) {
    for (auto& bus : busses)
        for (auto& u : bus->chain)
            if (u && u.get() == unit) return u->index;
    debugprint("InternalBusRenderer::getSlotFor(): ERROR: The unit is not assigned to a valid slot number.");
    return -1;
}

// Runs f on each unit that is live now, bus by bus and in slot order. Empty cells and wrappers
// without a node are skipped, so f always gets a real unit.
template <typename F>
void InternalBusRenderer::forEachEffect(F f) {
    for (auto& bus : busses)
        for (auto& u : bus->chain)
            if (u && u->avAudioUnit)
                if (auto au = u->audioUnit()) f(*au);
}

// Prepares the live effects for rendering in the given format, on the first input and first output
// bus of each. An effect created afterwards is not covered and needs another call.
void InternalBusRenderer::allocateRenderResources(const av::AVAudioFormat& format) {
    debugprint("InternalBusRenderer::allocateRenderResources()");
    const au::AUAudioFormat wanted{format.sampleRate(), format.channelCount(), format.isInterleaved()};
    forEachEffect([&](au::AUAudioUnit& au) {
        auto& in = au.inputBusses()[0];
        auto& out = au.outputBusses()[0];
        in.setEnabled(true);
        out.setEnabled(true);
        debugprint("InternalBusRenderer::allocateRenderResources(): Native wrapped samplerate (in): " +
                   fnd::shortest(in.format().sampleRate) + ".");
        debugprint("InternalBusRenderer::allocateRenderResources(): Native wrapped samplerate (out): " +
                   fnd::shortest(out.format().sampleRate) + ".");
        auto ok = in.setFormat(wanted);
        // The output is tried only if the input took the format, so the warning below may stand
        // for either of them.
        if (ok) ok = out.setFormat(wanted);
        if (!ok)
            debugprint("InternalBusRenderer::allocateRenderResources(): WARNING: The output format could not be set: " +
                       ok.error().description + ".");
        debugprint("InternalBusRenderer::allocateRenderResources(): New wrapped samplerate (in): " +
                   fnd::shortest(in.format().sampleRate) + ".");
        debugprint("InternalBusRenderer::allocateRenderResources(): New wrapped samplerate (out): " +
                   fnd::shortest(out.format().sampleRate) + ".");
        // Reached even after a refused format, so the unit then allocates with whatever formats
        // its busses have. A failure is logged and the remaining effects still get their turn.
        if (auto done = au.allocateRenderResources(); !done) debugprint(done.error().description);
    });
}

void InternalBusRenderer::deallocateRenderResources() {
    debugprint("InternalBusRenderer::deallocateRenderResources()");
    forEachEffect([](au::AUAudioUnit& au) {
        au.inputBusses()[0].setEnabled(false);
        au.outputBusses()[0].setEnabled(false);
        au.deallocateRenderResources();
    });
}

// Silent lookup behind the accessors: null for a position outside the grid, an empty cell or a
// wrapper whose node was destroyed.
std::shared_ptr<au::AUAudioUnit> InternalBusRenderer::liveUnit(std::int64_t bus, std::int64_t slot) const {
    if (!inGrid(bus, slot)) return nullptr;
    const auto& unit = busses[std::size_t(bus)]->chain[std::size_t(slot)];
    if (!unit || !unit->avAudioUnit) return nullptr;
    return unit->audioUnit();
}

// Returns an address obtained from the unit, not a share in it; the local reference ends with this
// call. The caller must not use the block after the effect has been destroyed or replaced.
const au::AURenderBlock* InternalBusRenderer::getRenderBlock(std::int64_t bus, std::int64_t slot) {
    auto au = liveUnit(bus, slot);
    if (!au || !au->renderResourcesAllocated()) return nullptr;
    return &au->renderBlock();
}

std::shared_ptr<au::AUAudioUnit> InternalBusRenderer::getAudioUnit(std::int64_t bus, std::int64_t slot) {
    return liveUnit(bus, slot);
}

namespace {
// Logs a bad position under the name of the calling operation. It looks only at the grid, so an
// empty cell passes and is left to liveUnit.
bool checkSlot(const InternalBusRenderer& r, const char* op, std::int64_t bus, std::int64_t slot) {
    if (bus < 0 || bus >= std::int64_t(r.busses.size())) {
        debugprint(std::string("InternalBusRenderer::") + op + "(): ERROR: The bus number " + std::to_string(bus) +
                   " is invalid.");
        return false;
    }
    if (slot < 0 || slot >= r.slotCount()) {
        debugprint(std::string("InternalBusRenderer::") + op + "(): ERROR: The slot number " + std::to_string(slot) +
                   " is invalid.");
        return false;
    }
    return true;
}
}  // namespace

// An empty result can mean a bad position, which is logged, or a cell without a live unit, which
// is not.
std::optional<fnd::PlistDictionary> InternalBusRenderer::getFullState(std::int64_t bus, std::int64_t slot) {
    if (!checkSlot(*this, "getFullState", bus, slot)) return std::nullopt;
    auto au = liveUnit(bus, slot);
    return au ? au->fullState() : std::nullopt;
}

std::shared_ptr<au::AUParameterTree> InternalBusRenderer::getParameterTree(std::int64_t bus, std::int64_t slot) {
    if (!checkSlot(*this, "getParameterTree", bus, slot)) return nullptr;
    auto au = liveUnit(bus, slot);
    return au ? au->parameterTree() : nullptr;
}

void InternalBusRenderer::setShouldBypassEffect(std::int64_t bus, std::int64_t slot, bool bypass) {
    if (!checkSlot(*this, "setShouldBypassEffect", bus, slot)) return;
    if (auto au = liveUnit(bus, slot)) au->setShouldBypassEffect(bypass);
}

void InternalBusRenderer::reset() {
    forEachEffect([](au::AUAudioUnit& au) { au.reset(); });
}

// The value is not remembered here, so it reaches only the effects that are live at the time of
// the call.
void InternalBusRenderer::setMaximumFramesToRender(std::uint32_t frames) {
    forEachEffect([&](au::AUAudioUnit& au) { au.setMaximumFramesToRender(frames); });
}

// Reports success without touching the buffers it is given, so whatever they held stays there.
au::OSStatus InternalBusRenderer::nirvanaRenderBlock(au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp*,
                                                     au::AUAudioFrameCount, au::NSInteger, au::AudioBufferList*) {
    debugprint("InternalBusRenderer: We are just rendering into nirvana.");
    return au::noErr;
}

// ---- state

fnd::PlistDictionary InternalBusRenderer::toDictionary() {
    // Builds the layout that planOf reads back: "bus0", "bus1" and so on, each with "slot" entries
    // holding full states, and "mapping" beside them.
    fnd::PlistDictionary result;
    for (const auto& bus : busses) {
        fnd::PlistDictionary entry;
        for (const auto& unit : bus->chain) {
            // Cells without a live unit get no entry. The slot count is not saved either, so a bus
            // of 4 slots with only slot 1 filled asks for just 2 slots when read back.
            if (!unit || !unit->avAudioUnit) continue;
            auto au = unit->audioUnit();
            if (!au) continue;
            entry["slot" + std::to_string(unit->index)] = fnd::PlistValue(au->fullState().value_or(fnd::PlistDictionary{}));
        }
        // Written even when the bus has no effects, which is how the number of busses survives a
        // save and load.
        result["bus" + std::to_string(bus->index)] = fnd::PlistValue(std::move(entry));
    }
    result["mapping"] = fnd::PlistValue(mapper.toDictionary());
    return result;
}

namespace {
// The effects a state dictionary describes and the grid they need; broken entries are logged and
// left out whole.
struct Plan {
    std::int64_t busCount = 0, slotCount = 0;
    std::vector<PlannedEffect> effects;
};

// Only reads and checks; it changes nothing in a renderer. The grid size follows from the highest
// numbers used: an effect at bus 2, slot 3 asks for at least 3 busses by 4 slots.
Plan planOf(const fnd::PlistDictionary& dictionary) {
    Plan plan;
    for (const auto& [key, value] : dictionary) {
        // Other keys, such as "mapping", are passed over without a log line.
        if (key.find("bus") == std::string::npos) continue;
        const auto bus = keyNumber(key, "bus", "Bus is not a number!", InternalBusRenderer::kMostBusses,
                                   "Bus number exceeds the available bus count!");
        if (!bus) continue;
        const auto* slots = value.dictionary();
        if (slots == nullptr) {
            debugprint(std::string(kLoad) + "The entry " + key + " is not a dictionary.");
            continue;
        }
        // The effects of one bus are gathered apart and join the plan only when the whole bus has
        // been read without a fault.
        std::vector<PlannedEffect> effects;
        std::int64_t width = 0;
        bool broken = false;
        for (const auto& [slotKey, slotValue] : *slots) {
            if (slotKey.find("slot") == std::string::npos) continue;
            const auto slot = keyNumber(slotKey, "slot", "Slot is not a number!", InternalBusRenderer::kMostSlots,
                                        "Slot number exceeds the available slot count!");
            const auto* state = slotValue.dictionary();
            std::optional<std::uint32_t> subtype;
            if (state != nullptr) {
                auto it = state->find("subtype");
                // The range is checked before the value is narrowed to 32 bits; otherwise a larger
                // number could lose its upper bits and pass for a known subtype.
                if (it != state->end() && it->second.integer() != nullptr && *it->second.integer() >= 0 &&
                    *it->second.integer() <= 0xFFFFFFFF && kindOf(std::uint32_t(*it->second.integer())) != nullptr)
                    subtype = std::uint32_t(*it->second.integer());
            }
            const bool known = subtype.has_value();
            if (!slot || !known) {
                // A bad slot number has already been logged by keyNumber, so only an unknown
                // effect is reported here.
                if (slot) debugprint(std::string(kLoad) + "The entry " + key + "/" + slotKey + " names no known effect.");
                broken = true;
                break;
            }
            effects.push_back({*bus, *slot, *subtype, *state});
            width = std::max(width, *slot + 1);
        }
        if (broken) {
            debugprint(std::string(kLoad) + "The entry " + key + " is skipped.");
            continue;
        }
        // A bus without slots still counts here and adds an empty row. A skipped bus can also
        // appear as an empty row when a higher one is good: with bus 0 broken and bus 1 sound, the
        // count is 2.
        plan.busCount = std::max(plan.busCount, *bus + 1);
        plan.slotCount = std::max(plan.slotCount, width);
        for (auto& e : effects) plan.effects.push_back(std::move(e));
    }
    return plan;
}
}  // namespace

// Makes only the grid a state needs, without its effects. The busses are added to those already
// present, whereas fromDictionary starts from none.
void InternalBusRenderer::createBusses(const fnd::PlistDictionary& dictionary) {
    const Plan plan = planOf(dictionary);
    if (plan.busCount == 0 || plan.slotCount == 0) {
        debugprint("InternalBusRenderer::fromDictionary(): ERROR: Invalid bus and/or slot count!");
        return;
    }
    createBusses(plan.busCount, plan.slotCount);
}

void InternalBusRenderer::fromDictionary(const fnd::PlistDictionary& dictionary) {
    // The old grid goes before the new state has been looked at, so a dictionary without a usable
    // bus leaves the renderer empty.
    destroy();
    const Plan plan = planOf(dictionary);
    if (plan.busCount == 0 || plan.slotCount == 0) {
        debugprint("InternalBusRenderer::fromDictionary(): ERROR: Invalid bus and/or slot count!");
    } else {
        // planOf keeps bus and slot numbers below the limits and the grid is empty at this point,
        // so the request fits and every planned effect has its cell.
        createBusses(plan.busCount, plan.slotCount);
    }
    if (busses.empty()) {
        debugprint("InternalBusRenderer::fromDictionary(): ERROR: The bus count is zero!");
        return;
    }
    // Every effect first, with its saved settings; the map refers to them.
    for (const auto& e : plan.effects) {
        createEffect(e.subtype, e.bus, e.slot);
        // liveUnit gives null when the node could not be made, and that effect's settings are then
        // passed over while the rest are still restored.
        if (auto au = liveUnit(e.bus, e.slot)) au->setFullState(e.state);
    }
    // A state without a mapping is accepted; the mapper then stays empty, as destroy left it.
    if (auto it = dictionary.find("mapping"); it != dictionary.end()) {
        if (const auto* mapping = it->second.dictionary()) {
            mapper.fromDictionary(*mapping, *this);
        } else {
            debugprint(std::string(kLoad) + "The entry mapping is not a dictionary.");
        }
    }
}

void InternalBusRenderer::saveToFile(const fnd::URL& url) {
    const auto data = fnd::PropertyList::writeXML(fnd::PlistValue(toDictionary()));
    // Returning here means that no write is tried, so a file already at the path keeps its
    // contents.
    if (!data || data->empty()) {
        safeprint("InternalBusRenderer::saveToFile(): ERROR: Could not serialize.");
        return;
    }
    if (auto ok = fnd::writeFileAtomically(*data, url.path()); !ok)
        safeprint("InternalBusRenderer::saveToFile(): ERROR: Could not save data. (" + ok.error().description + ")");
}

// Every failure returns before fromDictionary, so a missing, empty or malformed file leaves the
// present effects in place.
void InternalBusRenderer::loadFromFile(const fnd::URL& url) {
    std::error_code ec;
    if (!std::filesystem::exists(url.path(), ec)) {
        safeprint("InternalBusRenderer::loadFromFile(): ERROR: The path " + url.path() + " does not exist.");
        return;
    }
    auto read = fnd::readRegularFile(url.path());
    // A failed read and an empty file both become empty data and share one log line.
    const fnd::PlistData bytes = read ? std::move(*read) : fnd::PlistData{};
    if (bytes.empty()) {
        safeprint("InternalBusRenderer::loadFromFile(): ERROR: The file is not readable.");
        return;
    }
    // The format found, as the property-list formats are numbered: binary 200, else XML 100 (the
    // reader's starting guess).
    static constexpr char kBinaryMagic[] = "bplist";
    // The size is tested first so that a file shorter than the six-byte mark is not read past its
    // end. The result only serves the log text; the reader is given the bytes without it.
    const bool binary = bytes.size() >= 6 && std::equal(kBinaryMagic, kBinaryMagic + 6, bytes.begin(),
                                                        [](char a, auto b) { return a == char(b); });
    const std::string format = binary ? "200" : "100";
    auto value = fnd::PropertyList::read(bytes);
    if (!value) {
        safeprint("InternalBusRenderer::loadFromFile(): ERROR: The file could not be loaded: " +
                  value.error().description + ", Format: " + format);
        return;
    }
    const auto* root = value->dictionary();
    if (root == nullptr) {
        safeprint("InternalBusRenderer::loadFromFile(): ERROR: The file could not be loaded: the root is not a "
                  "dictionary, Format: " + format);
        return;
    }
    fromDictionary(*root);
}

}  // namespace zq
