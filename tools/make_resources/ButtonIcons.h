#pragma once
// The player button's two images, "Play Icon.png" and "Pause Icon.png": 128 x 128 pixels, a light
// triangle or two bars on transparent ground, shown at 44 points (so sharp up to about 3x).

#include <string>

#include "platform/foundation/Result.h"

namespace zq::tools {

// Draws both icons with cairo into `folder`. The same program writes the same bytes.
fnd::Result<void> writeButtonIcons(const std::string& folder);

}  // namespace zq::tools
