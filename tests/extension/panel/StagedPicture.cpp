// Every test of the panel draws with the staged picture unless it chooses another.

#include <gtest/gtest.h>

#include "tests/extension/panel/PanelFixtures.h"

namespace {

class StagedPicture : public ::testing::Environment {
public:
    void SetUp() override { zq::test::useStagedPicture(); }
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new StagedPicture);

}  // namespace
