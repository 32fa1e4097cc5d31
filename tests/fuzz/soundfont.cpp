// SoundFont 2 banks from outside: any bytes must give a patch or an error, never a crash or a hang.

#include <cstddef>
#include <cstdint>

#include "platform/avfoundation/sampler/SoundFontReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (int bank : {0, 128}) {
        auto patch = av::readSoundFontPatch(data, size, bank, 0);
        if (!patch) continue;
        // Every modulator a zone carries, read for a note at rest (whatever its source, curve or amount).
        for (const av::SoundFontZone& zone : patch->zones)
            for (std::uint16_t destination : {av::kSoundFontAttenuation, av::kSoundFontFilterCutoff, av::kSoundFontAttack})
                (void)av::soundFontModulation(zone, destination, 127, 1);
    }
    return 0;
}
