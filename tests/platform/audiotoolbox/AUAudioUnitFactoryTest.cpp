// Loading the test plug-in (tests/plugins/testunit) through the registry.

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "plugins/testunit/TestUnitProbe.h"

using namespace au;
namespace fs = std::filesystem;

namespace {

// Components registered directly use this manufacturer code. The manifest test uses another, so
// its search finds only its own entries.
constexpr OSType kMaker = fourCC("ZqPl");
constexpr const char* kEntry = "ZQTestUnitFactoryCreate";

// The plug-ins are built beside this program: <build>/tests/plugins/.
std::string pluginPath(const char* file) {
    std::error_code ec;
    // Starting from the running program makes the path independent of the working directory. A
    // file given as an absolute path replaces the whole prefix, which the damaged-library test
    // relies on.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path() / "plugins" / file).string();
}

// Gives each test helpers to register a plug-in library under a chosen subtype and to create a
// unit from it. The registry is shared by the whole process, so the fixture remembers the token of
// each registration.
class AUAudioUnitFactoryPlugin : public ::testing::Test {
protected:
    // Runs after the test body's locals are gone, so the units held there are released before
    // their components are unregistered. Otherwise later tests would still find these entries.
    ~AUAudioUnitFactoryPlugin() override {
        for (auto t : tokens_) AudioComponentRegistry::shared().unregisterComponent(t);
    }
    // Registers a library without opening it, so a wrong file or entry point shows up only at
    // instantiate. The subtype must convert to a four-character code, since the result is
    // unwrapped at once. The name and version 3 given here are what the loaded unit later reports.
    AudioComponentDescription add(const char* subtype, const char* file = "ZQTestUnit.so", const char* entry = kEntry) {
        const AudioComponentDescription d{fourCC("aumu"), fourCCFromString(subtype).value(), kMaker, 0, 0};
        tokens_.push_back(AudioComponentRegistry::shared().registerLibraryComponent(d, std::string("ZqPl: ") + subtype, 3,
                                                                                    pluginPath(file), entry));
        return d;
    }
    // Turns the callback form into a blocking call. The callback may run on another thread:
    // capturing the promise by reference works because get() keeps this frame alive until the
    // result is set. A callback that never came would hang the test.
    static fnd::Result<std::shared_ptr<AUAudioUnit>> instantiate(const AudioComponentDescription& d) {
        std::promise<fnd::Result<std::shared_ptr<AUAudioUnit>>> done;
        AUAudioUnit::instantiate(d, 0, [&](fnd::Result<std::shared_ptr<AUAudioUnit>> r) { done.set_value(std::move(r)); });
        return done.get_future().get();
    }
    std::vector<AudioComponentToken> tokens_;
};

// Two mono buffers, one for each channel, at 4 bytes a frame. They start at -1, a value no test
// expects, so a frame the unit failed to write stands out. The list points into this object's own
// vectors, so pass it by reference: a copy's list would still point at the original.
struct Stereo {
    explicit Stereo(AUAudioFrameCount frames) : left(frames, -1), right(frames, -1) {
        list.mNumberBuffers = 2;
        list.mBuffers[0] = {1, frames * 4, left.data()};
        list.mBuffers[1] = {1, frames * 4, right.data()};
    }
    std::vector<float> left, right;
    AudioBufferList list;
};

// Renders one block on bus 0 with the frame count taken from the buffers. The last argument, the
// block that pulls input, is empty because the test unit is an instrument and makes its own sound.
// Callers advance time themselves, by 64 after a 64-frame block.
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
    // Render resources must be allocated before the first render call.
    ASSERT_TRUE(u.allocateRenderResources().ok());

    const std::uint8_t on[] = {0x90, 64, 100};
    // An offset added to the immediate time counts from the start of the next block, so frames 0
    // to 9 stay silent.
    u.scheduleMIDIEventBlock()(AUEventSampleTimeImmediate + 10, 0, 3, on);
    Stereo a(64);
    ASSERT_EQ(render(u, 0, a), noErr);
    // The test unit takes its level from the note number, 64, and not from the velocity, 100.
    const float level = 64.0f / 127.0f;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(a.left[std::size_t(i)], i < 10 ? 0.0f : level) << i;
        ASSERT_EQ(a.right[std::size_t(i)], a.left[std::size_t(i)]) << i;
    }
    const std::uint8_t off[] = {0x80, 64, 0};
    // The time 96 falls in the block that starts at 64, so the note ends at frame 96 - 64 = 32.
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
    // The parameter scales the note's level: 0.5 * 64 / 127.
    EXPECT_EQ(c.left[0], 0.5f * level);
}

// Host and plug-in both contain testUnitProbe(). Writing different values on each side shows
// whether they share one variable: the hidden build must leave the host's 7 alone, and the visible
// build must overwrite it with 5.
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
    // The write through the visible plug-in must not reach the hidden one's copy either.
    EXPECT_EQ(hiddenProbe->value(), 3);
}

// The visible build is the control. It does export zqTestUnitUnexported, so a failed lookup in the
// other library means that the symbol is hidden, not that it does not exist.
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

// The cases fail at three successive stages: opening the file, finding the entry point, and the
// factory's own refusal. All report the same error code, so only the description tells them apart.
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

// Each case writes a damaged or foreign file and expects the check made ahead of loading to name
// the exact reason. Most are made from the real plug-in with one thing changed, so that a single
// rule is responsible for the refusal.
TEST_F(AUAudioUnitFactoryPlugin, IncompleteOrForeignLibrariesAreRefusedBeforeLoading) {
    std::ifstream in(pluginPath("ZQTestUnit.so"), std::ios::binary);
    const std::vector<char> whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(whole.size(), 4096u);
    const auto cut = [&](std::size_t n) { return std::vector<char>(whole.begin(), whole.begin() + std::ptrdiff_t(n)); };
    // Where the file's last loaded segment ends (the sections after it, symbols and debug lines, are not
    // loaded): a file cut before it lacks part of a segment.
    const auto segmentsEnd = [&] {
        const auto field = [&](std::size_t at, std::size_t size) {
            std::uint64_t v = 0;
            // Fields of 2, 4 or 8 bytes are copied to the start of a zeroed 64-bit value, which
            // reads back correctly on a little-endian machine.
            std::memcpy(&v, whole.data() + at, size);  // ELF fields in this machine's byte order
            return v;
        };
        // In a 64-bit ELF header, the program header table's offset is at byte 32, its entry size
        // at 54 and its entry count at 56.
        const std::uint64_t table = field(32, 8), entry = field(54, 2), count = field(56, 2);
        std::uint64_t end = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t at = std::size_t(table + i * entry);
            // In each entry the file offset is at byte 8 and the size in the file at byte 32, so
            // 40 bytes must be present before they are read.
            if (at + 40 <= whole.size() && field(at, 4) == 1 /* PT_LOAD */)
                end = std::max(end, field(at + 8, 8) + field(at + 32, 8));
        }
        return std::size_t(end);
    };
    // These two bounds keep the third cut meaningful: it falls well behind the headers, yet inside
    // the file.
    ASSERT_GT(segmentsEnd(), 4096u);
    ASSERT_LE(segmentsEnd(), whole.size());
    const auto patched = [&](std::size_t at, std::uint16_t value) {
        std::vector<char> b = whole;
        std::memcpy(b.data() + at, &value, sizeof value);  // ELF fields in this machine's byte order
        return b;
    };
    struct Case {
        const char* subtype;
        std::vector<char> bytes;
        const char* reason;
    };
    // The reasons also fix the order of the checks. The script is only 10 bytes long but is
    // reported as having no ELF header, while the 40-byte cut, which keeps its magic number, is
    // reported as too short. At 100 bytes the 64-byte header is whole, but the table after it is
    // not. The third cut lacks just one byte of the last segment. Bytes 18 and 16 hold the machine
    // and the file type.
    const Case cases[] = {
        {"cut1", cut(40), "40 bytes, shorter than an ELF header"},
        {"cut2", cut(100), "its program headers end at byte"},
        {"cut3", cut(segmentsEnd() - 1), "a segment ends at byte"},
        {"text", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, "no ELF header"},
        {"arch", patched(18, 40 /* 32-bit ARM */), "built for another machine"},
        {"exec", patched(16, 2 /* an executable */), "not a shared object"},
        {"fifo", {}, "not a regular file"},  // made a FIFO below: refused, never waited on
    };
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/zq-plugin-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtype);
        const std::string path = (dir / (std::string(c.subtype) + ".so")).string();
        // Opening a FIFO for reading normally waits for a writer, so a check that simply opened
        // the file would hang here. For the other cases the stream is a temporary, closed at the
        // end of its statement, so the bytes are on disk before instantiate reads them.
        if (std::string(c.subtype) == "fifo")
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else
            std::ofstream(path, std::ios::binary).write(c.bytes.data(), std::streamsize(c.bytes.size()));
        auto r = instantiate(add(c.subtype, path.c_str()));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, kAudioUnitErr_FailedInitialization);
        EXPECT_NE(r.error().description.find("could not load " + path + ": it is not a complete shared object for this "
                                             "machine (" + c.reason),
                  std::string::npos)
            << r.error().description;
    }
    // The untouched library passes the same check, so the refusals above come from the changes
    // made to it.
    EXPECT_TRUE(checkSharedObject(pluginPath("ZQTestUnit.so")).ok());
    fs::remove_all(dir);
}

// A unit made through a plug-in must hand its own factory to the view request. One made directly
// has no factory, and its callback must still be called, with null, or the wait on the future
// would never end.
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

TEST_F(AUAudioUnitFactoryPlugin, FoundThroughManifestFiles) {
    // The process id keeps test programs running at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("zq_manifests_" + std::to_string(::getpid()));
    fs::create_directories(folder / "lib");
    // The manifest names the library relative to its own folder. Loading through this link also
    // shows that a symbolic link to a regular file is accepted.
    fs::create_symlink(pluginPath("ZQTestUnit.so"), folder / "lib" / "ZQTestUnit.so");
    const auto manifest = [](const char* subtype, const char* library) {
        return fnd::PlistValue(fnd::PlistDictionary{{"type", "aumu"}, {"subtype", subtype}, {"manufacturer", "ZqMf"},
                                                    {"name", std::string("ZqMf: ") + subtype}, {"version", 2},
                                                    {"flags", 2}, {"library", library}, {"factory", kEntry}});
    };
    ASSERT_TRUE(fnd::PropertyList::writeFile(manifest("mf01", "lib/ZQTestUnit.so"), (folder / "10-unit.plist").string()).ok());
    // The number in the file name makes this entry sort first, although it is written second.
    ASSERT_TRUE(fnd::PropertyList::writeFile(manifest("mf02", "nolib.so"), (folder / "05-missing.plist").string()).ok());
    { std::ofstream(folder / "20-broken.plist") << "<plist><dict><key>type"; }

    const char* oldPath = std::getenv("ZQ_COMPONENT_PATH");
    // Copied because setenv may invalidate the text getenv returned. Afterwards oldPath only tells
    // whether the variable was set at all.
    const std::string saved = oldPath ? oldPath : "";
    setenv("ZQ_COMPONENT_PATH", folder.string().c_str(), 1);
    // Capture has to start before the rescan, which is when the broken manifest is reported.
    fnd::LogCapture log;
    AudioComponentRegistry::shared().rescan();
    // Zero matches any type and subtype, so only the manufacturer code selects.
    auto found = AudioComponentRegistry::shared().componentsMatching({0, 0, fourCC("ZqMf"), 0, 0});

    // The entry with the missing library is listed too, since a scan reads manifests and leaves
    // opening libraries to instantiate. The broken manifest is skipped without stopping the
    // others.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->name, "ZqMf: mf02");  // file-name order
    EXPECT_EQ(found[1]->name, "ZqMf: mf01");
    EXPECT_EQ(found[1]->description.componentFlags, 2u);
    EXPECT_TRUE(log.contains("20-broken.plist")) << log.text();

    auto unit = instantiate({fourCC("aumu"), fourCC("mf01"), fourCC("ZqMf"), 0, 0});
    ASSERT_TRUE(unit.ok()) << unit.error().description;
    ASSERT_TRUE((*unit)->allocateRenderResources().ok());
    // Note 127 gives the full level, 127 / 127 = 1, whatever the velocity.
    const std::uint8_t on[] = {0x90, 127, 1};
    (*unit)->scheduleMIDIEventBlock()(AUEventSampleTimeImmediate, 0, 3, on);
    Stereo out(16);
    ASSERT_EQ(render(**unit, 0, out), noErr);
    EXPECT_EQ(out.left[0], 1.0f);

    auto missing = instantiate({fourCC("aumu"), fourCC("mf02"), fourCC("ZqMf"), 0, 0});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().description.find("could not load " + (folder / "nolib.so").string()), std::string::npos)
        << missing.error().description;

    // An unset variable is removed again, not set to an empty string. The rescan that follows
    // drops the temporary entries from the shared registry before their folder is deleted.
    if (oldPath) setenv("ZQ_COMPONENT_PATH", saved.c_str(), 1);
    else unsetenv("ZQ_COMPONENT_PATH");
    AudioComponentRegistry::shared().rescan();
    std::error_code ec;
    fs::remove_all(folder, ec);
}
