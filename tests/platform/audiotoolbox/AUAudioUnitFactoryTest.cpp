// Loading the test plug-in (tests/plugins/testunit) through the registry.

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "plugins/testunit/TestUnitProbe.h"

using namespace au;
namespace fs = std::filesystem;

namespace {

constexpr OSType kMaker = fourCC("ZqPl");
constexpr const char* kEntry = "ZQTestUnitFactoryCreate";

// The plug-ins are built beside this program: <build>/tests/plugins/.
std::string pluginPath(const char* file) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path() / "plugins" / file).string();
}

class AUAudioUnitFactoryPlugin : public ::testing::Test {
protected:
    ~AUAudioUnitFactoryPlugin() override {
        for (auto t : tokens_) AudioComponentRegistry::shared().unregisterComponent(t);
    }
    AudioComponentDescription add(const char* subtype, const char* file = "ZQTestUnit.so", const char* entry = kEntry) {
        const AudioComponentDescription d{fourCC("aumu"), fourCCFromString(subtype).value(), kMaker, 0, 0};
        tokens_.push_back(AudioComponentRegistry::shared().registerLibraryComponent(d, std::string("ZqPl: ") + subtype, 3,
                                                                                    pluginPath(file), entry));
        return d;
    }
    static fnd::Result<std::shared_ptr<AUAudioUnit>> instantiate(const AudioComponentDescription& d) {
        std::promise<fnd::Result<std::shared_ptr<AUAudioUnit>>> done;
        AUAudioUnit::instantiate(d, 0, [&](fnd::Result<std::shared_ptr<AUAudioUnit>> r) { done.set_value(std::move(r)); });
        return done.get_future().get();
    }
    std::vector<AudioComponentToken> tokens_;
};

struct Stereo {
    explicit Stereo(AUAudioFrameCount frames) : left(frames, -1), right(frames, -1) {
        list.mNumberBuffers = 2;
        list.mBuffers[0] = {1, frames * 4, left.data()};
        list.mBuffers[1] = {1, frames * 4, right.data()};
    }
    std::vector<float> left, right;
    AudioBufferList list;
};

OSStatus render(AUAudioUnit& unit, double time, Stereo& out) {
    AudioTimeStamp ts;
    ts.mSampleTime = time;
    AudioUnitRenderActionFlags flags = 0;
    return unit.renderBlock()(&flags, &ts, AUAudioFrameCount(out.left.size()), 0, &out.list, {});
}

}  // namespace

TEST_F(AUAudioUnitFactoryPlugin, LoadsAndRendersThroughTheLoadedUnit) {
    auto unit = instantiate(add("tst1"));
    ASSERT_TRUE(unit.ok()) << unit.error().description;
    auto& u = **unit;
    EXPECT_EQ(u.componentName(), "ZqPl: tst1");
    EXPECT_EQ(u.componentVersion(), 3u);
    ASSERT_EQ(u.outputBusses().count(), 1u);
    ASSERT_TRUE(u.allocateRenderResources().ok());

    const std::uint8_t on[] = {0x90, 64, 100};
    u.scheduleMIDIEventBlock()(AUEventSampleTimeImmediate + 10, 0, 3, on);
    Stereo a(64);
    ASSERT_EQ(render(u, 0, a), noErr);
    const float level = 64.0f / 127.0f;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(a.left[std::size_t(i)], i < 10 ? 0.0f : level) << i;
        ASSERT_EQ(a.right[std::size_t(i)], a.left[std::size_t(i)]) << i;
    }
    const std::uint8_t off[] = {0x80, 64, 0};
    u.scheduleMIDIEventBlock()(64 + 32, 0, 3, off);  // absolute time
    Stereo b(64);
    ASSERT_EQ(render(u, 64, b), noErr);
    EXPECT_EQ(b.left[31], level);
    EXPECT_EQ(b.left[32], 0.0f);

    // Parameters reach the plug-in's unit through the tree.
    auto levelParam = u.parameterTree()->parameterWithAddress(zq::test::kTestUnitLevelAddress);
    ASSERT_NE(levelParam, nullptr);
    levelParam->setValue(0.5f);
    u.scheduleMIDIEventBlock()(AUEventSampleTimeImmediate, 0, 3, on);
    Stereo c(8);
    ASSERT_EQ(render(u, 128, c), noErr);
    EXPECT_EQ(c.left[0], 0.5f * level);
}

TEST_F(AUAudioUnitFactoryPlugin, KeepsItsOwnCopyOfSharedStatics) {
    auto hidden = instantiate(add("tst2"));
    auto visible = instantiate(add("tst3", "ZQTestUnitVisible.so"));
    ASSERT_TRUE(hidden.ok()) << hidden.error().description;
    ASSERT_TRUE(visible.ok()) << visible.error().description;
    auto hiddenProbe = (*hidden)->parameterTree()->parameterWithAddress(zq::test::kTestUnitProbeAddress);
    auto visibleProbe = (*visible)->parameterTree()->parameterWithAddress(zq::test::kTestUnitProbeAddress);

    zq::test::testUnitProbe() = 7;
    hiddenProbe->setValue(3);
    EXPECT_EQ(zq::test::testUnitProbe(), 7);
    EXPECT_EQ(hiddenProbe->value(), 3);

    // Built without hidden visibility, the plug-in's static is the host's.
    visibleProbe->setValue(5);
    EXPECT_EQ(zq::test::testUnitProbe(), 5);
    EXPECT_EQ(hiddenProbe->value(), 3);
}

TEST_F(AUAudioUnitFactoryPlugin, ExportsOnlyItsFactoryEntryPoint) {
    for (const char* file : {"ZQTestUnit.so", "ZQTestUnitVisible.so"}) {
        void* handle = dlopen(pluginPath(file).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        EXPECT_NE(dlsym(handle, kEntry), nullptr) << file;
        const bool exported = dlsym(handle, "zqTestUnitUnexported") != nullptr;
        EXPECT_EQ(exported, std::string(file) == "ZQTestUnitVisible.so") << file;
        dlclose(handle);
    }
}

TEST_F(AUAudioUnitFactoryPlugin, LoadErrorsComeBackWithADescription) {
    struct Case {
        AudioComponentDescription description;
        const char* text;
    };
    const Case cases[] = {
        {add("mis1", "NoSuchPlugin.so"), "could not load"},
        {add("mis2", "ZQTestUnit.so", "NoSuchEntryPoint"), "has no factory entry point NoSuchEntryPoint"},
        {add("fail"), "the test unit refuses subtype 'fail'"},
    };
    for (const auto& c : cases) {
        auto r = instantiate(c.description);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().code, kAudioUnitErr_FailedInitialization);
        EXPECT_NE(r.error().description.find(c.text), std::string::npos) << r.error().description;
    }
}

TEST_F(AUAudioUnitFactoryPlugin, ViewControllerIsTheFactoryThatMadeTheUnit) {
    auto unit = instantiate(add("tst4"));
    ASSERT_TRUE(unit.ok()) << unit.error().description;
    ASSERT_NE((*unit)->factory(), nullptr);
    std::promise<std::shared_ptr<AUAudioUnitFactory>> view;
    (*unit)->requestViewController([&](std::shared_ptr<AUAudioUnitFactory> f) { view.set_value(f); });
    EXPECT_EQ(view.get_future().get(), (*unit)->factory());

    // Units made directly have none.
    class Plain : public AUAudioUnit {};
    auto plain = AUAudioUnit::make<Plain>({fourCC("aufx"), fourCC("plai"), kMaker, 0, 0}, 0);
    ASSERT_TRUE(plain.ok());
    std::promise<std::shared_ptr<AUAudioUnitFactory>> none;
    (*plain)->requestViewController([&](std::shared_ptr<AUAudioUnitFactory> f) { none.set_value(f); });
    EXPECT_EQ(none.get_future().get(), nullptr);
}
