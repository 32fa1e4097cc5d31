// ZOV_Quintara_Vozer: the host program. A window with the instrument's panel, played live from the
// connected MIDI keyboards through reverb, equaliser and limiter into the audio server.
//
//   ZOV_Quintara_Vozer [--driver jack|null|file] [--output out.wav] [--seconds N] [file.mid ...]
//   ZOV_Quintara_Vozer --render out.wav --screenshot screen.png   (no window: a piece to a file)

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/app/AppDelegate.h"
#include "host/app/HostInstance.h"
#include "host/app/HostOptions.h"
#include "host/app/TerminationSignals.h"
#include "host/app/ViewController.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/avfoundation/drivers/JackDriver.h"
#include "platform/coremidi/MIDIDriver.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/Render.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/WindowLoop.h"

namespace {

using namespace zq;

void usage() {
    std::fputs(
        "usage: ZOV_Quintara_Vozer [--driver jack|null|file] [--output out.wav] [--seconds N] [file.mid ...]\n"
        "       ZOV_Quintara_Vozer --render out.wav [--screenshot screen.png] [--piece file.mid]\n",
        stderr);
}

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The first piece of the instrument's bundled collection (by name).
std::string firstBundledPiece() {
    const auto& bundle = fnd::Bundle::main();
    const auto folder = std::filesystem::path(bundle.bundleURL().path()).parent_path() / "ZOV_Quintara_Extension" /
                        "Resources" / "MIDI" / "Classical Piano";
    std::vector<std::string> pieces;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".mid") pieces.push_back(e.path().string());
    std::sort(pieces.begin(), pieces.end());
    return pieces.empty() ? std::string() : pieces.front();
}

// Waits (running the main queue) until `done` or `seconds` pass.
template <typename P>
bool waitFor(P done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        fnd::RunLoop::main().runReady();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// No display: the first bundled piece through the host's whole graph into a WAV file, and the main
// screen into a PNG file.
// MIDI follows the audio driver unless chosen on its own: without JACK audio (or offline) there are no
// JACK MIDI ports to use, and the in-process bus keeps the MIDI side quiet.
void midiWithoutJack() {
    const char* midi = std::getenv("ZQ_MIDI_DRIVER");
    if (midi == nullptr || *midi == '\0') cm::MIDIUseDriver(cm::MIDIDriverKind::virtualBus);
}

int renderJob(const std::string& wavPath, const std::string& pngPath, std::string piece) {
    midiWithoutJack();
    if (piece.empty()) piece = firstBundledPiece();
    if (piece.empty()) {
        say("no bundled piece was found next to the program (is the instrument's bundle staged?)");
        return 1;
    }
    auto& options = HostOptions::current();
    options.manualRendering = true;
    auto delegate = std::make_shared<AppDelegate>();
    auto scene = std::make_shared<SceneDelegate>();
    fnd::MainQueue::setMainThread();
    ui::UIApplication::shared().launch(delegate, scene);
    auto window = scene->window;
    window->makeKeyAndVisible();
    auto screen = ViewController::shared();
    if (!screen || !screen->audioEngine) {
        say("the main screen did not load");
        return 1;
    }
    auto host = screen->audioEngine;
    if (!waitFor([&] { return host->isInstrumentReady(); }, 30)) {
        say("the instrument was not found or did not start (see the lines above)");
        return 1;
    }
    waitFor([&] { return screen->instrumentViewController() != nullptr; }, 2);
    host->loadMIDIFile(fnd::URL::fileURL(piece));
    double seconds = host->getLengthInSeconds();
    if (!host->playSequencer()) {
        say("the piece could not be played: " + piece);
        return 1;
    }
    if (!(seconds > 0) || seconds > 3600) seconds = 600;
    const double rate = options.driverOptions.sampleRate;
    const auto total = std::int64_t(std::ceil((seconds + 4.0) * rate));
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(wavPath.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        say(fmt::format("cannot write \"{}\": {}", wavPath, sf_strerror(nullptr)));
        return 1;
    }
    auto buffer = av::AVAudioPCMBuffer::create(av::AVAudioFormat(rate, 2), 512);
    std::vector<float> interleaved(1024);
    double peak = 0;
    for (std::int64_t done = 0; done < total;) {
        const auto frames = av::AVAudioFrameCount(std::min<std::int64_t>(512, total - done));
        if (host->engine()->renderOffline(frames, *buffer) != av::AVAudioEngineManualRenderingStatus::Success) break;
        const float* l = buffer->floatChannelData()[0];
        const float* r = buffer->floatChannelData()[1];
        for (av::AVAudioFrameCount i = 0; i < frames; ++i) {
            interleaved[2 * i] = l[i];
            interleaved[2 * i + 1] = r[i];
            peak = std::max({peak, double(std::fabs(l[i])), double(std::fabs(r[i]))});
        }
        sf_writef_float(file, interleaved.data(), frames);
        done += frames;
        fnd::RunLoop::main().runReady();
    }
    sf_close(file);
    std::printf("%s: %.3f s through the host (reverb, equaliser, limiter), peak %.4f (%.1f dBFS)\n", wavPath.c_str(),
                double(total) / rate, peak, peak > 0 ? 20 * std::log10(peak) : -INFINITY);
    if (!pngPath.empty()) {
        // The last notes' animations run half a second past them on screen, while the render outpaces
        // the screen's ticks: let them end, so the picture shows the screen once the piece is over.
        waitFor([] { return false; }, 1.0);
        window->layoutIfNeeded();
        if (ui::renderToPNG(*window, pngPath, 1)) std::printf("%s: the main screen\n", pngPath.c_str());
    }
    ui::UIApplication::shared().terminate();
    fnd::MainQueue::drain();
    return 0;
}

// SIGTERM and SIGINT end a running program as closing its window does: the window's loop stops and
// the application's termination runs once. Before the application runs, they end the process.
std::mutex loopMutex;
ui::WindowHost* runningLoop = nullptr;
bool applicationRunning = false;
bool endRequested = false;

void onTerminationSignal(int signal) {
    std::lock_guard<std::mutex> lock(loopMutex);
    if (!applicationRunning) std::_Exit(128 + signal);
    endRequested = true;
    if (runningLoop != nullptr) runningLoop->stop();
    fnd::RunLoop::main().stop();
}

int runWindow(const std::shared_ptr<ui::UIWindow>& window, const ui::WindowOptions& options) {
    auto host = ui::WindowHost::create(window, options);
    if (!host) return 1;
    {
        std::lock_guard<std::mutex> lock(loopMutex);
        if (endRequested) return 0;
        runningLoop = host.get();
    }
    host->run();
    std::lock_guard<std::mutex> lock(loopMutex);
    runningLoop = nullptr;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // An instrument still loading when the program ends finishes before the static objects go.
    struct FinishCallbacks {
        ~FinishCallbacks() { au::finishPlatformCallbacks(); }
    } finishCallbacks;
    std::string driverName, output, renderPath, screenshot, piece;
    double seconds = 0;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            into = argv[++i];
        };
        if (a == "--driver") value(driverName);
        else if (a == "--output") value(output);
        else if (a == "--render") value(renderPath);
        else if (a == "--screenshot") value(screenshot);
        else if (a == "--piece") value(piece);
        else if (a == "--seconds") {
            std::string s;
            value(s);
            char* end = nullptr;
            seconds = std::strtod(s.c_str(), &end);
            if (end == s.c_str() || *end != '\0' || !(seconds > 0) || seconds > 86400) {
                say("--seconds wants a positive number of seconds");
                return 2;
            }
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            usage();
            return 2;
        } else {
            files.push_back(a);
        }
    }

    if (!renderPath.empty()) return renderJob(renderPath, screenshot, piece);

    // A second start with files hands them to the running program.
    std::vector<std::string> absolute;
    for (const auto& f : files) {
        std::error_code ec;
        absolute.push_back(std::filesystem::absolute(f, ec).string());
    }
    if (!absolute.empty() && HostInstance::sendToRunning(absolute)) {
        for (const auto& p : absolute) std::printf("Handed to the running ZOV_Quintara_Vozer: %s\n", p.c_str());
        return 0;
    }

    // Before any thread starts, so that none of them takes the signals.
    installTerminationSignals(onTerminationSignal);
    auto& options = HostOptions::current();
    auto kind = av::chooseAudioDriver(driverName);
    if (!kind) {
        say(kind.error().description);
        return 2;
    }
    options.driver = *kind;
    options.driverOptions.clientName = "ZOV Quintara Vozer";
    options.driverOptions.autoConnect = true;
    if (!output.empty()) options.driverOptions.filePath = output;
    if (seconds > 0) options.driverOptions.fileSeconds = seconds;
    if (options.driver == av::AudioDriverKind::jack) {
        fnd::LogCapture quiet;  // the probe's own lines
        av::JackDriver probe(options.driverOptions);
        if (!probe.open()) {
            options.driver = av::AudioDriverKind::null;
            say("no JACK server is running: playing into the null driver (no sound). Start one, or use scripts/run --start-jack.");
        }
    }
    if (options.driver != av::AudioDriverKind::jack) midiWithoutJack();
    if (ui::chooseWindowBackend({}) == ui::WindowBackend::headless && std::getenv("ZQ_UI_BACKEND") == nullptr) {
        const std::string wav = output.empty() ? "vozer-first-piece.wav" : output;
        return renderJob(wav, screenshot.empty() ? "vozer-main-screen.png" : screenshot, piece);
    }

    HostInstance instance([](std::vector<std::string> paths) {
        fnd::MainQueue::async([paths = std::move(paths)] {
            std::vector<fnd::URL> urls;
            for (const auto& p : paths) urls.push_back(fnd::URL::fileURL(p));
            ui::UIApplication::shared().openURLContexts(urls);
        });
    });
    ui::UIApplication::setEventLoop([] {
        auto window = ui::UIApplication::shared().keyWindow();
        if (!window) return 1;
        ui::WindowOptions w;
        w.title = "ZOV Quintara Vozer";
        return runWindow(window, w);
    });
    {
        std::lock_guard<std::mutex> lock(loopMutex);
        applicationRunning = true;
    }
    std::vector<char*> args = {argv[0]};
    for (auto& f : absolute) args.push_back(f.data());
    return ui::UIApplicationMain(int(args.size()), args.data(), std::make_shared<AppDelegate>(),
                                 std::make_shared<SceneDelegate>());
}
