#pragma once
// The instrument's view controller: the plug-in's audio-unit factory and the controller whose view a
// host embeds. It creates the instrument unit, binds the panel to the unit's parameter tree (both
// ways), runs the 60 Hz tick that turns played notes into animations and follows the MIDI-file
// player, answers the panel, its buttons and gestures, shows the info banner, opens MIDI files and
// carries out the preset actions.
//
// Ownership: a unit made through the component registry holds its factory (this controller), so
// the controller refers to its unit weakly; whoever instantiated the unit keeps it alive. The tick
// timer refers to the controller weakly too and stops with it.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/audiounit/ZOVQuintara_AudioUnit.h"
#include "extension/controllers/PresetScreens.h"
#include "extension/panel/NoteAnimationsView.h"
#include "extension/panel/PluginFrame.h"
#include "extension/panel/ZOVQuintaraView.h"
#include "platform/audiotoolbox/AUAudioUnitFactory.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIDocumentPickerViewController.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UISlider.h"
#include "platform/uikit/UIViewController.h"
#include "shared/ui/Animator.h"

namespace zq {

class AudioUnitViewController : public ui::UIViewController,
                                public au::AUAudioUnitFactory,
                                public ZOVQuintaraViewDelegate,
                                public FileViewControllerPresetsDelegate,
                                public HierarchyViewControllerDelegate,
                                public ui::UIDocumentPickerDelegate {
public:
    using CGFloat = cg::CGFloat;
    using CGRect = cg::CGRect;

    // Where the controller finds the MIDI collection and images, and where presets are written.
    // The units it creates use the same folders.
    struct Locations {
        std::string resources;  // the bundle's Resources folder
        std::string documents;  // the documents folder
    };
    static Locations defaultLocations();

    explicit AudioUnitViewController(Locations locations = defaultLocations());
    ~AudioUnitViewController() override;

    // ---- factory (any thread)
    fnd::Result<std::shared_ptr<au::AUAudioUnit>> createAudioUnit(const au::AudioComponentDescription& description) override;
    std::shared_ptr<au::AUAudioUnitFactory> makeShared() override;

    // The unit, while someone keeps it. Setting it (also to another unit) rebinds the panel.
    // Any thread: the factory sets it on the thread that creates the unit.
    std::shared_ptr<ZOVQuintara_AudioUnit> audioUnit() const {
        std::lock_guard<std::mutex> lock(audioUnitMutex_);
        return audioUnit_.lock();
    }
    void setAudioUnit(const std::shared_ptr<ZOVQuintara_AudioUnit>& unit);

    // ---- view life cycle
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

    // ---- binding
    void connectView();
    void connectParameters();
    void checkPaths();
    void getDirectories();
    void generateFileList();
    void updateView();
    void setParameter(std::int64_t address, float value);
    float getParameter(std::int64_t address);
    void resetViews();

    // ---- layout
    void centerpluginView();
    void layoutPluginView(CGFloat width, CGFloat height, CGFloat inset);
    static bool isViewVisible(const ui::UIView* view);

    // ---- tick and player
    void monitorTick();
    void updateProgress(double position, double duration);
    void updatePlayButton();
    void sequencerComplete();
    void playRandomFile();
    // Loads a MIDI file into the player and plays it; a file that cannot be read is said in the window
    // (an alert naming it and why) and the player keeps what it had. False then. `chosen`: the user chose
    // this piece (the bar's Open), which ends any other, also one the host holds paused.
    bool loadFile(const std::string& file, bool chosen = false);
    void onButtonPlay(ui::UIControl* sender);
    void onButtonStop(ui::UIControl* sender);
    void onSliderProgress(ui::UISlider* sender);

    // The piece of a host that plays MIDI files itself and says so through the unit's player channel
    // (callHostBlock): one piece sounds at a time, so while the unit's player is stopped the controls
    // show that piece and act on it.
    struct HostPiece {
        bool playing = false;
        double progress = 0;
    };
    // The host's piece, playing or paused; none when it has none or does not tell.
    std::optional<HostPiece> hostPiece();
    // Asks the host to do `operation` ("pauseHostPiece", "continueHostPiece", "stopHostPiece",
    // "seekHostPiece" with `value`) to its piece, or tells it that the unit's player starts a piece
    // ("instrumentPlays"), which ends the host's, or one the user chose ("instrumentOpens"), which also
    // ends a piece the host holds paused to go on with.
    void callHostPlayer(const char* operation, double value = 0);

    // ---- panel reports
    void onZOVQuintaraViewParameter(int address, float value) override;
    void onZOVQuintaraViewOption(int address, float value) override;
    void onZOVQuintaraViewVelocity() override;

    // ---- controls and gestures
    void onContrastButton(ui::UIButton* sender);
    void onBrightnessSlider(ui::UISlider* sender);
    void onSliderEnd(ui::UISlider* sender);
    void onFreezeButton(ui::UIButton* sender);
    void onToggleButton(ui::UIButton* sender);
    void onButtonLoad(const void* sender);
    void onButtonTest(const void* sender);
    void onPanGesture(ui::UIPanGestureRecognizer& gesture);
    void onPinchGesture(ui::UIPinchGestureRecognizer& gesture);
    void onDoubleTapGesture(ui::UIGestureRecognizer& gesture);
    void onTapGesture(ui::UIGestureRecognizer& gesture);
    void onlongPressGesture(ui::UIGestureRecognizer& gesture);

    // ---- banner, alert, files
    void showInfo(const std::string& string);
    void hideInfo();
    // `accepted` runs when its OK is pressed.
    void alert(const std::string& caption, const std::string& message, std::function<void()> completion = {},
               std::function<void()> accepted = {});
    void openFilePicker();
    void openFilePicker(const std::vector<fnd::URL>& urls);
    void documentPickerDidPickDocumentsAt(ui::UIDocumentPickerViewController& picker,
                                          const std::vector<fnd::URL>& urls) override;
    // The single-document answer only logs the document.
    void documentPickerDidPickDocumentAt(ui::UIDocumentPickerViewController& picker, const fnd::URL& url) override;
    void documentPickerWasCancelled(ui::UIDocumentPickerViewController& picker) override;
    void shareFile(const fnd::URL& url);

    // ---- presets
    void prepare(ui::UIStoryboardSegue& segue, const void* sender) override;
    void onPresetFileSelect(std::int64_t index, const std::string& path) override;
    void onPresetFileSave() override;
    void onPresetFileImport() override {}
    void onPresetFileExport(const std::string& /*file*/) override {}
    void onHierarchyElement(const std::string& /*path*/) override {}
    void onHierarchyUpdate(const std::shared_ptr<AU_Preset>& preset) override;
    void onHierarchyCancel() override;
    void onHierarchyEdit() override {}
    // A user-preset name that no file in Presets/User has yet: `name`, else `name (1)`, `name (2)`...
    std::string testForPresetName(const std::string& name);
    // The name prompt; OK runs `save` with the typed (or default) name.
    void alertFileName(const std::string& defaultName, std::function<void(const std::string&)> save);
    // Saves the instrument's state as a user preset under `name` (with the checks and messages).
    void saveUserPreset(const std::string& name);
    // A name refused (taken, or no file name): the alert, and once it is accepted the name prompt again
    // with the name as typed, so that it can be changed rather than typed anew.
    void refuseFileName(const std::string& caption, const std::string& message, const std::string& name,
                        std::function<void(const std::string&)> save);
    // Applies the edited sampler preset to both samplers and writes the first sampler's state to
    // `file`; true when the file was written.
    bool commitEditedPreset(const fnd::URL& file);
    // A name that can become a file in the preset folders: not empty, no "/", no leading ".".
    static bool isSafePresetName(const std::string& name);

    // Segue destinations, filled by the screens that implement them.
    static void setPresetBrowserFactory(Factory factory);
    static void setPresetEditorFactory(Factory factory);

    // ---- state (the storyboard's outlets and the controller's fields)
    std::shared_ptr<AU_Preset> editingPreset;
    std::shared_ptr<fnd::Timer> timer;
    bool autoplay = false;
    // Whether the panel follows the parameter tree through an observer; the observer is always
    // installed, so nothing reads it.
    bool useObservers = true;
    bool touchesLocked = false;
    bool isSizeable = false;
    bool lockAutoLayout = false;
    CGRect controlFrame;
    // The view's size at the last layout: a frozen panel that a smaller view cuts is laid out anew.
    CGSize laidOutSize;
    std::optional<au::AUParameterObserverToken> parameterObserverToken;
    std::shared_ptr<au::AUParameterTree> parameterTree;
    std::vector<std::shared_ptr<au::AUParameter>> parameters;
    std::string resourcesPath;
    std::string documentsPath;
    // Folders shared with other programs; the controller keeps none, so nothing reads them.
    std::string sharedPath;
    std::string sharedPath2;

    std::shared_ptr<PluginFrame> pluginFrame;
    std::shared_ptr<ui::UIView> pluginView;
    std::shared_ptr<ZOVQuintaraView> mainView;
    std::shared_ptr<NoteAnimationsView> noteAnimationView;
    std::shared_ptr<ui::UIView> currentView;
    std::shared_ptr<ui::UIButton> contrastButton, freezeButton, toggleButton, buttonPlay, buttonStop, buttonLoad, buttonTest;
    std::shared_ptr<ui::UISlider> brightnessSlider, sliderProgress;
    std::shared_ptr<ui::UIPanGestureRecognizer> panGesture;
    std::shared_ptr<ui::UIPinchGestureRecognizer> pinchGesture;
    std::shared_ptr<ui::UITapGestureRecognizer> doubleTapGesture, tapGesture;
    std::shared_ptr<ui::UILongPressGestureRecognizer> longPressGesture;
    std::shared_ptr<ui::UIView> infoView;
    std::shared_ptr<ui::UILabel> infoMessage;

    std::vector<std::string> filelist;
    CGFloat ratio = 0.75;
    bool fitToHeight = true;
    CGFloat viewInset = 80;
    std::int64_t counter = 0;
    double lastProgress = 0;
    // Why a question or an import was started, for an answer that arrives later; no question or
    // import of the controller needs one, so nothing reads them.
    std::string reasonForQuestion;
    std::string reasonForImport;
    // First note row of a piano-roll view and the one last drawn; the controller has no piano roll,
    // so nothing reads them.
    std::int64_t pianoRollStartIndex = 0;
    std::int64_t lastPianoRollStartIndex = 0;

    const Locations& locations() const { return locations_; }
    // The most recent controller whose view loaded.
    static std::weak_ptr<AudioUnitViewController> current();
    // The banner animations under way.
    std::size_t runningBannerAnimations() const { return bannerAnimators_.size(); }
    // Random source of the piece choice (tests make it predictable).
    std::function<std::size_t(std::size_t count)> randomIndex;

private:
    std::shared_ptr<AudioUnitViewController> self();
    std::shared_ptr<ui::UIImage> image(const std::string& name);
    void startBanner(float source, float destination, std::int64_t frames, EnumEasing easing, bool fadingIn);
    void removeParameterObserver();
    // Drops the parameter tree, its observer and the bound parameters (main thread).
    void dropParameterBinding();

    Locations locations_;
    mutable std::mutex audioUnitMutex_;
    std::weak_ptr<ZOVQuintara_AudioUnit> audioUnit_;  // guarded by audioUnitMutex_
    std::weak_ptr<au::AUParameterTree> observedTree_;
    std::vector<std::shared_ptr<Animator>> bannerAnimators_;
    std::vector<std::pair<std::string, std::shared_ptr<ui::UIImage>>> images_;
    std::shared_ptr<fnd::Timer> autoplayTimer_;
};

}  // namespace zq
