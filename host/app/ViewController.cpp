#include "host/app/ViewController.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "host/app/AppDelegate.h"
#include "host/app/ConfigurationViewController.h"
#include "host/app/DocumentImport.h"
#include "host/app/FilesViewController.h"
#include "host/app/HostOptions.h"
#include "host/midi/MIDIConnection.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/Theme.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/uikit/UIApplication.h"
#include "shared/midi/Globals.h"
#include "shared/ui/HelpViewController.h"

namespace zq {

namespace {

// The first documents folder the file manager gives for the program (empty when there is none).
fnd::URL documentDirectory() {
    const auto urls =
        fnd::FileManager::defaultManager().urls(fnd::SearchPathDirectory::documentDirectory, fnd::SearchPathDomainMask::userDomainMask);
    return urls.empty() ? fnd::URL() : urls.front();
}

std::weak_ptr<ViewController>& sharedScreen() {
    static std::weak_ptr<ViewController> screen;
    return screen;
}

// The instrument's MIDI output goes to the active destinations of the MIDI connection.
class ConnectionOutput : public AudioEngineMIDIOutput {
public:
    void sendMidiMessage(std::uint8_t status, std::uint8_t channel, std::uint8_t data1, std::uint8_t data2,
                         std::uint64_t timestamp) override {
        MIDIConnection::shared().sendMidiMessage(status, channel, data1, data2, timestamp);
    }
    void sendSysExToActiveOutputs(std::uint32_t length, const std::vector<std::uint8_t>& data) override {
        MIDIConnection::shared().sendSysExToActiveOutputs(length, data);
    }
};

ConnectionOutput& connectionOutput() {
    static ConnectionOutput output;
    return output;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// An entry of the instrument player's reply: a text (empty when missing), a number (`fallback` when missing).
std::string textOf(const std::optional<fnd::PlistDictionary>& reply, const char* key) {
    if (!reply) return {};
    const auto it = reply->find(key);
    return it != reply->end() && it->second.string() ? *it->second.string() : std::string();
}
double numberOf(const std::optional<fnd::PlistDictionary>& reply, const char* key, double fallback) {
    if (!reply) return fallback;
    const auto it = reply->find(key);
    return it == reply->end() ? fallback : it->second.asDouble().value_or(fallback);
}

// The media keys' Pause and Stop fade the sound out over this time rather than cut it.
constexpr double kMediaKeyFadeSeconds = 0.15;

constexpr double kToolbarHeight = 44;
constexpr double kNoticeHeight = 30;
// The toolbar's buttons: width, the step from one to the next, the margin before the first.
constexpr double kToolbarButtonWidth = 110, kToolbarStep = 118, kToolbarMargin = 8;
constexpr int kToolbarButtons = 6;
// The tallest sheet the screens present (settings, files), and the margin kept around a sheet.
constexpr double kTallestSheet = 520, kSheetMargin = 20;

// The screen: the toolbar across the top, the instrument's container below it.
class MainView : public ui::UIView {
public:
    using UIView::UIView;
    std::weak_ptr<ui::UIView> toolbar, container, notice;
    void layoutSubviews() override {
        const ui::CGRect b = bounds();
        if (auto t = toolbar.lock()) t->setFrame({0, 0, b.size.width, kToolbarHeight});
        if (auto c = container.lock())
            c->setFrame({0, kToolbarHeight, b.size.width, std::max(0.0, b.size.height - kToolbarHeight)});
        if (auto n = notice.lock()) n->setFrame({0, kToolbarHeight, b.size.width, kNoticeHeight});
        UIView::layoutSubviews();
    }
};

}  // namespace

ViewController::ViewController() { title = "ZOV Quintara Vozer"; }

ViewController::~ViewController() {
    if (mediaTimer) mediaTimer->invalidate();
    if (holdWatch_) holdWatch_->invalidate();
    if (silentWatch_) silentWatch_->invalidate();
    if (openInObserver_) fnd::NotificationCenter::defaultCenter().removeObserver(openInObserver_);
    for (auto token : stateObservers_) fnd::NotificationCenter::defaultCenter().removeObserver(token);
}

std::shared_ptr<ViewController> ViewController::shared() { return sharedScreen().lock(); }

std::string ViewController::makerPageAddress() { return HelpViewController::makerURL(); }

ui::CGSize ViewController::minimumWindowSize() {
    const double toolbar = 2 * kToolbarMargin + (kToolbarButtons - 1) * kToolbarStep + kToolbarButtonWidth;
    // Whole tens of points: 720 x 560.
    return {std::ceil(toolbar / 10) * 10, kTallestSheet + 2 * kSheetMargin};
}

void ViewController::loadView() {
    auto root = std::make_shared<MainView>(ui::CGRect{0, 0, 1024, 768});
    root->setBackgroundColor(ui::Theme::background());
    toolbar_ = std::make_shared<ui::UIView>(ui::CGRect{0, 0, 1024, kToolbarHeight});
    toolbar_->setBackgroundColor(ui::Theme::surface());
    root->addSubview(toolbar_);
    pluginView = std::make_shared<ui::UIView>(ui::CGRect{0, kToolbarHeight, 1024, 768 - kToolbarHeight});
    pluginView->clipsToBounds = true;
    root->addSubview(pluginView);
    root->toolbar = toolbar_;
    root->container = pluginView;
    // Over the top of the panel while the media keys hold the sound; touches go through to the panel.
    soundNotice = std::make_shared<ui::UILabel>(ui::CGRect{0, kToolbarHeight, 1024, kNoticeHeight});
    soundNotice->setBackgroundColor(ui::Theme::accentPressed());
    soundNotice->setTextColor(ui::Theme::text());
    soundNotice->setFont(ui::Theme::boldFont());
    soundNotice->setTextAlignment(cg::NSTextAlignment::center);
    soundNotice->isUserInteractionEnabled = false;
    soundNotice->setHidden(true);
    root->addSubview(soundNotice);
    root->notice = soundNotice;

    buttonToggle = std::make_shared<ui::UIBarButtonItem>("Instrument", ui::UIBarButtonItem::Style::plain,
                                                         [this](ui::UIBarButtonItem&) { onButtonToggle(); });
    buttonConfig = std::make_shared<ui::UIBarButtonItem>("Settings", ui::UIBarButtonItem::Style::plain,
                                                         [this](ui::UIBarButtonItem&) { showConfig(); });
    buttonHelp = std::make_shared<ui::UIBarButtonItem>("Help", ui::UIBarButtonItem::Style::plain,
                                                       [this](ui::UIBarButtonItem&) { showHelp(); });
    buttonInfo = std::make_shared<ui::UIBarButtonItem>("Info", ui::UIBarButtonItem::Style::plain,
                                                       [this](ui::UIBarButtonItem&) { showInfo(); });
    buttonFiles = std::make_shared<ui::UIBarButtonItem>("Files", ui::UIBarButtonItem::Style::plain,
                                                        [this](ui::UIBarButtonItem&) { showFiles(); });
    buttonOpen = std::make_shared<ui::UIBarButtonItem>("Open", ui::UIBarButtonItem::Style::plain,
                                                       [this](ui::UIBarButtonItem&) { showOpen(); });
    setAction("onButtonToggle:", [this](const void*) { onButtonToggle(); });
    setAction("showHelp:", [this](const void*) { showHelp(); });
    setAction("onButtonConfig:", [this](const void*) { onButtonConfig(); });
    setAction("onButtonHelp:", [this](const void*) { onButtonHelp(); });
    double x = kToolbarMargin;
    for (const auto& item : {buttonToggle, buttonConfig, buttonHelp, buttonInfo, buttonFiles, buttonOpen}) {
        auto button = ui::UIButton::button(ui::UIButton::ButtonType::system, item->title);
        button->setFrame({x, 6, kToolbarButtonWidth, 32});
        button->addTarget(this, [item](ui::UIControl&, const ui::UIEvent*) { item->press(); }, ui::UIControl::touchUpInside);
        toolbar_->addSubview(button);
        toolbarButtons_.push_back(button);
        x += kToolbarStep;
    }
    setView(root);
}

ui::UIButton* ViewController::toolbarButton(const std::string& title) const {
    for (const auto& b : toolbarButtons_)
        if (b->title() == title) return b.get();
    return nullptr;
}

void ViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    auto self = std::static_pointer_cast<ViewController>(shared_from_this());
    sharedScreen() = self;
    MIDIConnection::shared().setDelegate(self);
    // Only the program's current screen answers its notifications: an earlier screen can outlive its
    // window (the MIDI connection keeps every delegate it was given) and must not copy files or stop the
    // engine a second time.
    const auto current = [this] { return sharedScreen().lock().get() == this; };
    openInObserver_ = fnd::NotificationCenter::defaultCenter().addObserver(
        kOpenInNotification, nullptr, [this, current](const fnd::Notification& n) {
            if (current()) onOpenIn(n);
        });
    // The window out of sight and back, and the program's end (window closed, SIGTERM, SIGINT).
    auto& center = fnd::NotificationCenter::defaultCenter();
    for (auto token : stateObservers_) center.removeObserver(token);
    stateObservers_ = {
        center.addObserver(ui::UIApplicationDidEnterBackgroundNotification, nullptr,
                           [this, current](const fnd::Notification&) {
                               if (current()) onBackground();
                           }),
        center.addObserver(ui::UIApplicationWillEnterForegroundNotification, nullptr,
                           [this, current](const fnd::Notification&) {
                               if (current()) onForeground();
                           }),
        center.addObserver(ui::UIApplicationWillTerminateNotification, nullptr,
                           [this, current](const fnd::Notification&) {
                               if (current()) onTerminate();
                           }),
    };
    getDirectories();

    // The toolbar follows the window's width; the panel's container fills the rest.
    view()->setNeedsLayout();
    audioEngine = AudioEngine::make(HostOptions::current().makeEngine(), self);
    audioEngine->setDelegate(self);
    audioEngine->setMIDIOutput(&connectionOutput());
    midiTarget_.store(audioEngine.get(), std::memory_order_release);
    // A render has no server to lose: nothing watches it, and no watcher stops its players.
    if (!HostOptions::current().manualRendering)
        soundWatch_ = std::make_unique<SoundWatch>(audioEngine->engine(), HostOptions::current().noServerAtStart,
                                                   [this](const SoundWatch::Notice& n) {
                                                       if (n.soundLost) onSoundLost();
                                                       alert(n.caption, n.message);
                                                       watchSilentPlayers(n);
                                                   });
    {
        // Once the window shows the screen.
        std::weak_ptr<ViewController> weakSelf = self;
        fnd::MainQueue::async([weakSelf] {
            if (auto s = weakSelf.lock(); s && s->soundWatch_) s->soundWatch_->start();
        });
    }

    registerSegue("ShowConfig", [] { return std::make_shared<ConfigurationViewController>(); });
    registerSegue("ShowHelp", [] { return std::make_shared<HelpViewController>(); });
    registerSegue("ShowInfo", [] { return std::make_shared<HelpViewController>(); });
    registerSegue("ShowFiles", [] { return std::make_shared<FilesViewController>(); });
    setupRemoteCommands();
    if (mediaTimer) mediaTimer->invalidate();
    std::weak_ptr<ViewController> weak = self;
    mediaTimer = fnd::Timer::scheduledTimer(0.5, true, [weak](fnd::Timer&) {
        if (auto s = weak.lock()) s->onTimer();
    });
    mediaTimer->setTolerance(0.1);
    // Paused until a media command says otherwise: `isPlaying` follows the play, pause and stop commands
    // (and the server's loss), not the engine's start.
    updateNowPlaying(1, "Piano MIDI Collection", "Concert Vozer Piano", "ZOV Quintara", 1000.0);
    publishNowPlaying();
}

void ViewController::embedViewController(const std::shared_ptr<au::AUAudioUnitFactory>& viewController) {
    auto controller = std::dynamic_pointer_cast<ui::UIViewController>(viewController);
    if (!controller) {
        safeprint("ViewController::embedViewController(): The instrument has no view.");
        return;
    }
    instrumentFactory_ = viewController;
    instrumentController_ = controller;
    addChild(controller);
    pluginView->addSubview(controller->view());
    controller->view()->pinToSuperviewEdges();
    controller->didMove(this);
    callInstrumentPlayer("status");  // the instrument's controls can ask after the files screen's piece from now on
    pluginView->setNeedsLayout();
    pluginView->setNeedsDisplay();
}

void ViewController::prepare(ui::UIStoryboardSegue& segue, const void*) {
    if (segue.identifier().empty()) return;
    safeprint(segue.identifier());
    if (segue.identifier() == "ShowHelp" || segue.identifier() == "ShowInfo") {
        if (auto help = std::dynamic_pointer_cast<HelpViewController>(segue.destination()))
            help->prepareInfo(segue.identifier());
    }
}

void ViewController::onButtonToggle() {
    if (pluginView) pluginView->setHidden(!pluginView->isHidden());
}

void ViewController::showHelp() {
    const std::string page = makerPageAddress();
    if (!page.empty()) ui::UIApplication::shared().open(page);
    if (hasSegue("ShowHelp")) performSegue("ShowHelp", this);
}

void ViewController::showInfo() {
    if (hasSegue("ShowInfo")) performSegue("ShowInfo", this);
}

void ViewController::showConfig() { performSegue("ShowConfig", this); }

void ViewController::showFiles() { performSegue("ShowFiles", this); }

void ViewController::showOpen() {
    auto picker = std::make_shared<ui::UIDocumentPickerViewController>(std::vector<ui::UTType>{ui::UTType::midi()}, false);
    picker->delegate = this;
    present(picker, true);
}

void ViewController::onBackground() { safeprint("viewConroller::onBackground(): The app has gone to background."); }

void ViewController::onForeground() { safeprint("viewConroller::onForeground(): The app will come to foreground."); }

void ViewController::onTerminate() {
    safeprint("viewConroller::onTerminate(): The app is about to terminate.");
    // Nothing starts the sound again once the program ends.
    if (holdWatch_) holdWatch_->invalidate();
    holdWatch_.reset();
    if (silentWatch_) silentWatch_->invalidate();
    silentWatch_.reset();
    if (audioEngine) {
        audioEngine->stopSequencer();
        // The player's file and times cleared, all notes off.
        audioEngine->closeMIDIFile();
    }
    refreshNowPlaying();
    if (audioEngine) audioEngine->stopEngine();
}

// ---- remote commands and now playing

void ViewController::setupRemoteCommands() {
    auto& center = mp::MPRemoteCommandCenter::shared();
    center.playCommand.setEnabled(true);
    center.pauseCommand.setEnabled(true);
    center.stopCommand.setEnabled(true);
    center.nextTrackCommand.setEnabled(false);
    center.previousTrackCommand.setEnabled(false);
    center.skipForwardCommand.setEnabled(false);
    center.skipBackwardCommand.setEnabled(false);
    std::weak_ptr<ViewController> weak = std::static_pointer_cast<ViewController>(shared_from_this());
    center.playCommand.addTarget([weak](const mp::MPRemoteCommandEvent&) {
        if (auto s = weak.lock()) return s->onRemotePlay();
        return mp::MPRemoteCommandHandlerStatus::success;
    });
    center.pauseCommand.addTarget([weak](const mp::MPRemoteCommandEvent&) {
        if (auto s = weak.lock()) return s->onRemotePause();
        return mp::MPRemoteCommandHandlerStatus::success;
    });
    center.stopCommand.addTarget([weak](const mp::MPRemoteCommandEvent&) {
        if (auto s = weak.lock()) return s->onRemoteStop();
        return mp::MPRemoteCommandHandlerStatus::success;
    });
    // Play/Pause goes by the engine itself, not by the last published state, which may lag behind.
    center.togglePlayPauseCommand.setEnabled(true);
    center.togglePlayPauseCommand.addTarget([weak](const mp::MPRemoteCommandEvent&) {
        if (auto s = weak.lock()) return s->onRemoteTogglePlayPause();
        return mp::MPRemoteCommandHandlerStatus::success;
    });
    center.changePlaybackPositionCommand.setEnabled(false);
}

bool ViewController::engineRunning() const {
    // An engine whose JACK server went away renders nothing, whatever it was asked.
    return audioEngine && audioEngine->engine() && audioEngine->engine()->isRunning() &&
           !audioEngine->engine()->audioDriver().deviceLost();
}

void ViewController::onSoundLost() {
    // The piece no longer advances: the player shows it stopped, as it is heard.
    if (instrumentPlayerPlaying()) callInstrumentPlayer("stopSequencer");
    if (audioEngine && audioEngine->isSequencerPlaying()) audioEngine->stopSequencer();
    resumePiece_ = false;
    hostPiece_ = {};
    isPlaying = engineRunning();
    publishNowPlaying();
}

void ViewController::publishNowPlaying() {
    updateNowPlaying(1, "Piano MIDI Collection", "Concert Vozer Piano", "ZOV Quintara", 1000.0);
}

std::optional<fnd::PlistDictionary> ViewController::callInstrumentPlayer(const char* operation,
                                                                         fnd::PlistDictionary message) {
    if (!audioEngine || !audioEngine->instrument()) return std::nullopt;
    auto unit = audioEngine->instrument()->audioUnit0();
    auto channel = unit ? unit->messageChannelFor("player") : nullptr;
    if (!channel) return std::nullopt;
    if (!channel->callHostBlock) {
        // The instrument's controls ask after the files screen's piece and act on it through this.
        std::weak_ptr<ViewController> weak = std::static_pointer_cast<ViewController>(shared_from_this());
        channel->callHostBlock = [weak](const fnd::PlistDictionary& m) {
            auto self = weak.lock();
            return self ? self->answerInstrument(m) : fnd::PlistDictionary{};
        };
    }
    message["operation"] = std::string(operation);
    return channel->callAudioUnit(message);
}

void ViewController::filesPieceStarts() {
    const auto reply = callInstrumentPlayer("status");
    if (reply && (instrumentPlayerPlaying() || numberOf(reply, "progress", 0) > 0)) callInstrumentPlayer("stopSequencer");
    resumePiece_ = false;
    hostPiece_ = {};
}

void ViewController::stopEveryPiece() {
    hostPiece_ = {};
    resumePiece_ = false;
    if (audioEngine) audioEngine->stopSequencer();
    const auto reply = callInstrumentPlayer("status");
    if (reply && (instrumentPlayerPlaying() || numberOf(reply, "progress", 0) > 0)) callInstrumentPlayer("stopSequencer");
}

ViewController::WhatPlays ViewController::whatPlays() {
    if (audioEngine && !audioEngine->getCurrentMIDIFile().empty()) {
        if (audioEngine->isSequencerPlaying()) return {WhatPlays::Who::files, audioEngine->getCurrentMIDIFile(), false};
        if (hostPiece_.held) return {WhatPlays::Who::files, audioEngine->getCurrentMIDIFile(), true};
    }
    const auto reply = callInstrumentPlayer("status");
    if (reply && instrumentPlayerPlaying()) return {WhatPlays::Who::instrument, textOf(reply, "currentFile"), false};
    return {};
}

fnd::PlistDictionary ViewController::answerInstrument(const fnd::PlistDictionary& message) {
    const std::string operation = textOf(message, "operation");
    if (!audioEngine) return {{"state", std::string("none")}};
    const double length = audioEngine->getLengthInSeconds();
    const bool playing = audioEngine->isSequencerPlaying();
    const bool held = !playing && hostPiece_.held && !audioEngine->getCurrentMIDIFile().empty();
    if (operation == "pauseHostPiece" && playing) {
        // Held where it is: the bar's play, the media Play (or, after a media pause, the ring) goes on there.
        const double at = audioEngine->sequencerPosition();
        audioEngine->pauseSequencer();
        hostPiece_ = {true, at};
        safeprint(fmt::format("ViewController: the piece of the files screen is paused at {:.1f} s: {}", at,
                              audioEngine->getCurrentMIDIFile()));
    } else if (operation == "continueHostPiece" && held) {
        if (!engineRunning()) {
            onRemotePlay();  // the sound comes back, and the piece with it
        } else if (audioEngine->playSequencerFrom(hostPiece_.seconds)) {
            safeprint(fmt::format("ViewController: the piece of the files screen goes on at {:.1f} s: {}",
                                  hostPiece_.seconds, audioEngine->getCurrentMIDIFile()));
            hostPiece_ = {};
        }
    } else if (operation == "stopHostPiece" && (playing || held)) {
        hostPiece_ = {};
        audioEngine->stopSequencer();
    } else if (operation == "seekHostPiece" && (playing || held) && length > 0) {
        const double value = numberOf(message, "value", 0);
        const double at = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) * length : 0.0;
        if (playing) audioEngine->setSequencerPosition(at);
        else hostPiece_.seconds = at;
    } else if (operation == "instrumentOpens") {
        // A piece the user chose plays, whatever was paused to go on with: the files screen's piece ends,
        // and the held sound comes back with the chosen piece alone (the held sound's watch sees to it).
        hostPiece_ = {};
        resumePiece_ = false;
        if (playing) audioEngine->stopSequencer();
    } else if (operation == "instrumentPlays" && (playing || held)) {
        // After a media pause the paused piece goes on instead of the instrument's new one (the held
        // sound's watch sees to it); otherwise the files screen's piece ends.
        if (!(soundHold_ == SoundHold::paused && held && !engineRunning())) {
            hostPiece_ = {};
            audioEngine->stopSequencer();
        }
    }
    fnd::PlistDictionary reply;
    const bool nowPlaying = audioEngine->isSequencerPlaying();
    const bool nowHeld = !nowPlaying && hostPiece_.held && !audioEngine->getCurrentMIDIFile().empty();
    reply["state"] = std::string(nowPlaying ? "playing" : nowHeld ? "paused" : "none");
    const double at = nowPlaying ? audioEngine->sequencerPosition() : nowHeld ? hostPiece_.seconds : 0.0;
    reply["progress"] = length > 0 ? std::clamp(at / length, 0.0, 1.0) : 0.0;
    return reply;
}

bool ViewController::instrumentPlayerPlaying() {
    const auto reply = callInstrumentPlayer("status");
    if (!reply) return false;
    const auto it = reply->find("playing");
    return it != reply->end() && it->second.boolean() && *it->second.boolean();
}

void ViewController::setSoundHold(SoundHold hold) {
    soundHold_ = hold;
    if (hold != SoundHold::paused) {
        resumePiece_ = false;
        hostPiece_ = {};
    }
    if (soundNotice) {
        // What the next press does: after a pause, Play (or the ring) goes on with the sound and the piece
        // that played; after a stop the pieces start from their beginning, so Play brings back the sound
        // alone and the ring plays a new piece.
        const std::string text =
            hold == SoundHold::paused
                ? "Sound paused by the media keys: press Play there, or tap the play ring, to go on."
            : hold == SoundHold::stopped
                ? "Sound stopped by the media keys: Play there for sound, the play ring for a new piece."
                : "";
        if (!text.empty() && text != soundNotice->text()) debugprint("Notice: " + text);
        soundNotice->setText(text);
        soundNotice->setHidden(hold == SoundHold::none);
    }
    if (hold == SoundHold::none) {
        if (holdWatch_) holdWatch_->invalidate();
        holdWatch_.reset();
    } else {
        watchHeldSound();
    }
}

void ViewController::watchHeldSound() {
    if (holdWatch_) return;
    std::weak_ptr<ViewController> weak = std::static_pointer_cast<ViewController>(shared_from_this());
    holdWatch_ = fnd::Timer::scheduledTimer(0.1, true, [weak](fnd::Timer&) {
        auto self = weak.lock();
        if (!self || self->soundHold_ == SoundHold::none) return;
        // A tap on the instrument's play control (or its Play button) while the sound is held.
        if (!self->engineRunning() && self->instrumentPlayerPlaying()) {
            if (self->resumePiece_) {
                // The play ring starts a piece of its own: the paused one goes on instead, where it was
                // (the engine is paused, so nothing of the other piece has sounded).
                const PausedPiece& piece = self->pausedPiece_;
                if (!piece.file.empty() && textOf(self->callInstrumentPlayer("status"), "currentFile") != piece.file)
                    self->callInstrumentPlayer("loadMIDIFile", {{"path", piece.file}});
                self->callInstrumentPlayer("setTempoFactor", {{"value", piece.tempoFactor}});
                self->callInstrumentPlayer("seekSequencer", {{"value", piece.progress}});
                self->callInstrumentPlayer("continueSequencer");
                safeprint("ViewController: the piece paused by the media keys goes on: " + fnd::printable(piece.file));
            } else if (self->hostPiece_.held) {
                // The piece of the files screen goes on instead of the ring's new one (nothing of which
                // has sounded).
                self->callInstrumentPlayer("stopSequencer");
            }
            self->resumePiece_ = false;
            self->onRemotePlay();
        }
    });
}

mp::MPRemoteCommandHandlerStatus ViewController::onRemotePlay() {
    if (audioEngine && !engineRunning()) audioEngine->startEngine();
    if (engineRunning()) {
        // The piece the media keys paused goes on where it was.
        if (resumePiece_) callInstrumentPlayer("continueSequencer");
        if (hostPiece_.held) {
            if (audioEngine->playSequencerFrom(hostPiece_.seconds))
                safeprint(fmt::format("ViewController: the piece of the files screen goes on at {:.1f} s: {}",
                                      hostPiece_.seconds, fnd::printable(audioEngine->getCurrentMIDIFile())));
        }
        setSoundHold(SoundHold::none);
    }
    isPlaying = engineRunning();
    publishNowPlaying();
    return mp::MPRemoteCommandHandlerStatus::success;
}

mp::MPRemoteCommandHandlerStatus ViewController::onRemotePause() {
    if (audioEngine && engineRunning()) {
        // The instrument's piece pauses with the engine, so its play control shows it.
        const bool piece = instrumentPlayerPlaying();
        if (piece) {
            const auto reply = callInstrumentPlayer("pauseSequencer");
            pausedPiece_ = {textOf(reply, "currentFile"), numberOf(reply, "progress", 0), numberOf(reply, "tempoFactor", 1)};
        }
        // The host's own piece stops with the engine (its player starts again from the beginning): where
        // it was is kept, so that Play goes on with it there.
        // One held by the instrument's play control already stays held where it is.
        HostPiece hostPiece = hostPiece_;
        if (audioEngine->isSequencerPlaying()) hostPiece = {true, audioEngine->sequencerPosition()};
        // The notes released and the tail fade out before the engine pauses: no click.
        audioEngine->engine()->fadeOut(kMediaKeyFadeSeconds);
        audioEngine->pauseEngine();
        setSoundHold(SoundHold::paused);
        resumePiece_ = piece;
        hostPiece_ = hostPiece;
    }
    isPlaying = engineRunning();
    publishNowPlaying();
    return mp::MPRemoteCommandHandlerStatus::success;
}

mp::MPRemoteCommandHandlerStatus ViewController::onRemoteStop() {
    if (audioEngine && engineRunning()) {
        if (instrumentPlayerPlaying()) callInstrumentPlayer("stopSequencer");
        audioEngine->engine()->fadeOut(kMediaKeyFadeSeconds);
        audioEngine->stopEngine();
        setSoundHold(SoundHold::stopped);
        alert("AUDIO ENGINE STOP", "The audio engine was stopped. The app must be restarted.", [] {});
    }
    isPlaying = engineRunning();
    publishNowPlaying();
    return mp::MPRemoteCommandHandlerStatus::success;
}

void ViewController::watchSilentPlayers(const SoundWatch::Notice& notice) {
    silentNotice_ = notice;
    if (silentWatch_) return;
    std::weak_ptr<ViewController> weak = std::static_pointer_cast<ViewController>(shared_from_this());
    silentWatch_ = fnd::Timer::scheduledTimer(0.2, true, [weak](fnd::Timer&) {
        auto self = weak.lock();
        if (!self || !self->audioEngine) return;
        const bool ring = self->instrumentPlayerPlaying();
        const bool files = self->audioEngine->isSequencerPlaying();
        if (!ring && !files) return;
        // Nothing would advance or sound: the players show that nothing plays, and the window says why.
        if (ring) self->callInstrumentPlayer("stopSequencer");
        if (files) self->audioEngine->stopSequencer();
        safeprint("ViewController: the player was stopped again: there is no sound without a JACK server.");
        const SoundWatch::Notice& n = self->silentNotice_;
        if (!self->alertShownOrWaiting(n.caption)) self->alert(n.caption, n.message);
    });
    silentWatch_->setTolerance(0.05);
}

bool ViewController::alertShownOrWaiting(const std::string& caption) const {
    for (const auto& queued : queuedAlerts_)
        if (queued.caption == caption) return true;
    for (auto top = presentedViewController(); top; top = top->presentedViewController())
        if (dynamic_cast<ui::UIAlertController*>(top.get()) != nullptr && top->title == caption) return true;
    return false;
}

mp::MPRemoteCommandHandlerStatus ViewController::onRemoteTogglePlayPause() {
    return engineRunning() ? onRemotePause() : onRemotePlay();
}

void ViewController::updateNowPlaying(std::int64_t item, const std::string& album, const std::string& artist,
                                      const std::string& title, double duration) {
    const double p = virtualPosition;
    double progress = p / 1000.0;
    if (progress > 1.0) {
        virtualPosition = 0;
        progress = 0;
    }
    mediaInfo = mp::NowPlayingInfo{
        {mp::MPMediaItemPropertyAlbumTitle, album},
        {mp::MPNowPlayingInfoCollectionIdentifier, std::int64_t(1)},
        {mp::MPMediaItemPropertyArtist, artist},
        {mp::MPNowPlayingInfoPropertyMediaType, std::int64_t(1)},
        {mp::MPMediaItemPropertyPersistentID, item},
        {mp::MPMediaItemPropertyTitle, title},
        {mp::MPMediaItemPropertyPlaybackDuration, duration},
        {mp::MPNowPlayingInfoPropertyExternalContentIdentifier, item},
        {mp::MPNowPlayingInfoPropertyPlaybackRate, 1.0},
        {mp::MPNowPlayingInfoPropertyElapsedPlaybackTime, p},
        {mp::MPNowPlayingInfoPropertyPlaybackProgress, progress},
    };
    auto& center = mp::MPNowPlayingInfoCenter::defaultCenter();
    center.setNowPlayingInfo(mediaInfo);
    center.setPlaybackState(isPlaying                             ? mp::MPNowPlayingPlaybackState::playing
                            : soundHold_ == SoundHold::stopped ? mp::MPNowPlayingPlaybackState::stopped
                                                               : mp::MPNowPlayingPlaybackState::paused);
}

void ViewController::updatePlaybackProgress(double position, double length) {
    double progress = 0;
    if (length > 0) {
        progress = position / length;
        if (progress > 1.0) {
            virtualPosition = 0;
            progress = 0;
        }
    }
    mediaInfo[mp::MPNowPlayingInfoPropertyPlaybackProgress] = progress;
}

void ViewController::refreshNowPlaying() { publishNowPlaying(); }

void ViewController::onTimer() {
    virtualPosition += 1.0;
    updatePlaybackProgress(virtualPosition, 1000.0);
    publishNowPlaying();
}

void ViewController::alert(const std::string& caption, const std::string& message, std::function<void()> completion) {
    debugprint("Alert: " + caption + " : " + message);
    // Over whatever screen is open (Settings, the files screen), so that it is seen at once.
    ui::UIViewController* top = this;
    while (top->presentedViewController()) top = top->presentedViewController().get();
    if (dynamic_cast<ui::UIAlertController*>(top) != nullptr) {
        queuedAlerts_.push_back({caption, message, std::move(completion)});
        return;
    }
    auto a = ui::UIAlertController::create(caption, message);
    std::weak_ptr<ViewController> weak = std::static_pointer_cast<ViewController>(shared_from_this());
    a->addAction(ui::UIAlertAction::create("OK", ui::UIAlertAction::Style::defaultStyle, [weak](ui::UIAlertAction&) {
        debugprint("AudioUnitViewController::alert() : Alert was accepted.");
        // The next waiting alert, once this one is gone; then the files' outcomes that came meanwhile.
        fnd::MainQueue::async([weak] {
            auto self = weak.lock();
            if (!self) return;
            if (self->queuedAlerts_.empty()) {
                if (self->importReportWaits_) self->showImportReport();
                return;
            }
            QueuedAlert next = std::move(self->queuedAlerts_.front());
            self->queuedAlerts_.erase(self->queuedAlerts_.begin());
            self->alert(next.caption, next.message, std::move(next.completion));
        });
    }));
    top->present(a, true, std::move(completion));
}

void ViewController::reportImport(ImportOutcome outcome) {
    importOutcomes_.push_back(std::move(outcome));
    if (importReportDue_) return;
    importReportDue_ = true;
    // Runs after the open requests already queued: files opened together get one alert.
    std::weak_ptr<ViewController> weak = std::static_pointer_cast<ViewController>(shared_from_this());
    fnd::MainQueue::async([weak] {
        if (auto self = weak.lock()) self->showImportReport();
    });
}

void ViewController::showImportReport() {
    importReportDue_ = false;
    if (importOutcomes_.empty()) return;
    // An alert on screen: the outcomes wait for it, and those that come meanwhile join them, so that a
    // flood of files opened one by one gives one alert, not one each.
    ui::UIViewController* top = this;
    while (top->presentedViewController()) top = top->presentedViewController().get();
    if (dynamic_cast<ui::UIAlertController*>(top) != nullptr) {
        importReportWaits_ = true;
        return;
    }
    importReportWaits_ = false;
    std::vector<ImportOutcome> outcomes = std::move(importOutcomes_);
    importOutcomes_.clear();
    if (outcomes.size() == 1) {
        alert(outcomes.front().caption, outcomes.front().message);
        return;
    }
    const std::size_t total = outcomes.size();
    std::size_t copied = 0;
    // The files not copied, each name and reason once (with how many times it came), in the order they came.
    struct NotCopied {
        std::string name, reason;
        std::size_t times = 0;
    };
    std::vector<NotCopied> notCopied;
    for (const auto& o : outcomes) {
        if (o.copied) {
            ++copied;
            continue;
        }
        auto same = std::find_if(notCopied.begin(), notCopied.end(),
                                 [&](const NotCopied& n) { return n.name == o.name && n.reason == o.reason; });
        if (same == notCopied.end()) notCopied.push_back({o.name, o.reason, 1});
        else ++same->times;
    }
    if (copied == total) {
        alert("SUPPORTED FILES", fmt::format("The {} files were copied into the documents folder of the main app. You may "
                                             "select them with the audio unit.",
                                             total));
        return;
    }
    constexpr std::size_t kListed = 8;  // names listed in the alert; the rest are counted
    const std::size_t failed = total - copied;
    std::string message = fmt::format("{} of the {} files {} not copied into the documents folder:", failed, total,
                                      failed == 1 ? "was" : "were");
    for (std::size_t i = 0; i < notCopied.size() && i < kListed; ++i) {
        const auto& n = notCopied[i];
        message += "\n'" + fnd::printable(n.name) + "'" + (n.times > 1 ? fmt::format(" ({} times)", n.times) : std::string()) + ": " +
                   n.reason + ".";
    }
    if (notCopied.size() > kListed) {
        std::size_t rest = 0;
        for (std::size_t i = kListed; i < notCopied.size(); ++i) rest += notCopied[i].times;
        message += fmt::format("\n... and {} more.", rest);
    }
    if (copied > 0)
        message += fmt::format("\nThe other {} {} copied; you may select {} with the audio unit.", copied,
                               copied == 1 ? "was" : "were", copied == 1 ? "it" : "them");
    alert(failed == 1 ? "FILE NOT COPIED" : "FILES NOT COPIED", message);
}

// ---- MIDI from the connected sources

void ViewController::onChannelMessage(MIDITimeStamp, std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                                      std::uint16_t length) {
    AudioEngine* engine = midiTarget_.load(std::memory_order_acquire);
    if (engine == nullptr) return;
    if (length == 3)
        engine->sendMIDI(status, data1, data2);
    else if (length == 2)
        engine->sendMIDI(status, data1, 0);
    else if (length == 1)
        engine->sendMIDI(status, 0, 0);
}

void ViewController::onSysEx(MIDITimeStamp, std::uint16_t length, const std::vector<std::uint8_t>& data) {
    AudioEngine* engine = midiTarget_.load(std::memory_order_acquire);
    if (engine == nullptr) return;
    engine->sendMIDI(data.data(), std::min<std::size_t>(length, data.size()));
}

// ---- files

ViewController::ImportOutcome ViewController::openDocument(const fnd::URL& url, const std::string& folder,
                                                          const std::string& logPrefix) {
    const std::string name = url.lastPathComponent();
    // The name as the window and the log show it (it may hold anything but a slash).
    const std::string shown = fnd::printable(name);
    const OpenedFileCheck check = checkOpenedFile(url.path(), folder);
    using Kind = OpenedFileCheck::Kind;
    const auto notCopied = [&](const char* caption, const std::string& reason) {
        safeprint(logPrefix + "The file '" + fnd::printable(url.path()) + "' is not copied: " + reason + ".");
        return ImportOutcome{name, caption, "The file '" + shown + "' was not copied into the documents folder: " + reason + ".",
                             reason, false};
    };
    switch (check.kind) {
        case Kind::notMidiName:
            return {name, "UNSUPPORTED FILE", "The file extension of the file '" + shown + "' is not supported by this app.",
                    "its file extension is not supported by this app", false};
        case Kind::notMidiContent:
        case Kind::notRegular:
            return notCopied("UNSUPPORTED FILE", check.said);
        case Kind::unreadable:
            return notCopied("FILE NOT COPIED", check.said);
        case Kind::kept:
        case Kind::copy:
            break;
    }
    const std::string kept = "a file of that name is already in the documents folder, and that one is kept";
    const auto keptOutcome = [&] {
        // The documented rule, not a failure: said in the window; the terminal leaves these lines out.
        if (logPrefix.empty()) safeprint("ERROR: The File '" + shown + "' already existed.");
        else safeprint(logPrefix + "ERROR: File already exists inside the apps document folder.");
        return ImportOutcome{name, "FILE ALREADY THERE",
                             "A file named '" + shown + "' is already in the documents folder: that one is kept, and the "
                             "file opened was not copied.",
                             kept, false};
    };
    if (check.kind == Kind::kept) return keptOutcome();
    // Only a regular file's whole content arrives, under a temporary name until complete.
    const DocumentImport imported = importDocument(url.path(), folder, name);
    if (imported.status == DocumentImport::Status::exists) return keptOutcome();
    if (!imported.ok()) {
        safeprint(logPrefix + "ERROR: Could not copy the file: '" + fnd::printable(url.path()) + "': " + imported.reason);
        return {name, imported.status == DocumentImport::Status::refused ? "UNSUPPORTED FILE" : "FILE NOT COPIED",
                "The file '" + shown + "' was not copied into the documents folder: " + imported.reason + ".",
                imported.reason, false};
    }
    return {name, "SUPPORTED FILE",
            "The file was copied into the documents folder of the main app. You may select it with the audio unit.",
            {}, true};
}

void ViewController::onOpenIn(const fnd::Notification& notification) {
    view()->layoutIfNeeded();
    if (notification.userInfo.empty()) {
        safeprint("ViewController::onOpenIn(): ERROR: Userinfo is nil.");
        return;
    }
    const fnd::URL* url = notification.value<fnd::URL>("url");
    if (url == nullptr || url->isEmpty()) {
        safeprint("ViewController::onOpenIn(): ERROR: The url is nil.");
        return;
    }
    safeprint("ViewController::onOpenIn(): " + fnd::printable(url->path()));
    const std::string name = url->lastPathComponent();
    const std::string ext = upper(url->pathExtension());
    if (ext != "MID" && ext != "MIDI" && ext != "KAR") {
        reportImport(openDocument(*url, std::string(), "ViewController::onOpenIn(): "));
        return;
    }
    const fnd::URL documents = documentDirectory();
    // The name alone: a name that would leave the documents folder is refused.
    if (documents.isEmpty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        safeprint(documents.isEmpty() ? std::string("ViewController::onOpenIn(): ERROR: documentDirectory is nil.")
                                      : "ViewController::onOpenIn(): ERROR: The file name is not usable: " + fnd::printable(name));
        const std::string why = documents.isEmpty() ? "there is no documents folder" : "its name cannot be used there";
        reportImport({name, "FILE NOT COPIED",
                      "The file '" + fnd::printable(name) + "' was not copied into the documents folder: " + why + ".", why, false});
        return;
    }
    fnd::FileManager::defaultManager().createDirectory(documents, true);
    reportImport(openDocument(*url, documents.path(), "ViewController::onOpenIn(): "));
}

namespace {

// A list of URLs as the log shows it: [file:///a.mid, file:///b.mid].
std::string describe(const std::vector<fnd::URL>& urls) {
    std::string text = "[";
    for (std::size_t i = 0; i < urls.size(); ++i) text += (i ? ", " : "") + fnd::printable(urls[i].absoluteString());
    return text + "]";
}

}  // namespace

void ViewController::documentPickerDidPickDocumentAt(ui::UIDocumentPickerViewController& picker, const fnd::URL& url) {
    safeprint("documentPicker: " + fnd::printable(url.absoluteString()));
    documentPickerDidPickDocumentsAt(picker, {url});
}

void ViewController::documentPickerDidPickDocumentsAt(ui::UIDocumentPickerViewController&,
                                                      const std::vector<fnd::URL>& urls) {
    importDocuments(urls);
}

void ViewController::documentPickerWasCancelled(ui::UIDocumentPickerViewController&) {
    safeprint("The document picker was canceled.");
}

void ViewController::importDocuments(const std::vector<fnd::URL>& urls) {
    safeprint("documentPicker: " + describe(urls));
    if (urls.empty()) {
        safeprint("ERROR: The URLs array was empty.");
        return;
    }
    // The rule of every other open: each file's outcome is said in the window (the picks of one Open in one
    // alert).
    auto& files = fnd::FileManager::defaultManager();
    for (const auto& url : urls) {
        bool folder = false;
        if (files.fileExists(url, &folder) && folder) {
            fnd::MainQueue::async([] { fnd::Log::writeLine("WARNING: Subfolders are not supported. Skipping."); });
            reportImport({url.lastPathComponent(), "UNSUPPORTED FILE",
                          "'" + fnd::printable(url.lastPathComponent()) + "' is a folder: only files are copied into the documents folder.",
                          "it is a folder, not a file", false});
            continue;
        }
        const std::string ext = upper(fnd::URL::fileURL(url.path()).pathExtension());
        if (ext != "MID" && ext != "MIDI" && ext != "KAR") {
            fnd::MainQueue::async([] { fnd::Log::writeLine("WARNING: The file type is not supported. Skipping."); });
            reportImport(openDocument(url, std::string(), {}));
            continue;
        }
        // The name alone goes into the documents folder; without that folder nothing is copied.
        const std::string name = url.lastPathComponent();
        if (documentsPath.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            safeprint("ERROR: The file '" + fnd::printable(name) + "' cannot be copied into the documents folder.");
            const std::string why = documentsPath.empty() ? "there is no documents folder" : "its name cannot be used there";
            reportImport({name, "FILE NOT COPIED",
                          "The file '" + fnd::printable(name) + "' was not copied into the documents folder: " + why + ".", why,
                          false});
            continue;
        }
        const fnd::URL destination = fnd::URL::fileURL(documentsPath + "/" + name);
        safeprint(fnd::printable(destination.path()));
        files.createDirectory(fnd::URL::fileURL(documentsPath), true);
        ImportOutcome outcome = openDocument(url, documentsPath, {});
        if (outcome.copied) safeprint("File was copied to: " + fnd::printable(destination.absoluteString()));
        reportImport(std::move(outcome));
    }
}

void ViewController::getDirectories() {
    safeprint("ViewController:getDirectories(): Initialization, enumerating the apps accessible folders.");
    const auto& bundle = fnd::Bundle::main();
    const fnd::URL resources = bundle.resourceURL();
    if (resources.isEmpty()) {
        safeprint("ViewController::getDirectories(): Resources folder is nil.");
        return;
    }
    resourcesPath = resources.path();
    safeprint("ViewController:getDirectories(): The app's resources path is: " + fnd::printable(resourcesPath));
    const fnd::URL documents = documentDirectory();
    if (documents.isEmpty()) {
        safeprint("ViewController:getDirectories(): Documents directory is nil.");
        return;
    }
    documentsPath = documents.path();
    safeprint("ViewController:getDirectories(): The app's documents path is: " + fnd::printable(documentsPath));
}

}  // namespace zq
