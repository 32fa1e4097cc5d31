// Finding and instantiating a unit through the registry: the search, the first match with its own
// description, the completion on a platform thread, the MIDI output handler, and the synchronous
// variant.

#include <gtest/gtest.h>

#include "HostFixtures.h"
#include "host/engine/ExternalAudioUnit.h"
#include "platform/avfoundation/AVAudioUnitMIDIInstrument.h"

namespace zq {
namespace {

using test::FakeComponents;

// Maker code shared by the components of these tests, so that a search by maker with an open
// subtype finds just what the test registered.
constexpr au::OSType kMaker = au::fourCC("ZqEx");

class RecordingUnitDelegate : public AudioUnitBaseDelegate {
public:
    // Runs on whichever thread completes the instantiation. The atomic flag is stored last, so a
    // test that has seen it true can read the vector and the thread id without a lock.
    void onFoundComponent(AudioUnitBase* unit) override {
        found.push_back(unit);
        thread = std::this_thread::get_id();
        done.store(true);
    }
    void onMIDI(AudioUnitBase*, std::int64_t time, std::uint8_t cable, std::int64_t length, const std::uint8_t* data) override {
        midi.push_back({time, cable, test::Bytes(data, data + length)});
    }
    void onParameter(AudioUnitBase*, std::uint64_t, float) override {}
    std::vector<AudioUnitBase*> found;
    std::thread::id thread;
    std::atomic<bool> done{false};
    std::vector<test::Scheduled> midi;
};

// Connects the delegate in the constructor, before a test can start an instantiation. It keeps its
// own reference to the delegate, so the records stay readable after a test resets the unit's
// pointer.
struct Wrapper {
    std::shared_ptr<av::AVAudioEngine> engine = std::make_shared<av::AVAudioEngine>();
    std::shared_ptr<ExternalAudioUnit> unit = AudioUnitBase::make<ExternalAudioUnit>(engine);
    std::shared_ptr<RecordingUnitDelegate> delegate = std::make_shared<RecordingUnitDelegate>();
    Wrapper() { unit->delegate = delegate; }
};

TEST(ExternalAudioUnit, NoMatchLogsTheSearchAndCallsNobody) {
    fnd::LogCapture log;
    Wrapper w;
    w.unit->createAsync({au::kAudioUnitType_MusicDevice, au::fourCC("none"), kMaker, 2, 0}, "Nothing");
    test::waitFor([] { return fnd::MainQueue::pending() == 0; });
    // A callback that should not come can't be waited for, so a platform thread gets 50 ms to make
    // one, and the drain then runs whatever it queued before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fnd::MainQueue::drain();
    const auto lines = log.lines();
    // The list of matches is logged even when it is empty.
    EXPECT_TRUE(log.contains("[]\n"));
    EXPECT_TRUE(log.contains("ExternalAudioUnit::ERROR: No audio units found, based on this description."));
    EXPECT_TRUE(log.contains("AudioUnit (\ntype: aumu\nsubtype: none\nmanufacturer: ZqEx\nflags: 0x00000002\n)"));
    EXPECT_TRUE(w.delegate->found.empty());
    EXPECT_EQ(w.unit->avAudioUnit, nullptr);
    EXPECT_EQ(w.unit->audioUnit0(), nullptr);
    // The name is stored although the search failed, while the node and the unit stay null.
    EXPECT_EQ(w.unit->contextName, "Nothing");
}

TEST(ExternalAudioUnit, TheFirstOfSeveralMatchesIsInstantiatedWithItsOwnDescriptionOnAPlatformThread) {
    FakeComponents fakes;
    // The two differ in subtype and flags (6 and 0), so the description on the finished unit tells
    // which one was taken.
    fakes.add({au::kAudioUnitType_MusicDevice, au::fourCC("frst"), kMaker, 6, 0}, "ZqEx: First");
    fakes.add({au::kAudioUnitType_MusicDevice, au::fourCC("scnd"), kMaker, 0, 0}, "ZqEx: Second");
    fnd::LogCapture log;
    Wrapper w;
    // Subtype 0 acts as a wildcard. The flags do not narrow the search: 2 equals neither 6 nor 0,
    // yet both components are listed.
    w.unit->createAsync({au::kAudioUnitType_MusicDevice, 0, kMaker, 2, 0}, "Wanted");
    ASSERT_EQ(w.unit->availableAudioUnits().size(), 2u);
    ASSERT_TRUE(test::waitFor([&] { return w.delegate->done.load(); }));
    // waitFor pumps the main queue on this thread, so a completion sent through that queue would
    // have recorded this thread's id.
    EXPECT_NE(w.delegate->thread, std::this_thread::get_id());
    ASSERT_EQ(w.delegate->found.size(), 1u);
    EXPECT_EQ(w.delegate->found[0], w.unit.get());
    auto unit = w.unit->audioUnit0();
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit, w.unit->avAudioUnit->AUAudioUnit());
    // The registered name is split at the colon: "ZqEx: First" gives the maker's part and the unit
    // name "First".
    EXPECT_EQ(unit->audioUnitName(), "First");
    // The registry's own description, flags included, not the searched one.
    EXPECT_EQ(unit->componentDescription(), (au::AudioComponentDescription{au::kAudioUnitType_MusicDevice, au::fourCC("frst"), kMaker, 6, 0}));
    EXPECT_EQ(unit->contextName(), "Wanted");
    EXPECT_NE(std::dynamic_pointer_cast<av::AVAudioUnitMIDIInstrument>(w.unit->avAudioUnit), nullptr);
    EXPECT_EQ(w.unit->avAudioUnit->engine(), w.engine.get());
    // The block is set because the fake reports a MIDI output name, "Fake MIDI OUT".
    EXPECT_TRUE(unit->MIDIOutputEventBlock());
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("subtype: frst"));
    EXPECT_TRUE(log.contains("subtype: scnd"));
    EXPECT_TRUE(log.contains("ExternalAudioUnit: An AudioUnit was found and will be instanciated."));
    EXPECT_TRUE(log.contains("ExternalAudioUnit::create(): The audio unit reports MIDI output names. Assigning a handling block."));
}

TEST(ExternalAudioUnit, AFailedInstantiationIsLoggedWithItsReason) {
    FakeComponents fakes;
    // The last argument makes the factory return an error instead of a unit.
    fakes.add({au::kAudioUnitType_MusicDevice, au::fourCC("fail"), kMaker, 0, 0}, "ZqEx: Failing", true);
    fnd::LogCapture log;
    Wrapper w;
    w.unit->createAsync({au::kAudioUnitType_MusicDevice, au::fourCC("fail"), kMaker, 0, 0}, "F");
    // The delegate is not called on failure, so its flag would never end the wait; the logged
    // reason does.
    ASSERT_TRUE(test::waitFor([&] { return log.contains("the fake refuses"); }));
    EXPECT_TRUE(log.contains("ExternalAudioUnit::Error: Could not instantiate audio unit.\nthe fake refuses\n"));
    EXPECT_TRUE(w.delegate->found.empty());
    EXPECT_EQ(w.unit->audioUnit0(), nullptr);
}

TEST(ExternalAudioUnit, MIDIOutputReachesTheDelegateOnlyWithAStatusByte) {
    FakeComponents fakes;
    fakes.add({au::kAudioUnitType_MusicDevice, au::fourCC("midi"), kMaker, 0, 0}, "ZqEx: MIDI");
    Wrapper w;
    w.unit->createAsync({au::kAudioUnitType_MusicDevice, au::fourCC("midi"), kMaker, 0, 0}, "M");
    ASSERT_TRUE(test::waitFor([&] { return w.delegate->done.load(); }));
    const auto block = w.unit->audioUnit0()->MIDIOutputEventBlock();
    // A status byte has its top bit set: 0x90 starts a note-on, while 0x7F is below 0x80 and can
    // only be data.
    const std::uint8_t note[3] = {0x90, 0x3C, 0x64}, data[2] = {0x7F, 0x01};
    // All three calls return noErr, so a dropped message is not reported to the unit as an error;
    // only the count below shows the difference.
    EXPECT_EQ(block(1234, 2, 3, note), au::noErr);
    EXPECT_EQ(block(5, 0, 2, data), au::noErr);
    EXPECT_EQ(block(6, 0, 0, nullptr), au::noErr);  // length 0: nothing is read
    ASSERT_EQ(w.delegate->midi.size(), 1u);
    EXPECT_EQ(w.delegate->midi[0], (test::Scheduled{1234, 2, {0x90, 0x3C, 0x64}}));

    fnd::LogCapture log;
    w.unit->delegate.reset();
    // The block was fetched while the delegate was still set, and yet it warns now: it looks the
    // delegate up on each call rather than keeping the one it started with.
    EXPECT_EQ(block(7, 0, 3, note), au::noErr);
    fnd::MainQueue::drain();
    EXPECT_TRUE(log.contains("WARNING: No delegate defined for Audio Unit MIDI messages."));
}

// Exercises the synchronous variant, so there is no waitFor here: the node is checked right after
// create and a drain of the main queue.
TEST(ExternalAudioUnit, CreateChoosesTheNodeByTypeAndRefusesOthers) {
    enum class Node { None, Instrument, Effect, Generator };
    struct Case {
        au::OSType type;
        Node node;
    };
    const Case cases[] = {{au::fourCC("aumu"), Node::Instrument}, {au::fourCC("aumi"), Node::Instrument},
                          {au::fourCC("aufx"), Node::Effect},     {au::fourCC("aumf"), Node::Effect},
                          {au::fourCC("augn"), Node::Generator},  {au::fourCC("aumx"), Node::None}};
    FakeComponents fakes;
    // All six are registered before the first case runs and share subtype and maker, so the type
    // alone selects the component. The number in the name keeps the names distinct.
    for (const Case& c : cases) fakes.add({c.type, au::fourCC("sync"), kMaker, 0, 0}, "ZqEx: Sync " + std::to_string(c.type));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // A new capture and wrapper for each case keep one type's messages and callbacks from
        // satisfying the checks of the next.
        fnd::LogCapture log;
        Wrapper w;
        const au::AudioComponentDescription d{c.type, au::fourCC("sync"), kMaker, 0, 0};
        w.unit->create(d, "Sync");
        fnd::MainQueue::drain();
        const bool made = c.node != Node::None;
        // The requested description is kept even when the type is refused.
        EXPECT_EQ(w.unit->componentDescription(), d);
        EXPECT_EQ(w.unit->avAudioUnit != nullptr, made);
        EXPECT_EQ(w.delegate->found.size(), made ? 1u : 0u);
        // Null for the refused type. A dynamic cast of a null pointer gives null, so the three
        // node checks below hold for that case too.
        const auto& node = w.unit->avAudioUnit;
        EXPECT_EQ(std::dynamic_pointer_cast<av::AVAudioUnitMIDIInstrument>(node) != nullptr, c.node == Node::Instrument);
        EXPECT_EQ(std::dynamic_pointer_cast<av::AVAudioUnitEffect>(node) != nullptr, c.node == Node::Effect);
        const auto generator = std::dynamic_pointer_cast<av::AVAudioUnitGenerator>(node);
        EXPECT_EQ(generator != nullptr, c.node == Node::Generator);
        if (!made) {
            EXPECT_TRUE(log.contains("ExternalAudioUnit::ERROR: Unit type is not supported."));
            // The remaining checks dereference the node, which a refused type does not have.
            continue;
        }
        EXPECT_EQ(node->AUAudioUnit()->contextName(), "Sync");
        EXPECT_TRUE(log.contains(" was loaded and attached."));
        // The generator's bypass is its unit's.
        if (generator) {
            EXPECT_FALSE(generator->bypass());
            generator->setBypass(true);
            EXPECT_TRUE(generator->bypass());
            EXPECT_TRUE(node->AUAudioUnit()->shouldBypassEffect());
        }
    }
}

TEST(ExternalAudioUnit, WithoutAnEngineNothingHappens) {
    fnd::LogCapture log;
    auto unit = AudioUnitBase::make<ExternalAudioUnit>(nullptr);
    unit->createAsync(AudioEngine::kInstrumentDescription, AudioEngine::kInstrumentName);
    unit->create(AudioEngine::kInstrumentDescription, AudioEngine::kInstrumentName);
    fnd::MainQueue::drain();
    // Comparing the whole text, not just searching it, shows that each call stops at the engine
    // check: one line apiece and no search output.
    EXPECT_EQ(log.text(), "ExternalAudioUnit::ERROR: Engine is nil.\nExternalAudioUnit::ERROR: Engine is nil.\n");
}

}  // namespace
}  // namespace zq
