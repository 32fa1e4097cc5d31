// The unit's "player" message channel: the player operations of the unit for callers that see the
// unit only as a platform audio unit (a host, or a test through the plug-in). A message names its
// "operation" and carries a "path" or a "value" where the operation takes one; every reply holds
// the player's state after the operation. "getMonitorEvents" also hands out what the monitor holds.

#include <cmath>

#include "extension/audiounit/ZOVQuintara_AudioUnit.h"

namespace zq {

namespace {

class PlayerChannel final : public au::AUMessageChannel {
public:
    explicit PlayerChannel(std::weak_ptr<au::AUAudioUnit> unit) : unit_(std::move(unit)) {}

    fnd::PlistDictionary callAudioUnit(const fnd::PlistDictionary& message) override {
        auto owner = unit_.lock();
        if (!owner) return {{"error", "The audio unit is gone."}};
        auto& unit = static_cast<ZOVQuintara_AudioUnit&>(*owner);
        const auto find = [&](const char* key) -> const fnd::PlistValue* {
            auto it = message.find(key);
            return it == message.end() ? nullptr : &it->second;
        };
        const fnd::PlistValue* op = find("operation");
        const std::string operation = op && op->string() ? *op->string() : std::string();
        const fnd::PlistValue* valueEntry = find("value");
        const double number = valueEntry ? valueEntry->asDouble().value_or(NAN) : NAN;
        const bool finite = std::isfinite(number);

        fnd::PlistDictionary reply;
        if (operation == "loadMIDIFile") {
            const fnd::PlistValue* path = find("path");
            if (!path || !path->string()) return {{"error", "loadMIDIFile needs a path."}};
            unit.loadMIDIFile(fnd::URL::fileURL(*path->string()));
        } else if (operation == "startSequencer") {
            unit.startSequencer();
        } else if (operation == "stopSequencer") {
            unit.stopSequencer();
        } else if (operation == "pauseSequencer") {
            unit.pauseSequencer();
        } else if (operation == "continueSequencer") {
            unit.continueSequencer();
        } else if (operation == "toggleSequencer") {
            unit.toggleSequencer();
        } else if (operation == "soundsOff") {
            unit.soundsOff();
        } else if (operation == "getMonitorEvents") {
            // The monitored events, oldest first, each as its bytes; the monitor is emptied.
            fnd::PlistArray events;
            while (auto e = unit.getMonitorEvents()) {
                fnd::PlistArray bytes;
                for (std::uint8_t b : e->array()) bytes.emplace_back(std::int64_t(b));
                events.emplace_back(std::move(bytes));
            }
            reply["monitorEvents"] = std::move(events);
        } else if (operation == "seekSequencer" && finite) {
            unit.seekSequencer(number);
        } else if (operation == "setRate" && finite) {
            unit.setRate(number);
        } else if (operation == "setTempoFactor" && finite) {
            unit.sequencer().setTempoFactor(number);
        } else if (operation != "status") {
            reply["error"] = "Unknown operation or missing value: '" + operation + "'.";
        }
        reply["playing"] = unit.isSequencerPlaying();
        reply["positionInSamples"] = unit.getSequencerPositionInSamples();
        reply["durationInSamples"] = unit.getSequenceerDurationInSamples();
        reply["progress"] = unit.getSequencerProgress();
        reply["tempoFactor"] = unit.sequencer().getTempoFactor();
        reply["rate"] = unit.getRate();
        reply["runningNotes"] = unit.getRunningNotesCount();
        if (auto file = unit.getCurrentFile()) reply["currentFile"] = file->path();
        return reply;
    }

private:
    std::weak_ptr<au::AUAudioUnit> unit_;
};

}  // namespace

std::shared_ptr<au::AUMessageChannel> ZOVQuintara_AudioUnit::messageChannelFor(const std::string& channelName) {
    if (channelName != kPlayerChannel) return nullptr;
    if (!playerChannel_) playerChannel_ = std::make_shared<PlayerChannel>(weak_from_this());
    return playerChannel_;
}

std::optional<fnd::PlistDictionary> ZOVQuintara_AudioUnit::callHost(const fnd::PlistDictionary& message) {
    // A copy: the host may set another block while its call runs.
    const auto block = playerChannel_ ? playerChannel_->callHostBlock : au::AUMessageChannel::CallHostBlock();
    if (!block) return std::nullopt;
    return block(message);
}

}  // namespace zq
