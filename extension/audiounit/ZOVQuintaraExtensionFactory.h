#pragma once
// The plug-in's factory: creates the instrument unit for its component description.

#include "platform/audiotoolbox/AUAudioUnitFactory.h"

namespace zq {

class ZOVQuintaraExtensionFactory final : public au::AUAudioUnitFactory {
public:
    fnd::Result<std::shared_ptr<au::AUAudioUnit>> createAudioUnit(const au::AudioComponentDescription& description) override;
};

}  // namespace zq
