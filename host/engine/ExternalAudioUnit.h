#pragma once
// The wrapper through which the host finds the instrument in the component registry and runs it in
// its own engine: a search by description (as one synchronous task on the global queue), the
// instantiation of the first match with the registry's own description (completed on the platform
// callback thread), and a completion that attaches the node, installs the MIDI output handler,
// reads the parameters and tells the delegate. `create` is the synchronous variant.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AudioComponent.h"
#include "shared/sampler/AudioUnitBase.h"

namespace zq {

class ExternalAudioUnit : public AudioUnitBase {
public:
    explicit ExternalAudioUnit(std::shared_ptr<av::AVAudioEngine> engine);

    // The components that matched the last search, in the registry's order.
    std::vector<std::shared_ptr<const au::AudioComponent>> availableAudioUnits() const;
    // The description given to `create` (all zero after `createAsync`).
    au::AudioComponentDescription componentDescription() const;
    // The platform unit behind `avAudioUnit`, or null before a successful instantiation.
    std::shared_ptr<au::AUAudioUnit> audioUnit0() const;
    // The same, as a plain pointer safe on MIDI and render threads (the unit stays attached to the
    // engine, which keeps it alive, for as long as the engine lives).
    au::AUAudioUnit* audioUnit0ForMIDI() const { return audioUnit0Raw_.load(std::memory_order_acquire); }

    // Searches, and instantiates the first match on the platform callback thread. Returns once the
    // search has run; success reaches the delegate's `onFoundComponent`, failures are only logged.
    virtual void createAsync(const au::AudioComponentDescription& description, const std::string& name);
    // Creates, attaches and reports the unit on the calling thread.
    using AudioUnitBase::create;
    virtual void create(const au::AudioComponentDescription& description, const std::string& name);

    // Prints the process and the description directly (not through the main queue).
    static void printDescription(const au::AudioComponentDescription& description);

private:
    void searchComponents(const au::AudioComponentDescription& description);
    void onComponentInstantiated(std::shared_ptr<av::AVAudioUnit> unit, const std::optional<fnd::Error>& error);
    void installUnit(std::shared_ptr<av::AVAudioUnit> unit);

    mutable std::mutex mutex_;  // the fields below; never taken on MIDI or render threads
    std::vector<std::shared_ptr<const au::AudioComponent>> availableAudioUnits_;
    au::AudioComponentDescription componentDescription_{};
    std::shared_ptr<au::AUAudioUnit> audioUnit0_;
    std::atomic<au::AUAudioUnit*> audioUnit0Raw_{nullptr};
};

}  // namespace zq
