// What a missing sample's message names: the path looked for, never the sounds folder's placeholder.

#include <gtest/gtest.h>

#include "platform/avfoundation/sampler/SamplerInstrument.h"
#include "platform/foundation/Log.h"
#include "SamplerFixtures.h"

namespace samplertest {
namespace {

// A sample that cannot be found may surface as a build error or only as a log line, so the test
// accepts either and checks the wording alone.
TEST(SampleMessagesTest, AMissingSampleIsNamedByThePathLookedFor) {
    // With no sounds folder, the placeholder is looked for in Sounds under the preset's folder:
    // "/presets" gives "/presets/Sounds/Piano/060.aif".
    struct Case {
        av::SampleSearch search;
        std::string named;
    } cases[] = {
        {{"", "/bundle/Resources/Sounds"}, "/bundle/Resources/Sounds/Piano/060.aif"},
        {{"/presets", ""}, "/presets/Sounds/Piano/060.aif"},
    };
    for (const Case& c : cases) {
        fnd::LogCapture log;
        auto built = av::buildInstrument(simplePreset("/*SOUNDS*/Piano/060.aif"), c.search);
        const std::string said = (built.ok() ? std::string() : built.error().description) + log.text();
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
        EXPECT_EQ(said.find("/*SOUNDS*/"), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace samplertest
