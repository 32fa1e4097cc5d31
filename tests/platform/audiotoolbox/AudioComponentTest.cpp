/*
 * Covers how audio unit components are found and created: code matching, the order of manifest
 * folders, parsing of manifests, instantiation through factories, and the callback thread that
 * delivers results. The component registry is shared by the whole process, so helpers undo
 * registrations, environment variables and temporary folders when a test ends. Queries name a
 * manufacturer code used by these tests, which keeps other components out of the results.
 * Instantiation is asynchronous, and a helper waits for its callback so that a test can check the
 * result in line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/foundation/Log.h"
#include "support/NestedPropertyLists.h"

using namespace au;
namespace fs = std::filesystem;

namespace {

class PlainUnit : public AUAudioUnit {};

// A factory that makes plain units, or fails with the given error.
class FakeFactory : public AUAudioUnitFactory {
public:
    FakeFactory() = default;
    explicit FakeFactory(fnd::Error failure) : fails_(true), failure_(std::move(failure)) {}
    fnd::Result<std::shared_ptr<AUAudioUnit>> createAudioUnit(const AudioComponentDescription& d) override {
        // A configured failure comes back as the result before a unit is made, which lets a test
        // see whether code and text reach the caller unchanged.
        if (fails_) return failure_;
        auto unit = AUAudioUnit::make<PlainUnit>(d, 0);
        if (!unit) return unit.error();
        return std::shared_ptr<AUAudioUnit>(*unit);
    }

private:
    bool fails_ = false;
    fnd::Error failure_;
};

// Registrations undone at the end of a test.
struct Registrations {
    ~Registrations() {
        for (auto t : tokens) AudioComponentRegistry::shared().unregisterComponent(t);
    }
    void add(const AudioComponentDescription& d, const std::string& name, AudioComponentFactoryMaker maker = nullptr) {
        // Without a maker given, each call produces a new working factory; the error tests pass
        // their own to fail on purpose.
        if (!maker) maker = [] { return std::make_shared<FakeFactory>(); };
        tokens.push_back(AudioComponentRegistry::shared().registerComponent(d, name, 1, std::move(maker)));
    }
    std::vector<AudioComponentToken> tokens;
};

// Sets an environment variable for the scope of a test.
struct ScopedEnv {
    // An unset variable is remembered as no value, which differs from an empty one and is restored
    // by removing it again. Scopes may nest on the same name, since they unwind in reverse order.
    // The name pointer is kept, not its text, so it must outlive this object.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

struct TempDir {
    TempDir() {
        // The process id separates test programs running at the same time, and the counter
        // separates folders within one program.
        path = fs::temp_directory_path() / ("zq_component_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error code overload keeps a failed cleanup from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
    static inline int counter = 0;
};

// Blocks until the completion callback has delivered. The callback uses locals by reference, which
// holds because this function can't return before the promise is set. It must not be called on the
// callback thread, which would then wait for itself.
fnd::Result<std::shared_ptr<AUAudioUnit>> instantiateAndWait(const AudioComponentDescription& d, std::thread::id* thread = nullptr) {
    std::promise<fnd::Result<std::shared_ptr<AUAudioUnit>>> done;
    AUAudioUnit::instantiate(d, 0, [&](fnd::Result<std::shared_ptr<AUAudioUnit>> r) {
        // Stored before the promise is set, so the caller sees the id as soon as the wait ends.
        if (thread) *thread = std::this_thread::get_id();
        done.set_value(std::move(r));
    });
    return done.get_future().get();
}

std::vector<std::string> names(const std::vector<std::shared_ptr<const AudioComponent>>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c->name);
    return out;
}

// Queries with this code and wildcards elsewhere return just what a test registered itself.
constexpr OSType kMaker = fourCC("ZqT1");

}  // namespace

TEST(AudioComponent, FourCharacterCodes) {
    // The highest byte is the first character: 61, 75, 6D, 75 spell a, u, m, u.
    EXPECT_EQ(fourCCString(0x61756D75), "aumu");
    EXPECT_EQ(fourCCString(fourCC("RKVN")), "RKVN");
    // Bytes that can't be printed turn into question marks, so a zero code still gives four
    // characters.
    EXPECT_EQ(fourCCString(0), "????");
    EXPECT_EQ(fourCCFromString("zqnt"), fourCC("zqnt"));
    // Text that isn't exactly four characters long gives no code; it is neither padded nor cut.
    EXPECT_EQ(fourCCFromString("zqn"), std::nullopt);
    EXPECT_EQ(fourCCFromString("zqntx"), std::nullopt);
    EXPECT_EQ(describe({fourCC("aumu"), fourCC("zqnt"), fourCC("RKVN"), 2, 0}),
              "aumu zqnt RKVN flags 0x00000002 mask 0x00000000");
}

TEST(AudioComponentRegistry, MatchesWithWildcardsAndFlagMaskInRegistrationOrder) {
    Registrations reg;
    // This is the one entry with flags set, so the masked queries can tell it from the others.
    reg.add({fourCC("aumu"), fourCC("zqnt"), kMaker, 2, 0}, "T1: A");
    reg.add({fourCC("aufx"), fourCC("dely"), kMaker, 0, 0}, "T1: B");
    reg.add({fourCC("aumu"), fourCC("othr"), kMaker, 0, 0}, "T1: C");
    struct Case {
        AudioComponentDescription query;
        std::vector<std::string> expected;
    };
    // A zero type, subtype or manufacturer matches anything. Flags take part only where the mask
    // has bits: with mask 2, flags 2 select A, and flags 0 select B and C, whose masked flags are
    // 0.
    const Case cases[] = {
        {{fourCC("aumu"), 0, kMaker, 0, 0}, {"T1: A", "T1: C"}},
        {{0, 0, kMaker, 0, 0}, {"T1: A", "T1: B", "T1: C"}},
        {{fourCC("aumu"), fourCC("zqnt"), kMaker, 0, 0}, {"T1: A"}},
        {{fourCC("aumu"), fourCC("zqnt"), fourCC("Othr"), 0, 0}, {}},
        {{fourCC("aumi"), 0, kMaker, 0, 0}, {}},
        {{0, 0, kMaker, 2, 2}, {"T1: A"}},          // flags compared under the mask
        {{0, 0, kMaker, 0, 2}, {"T1: B", "T1: C"}},
        {{0, 0, kMaker, 7, 0}, {"T1: A", "T1: B", "T1: C"}},  // no mask: flags ignored
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(AudioComponentRegistry::shared().componentsMatching(c.query)), c.expected) << describe(c.query);
    }
}

TEST(AudioComponentRegistry, SearchFoldersInOrder) {
    // The empty entry and the repeated /tmp/a are dropped. That leaves two folders from this
    // variable, then the library folder and the data folder: four in total.
    ScopedEnv path("ZQ_COMPONENT_PATH", "/tmp/a::/tmp/b:/tmp/a");
    ScopedEnv xdg("XDG_DATA_HOME", "/tmp/xdg");
    auto folders = AudioComponentRegistry::searchFolders();
    ASSERT_EQ(folders.size(), 4u);
    EXPECT_EQ(folders[0], "/tmp/a");
    EXPECT_EQ(folders[1], "/tmp/b");
    // Only the ending is compared, since the part before it isn't set by this test.
    EXPECT_TRUE(folders[2].ends_with("/lib/zov-quintara/components")) << folders[2];
    EXPECT_EQ(folders[3], "/tmp/xdg/zov-quintara/components");

    // An empty value counts as unset, so the data folder falls back to the one under HOME. The
    // variable is already overridden above; this inner scope ends first and puts that value back.
    ScopedEnv noXdg("XDG_DATA_HOME", "");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(AudioComponentRegistry::searchFolders().back(), "/home/someone/.local/share/zov-quintara/components");
}

TEST(AudioComponentRegistry, ManifestFoldersAreReadInOrderAfterMemory) {
    TempDir first, second, data;
    // b is created before a, so the expected order shows sorting by name and not by creation. The
    // contents don't matter because the reader installed below answers from a map, and notes.txt
    // must be passed over for its extension.
    for (const auto* name : {"b.plist", "a.plist", "bad.plist", "notes.txt"}) std::ofstream(first.path / name) << "x";
    std::ofstream(second.path / "0.plist") << "x";
    const OSType maker = fourCC("ZqT2");
    const auto manifest = [&](const char* subtype, const char* name) {
        return fnd::PlistValue(fnd::PlistDictionary{{"type", "aumu"}, {"subtype", subtype}, {"manufacturer", "ZqT2"},
                                                    {"name", name}, {"library", "lib/unit.so"}});
    };
    std::map<std::string, fnd::PlistValue> files{
        {(first.path / "a.plist").string(), manifest("fa01", "T2: first a")},
        {(first.path / "b.plist").string(), manifest("fb01", "T2: first b")},
        {(first.path / "bad.plist").string(), fnd::PlistValue("not a manifest")},
        {(second.path / "0.plist").string(), manifest("f002", "T2: second 0")},
    };
    auto& registry = AudioComponentRegistry::shared();
    // Replaces reading from disk. A path that the map doesn't hold comes back as an error naming
    // it, so an unexpected read shows up in the log.
    registry.setManifestReader([&](const std::string& p) -> fnd::Result<fnd::PlistValue> {
        auto it = files.find(p);
        if (it == files.end()) return fnd::Error{-1, "unexpected file " + p};
        return it->second;
    });
    ScopedEnv path("ZQ_COMPONENT_PATH", first.path.string() + ":" + second.path.string());
    // Points at an empty folder, so manifests installed for the user running the tests aren't
    // picked up.
    ScopedEnv xdg("XDG_DATA_HOME", data.path.string());
    Registrations reg;
    reg.add({fourCC("aumu"), fourCC("mem1"), maker, 0, 0}, "T2: memory");
    fnd::LogCapture log;
    registry.rescan();
    // The reader refers to the local map, so it has to be removed before the test returns and the
    // map is destroyed.
    registry.setManifestReader(nullptr);

    auto found = registry.componentsMatching({0, 0, maker, 0, 0});
    // Components registered in memory come first, followed by the folders in path order and,
    // inside a folder, the manifests by name.
    EXPECT_EQ(names(found), (std::vector<std::string>{"T2: memory", "T2: first a", "T2: first b", "T2: second 0"}));
    ASSERT_EQ(found.size(), 4u);
    // A relative library path is resolved against the folder of its manifest, not against the
    // working directory.
    EXPECT_EQ(found[1]->libraryPath, (first.path / "lib/unit.so").string());
    EXPECT_EQ(found[1]->manifestPath, (first.path / "a.plist").string());
    // The manifest names no factory, so the default entry symbol is filled in.
    EXPECT_EQ(found[1]->factorySymbol, AU_AUDIO_UNIT_FACTORY_DEFAULT_SYMBOL);
    EXPECT_TRUE(log.contains("bad.plist: not a dictionary")) << log.text();
    registry.rescan();  // the folders of the test are gone from the environment afterwards
}

// A manifest nested too deep to read, or a FIFO named like one, is skipped with its reason; the
// others still register.
TEST(AudioComponentRegistry, HostileManifestsAreSkippedWithTheirReason) {
    TempDir folder, data;
    const std::string good = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>type</key><string>aumu</string>"
                             "<key>subtype</key><string>good</string><key>manufacturer</key><string>ZqT3</string>"
                             "<key>name</key><string>T3: good</string><key>library</key><string>unit.so</string>"
                             "</dict></plist>";
    std::ofstream(folder.path / "b-good.plist") << good;
    // The names sort the broken files around the good one, so a failure before it must not end the
    // scan. 200000 levels is far beyond the limit of 512 that the log message names.
    std::ofstream(folder.path / "a-deep.plist") << zq::test::nestedXml(200000, "<dict><key>k</key>", "</dict>");
    std::ofstream(folder.path / "c-deep-binary.plist") << zq::test::nestedBinaryArrays(100000);
    // A plain open of a FIFO for reading waits until somebody writes, so a scan that treated it as
    // an ordinary file would hang here.
    ASSERT_EQ(::mkfifo((folder.path / "d-fifo.plist").c_str(), 0600), 0);
    ScopedEnv path("ZQ_COMPONENT_PATH", folder.path.string());
    ScopedEnv xdg("XDG_DATA_HOME", data.path.string());
    auto& registry = AudioComponentRegistry::shared();
    fnd::LogCapture log;
    registry.rescan();
    EXPECT_EQ(names(registry.componentsMatching({0, 0, fourCC("ZqT3"), 0, 0})), (std::vector<std::string>{"T3: good"}));
    for (const char* name : {"a-deep.plist", "c-deep-binary.plist"}) {
        // The path is expected twice, once from the registry's own prefix and once from the error
        // it passes on.
        EXPECT_TRUE(log.contains(fmt::format("AudioComponentRegistry: skipping {}: {}: property list nested more than "
                                             "512 levels deep",
                                             (folder.path / name).string(), (folder.path / name).string())))
            << log.text();
    }
    registry.rescan();
}

TEST(AudioComponent, ManifestFields) {
    // Codes may be given as four characters or as a number, so the manufacturer is written as an
    // integer here and the others as text.
    const fnd::PlistDictionary good{{"type", "aumu"},
                                    {"subtype", "zqnt"},
                                    {"manufacturer", std::int64_t(fourCC("RKVN"))},
                                    {"name", "RKVN: ZOV Quintara Extension"},
                                    {"version", 65536},
                                    {"flags", 2},
                                    {"library", "/opt/zq/ZOV_Quintara_Extension.so"},
                                    {"factory", "MyEntry"}};
    // The manifest path is only text here, no file is opened. The library path is absolute and is
    // kept as it stands instead of being joined to /x/y.
    auto c = AudioComponent::fromManifest(fnd::PlistValue(good), "/x/y/instrument.plist");
    ASSERT_TRUE(c.ok()) << c.error().description;
    EXPECT_EQ(c->description, (AudioComponentDescription{fourCC("aumu"), fourCC("zqnt"), fourCC("RKVN"), 2, 0}));
    EXPECT_EQ(c->version, 65536u);
    EXPECT_EQ(c->libraryPath, "/opt/zq/ZOV_Quintara_Extension.so");
    EXPECT_EQ(c->factorySymbol, "MyEntry");
    // The name is split at the colon: the part before it is the manufacturer, the part after it
    // the unit.
    EXPECT_EQ(c->manufacturerName(), "RKVN");
    EXPECT_EQ(c->unitName(), "ZOV Quintara Extension");

    struct Broken {
        const char* key;
        std::optional<fnd::PlistValue> value;  // nothing: key removed
    };
    // Covers missing keys, a code of three letters, numbers that are fractional or negative,
    // values of the wrong type and an empty name.
    const Broken broken[] = {{"type", std::nullopt},       {"subtype", fnd::PlistValue("zqn")},
                             {"manufacturer", fnd::PlistValue(1.5)}, {"type", fnd::PlistValue(std::int64_t(-1))},
                             {"flags", fnd::PlistValue(-2)},   {"version", fnd::PlistValue("1.0")},
                             {"name", std::nullopt},           {"name", fnd::PlistValue("")},
                             {"library", std::nullopt},        {"factory", fnd::PlistValue(3)}};
    for (const auto& b : broken) {
        // Each case starts from a fresh copy of the valid manifest, so exactly one key is at fault
        // and the failure can be put down to it.
        auto d = good;
        if (b.value) d[b.key] = *b.value;
        else d.erase(b.key);
        auto r = AudioComponent::fromManifest(fnd::PlistValue(d), "/m.plist");
        EXPECT_FALSE(r.ok()) << b.key;
        if (!r.ok()) {
            EXPECT_EQ(r.error().code, kAudioUnitErr_InvalidFile);
        }
    }
    EXPECT_FALSE(AudioComponent::fromManifest(fnd::PlistValue(fnd::PlistArray{}), "/m.plist").ok());
}

TEST(AudioComponentRegistry, InstantiationCompletesOnTheCallbackThread) {
    Registrations reg;
    std::shared_ptr<FakeFactory> made;
    // The maker also keeps the factory in a local, so the end of the test can check which object
    // the unit hands out.
    reg.add({fourCC("aumu"), fourCC("good"), kMaker, 0, 0}, "T1: Good", [&] { return made = std::make_shared<FakeFactory>(); });
    std::thread::id completionThread;
    auto unit = instantiateAndWait({fourCC("aumu"), fourCC("good"), kMaker, 0, 0}, &completionThread);
    ASSERT_TRUE(unit.ok()) << unit.error().description;
    EXPECT_NE(completionThread, std::this_thread::get_id());
    EXPECT_EQ((*unit)->audioUnitName(), "Good");
    EXPECT_EQ((*unit)->manufacturerName(), "T1");
    EXPECT_EQ((*unit)->componentDescription().componentSubType, fourCC("good"));

    std::promise<std::pair<std::shared_ptr<AUAudioUnitFactory>, std::thread::id>> view;
    (*unit)->requestViewController([&](std::shared_ptr<AUAudioUnitFactory> f) { view.set_value({f, std::this_thread::get_id()}); });
    // Waiting on the future also brings over the thread id, which is stored together with the
    // factory.
    auto [factory, viewThread] = view.get_future().get();
    // The unit must hand back the very factory that created it; a second call to the maker would
    // give another object.
    EXPECT_EQ(factory.get(), made.get());
    EXPECT_NE(viewThread, std::this_thread::get_id());
}

TEST(AudioComponentRegistry, InstantiationErrorsComeBackWithADescription) {
    Registrations reg;
    reg.add({fourCC("aumu"), fourCC("err1"), kMaker, 0, 0}, "T1: Refuses",
            [] { return std::make_shared<FakeFactory>(fnd::Error{-50, "refused on purpose"}); });
    // A maker may return null; this has to end in an error that names the component, not in a call
    // through the null pointer.
    reg.add({fourCC("aumu"), fourCC("err2"), kMaker, 0, 0}, "T1: No factory", [] { return nullptr; });
    auto& registry = AudioComponentRegistry::shared();
    // This component is registered directly, so its token is added by hand to be undone with the
    // others.
    reg.tokens.push_back(registry.registerLibraryComponent({fourCC("aumu"), fourCC("err3"), kMaker, 0, 0}, "T1: No library",
                                                           1, "/nonexistent/folder/NoSuchPlugin.so", "Entry"));
    struct Case {
        const char* subtype;
        OSStatus code;
        const char* text;
    };
    // The cases fail at successive points: the factory refuses, the maker gives no factory, the
    // library can't be loaded, or no component matches. The factory's own code, -50, passes
    // through, while the rest report a failed initialization.
    const Case cases[] = {{"err1", -50, "refused on purpose"},
                          {"err2", kAudioUnitErr_FailedInitialization, "T1: No factory: no factory"},
                          {"err3", kAudioUnitErr_FailedInitialization, "could not load /nonexistent/folder/NoSuchPlugin.so"},
                          {"none", kAudioUnitErr_FailedInitialization, "no audio unit component matches aumu none ZqT1"}};
    for (const auto& c : cases) {
        auto r = instantiateAndWait({fourCC("aumu"), fourCCFromString(c.subtype).value(), kMaker, 0, 0});
        ASSERT_FALSE(r.ok()) << c.subtype;
        EXPECT_EQ(r.error().code, c.code) << c.subtype;
        EXPECT_NE(r.error().description.find(c.text), std::string::npos) << r.error().description;
    }
}

// A program waits for the callback thread before it ends: what was posted runs, also what a task posts
// while the thread is being finished, and the thread starts again for a later post.
TEST(PlatformCallbackThread, FinishRunsEverythingPostedAlsoFromTasksAndTheThreadStartsAgain) {
    std::atomic<int> ran{0};
    std::promise<void> release;
    // A shared future can be copied, which the posted task needs because it captures the gate by
    // value.
    std::shared_future<void> gate = release.get_future().share();
    // Held at the gate, this task is still unfinished when the main thread starts to wait, and its
    // nested post is made during that wait. Both tasks refer to the local counter, so the test
    // must not return before they have run.
    runOnPlatformCallbackThread([&, gate] {
        gate.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++ran;
        runOnPlatformCallbackThread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ran;
        });
    });
    // The main thread is blocked in finishPlatformCallbacks, so another thread has to open the
    // gate. The short delay gives that wait time to begin.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        release.set_value();
    });
    finishPlatformCallbacks();
    // 2 requires the nested task as well; waiting just for what was queued at the call would give
    // 1.
    EXPECT_EQ(ran.load(), 2);
    opener.join();

    // Posted after the thread has finished, so the count reaches 3 only if a new one is started.
    runOnPlatformCallbackThread([&] { ++ran; });
    finishPlatformCallbacks();
    EXPECT_EQ(ran.load(), 3);
    finishPlatformCallbacks();  // nothing running: returns at once
}
