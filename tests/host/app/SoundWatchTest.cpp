// Saying in the window that the program makes no sound: once at start without a JACK server, once when
// the server goes away while the program runs.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/app/SoundWatch.h"
#include "platform/avfoundation/drivers/NullDriver.h"
#include "platform/foundation/Log.h"

namespace {

using namespace zq;

// A driver whose server can go away.
class LosableDriver : public av::NullDriver {
public:
    explicit LosableDriver(std::shared_ptr<std::atomic<bool>> lost) : lost_(std::move(lost)) {}
    bool deviceLost() const override { return lost_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> lost_;
};

TEST(SoundWatchTest, SaysOnceThatThereIsNoSoundAtStartAndOnceWhenTheServerGoes) {
    struct Case {
        const char* what;
        bool noServerAtStart;
        std::vector<std::string> shown;
    } cases[] = {
        {"with a server", false, {"The JACK audio server has stopped"}},
        {"without a server", true, {"No JACK audio server is running", "The JACK audio server has stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fnd::LogCapture log;
        auto lost = std::make_shared<std::atomic<bool>>(false);
        auto engine = std::make_shared<av::AVAudioEngine>();
        engine->setAudioDriver(std::make_unique<LosableDriver>(lost));
        std::vector<std::string> shown;
        SoundWatch watch(engine, c.noServerAtStart, [&](const SoundWatch::Notice& n) {
            EXPECT_EQ(n.caption, "NO SOUND");
            shown.push_back(n.message);
        });
        watch.start();
        watch.start();  // a second start says nothing again
        watch.look();
        EXPECT_EQ(shown.size(), c.noServerAtStart ? 1u : 0u);
        EXPECT_FALSE(log.contains("WARNING"));
        lost->store(true);
        for (int i = 0; i < 3; ++i) watch.look();
        ASSERT_EQ(shown.size(), c.shown.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i].find(c.shown[i]), 0u) << shown[i];
            // What to do, plainly.
            EXPECT_NE(shown[i].find("start ZOV Quintara Vozer again"), std::string::npos) << shown[i];
        }
        // The terminal hears of it too, once.
        const std::string text = log.text();
        EXPECT_EQ(text.find("WARNING: the JACK server has gone away"), text.rfind("WARNING: the JACK server has gone away"));
        EXPECT_NE(text.find("WARNING: the JACK server has gone away"), std::string::npos) << text;
    }
    // An engine that is gone is looked at without harm.
    SoundWatch orphan(std::weak_ptr<av::AVAudioEngine>(), false, [](const SoundWatch::Notice&) { FAIL(); });
    orphan.look();
}

}  // namespace
