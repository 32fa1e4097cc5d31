/*
 * Turns a component description into a unit inside the host's engine, along one of two paths that
 * meet in installUnit. One searches the registry, remembers the matches and goes on in a
 * completion; the other checks the unit type and finishes before it returns. Both store the
 * context name first, because installUnit passes it to the unit, and both tell the delegate only
 * after installUnit is done. A mutex guards the fields read from several threads, while the
 * pointer meant for MIDI and render threads is published apart, through an atomic.
 */
#include "host/engine/ExternalAudioUnit.h"

#include <errno.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/avfoundation/AVAudioUnitMIDIInstrument.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace zq {

ExternalAudioUnit::ExternalAudioUnit(std::shared_ptr<av::AVAudioEngine> e) : AudioUnitBase(std::move(e)) {}

// Returns a copy made under the lock, so the caller can walk it while another search replaces the
// list.
std::vector<std::shared_ptr<const au::AudioComponent>> ExternalAudioUnit::availableAudioUnits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return availableAudioUnits_;
}

au::AudioComponentDescription ExternalAudioUnit::componentDescription() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return componentDescription_;
}

// The caller gets a share in the unit, which keeps it alive even if installUnit replaces it
// meanwhile.
std::shared_ptr<au::AUAudioUnit> ExternalAudioUnit::audioUnit0() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return audioUnit0_;
}

void ExternalAudioUnit::printDescription(const au::AudioComponentDescription& d) {
    // The short program name is a GNU extension declared in errno.h, which is what that include is
    // for.
    fnd::Log::writeLine(fmt::format("\nProcess Name: {} PID: {}\n", program_invocation_short_name, getpid()));
    // The width of 10 in the flags format counts the 0x prefix, so a value of 2 prints as
    // 0x00000002.
    fnd::Log::writeLine(fmt::format("AudioUnit (\ntype: {}\nsubtype: {}\nmanufacturer: {}\nflags: {:#010x}\n)",
                                    stringValue(d.componentType), stringValue(d.componentSubType),
                                    stringValue(d.componentManufacturer), d.componentFlags));
}

void ExternalAudioUnit::createAsync(const au::AudioComponentDescription& description, const std::string& name) {
    if (!engine) {
        safeprint("ExternalAudioUnit::ERROR: Engine is nil.");
        return;
    }
    contextName = name;
    printDescription(description);
    // The call waits for the task, so capturing the description by reference is sound here. An
    // asynchronous post would need a copy.
    fnd::DispatchQueue::global().sync([&] { searchComponents(description); });
}

void ExternalAudioUnit::searchComponents(const au::AudioComponentDescription& description) {
    auto found = au::AudioComponentRegistry::shared().componentsMatching(description);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored even when nothing matched, so a failed search empties the list of the one before.
        // The lock covers only this assignment, not the logging or the instantiation.
        availableAudioUnits_ = found;
    }
    for (const auto& component : found) {
        const auto& d = component->description;
        // The description is captured by value because this runs later on the main queue, when the
        // found components may be gone.
        fnd::MainQueue::async([d] {
            fnd::Log::writeLine(fmt::format("AudioComponentDescription(componentType: {}, componentSubType: {}, "
                                            "componentManufacturer: {}, componentFlags: {}, componentFlagsMask: {})",
                                            d.componentType, d.componentSubType, d.componentManufacturer,
                                            d.componentFlags, d.componentFlagsMask));
        });
        printDescription(d);
    }
    if (found.empty()) {
        printDescription(description);
        fnd::Log::writeLine("[]");
        debugprint("ExternalAudioUnit::ERROR: No audio units found, based on this description.");
        return;
    }
    const auto& first = found.front();
    safeprint("ExternalAudioUnit: An AudioUnit with the following description was found: ");
    printDescription(first->description);
    // The completion keeps the wrapper until it has run.
    auto self = std::static_pointer_cast<ExternalAudioUnit>(shared_from_this());
    av::AVAudioUnit::instantiate(first->description, 0, [self](std::shared_ptr<av::AVAudioUnit> unit, std::optional<fnd::Error> error) {
        self->onComponentInstantiated(std::move(unit), error);
    });
}

// The missing unit is what marks a failure; the error only supplies the text, and "?" stands in
// when there is none.
void ExternalAudioUnit::onComponentInstantiated(std::shared_ptr<av::AVAudioUnit> unit, const std::optional<fnd::Error>& error) {
    if (!unit) {
        safeprint("ExternalAudioUnit::Error: Could not instantiate audio unit.");
        safeprint(error ? error->description : std::string("?"));
        return;
    }
    safeprint("ExternalAudioUnit: An AudioUnit was found and will be instanciated.");
    // Checked again because this runs later than the check in createAsync.
    if (!engine) {
        safeprint("ExternalAudioUnit::ERROR: Engine is nil.");
        return;
    }
    installUnit(std::move(unit));
    if (auto d = delegate) {
        d->onFoundComponent(this);
    } else {
        safeprint("ExternalAudioUnit::WARNING: No delegate to tell of the audio unit.");
    }
}

// Shared end of both paths; the unit must not be null and the engine must be set. The context name
// is given before the unit is stored, so a thread that picks it up finds it named.
void ExternalAudioUnit::installUnit(std::shared_ptr<av::AVAudioUnit> unit) {
    // A unit found earlier is let go (its node stays attached to the engine, which keeps it alive).
    unit->AUAudioUnit()->setContextName(contextName);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        avAudioUnit = unit;
        audioUnit0_ = unit->AUAudioUnit();
    }
    // The release store pairs with the acquire load in audioUnit0ForMIDI: a thread that sees the
    // new pointer also sees the setup done before it, without taking the mutex.
    audioUnit0Raw_.store(unit->AUAudioUnit().get(), std::memory_order_release);
    if (isMIDIGenerator()) {
        safeprint("ExternalAudioUnit::create(): The audio unit reports MIDI output names. Assigning a handling block.");
        // The handler holds the wrapper weakly; it drops messages of length 0 and without a status byte.
        installMIDIOutputHandler();
    }
    engine->attach(avAudioUnit);
    makeParameters();
    nodeDiagnostics();
}

// Each failure returns before installUnit, so a unit installed earlier stays in use. The
// description, however, is stored before the type check and therefore also shows a request that
// was refused.
void ExternalAudioUnit::create(const au::AudioComponentDescription& description, const std::string& name) {
    if (!engine) {
        safeprint("ExternalAudioUnit::ERROR: Engine is nil.");
        return;
    }
    contextName = name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        componentDescription_ = description;
    }
    const au::OSType type = description.componentType;
    const bool supported = type == au::kAudioUnitType_Effect || type == au::fourCC("aumf") ||
                           type == au::kAudioUnitType_Generator || type == au::kAudioUnitType_MIDIProcessor ||
                           type == au::kAudioUnitType_MusicDevice;
    if (!supported) {
        safeprint("ExternalAudioUnit::ERROR: Unit type is not supported.");
        return;
    }
    auto unit = av::AVAudioUnit::instantiateUnit(description);
    if (!unit) {
        safeprint("ExternalAudioUnit::ERROR: " + unit.error().description);
        return;
    }
    auto node = av::AVAudioUnit::makeNode(*unit);
    safeprint("ExternalAudioUnit::create(): Audio unit " + (*unit)->audioUnitName() + " was loaded and attached.");
    installUnit(std::move(node));
    // Without a delegate this path stays silent, where the asynchronous one logs a warning.
    if (auto d = delegate) d->onFoundComponent(this);
}

}  // namespace zq
