// SoundFont 2 banks from outside: any bytes must give a patch or an error, never a crash or a hang.

#include <cstddef>
#include <cstdint>

#include "platform/avfoundation/sampler/SoundFontReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (int bank : {0, 128}) (void)av::readSoundFontPatch(data, size, bank, 0);
    return 0;
}
