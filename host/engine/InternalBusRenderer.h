#pragma once
// The effect-bus engine: a grid of buses by slots, each slot empty or holding one built-in effect
// wrapper, created by its component subtype. It hands out each slot's render block, unit, parameter
// tree and full state, switches bypass, and saves or restores the whole arrangement with its
// automation map. It makes no connections and renders nothing itself.
//
// Indices out of the grid are refused with a line; the grid grows only through `createBusses` and
// never shrinks except by `destroy()` or loading a state.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/engine/ParameterMapper.h"
#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "shared/sampler/AudioUnitBase.h"
#include "shared/sampler/AudioUnitBaseDelegate.h"

namespace zq {

class InternalRenderBus {
public:
    explicit InternalRenderBus(std::int64_t slotCount);
    void clear();

    std::int64_t index = 0;
    std::vector<std::shared_ptr<AudioUnitBase>> chain;
};

class InternalBusRendererDelegate {
public:
    virtual ~InternalBusRendererDelegate() = default;
    virtual void onBusRendererChanged() = 0;
};

class InternalBusRenderer : public AudioUnitBaseDelegate, public std::enable_shared_from_this<InternalBusRenderer> {
public:
    // Beyond these a grid is refused: a state file cannot make the engine allocate without bound.
    static constexpr std::int64_t kMostBusses = 256;
    static constexpr std::int64_t kMostSlots = 256;

    InternalBusRenderer(std::int64_t busCount, std::int64_t slotCount);

    std::shared_ptr<InternalBusRendererDelegate> delegate;
    std::shared_ptr<av::AVAudioEngine> engine;
    ParameterMapper mapper;
    std::vector<std::shared_ptr<InternalRenderBus>> busses;

    void onFoundComponent(AudioUnitBase*) override {}
    void onMIDI(AudioUnitBase*, std::int64_t, std::uint8_t, std::int64_t, const std::uint8_t*) override {}
    void onParameter(AudioUnitBase*, std::uint64_t, float) override {}

    // Appends `count` buses; every bus then has the larger of its slot count and `slots`.
    void createBusses(std::int64_t count, std::int64_t slots);
    void destroy();
    void createEffect(std::uint32_t subtype, std::int64_t bus, std::int64_t slot);
    void destroyEffect(const AudioUnitBase* unit);
    void destroyEffect(std::int64_t bus, std::int64_t slot);
    std::int64_t getBusFor(const AudioUnitBase* unit);
    std::int64_t getSlotFor(const AudioUnitBase* unit);
    std::shared_ptr<AudioUnitBase> getUnitFor(std::int64_t bus, std::int64_t slot);
    void allocateRenderResources(const av::AVAudioFormat& format);
    void deallocateRenderResources();
    const au::AURenderBlock* getRenderBlock(std::int64_t bus, std::int64_t slot);
    std::shared_ptr<au::AUAudioUnit> getAudioUnit(std::int64_t bus, std::int64_t slot);
    std::optional<fnd::PlistDictionary> getFullState(std::int64_t bus, std::int64_t slot);
    std::shared_ptr<au::AUParameterTree> getParameterTree(std::int64_t bus, std::int64_t slot);
    void reset();
    void setMaximumFramesToRender(std::uint32_t frames);
    void setShouldBypassEffect(std::int64_t bus, std::int64_t slot, bool bypass);

    // The state: "bus<N>" -> "slot<M>" -> the effect's full state, and "mapping".
    fnd::PlistDictionary toDictionary();
    // Replaces the arrangement: every valid bus entry first, then the mapping. A broken entry is
    // logged and skipped whole; the rest loads.
    void fromDictionary(const fnd::PlistDictionary& dictionary);
    // Sizes and creates the buses for a state dictionary.
    void createBusses(const fnd::PlistDictionary& dictionary);
    void saveToFile(const fnd::URL& url);
    // A file that cannot be read or parsed changes nothing.
    void loadFromFile(const fnd::URL& url);

    std::int64_t slotCount() const;

    static au::OSStatus nirvanaRenderBlock(au::AudioUnitRenderActionFlags*, const au::AudioTimeStamp*,
                                           au::AUAudioFrameCount, au::NSInteger, au::AudioBufferList*);

private:
    bool inGrid(std::int64_t bus, std::int64_t slot) const;
    // The live platform unit of a slot in the grid, or null.
    std::shared_ptr<au::AUAudioUnit> liveUnit(std::int64_t bus, std::int64_t slot) const;
    template <typename F>
    void forEachEffect(F f);
};

}  // namespace zq
