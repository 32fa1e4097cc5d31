#pragma once
// The host program's main screen: a toolbar (instrument on/off, settings, help, info, files, open)
// over the container of the instrument's own panel. It owns the host's audio engine, hands MIDI from
// the connected sources to the instrument, keeps the now-playing entry of the desktop's media
// controls, copies MIDI files opened in the program (or picked with Open) into its documents folder,
// and follows the window out of sight and back and the program's end.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "host/app/SoundWatch.h"
#include "host/engine/AudioEngine.h"
#include "host/midi/MIDIMessageCallback.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mediaplayer/MediaPlayer.h"
#include "platform/uikit/UIBarButtonItem.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIDocumentPickerViewController.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIViewController.h"

namespace zq {

class ViewController : public ui::UIViewController,
                       public AudioEngineDelegate,
                       public AudioEngineViewHost,
                       public MIDIMessageDelegate,
                       public ui::UIDocumentPickerDelegate {
public:
    ViewController();
    ~ViewController() override;

    // The main screen whose view loaded last (empty before).
    static std::shared_ptr<ViewController> shared();

    // The maker's web page (ZQ_MAKER_URL); empty when none is set.
    static std::string makerPageAddress();

    // The smallest window (points) in which the screen shows whole: the toolbar's buttons side by
    // side, and the sheets it presents with a margin around them.
    static ui::CGSize minimumWindowSize();

    std::shared_ptr<AudioEngine> audioEngine;
    std::shared_ptr<ui::UIView> pluginView;
    std::shared_ptr<ui::UIBarButtonItem> buttonToggle, buttonConfig, buttonHelp;
    // The information screen (the maker's news page), the files screen and the document picker.
    std::shared_ptr<ui::UIBarButtonItem> buttonInfo, buttonFiles, buttonOpen;
    std::string resourcesPath;
    std::string documentsPath;
    std::string sharedPath, sharedPath2;
    mp::NowPlayingInfo mediaInfo;
    std::shared_ptr<fnd::Timer> mediaTimer;
    double virtualPosition = 0;
    bool isPlaying = false;

    void loadView() override;
    void viewDidLoad() override;
    void prepare(ui::UIStoryboardSegue& segue, const void* sender) override;

    void viewWillDisappear(bool) override {}  // nothing, not even the base class's
    // The screen's named actions are its bar buttons' ("onButtonToggle:", "showHelp:",
    // "onButtonConfig:", "onButtonHelp:"); it answers as every responder does.
    bool canPerformAction(const std::string& action, const void* sender) const override {
        return ui::UIViewController::canPerformAction(action, sender);
    }
    // Ctrl+T shows or hides the instrument, as the "Instrument" bar button does.
    std::vector<ui::UIKeyCommand> keyCommands() const override {
        return {{"t", "onButtonToggle:", "Show or Hide the Instrument"}};
    }
    void onButtonToggle();
    // Bound to the settings and help bar buttons besides their segues; they do nothing.
    void onButtonConfig() {}
    void onButtonHelp() {}
    void showHelp();
    void showInfo();
    void showConfig();
    void showFiles();
    // Presents the document picker for MIDI files; what is picked is imported.
    void showOpen();

    void setupRemoteCommands();
    mp::MPRemoteCommandHandlerStatus onRemotePlay();
    mp::MPRemoteCommandHandlerStatus onRemotePause();
    mp::MPRemoteCommandHandlerStatus onRemoteStop();
    // Play/Pause: pauses a running engine, else plays, by the engine's state when the key arrives.
    mp::MPRemoteCommandHandlerStatus onRemoteTogglePlayPause();
    // What the media keys last did to the sound, until it plays again: the window says so.
    enum class SoundHold { none, paused, stopped };
    SoundHold soundHold() const { return soundHold_; }
    // One piece sounds at a time, the files screen's (the host's player) or the instrument's own (its
    // ring, its bar's play and Open). The files screen starts a piece: the instrument's ends, and the
    // media Play no longer takes on a piece the media keys paused.
    void filesPieceStarts();
    // Stop on the files screen: whichever piece plays ends.
    void stopEveryPiece();
    // What plays now, for the files screen to say.
    struct WhatPlays {
        enum class Who { nobody, files, instrument } who = Who::nobody;
        std::string path;
        bool paused = false;  // the files screen's piece, held where it was (the instrument's bar, the media keys)
        bool operator==(const WhatPlays&) const = default;
    };
    WhatPlays whatPlays();
    // The instrument's messages for the host (its player channel's callHostBlock): the files screen's
    // piece as the instrument's controls show it ("hostPiece"), and what they do to it.
    fnd::PlistDictionary answerInstrument(const fnd::PlistDictionary& message);
    // The line under the toolbar that tells a held sound and how to go on (hidden otherwise).
    std::shared_ptr<ui::UILabel> soundNotice;
    void updateNowPlaying(std::int64_t item, const std::string& album, const std::string& artist,
                          const std::string& title, double duration);
    void updatePlaybackProgress(double position, double length);
    void onTimer();
    // The now-playing update with the fixed entry, published.
    void refreshNowPlaying();

    // Presents an alert with an OK button, over any screen open. Behind an alert already on screen it
    // waits its turn.
    void alert(const std::string& caption, const std::string& message, std::function<void()> completion = {});

    void onOpenIn(const fnd::Notification& notification);
    void getDirectories();

    // The document picker's answers.
    void documentPickerDidPickDocumentAt(ui::UIDocumentPickerViewController& picker, const fnd::URL& url) override;
    void documentPickerDidPickDocumentsAt(ui::UIDocumentPickerViewController& picker,
                                          const std::vector<fnd::URL>& urls) override;
    void documentPickerWasCancelled(ui::UIDocumentPickerViewController& picker) override;
    // Copies the MIDI files among `urls` into the documents folder, never over an existing file; the window
    // says what became of each.
    void importDocuments(const std::vector<fnd::URL>& urls);

    // The application's state: the window out of sight, back again, and the program's end.
    void onBackground();
    void onForeground();
    void onTerminate();

    // AudioEngineViewHost: the instrument's view controller goes into `pluginView`.
    void embedViewController(const std::shared_ptr<au::AUAudioUnitFactory>& viewController) override;
    // The instrument's controller once embedded (empty before).
    std::shared_ptr<ui::UIViewController> instrumentViewController() const { return instrumentController_; }

    // MIDIMessageDelegate (the MIDI thread).
    void onChannelMessage(MIDITimeStamp timestamp, std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                          std::uint16_t length) override;
    void onSysEx(MIDITimeStamp timestamp, std::uint16_t length, const std::vector<std::uint8_t>& data) override;

    // AudioEngineDelegate: the instrument's reports are not shown.
    void onSequencerState(const std::string&) override {}
    void onMIDIFileLoaded(const fnd::URL&) override {}
    void onInstrumentMIDI(std::uint8_t, std::uint8_t, std::uint8_t) override {}
    void onInstrumentSysEx(const std::vector<std::uint8_t>&) override {}
    void onSequencerProgress(double, double) override {}
    void onSequencerFinished() override {}

    // The toolbar's buttons, for tests and the window.
    ui::UIButton* toolbarButton(const std::string& title) const;

private:
    void publishNowPlaying();
    bool engineRunning() const;
    // An operation of the instrument's own MIDI-file player (its "player" message channel); the reply,
    // or empty when the instrument has no such player.
    std::optional<fnd::PlistDictionary> callInstrumentPlayer(const char* operation, fnd::PlistDictionary message = {});
    bool instrumentPlayerPlaying();
    void setSoundHold(SoundHold hold);
    // While the sound is held: the instrument's player set playing (its play control tapped) starts
    // the sound again.
    void watchHeldSound();

    // The sound is gone with the JACK server: the instrument's player stops, so that it shows what is heard.
    void onSoundLost();

    SoundHold soundHold_ = SoundHold::none;
    bool resumePiece_ = false;  // the media keys paused the instrument's piece: Play goes on with it
    // The piece the media keys paused, where it was and at what tempo: a tap on the play ring (which
    // starts a piece of its own) goes on with it instead.
    struct PausedPiece {
        std::string file;
        double progress = 0, tempoFactor = 1;
    };
    PausedPiece pausedPiece_;
    // The piece of the host's own player (the files screen) that the media keys paused, and where.
    struct HostPiece {
        bool held = false;
        double seconds = 0;
    };
    HostPiece hostPiece_;
    std::shared_ptr<fnd::Timer> holdWatch_;

    // While there is no sound (no JACK server): a player set playing (the play ring, the bar's Play, a
    // piece from the files screen) is stopped again and the window says again why nothing plays.
    void watchSilentPlayers(const SoundWatch::Notice& notice);
    bool alertShownOrWaiting(const std::string& caption) const;
    SoundWatch::Notice silentNotice_;
    std::shared_ptr<fnd::Timer> silentWatch_;

    // What became of one opened file. The outcomes of the files opened together (one burst of open
    // requests) are told in one alert once the burst is over.
    struct ImportOutcome {
        std::string name, caption, message, reason;
        bool copied = false;
    };
    // Judges the file a URL names by the rule of every way of opening (checkOpenedFile) and copies it into
    // `folder` when that rule says so; its outcome for the window. Log lines begin with `logPrefix`; a
    // file kept because one of its name is there gets the open handler's line with a prefix, the
    // picker's without.
    ImportOutcome openDocument(const fnd::URL& url, const std::string& folder, const std::string& logPrefix);
    // Tells the outcome in the window: the files opened together (one burst of open requests) in one
    // alert once the burst is over; outcomes that come while an alert is on screen wait and are told
    // together in one alert after it, however many they are.
    void reportImport(ImportOutcome outcome);
    void showImportReport();
    std::vector<ImportOutcome> importOutcomes_;
    bool importReportDue_ = false;
    bool importReportWaits_ = false;  // outcomes wait for the alert on screen to close
    struct QueuedAlert {
        std::string caption, message;
        std::function<void()> completion;
    };
    std::vector<QueuedAlert> queuedAlerts_;

    std::shared_ptr<ui::UIView> toolbar_;
    std::vector<std::shared_ptr<ui::UIButton>> toolbarButtons_;
    std::shared_ptr<ui::UIViewController> instrumentController_;
    std::shared_ptr<au::AUAudioUnitFactory> instrumentFactory_;
    fnd::NotificationCenter::ObserverToken openInObserver_{};
    std::vector<fnd::NotificationCenter::ObserverToken> stateObservers_;
    // Says in the window when the program makes no sound (no JACK server, or the server gone).
    std::unique_ptr<SoundWatch> soundWatch_;
    // Written once before any MIDI source can be connected; read on the MIDI thread.
    std::atomic<AudioEngine*> midiTarget_{nullptr};
};

}  // namespace zq
