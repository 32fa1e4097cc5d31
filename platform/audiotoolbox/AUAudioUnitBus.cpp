/*
 * Keeps the format and render buffer of a bus and gives buses their place in an audio unit. A bus
 * enters a bus array, which stamps it with index, direction and owner; from then on its format can
 * change only while the owner has no render resources allocated. The render buffer is sized from
 * the current format, so the format has to be settled before allocation.
 */
#include "platform/audiotoolbox/AUAudioUnitBus.h"

#include <fmt/format.h>

#include "platform/audiotoolbox/AUAudioUnit.h"

namespace au {

std::string AUAudioFormat::description() const {
    return fmt::format("{} ch, {} Hz, Float32, {}", channelCount, sampleRate,
                       interleaved ? "interleaved" : "non-interleaved");
}

AUAudioUnitBus::AUAudioUnitBus(const AUAudioFormat& format) : format_(format) {}

fnd::Result<std::shared_ptr<AUAudioUnitBus>> AUAudioUnitBus::create(const AUAudioFormat& format) {
    // The constructor takes any format unchecked; this test is what turns a zero channel count or
    // rate into an error.
    if (!format.isValid()) {
        return fnd::Error{kAudioUnitErr_FormatNotSupported, fmt::format("invalid bus format ({})", format.description())};
    }
    return std::make_shared<AUAudioUnitBus>(format);
}

fnd::Result<void> AUAudioUnitBus::setFormat(const AUAudioFormat& format) {
    // A bus outside an array has no owner and skips this test. It comes first, so even an invalid
    // format reports "not writable" during rendering.
    if (owner_ != nullptr && owner_->renderResourcesAllocated()) {
        return fnd::Error{kAudioUnitErr_PropertyNotWritable, "cannot change a bus format while render resources are allocated"};
    }
    if (!format.isValid() || format.channelCount > maximumChannelCount_) {
        return fnd::Error{kAudioUnitErr_FormatNotSupported, fmt::format("bus format not supported ({})", format.description())};
    }
    format_ = format;
    return {};
}

std::string AUAudioUnitBus::description() const {
    return fmt::format("{} bus {} \"{}\": {}{}", busType_ == AUAudioUnitBusType::Input ? "input" : "output", index_, name_,
                       format_.description(), enabled_ ? "" : " (disabled)");
}

float* AUAudioUnitBus::renderBuffer(AUAudioChannelCount channel) {
    // Zero frames doubles as "no buffer". With 512 frames, channel 1 starts at sample 512.
    if (bufferFrames_ == 0 || channel >= format_.channelCount) return nullptr;
    return buffer_.data() + std::size_t(channel) * bufferFrames_;
}

void AUAudioUnitBus::allocateRenderBuffer(AUAudioFrameCount frames) {
    // Refills with silence; widening first keeps the product out of 32-bit arithmetic.
    buffer_.assign(std::size_t(frames) * format_.channelCount, 0.0f);
    bufferFrames_ = frames;
}

void AUAudioUnitBus::deallocateRenderBuffer() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    bufferFrames_ = 0;
}

AUAudioUnitBusArray::AUAudioUnitBusArray(AUAudioUnit* owner, AUAudioUnitBusType type,
                                         std::vector<std::shared_ptr<AUAudioUnitBus>> busses)
    : owner_(owner), busType_(type) {
    replaceBusses(std::move(busses));
}

void AUAudioUnitBusArray::replaceBusses(std::vector<std::shared_ptr<AUAudioUnitBus>> busses) {
    busses_.clear();
    for (auto& bus : busses) {
        if (!bus) continue;
        // The size before the push is the index, so skipped nulls leave no gap: {a, null, b} gives
        // 0 and 1.
        bus->index_ = std::int64_t(busses_.size());
        bus->busType_ = busType_;
        bus->owner_ = owner_;
        busses_.push_back(std::move(bus));
    }
}

std::string AUAudioUnitBusArray::description() const {
    std::string text = fmt::format("{} {} bus(es)", busses_.size(), busType_ == AUAudioUnitBusType::Input ? "input" : "output");
    for (const auto& bus : busses_) text += "\n  " + bus->description();
    return text;
}

}  // namespace au
