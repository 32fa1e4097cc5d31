// ZOV_Quintara_Vozer: the host program. A window with the instrument's panel, played live from the
// connected MIDI keyboards through reverb, equaliser and limiter into the audio server.
//
//   ZOV_Quintara_Vozer [-v] [--driver jack|null|file] [--output out.wav] [--seconds N] [file.mid ...]
//   ZOV_Quintara_Vozer --render out.wav --screenshot screen.png   (no window: a piece to a file)
// Its log goes to $XDG_STATE_HOME/zov-quintara/ZOV_Quintara_Vozer.log; the terminal shows the warnings
// and errors, and with -v (or ZQ_VERBOSE=1) every line.

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

#include "host/app/AppDelegate.h"
#include "host/app/DocumentImport.h"
#include "host/app/HeadlessRender.h"
#include "host/app/HostInstance.h"
#include "host/app/HostOptions.h"
#include "host/app/OpenFileBudget.h"
#include "host/app/TerminationSignals.h"
#include "host/app/ViewController.h"
#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/avfoundation/drivers/JackDriver.h"
#include "platform/avfoundation/sampler/SampleCache.h"
#include "platform/coremidi/MIDIDriver.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Memory.h"
#include "platform/foundation/OpenFileLimit.h"
#include "platform/foundation/OutputFile.h"
#include "platform/foundation/ProgramLog.h"
#include "platform/mediaplayer/MediaPlayer.h"
#include "platform/uikit/Render.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/WindowLoop.h"

namespace {

using namespace zq;

void usage() {
    std::fputs(
        "usage: ZOV_Quintara_Vozer [-v] [--driver jack|null|file] [--output out.wav] [--seconds N] [file.mid ...]\n"
        "       ZOV_Quintara_Vozer [-v] --render out.wav [--screenshot screen.png] [--piece file.mid | file.mid]\n"
        "  -v, --verbose   every line of the log on the terminal too (also ZQ_VERBOSE=1)\n",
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

// MIDI follows the audio driver unless chosen on its own: without JACK audio (or offline) there are no
// JACK MIDI ports to use, and the in-process bus keeps the MIDI side quiet.
void midiWithoutJack() {
    const char* midi = std::getenv("ZQ_MIDI_DRIVER");
    if (midi == nullptr || *midi == '\0') cm::MIDIUseDriver(cm::MIDIDriverKind::virtualBus);
}

// SIGTERM, SIGINT and the other ending signals (installTerminationSignals) end a running program as
// closing its window does: the window's loop stops and the application's termination runs once.
// Before the application runs (a headless render among others), they end the process as the signal
// would, through its handler (which removes an unfinished output file).
std::mutex loopMutex;
ui::WindowHost* runningLoop = nullptr;
bool applicationRunning = false;
bool endRequested = false;

void onTerminationSignal(int signal) {
    std::lock_guard<std::mutex> lock(loopMutex);
    if (!applicationRunning) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signal);
        std::_Exit(128 + signal);
    }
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
    fnd::Bundle::anchorDocumentsRoot();
    fnd::endProgramOnOutOfMemory("ZOV_Quintara_Vozer");
    // Judged once the program knows what it will do: a window or a file to render.
    const std::uint64_t openFileLimit = fnd::raiseOpenFileLimit("ZOV_Quintara_Vozer", 0);
    nameHostModule();
    std::string driverName, output, renderPath, screenshot, piece;
    double seconds = 0;
    bool verbose = false;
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
            // Less than a millisecond would round to no frame at all, and a length of none means "unbounded".
            if (end == s.c_str() || *end != '\0' || !(seconds >= 0.001) || seconds > 86400) {
                say(fmt::format("bad value for --seconds: \"{}\": a number of seconds from 0.001 to 86400",
                                fnd::printable(s)));
                return 2;
            }
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            say("bad option: " + fnd::printable(a));
            usage();
            return 2;
        } else {
            files.push_back(a);
        }
    }
    // Options, and the driver named in the environment, are judged before anything runs or is handed
    // over, whatever else is asked (a render uses no driver, but a wrong name is a mistake all the same).
    auto kind = av::chooseAudioDriver(driverName);
    if (!kind) {
        say(kind.error().description);
        return 2;
    }

    // Every line of the log goes to the program's log file; the terminal shows its warnings and
    // errors (every line with -v, as standard output did before). It lives as long as the process.
    verbose = verbose || fnd::verboseFromEnvironment();
    fnd::ProgramLog::Options logOptions;
    logOptions.program = "ZOV_Quintara_Vozer";
    logOptions.verbose = verbose;
    static auto* log = new fnd::ProgramLog(logOptions, [verbose](std::string_view text) {
        std::FILE* to = verbose ? stdout : stderr;
        std::fwrite(text.data(), 1, text.size(), to);
        std::fflush(to);
    });
    if (!log->path().empty())
        say(fmt::format("ZOV_Quintara_Vozer: the log is {}{}", fnd::printable(log->path()),
                        verbose ? "" : " (-v shows it here)"));
    else say("ZOV_Quintara_Vozer: no log file: " + log->openError());

    const auto headless = [&](const std::string& render, const std::string& out) {
        if (const std::string line = fnd::openFileLimitWarning("ZOV_Quintara_Vozer", openFileLimit); !line.empty())
            say(line);
        midiWithoutJack();
        std::vector<std::string> pieces = files;
        if (!piece.empty()) pieces.insert(pieces.begin(), piece);
        auto job = planHeadlessJob(pieces, pieces.empty() ? firstBundledPiece() : std::string(), render, out, screenshot);
        if (!job) {
            say(job.error().description);
            return job.error().code == 2 ? 2 : 1;
        }
        // A screenshot is PNG data: a name that says another kind would mislead whatever opens it.
        if (!screenshot.empty()) {
            std::string extension = std::filesystem::path(screenshot).extension().string();
            for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (extension != ".png") {
                say(fmt::format("bad value for --screenshot: \"{}\": the screenshot is a PNG image, so its name ends "
                                "in .png; nothing is written",
                                fnd::printable(screenshot)));
                return 2;
            }
        }
        const fnd::MemoryActivity doing("rendering through the host (loading the instrument, reading the piece or "
                                        "writing the file)");
        return runHeadlessJob(*job);
    };
    if (!renderPath.empty()) return headless(renderPath, std::string());
    // The audio file written while playing is none of the pieces played.
    if (!output.empty()) {
        std::vector<std::string> pieces = files;
        if (!piece.empty()) pieces.push_back(piece);
        if (std::string problem = outputPathProblem({{output, "the audio output"}}, pieces); !problem.empty()) {
            say(problem);
            return 2;
        }
    }

    // Without a display the program renders its files to "<name>.wav" in the current folder, also while a
    // window runs elsewhere: only a start that would open a window hands its files over.
    const bool noDisplay =
        ui::chooseWindowBackend({}) == ui::WindowBackend::headless && std::getenv("ZQ_UI_BACKEND") == nullptr;

    // A later start hands its files (if any) to the running program and ends.
    std::vector<std::string> absolute;
    for (const auto& f : files) {
        std::error_code ec;
        absolute.push_back(std::filesystem::absolute(f, ec).string());
    }
    const auto place = HostInstance::socketPlace();
    std::string said;
    const auto handover = noDisplay ? HostInstance::Handover::noneRunning : HostInstance::handOver(place, absolute, said);
    if (handover != HostInstance::Handover::noneRunning) {
        std::printf("%s\n", said.c_str());
        return handover == HostInstance::Handover::handed ? 0 : 1;
    }
    // A render as --render makes it: no JACK server is asked for (the render plays into no driver, and a
    // probe would cost descriptors and wait on a server that does not answer), and the main screen's
    // picture is written only when asked for.
    if (noDisplay) {
        say("no display: rendering " + (files.empty() && piece.empty() ? std::string("the first bundled piece") : "the files given") +
            " through the host instead of opening a window");
        return headless(std::string(), output);
    }

    // The window, JACK and the session bus within the limit on open files: all of them, all but the media
    // keys, or none (the program ends, saying why, before a library runs out of descriptors halfway).
    std::optional<ui::WindowSystem> windowSystem;
    {
        const bool jack = *kind == av::AudioDriverKind::jack;
        const OpenFilePlan plan = planOpenFiles("ZOV_Quintara_Vozer", openFileLimit,
                                                openFileLimit < 4096 ? fnd::openDescriptorNumbers() : std::vector<int>(),
                                                jack, sessionBusPresent());
        if (!plan.runs) {
            say(plan.line);
            return 1;
        }
        if (!plan.line.empty()) fnd::Log::writeLine(plan.line);
        if (!plan.mediaKeys) mp::keepOffSessionBus();
    }

    // Before any thread starts, so that none of them takes the signals. A broken pipe stays with the
    // thread that wrote: its handler removes an unfinished output file as the others' does.
    fnd::removePartialFilesOnSignal();
    installTerminationSignals(onTerminationSignal);
    const char* backend = std::getenv("ZQ_UI_BACKEND");
    if (backend == nullptr || std::string_view(backend) != "headless") windowSystem.emplace();
    auto& options = HostOptions::current();
    options.driver = *kind;
    options.driverOptions.clientName = "ZOV Quintara Vozer";
    options.driverOptions.autoConnect = true;
    if (!output.empty()) options.driverOptions.filePath = output;
    if (seconds > 0) options.driverOptions.fileSeconds = seconds;
    if (options.driver == av::AudioDriverKind::jack) {
        fnd::LogCapture quiet;  // the probe's own lines
        av::JackDriver probe(options.driverOptions);
        if (const auto opened = probe.open(); !opened) {
            // Too few descriptors says nothing of the server: the program cannot play through it as started.
            if (probe.openFailure() == av::JackDriver::OpenFailure::tooFewDescriptors) {
                say("ZOV_Quintara_Vozer: " + opened.error().description);
                return 1;
            }
            options.driver = av::AudioDriverKind::null;
            options.noServerAtStart = true;  // the window says it too
            if (probe.openFailure() == av::JackDriver::OpenFailure::noServer)
                say("no JACK server is running: playing into the null driver (no sound). Start one, or use scripts/run --start-jack.");
            else
                say(opened.error().description + ": playing into the null driver (no sound)");
        }
    }
    if (options.driver != av::AudioDriverKind::jack) midiWithoutJack();
    // Played live: a model's samples load as needed (heads at once, the rest of a recording in the
    // background once a note asks for it), so the first note sounds without waiting for every recording and
    // the program holds only the recordings played.
    if (options.driver == av::AudioDriverKind::jack) av::SampleCache::shared().setLoading(av::SampleCache::Loading::asNeeded);

    // Every file handed over is judged (the later start says what became of each) and the ones taken are
    // opened, each as one request of its own.
    const auto documentFolders = fnd::FileManager::defaultManager().urls(fnd::SearchPathDirectory::documentDirectory,
                                                                         fnd::SearchPathDomainMask::userDomainMask);
    const std::string documents = documentFolders.empty() ? std::string() : documentFolders.front().path();
    // The files given to this start are judged by the same rule, and said on the terminal as a later start
    // says what became of the files it handed over (the window says it too).
    if (!absolute.empty()) {
        std::size_t copied = 0, kept = 0;
        std::string lines;
        for (const auto& path : absolute) {
            const OpenedFileCheck check = checkOpenedFile(path, documents);
            copied += check.kind == OpenedFileCheck::Kind::copy ? 1 : 0;
            kept += check.kind == OpenedFileCheck::Kind::kept ? 1 : 0;
            lines += "\n" + HostInstance::fileLine(path, {check.accepted, check.said});
        }
        std::printf("ZOV_Quintara_Vozer: the files given: %s%s\n",
                    HostInstance::tally(absolute.size(), copied, kept).c_str(), lines.c_str());
        std::fflush(stdout);
    }
    HostInstance instance(
        place,
        [](std::vector<std::string> paths) {
            fnd::MainQueue::async([paths = std::move(paths)] {
                for (const auto& p : paths) ui::UIApplication::shared().openURLContexts({fnd::URL::fileURL(p)});
            });
        },
        [documents](const std::string& path) {
            const OpenedFileCheck check = checkOpenedFile(path, documents);
            return HostInstance::Verdict{check.accepted, check.said, check.kind == OpenedFileCheck::Kind::kept};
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
    const int status = ui::UIApplicationMain(int(args.size()), args.data(), std::make_shared<AppDelegate>(),
                                             std::make_shared<SceneDelegate>());
    instance.close();  // no socket is left behind for the next start
    return status;
}
