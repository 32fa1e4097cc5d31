// zq_render: renders a standard MIDI file through an audio unit found in the component registry
// (by default the instrument) into a WAV or AIFF file, as fast as it can.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Memory.h"
#include "platform/foundation/OpenFileLimit.h"
#include "platform/foundation/OutputFile.h"
#include "tools/render/CommandLine.h"

int main(int argc, char** argv) {
    const auto writeTo = [](std::FILE* stream) {
        return [stream](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stream);
            std::fflush(stream);
        };
    };
    // An interrupted render leaves no partial file behind.
    fnd::removePartialFilesOnSignal();
    fnd::Bundle::anchorDocumentsRoot();
    fnd::endProgramOnOutOfMemory("zq_render");
    fnd::raiseOpenFileLimit("zq_render");
    return zq::render::runCommandLine(std::vector<std::string>(argv + 1, argv + argc), writeTo(stdout), writeTo(stderr));
}
