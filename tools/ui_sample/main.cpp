// Renders the sample screen of the standard controls at 1x and 2x into the given folder.

#include <string>

#include "platform/foundation/Log.h"
#include "tools/ui_sample/SampleScreen.h"

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : ".";
    zq::uisample::SampleScreen screen;
    bool ok = true;
    for (int scale : {1, 2}) {
        const std::string path = folder + "/ui-sample-" + std::to_string(scale) + "x.png";
        ok = ui::renderToPNG(*screen.window, path, scale) && ok;
        fnd::Log::writeLine(path);
    }
    return ok ? 0 : 1;
}
