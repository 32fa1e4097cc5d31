/*
 * Checks the audio session's category, sample rates, activation and refusals through its one
 * shared instance. Because that instance outlives each test, the fixture resets it before and
 * after, and the tests rely on the state a reset leaves: solo ambient and a preferred rate of
 * 48000.
 */
#include <gtest/gtest.h>

#include "platform/avfoundation/AVAudioSession.h"

using av::AVAudioSession;

class AVAudioSessionTest : public ::testing::Test {
protected:
    void SetUp() override { AVAudioSession::sharedInstance().resetForTesting(); }
    void TearDown() override { AVAudioSession::sharedInstance().resetForTesting(); }
    AVAudioSession& session = AVAudioSession::sharedInstance();
};

TEST_F(AVAudioSessionTest, PlaybackAtPreferredRate) {
    EXPECT_EQ(session.category(), av::AVAudioSessionCategorySoloAmbient);
    EXPECT_EQ(session.preferredSampleRate(), 48000);
    ASSERT_TRUE(session.setCategory(av::AVAudioSessionCategoryPlayback));
    ASSERT_TRUE(session.setPreferredSampleRate(48000));
    ASSERT_TRUE(session.setActive(true));
    EXPECT_EQ(session.category(), av::AVAudioSessionCategoryPlayback);
    EXPECT_TRUE(session.isActive());
    EXPECT_EQ(session.sampleRate(), 48000);
    ASSERT_TRUE(session.setActive(false));
    EXPECT_FALSE(session.isActive());
}

TEST_F(AVAudioSessionTest, SampleRateComesFromTheRunningDriver) {
    ASSERT_TRUE(session.setPreferredSampleRate(48000));
    session.driverStarted(44100);
    // The running driver's rate wins over the preferred one, which is kept and applies again once
    // the driver has stopped.
    EXPECT_EQ(session.sampleRate(), 44100);
    EXPECT_EQ(session.preferredSampleRate(), 48000);
    session.driverStopped();
    EXPECT_EQ(session.sampleRate(), 48000);
}

TEST_F(AVAudioSessionTest, RefusalsCarryADescriptionAndChangeNothing) {
    auto unknown = session.setCategory("Karaoke");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().description, "The audio session refused the category \"Karaoke\".");
    EXPECT_EQ(session.category(), av::AVAudioSessionCategorySoloAmbient);

    // Zero and negative rates are refused, and the earlier preference stays.
    EXPECT_FALSE(session.setPreferredSampleRate(0));
    EXPECT_FALSE(session.setPreferredSampleRate(-1));
    EXPECT_EQ(session.preferredSampleRate(), 48000);

    // Injected failures hit exactly the next call of their kind.
    session.failNext(AVAudioSession::Operation::setCategory, {-50, "category refused"});
    // Both failures wait at the same time. The setCategory() call below uses up only its own, so
    // setActive() still fails afterwards.
    session.failNext(AVAudioSession::Operation::setActive, {-50, "activation refused"});
    auto refused = session.setCategory(av::AVAudioSessionCategoryPlayback);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description, "category refused");
    EXPECT_EQ(session.category(), av::AVAudioSessionCategorySoloAmbient);
    EXPECT_FALSE(session.setActive(true));
    EXPECT_FALSE(session.isActive());
    // Each injected failure is spent after one call, so the same calls now succeed.
    EXPECT_TRUE(session.setCategory(av::AVAudioSessionCategoryPlayback));
    EXPECT_TRUE(session.setActive(true));
}
