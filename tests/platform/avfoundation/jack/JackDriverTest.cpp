#include <cstdlib>
#include <cmath>
#include <iostream>
#include <gtest/gtest.h>

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "JackListener.h"
#include "JackServer.h"
#include "platform/avfoundation/drivers/JackDriver.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/OpenFileLimit.h"
#include "support/AllocationCounter.h"
#include "support/Patience.h"

using zq::test::JackServer;

TEST(JackDriver, NoServerIsOneClearLine) {
    av::AudioDriverOptions options;
    options.serverName = fmt::format("zq-absent-{}", getpid());
    av::JackDriver driver(options);
    fnd::LogCapture log;
    auto started = driver.start(nullptr);
    ASSERT_FALSE(started);
    EXPECT_FALSE(driver.isRunning());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find("jack: no JACK server \"" + options.serverName + "\" is running"), std::string::npos)
        << lines[0];
    EXPECT_EQ(started.error().description, lines[0]);
}

// In a child process: leaves `free` descriptors free below the limit on open files and opens a client on
// `server`, writing what the driver logged to standard error. Exits 0 when the client opened as `opens`
// says (and, when it did not, for want of descriptors).
[[noreturn]] void openWithFreeDescriptors(const std::string& server, std::size_t free, bool opens) {
    const rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(3);
    while (fnd::freeDescriptors(free + 1) > free)
        if (::open("/dev/null", O_RDONLY) < 0) std::_Exit(3);
    av::AudioDriverOptions options;
    options.serverName = server;
    options.clientName = "zq-starved";
    av::JackDriver driver(options);
    fnd::LogCapture log;
    const bool opened = bool(driver.open());
    std::fputs(log.text().c_str(), stderr);
    std::fflush(stderr);
    const bool asSaid = opens ? opened : !opened && driver.openFailure() == av::JackDriver::OpenFailure::tooFewDescriptors;
    std::_Exit(asSaid ? 0 : 1);
}

// A server runs, but the limit on open files leaves fewer descriptors than a client takes: the driver
// says so, and never that no server runs. libjack itself is not asked then: it reports a failed server
// when it runs out of descriptors halfway, and with seven free it crashes.
TEST(JackDriver, TooFewDescriptorsAreSaidAsSuchNotAsNoServer) {
    if (JackServer::jackdPath().empty()) GTEST_SKIP() << "jackd is not installed; the JACK integration test needs it";
    JackServer server(48000, 1024);
    ASSERT_TRUE(server.ready()) << "jackd -d dummy did not start on " << server.name();
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string said = "jack: too few files may still be opened to join the JACK server \"" + server.name() + "\"";
    for (const std::size_t free : {0, 3, 5, 7}) {
        SCOPED_TRACE(fmt::format("{} descriptors free", free));
        EXPECT_EXIT(openWithFreeDescriptors(server.name(), free, false), ::testing::ExitedWithCode(0),
                    ::testing::AllOf(::testing::HasSubstr(said), ::testing::HasSubstr(fmt::format(": {} more may be opened under the limit of 64 (ulimit -n)", free)),
                                     ::testing::Not(::testing::HasSubstr("no JACK server"))));
    }
    EXPECT_EXIT(openWithFreeDescriptors(server.name(), 16, true), ::testing::ExitedWithCode(0), ::testing::Eq(""));
}

// A second on a dummy server: every cycle renders, the slices follow each other, nothing is missed.
TEST(JackDriver, RendersEveryCycleOnADummyServer) {
    if (JackServer::jackdPath().empty()) GTEST_SKIP() << "jackd is not installed; the JACK integration test needs it";
    JackServer server(48000, 1024);
    ASSERT_TRUE(server.ready()) << "jackd -d dummy did not start on " << server.name();

    av::AudioDriverOptions options;
    options.serverName = server.name();
    options.clientName = "zq-engine-test";
    options.autoConnect = true;
    av::JackDriver driver(options);
    ASSERT_TRUE(driver.open());
    zq::test::JackListener listener(server.name());
    ASSERT_TRUE(listener.ok());
    EXPECT_EQ(driver.sampleRate(), 48000);
    EXPECT_EQ(driver.maximumFramesPerSlice(), 1024u);

    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> gaps{0};
    std::atomic<std::uint64_t> allocations{0};
    double phase = 0;
    ASSERT_TRUE(driver.start([&](const au::AudioTimeStamp& ts, av::AVAudioFrameCount n, au::AudioBufferList& out) {
        zq::test::AllocationCounter counter;
        if (ts.mSampleTime != double(frames.load())) gaps.fetch_add(1);
        auto* l = static_cast<float*>(out.mBuffers[0].mData);
        auto* r = static_cast<float*>(out.mBuffers[1].mData);
        for (av::AVAudioFrameCount i = 0; i < n; ++i) {
            l[i] = r[i] = float(0.1 * std::sin(phase));
            phase += 2 * M_PI * 440 / 48000;
        }
        frames.fetch_add(n);
        allocations.fetch_add(counter.count());
    }));
    EXPECT_EQ(driver.connectionsOf(av::JackDriver::kLeftPortName), std::vector<std::string>{"system:playback_1"});
    EXPECT_EQ(driver.connectionsOf(av::JackDriver::kRightPortName), std::vector<std::string>{"system:playback_2"});
    // A second of the server's frames (the deadline only bounds a hang).
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::duration<double>(zq::test::kHangSeconds);
    while (frames.load() < 48000 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    driver.stop();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    EXPECT_FALSE(driver.isRunning());
    EXPECT_EQ(driver.framesRendered(), frames.load());
    EXPECT_EQ(driver.framesRendered(), driver.processCycles() * 1024);
    EXPECT_EQ(allocations.load(), 0u);
    // Xruns and the frame count depend on how loaded the machine is: a loaded machine is not a fault of
    // the driver, so they are reported, and required only where ZQ_STRICT_REALTIME=1 asks for it.
    const bool strict = std::getenv("ZQ_STRICT_REALTIME") && std::string(std::getenv("ZQ_STRICT_REALTIME")) == "1";
    const bool onTime = std::abs(double(frames.load()) - elapsed * 48000) <= 0.3 * 48000;
    std::cout << "jack: " << driver.xrunCount() << " xruns, " << gaps.load() << " gaps, " << frames.load() << " frames in " << elapsed << " s\n";
    if (strict) {
        EXPECT_EQ(driver.xrunCount(), 0u) << server.log();
        EXPECT_EQ(gaps.load(), 0u);
        EXPECT_TRUE(onTime) << "elapsed " << elapsed << " s";
    }
    EXPECT_GT(frames.load(), 0u);
    // Stopped, it renders nothing more: judged over cycles the server ran since, as another client counts
    // them (the deadline only bounds a hang).
    const std::uint64_t afterStop = driver.framesRendered();
    const std::uint64_t cycles = listener.cycles();
    EXPECT_TRUE(zq::test::retryUntil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return listener.cycles() >= cycles + 4;
    })) << "the server ran no cycles";
    EXPECT_EQ(driver.framesRendered(), afterStop);
}

namespace {

// A client whose every cycle takes longer than the server's period: the server misses nearly every cycle
// and tells each client that asked for it, many times a second.
class LateClient {
public:
    LateClient(const std::string& server, const std::string& name) {
        jack_status_t status{};
        client_ = jack_client_open(name.c_str(), jack_options_t(JackNoStartServer | JackServerName), &status, server.c_str());
        if (client_ == nullptr) return;
        jack_set_process_callback(client_, [](jack_nframes_t, void*) { std::this_thread::sleep_for(std::chrono::milliseconds(3)); return 0; }, nullptr);
        jack_activate(client_);
    }
    ~LateClient() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }

private:
    jack_client_t* client_ = nullptr;
};

}  // namespace

// A closing client stops taking the server's notices before the server lets it go. On a server that
// misses cycle after cycle, notices of them still on their way would fill its socket and stall the
// server for good (every client of it, the close too). Started and closed again and again under such a
// stream, the driver's close returns every time.
TEST(JackDriver, ClosesWhileTheServerMissesCycleAfterCycle) {
    if (JackServer::jackdPath().empty()) GTEST_SKIP() << "jackd is not installed; the JACK integration test needs it";
    JackServer server(48000, 64);
    ASSERT_TRUE(server.ready()) << "jackd -d dummy did not start on " << server.name();
    std::vector<std::unique_ptr<LateClient>> late;
    for (int i = 0; i < 12; ++i) {
        late.push_back(std::make_unique<LateClient>(server.name(), fmt::format("zq-late-{}", i)));
        ASSERT_TRUE(late.back()->ok());
    }
    av::AudioDriverOptions options;
    options.serverName = server.name();
    options.clientName = "zq-closing";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        auto driver = std::make_unique<av::JackDriver>(options);
        ASSERT_TRUE(driver->start([](const au::AudioTimeStamp&, av::AVAudioFrameCount, au::AudioBufferList&) {}));
        // Until the notices reach the driver (the deadline only bounds a hang).
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(zq::test::kHangSeconds);
        while (driver->xrunCount() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GT(driver->xrunCount(), 0u) << "the server missed no cycle";
        std::atomic<bool> closed{false};
        std::thread closing([&] {
            driver->close();
            closed = true;
        });
        const auto closeEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(zq::test::kHangSeconds);
        while (!closed && std::chrono::steady_clock::now() < closeEnd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool stalled = !closed;
        if (stalled) {
            ADD_FAILURE() << "the close did not return: the server is stalled";
            server.stop();  // lets the close return
        }
        closing.join();
        if (stalled) break;
    }
    late.clear();
}
