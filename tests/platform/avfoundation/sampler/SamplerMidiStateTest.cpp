// The sampler's MIDI state on its own: what each message asks of the voices and what it changes.

#include <gtest/gtest.h>

#include <vector>

#include "platform/avfoundation/sampler/SamplerKinds.h"
#include "platform/avfoundation/sampler/SamplerMidiState.h"

namespace {

using av::SamplerMidiState;
using av::VoiceAction;
namespace controller = av::controller;

// Feeds raw MIDI bytes to SamplerMidiState::take and checks both of its results: the command it
// returns for the voices, and the controllers, pedal, bend, bend range and generation it leaves
// behind. The table-driven tests give each row a new state, so rows cannot affect one another. The
// other tests carry one state through a sequence, where later expectations rest on earlier
// messages and the order must be kept.
struct DecodeCase {
    const char* name;
    // Its size is passed to take as the message length, so a shortened row tests a message that
    // ends too early.
    std::vector<std::uint8_t> bytes;
    VoiceAction action;
    // Channel and key are compared only for note-on and note-off, velocity only for note-on; in
    // other rows the zeros are not checked.
    int channel, key, velocity;
};

TEST(SamplerMidiState, EachMessageSaysWhatTheVoicesDo) {
    // The low four bits of the status byte give the channel, so 0x93 is a note-on for channel 3.
    // Data bytes lose their top bit: 0xBC becomes 60 and 0xE4 becomes 100. The pedal-up and reset
    // rows expect pedalUp even though no pedal was pressed first.
    const DecodeCase cases[] = {
        {"note-on", {0x93, 60, 100}, VoiceAction::noteOn, 3, 60, 100},
        {"note-on at velocity 0 is a note-off", {0x93, 60, 0}, VoiceAction::noteOff, 3, 60, 0},
        {"note-off", {0x85, 61, 64}, VoiceAction::noteOff, 5, 61, 0},
        {"note-off without velocity", {0x85, 61}, VoiceAction::noteOff, 5, 61, 0},
        {"note-on without velocity", {0x90, 60}, VoiceAction::none, 0, 0, 0},
        {"data bytes keep seven bits", {0x90, 0xBC, 0xE4}, VoiceAction::noteOn, 0, 60, 100},
        {"pedal down", {0xB0, controller::kSustainPedal, 127}, VoiceAction::none, 0, 0, 0},
        {"pedal up", {0xB0, controller::kSustainPedal, 63}, VoiceAction::pedalUp, 0, 0, 0},
        {"all sound off", {0xB2, controller::kAllSoundOff, 0}, VoiceAction::allSoundOff, 0, 0, 0},
        {"reset controllers lets the pedal go", {0xB0, controller::kResetControllers, 0}, VoiceAction::pedalUp, 0, 0, 0},
        {"all notes off", {0xBF, controller::kAllNotesOff, 0}, VoiceAction::allNotesOff, 0, 0, 0},
        {"controller without value", {0xB0, controller::kAllNotesOff}, VoiceAction::none, 0, 0, 0},
        {"program change", {0xC0, 5}, VoiceAction::none, 0, 0, 0},
        {"channel pressure", {0xD0, 90}, VoiceAction::none, 0, 0, 0},
        {"clock", {0xF8}, VoiceAction::none, 0, 0, 0},
        {"nothing", {}, VoiceAction::none, 0, 0, 0},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SamplerMidiState state;
        // For the empty row data() may be null and the length is 0, so take has to decide from the
        // length before it reads a byte.
        const av::MidiCommand got = state.take(c.bytes.data(), int(c.bytes.size()));
        EXPECT_EQ(got.action, c.action);
        // A note-off's velocity is left out on purpose of the comparison: the row with release
        // velocity 64 lists 0, and neither value is required.
        if (c.action == VoiceAction::noteOn || c.action == VoiceAction::noteOff) {
            EXPECT_EQ(got.channel, c.channel);
            EXPECT_EQ(got.key, c.key);
        }
        if (c.action == VoiceAction::noteOn) {
            EXPECT_EQ(got.velocity, c.velocity);
        }
    }
}

TEST(SamplerMidiState, ControllersAndBendChangeTheStateAndItsGeneration) {
    SamplerMidiState state;
    // A new unit: full volume and expression, centred pan, open filter, pedal up, bend centred.
    EXPECT_EQ(state.controller(controller::kVolume), 127);
    EXPECT_EQ(state.controller(controller::kExpression), 127);
    EXPECT_EQ(state.controller(controller::kPan), 64);
    EXPECT_EQ(state.controller(controller::kBrightness), 127);
    EXPECT_EQ(state.controller(controller::kModWheel), 0);
    EXPECT_EQ(state.pitchBend(), SamplerMidiState::kCenteredPitchBend);
    EXPECT_FALSE(state.sustainPedal());

    auto take = [&](std::vector<std::uint8_t> bytes) { return state.take(bytes.data(), int(bytes.size())); };
    // Later checks compare the generation only for equal or different, so the size of its step is
    // free to change.
    std::uint32_t generation = state.generation();
    take({0x90, 60, 100});
    take({0x80, 60, 0});
    EXPECT_EQ(state.generation(), generation) << "notes leave the controllers' results valid";

    // Status 0xB4 is channel 4, yet the value is read back without a channel: one set of
    // controllers serves all channels.
    take({0xB4, controller::kVolume, 20});
    EXPECT_EQ(state.controller(controller::kVolume), 20) << "on any channel";
    EXPECT_NE(state.generation(), generation);
    generation = state.generation();

    // The low seven bits come first: 0x7F + (0x7F << 7) = 127 + 16256 = 16383, the top of the
    // 14-bit range.
    take({0xE0, 0x7F, 0x7F});
    EXPECT_EQ(state.pitchBend(), 16383);
    EXPECT_NE(state.generation(), generation);

    // 64 is the lowest value that counts as down; the decode table has 63 as up.
    take({0xB0, controller::kSustainPedal, 64});
    EXPECT_TRUE(state.sustainPedal());
    // These values all differ from a new unit's, so the checks after the reset can tell a
    // controller that returned from one that was kept.
    take({0xB0, controller::kModWheel, 90});
    take({0xB0, controller::kExpression, 30});
    take({0xB0, controller::kPan, 0});
    take({0xB0, controller::kBrightness, 10});

    // Reset controllers: the performance controllers return, the mix settings stay.
    generation = state.generation();
    take({0xB0, controller::kResetControllers, 0});
    EXPECT_NE(state.generation(), generation);
    EXPECT_FALSE(state.sustainPedal());
    EXPECT_EQ(state.controller(controller::kSustainPedal), 0);
    EXPECT_EQ(state.controller(controller::kModWheel), 0);
    EXPECT_EQ(state.controller(controller::kExpression), 127);
    EXPECT_EQ(state.pitchBend(), SamplerMidiState::kCenteredPitchBend);
    // Still the 20 sent on channel 4 above.
    EXPECT_EQ(state.controller(controller::kVolume), 20);
    EXPECT_EQ(state.controller(controller::kPan), 0);
    EXPECT_EQ(state.controller(controller::kBrightness), 10);
}

// A reset of the unit starts the state afresh: every controller, the pedal, the bend and its range as a
// new unit has them, the parameter deselected, without asking the voices for anything.
TEST(SamplerMidiState, StartingAfreshGivesTheStateOfANewUnit) {
    SamplerMidiState state;
    // Each controller or bend message moves something off its starting value. The 101, 100, 6
    // sequence widens the bend range to 12 semitones and leaves parameter 0 selected, which the
    // data entry at the end depends on.
    const std::vector<std::vector<std::uint8_t>> messages = {
        {0xB0, controller::kVolume, 20}, {0xB3, controller::kPan, 0},  {0xB0, controller::kBrightness, 10},
        {0xB0, 73, 127},                 {0xB9, 1, 90},                {0xB0, controller::kSustainPedal, 127},
        {0xB0, 101, 0},                  {0xB0, 100, 0},               {0xB0, 6, 12},
        {0xE0, 0, 127}};
    for (auto m : messages) state.take(m.data(), int(m.size()));
    const std::uint32_t generation = state.generation();
    state.startAfresh();
    // Comparing with a newly built state instead of literals keeps this test right if the starting
    // values change.
    const SamplerMidiState fresh;
    for (std::uint32_t n = 0; n < 128; ++n) EXPECT_EQ(state.controller(n), fresh.controller(n)) << "controller " << n;
    EXPECT_EQ(state.pitchBend(), fresh.pitchBend());
    EXPECT_DOUBLE_EQ(state.bendRangeCents(), fresh.bendRangeCents());
    EXPECT_FALSE(state.sustainPedal());
    EXPECT_NE(state.generation(), generation);  // the voices' caches follow
    // With parameter 0 still selected this entry would set 5 semitones, 500 cents; an unchanged
    // range shows that the selection was cleared.
    const std::uint8_t entry[] = {0xB0, 6, 5};
    state.take(entry, 3);
    EXPECT_DOUBLE_EQ(state.bendRangeCents(), fresh.bendRangeCents());
}

// The pitch wheel's range: 2 semitones on a new unit; data entry changes it only while registered
// parameter 0 is selected (not after a non-registered one, nor once deselected); a controller reset
// deselects it and keeps the range.
TEST(SamplerMidiState, RegisteredParameterZeroSetsTheBendRange) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> messages;
        // Controller 6 counts semitones and 38 adds cents, so 1 and 50 give 1 * 100 + 50 = 150. In
        // the reset row 7 semitones give 700, then 121 deselects the parameter and the later 12 is
        // ignored.
        double cents;
    } cases[] = {
        {"new unit", {}, 200},
        {"semitones", {{0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 6, 12}}, 1200},
        {"semitones and cents, on another channel", {{0xB3, 101, 0}, {0xB3, 100, 0}, {0xB3, 6, 1}, {0xB3, 38, 50}}, 150},
        {"another registered parameter", {{0xB0, 101, 0}, {0xB0, 100, 1}, {0xB0, 6, 12}}, 200},
        {"deselected", {{0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 101, 127}, {0xB0, 100, 127}, {0xB0, 6, 12}}, 200},
        {"a non-registered parameter", {{0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 99, 0}, {0xB0, 98, 0}, {0xB0, 6, 12}}, 200},
        {"reset keeps the range, deselects", {{0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 6, 7}, {0xB0, 121, 0}, {0xB0, 6, 12}}, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamplerMidiState state;
        // Messages must go in as listed, since a data entry acts on whatever parameter the earlier
        // ones selected.
        for (auto m : c.messages) state.take(m.data(), int(m.size()));
        EXPECT_DOUBLE_EQ(state.bendRangeCents(), c.cents);
    }
}

}  // namespace
