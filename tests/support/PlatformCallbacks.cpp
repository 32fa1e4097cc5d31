// Every test program waits, after its last test, for the units still being instantiated on the
// platform's callback thread: one left running while the static objects are destroyed would crash
// the program's exit.
#include <gtest/gtest.h>

#include "platform/audiotoolbox/AudioComponent.h"

namespace {

class FinishPlatformCallbacks : public ::testing::Environment {
public:
    void TearDown() override { au::finishPlatformCallbacks(); }
};

[[maybe_unused]] ::testing::Environment* const finishing =
    ::testing::AddGlobalTestEnvironment(new FinishPlatformCallbacks);

}  // namespace
