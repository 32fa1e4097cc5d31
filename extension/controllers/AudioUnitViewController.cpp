// The factory, the view, the binding of the panel to the unit's parameter tree, the MIDI collection
// listing and the layout of the panel container.

#include "extension/controllers/AudioUnitViewController.h"

#include "extension/controllers/FileViewControllerPresets.h"
#include "extension/controllers/HierarchyViewController.h"

#include <algorithm>
#include <mutex>

#include "platform/audiotoolbox/AudioComponent.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// Guards currentController, which viewDidLoad sets and current() copies. The pointer is weak, so
// being current does not keep a controller alive.
std::mutex currentMutex;
std::weak_ptr<AudioUnitViewController> currentController;

// Guards both factories below: the setters replace them and the segue makers call them under this
// lock.
std::mutex factoriesMutex;
// The preset browser and the sampler-preset editor; tests may put others in their place.
ui::UIViewController::Factory presetBrowserFactory = [] { return std::make_shared<FileViewControllerPresets>(); };
ui::UIViewController::Factory presetEditorFactory = [] { return std::make_shared<HierarchyViewController>(); };

void print(const std::string& line) { fnd::Log::writeLine(line); }

// The storyboard's root view: it places the buttons, sliders and banner around the panel container
// (which the controller lays out itself).
class InstrumentRootView final : public ui::UIView {
public:
    // Only a reference is kept, so the view must not be laid out once the controller is gone.
    explicit InstrumentRootView(AudioUnitViewController& owner) : owner_(owner) {}
    // At 1024 x 768 the left buttons start at x = 12, 68, 124 and 180, which leaves x at 236. The
    // right-hand ones go from the edge inwards at 968, 912 and 856. A hidden button still takes
    // its place; only a missing one is skipped.
    void layoutSubviews() override {
        const auto b = bounds();
        const CGFloat size = 44, gap = 12;
        CGFloat x = gap;
        for (auto* button : {owner_.buttonPlay.get(), owner_.buttonStop.get(), owner_.buttonLoad.get(), owner_.buttonTest.get()}) {
            if (!button) continue;
            button->setFrame({x, b.height() - size - gap, size, size});
            x += size + gap;
        }
        // Fills what the two button rows leave. At a width of 1024 it starts at 248 and is 1024 -
        // 236 - 168 - 24 = 596 wide, so it ends at 844, one gap before the button at 856. The
        // lower limit of 0 keeps a narrow window from giving a negative width.
        if (owner_.sliderProgress) owner_.sliderProgress->setFrame({x + gap, b.height() - size - gap, std::max<CGFloat>(0, b.width() - x - 3 * (size + gap) - 2 * gap), size});
        CGFloat right = b.width() - gap - size;
        for (auto* button : {owner_.toggleButton.get(), owner_.freezeButton.get(), owner_.contrastButton.get()}) {
            if (!button) continue;
            button->setFrame({right, b.height() - size - gap, size, size});
            right -= size + gap;
        }
        // Runs down the right edge and stops one gap above the bottom row: at a height of 768 it
        // covers 12 to 700, and the buttons begin at 712.
        if (owner_.brightnessSlider) owner_.brightnessSlider->setFrame({b.width() - gap - size, gap, size * 0.75, std::max<CGFloat>(0, b.height() - 3 * gap - size)});
        if (owner_.infoView) {
            // The banner keeps its transform (the fade's scale); place it by bounds and centre.
            const CGFloat w = std::min<CGFloat>(520, b.width() - 2 * gap), h = 64;
            owner_.infoView->setBounds({0, 0, w, h});
            owner_.infoView->setCenter({b.midX(), gap + h / 2 + 8});
            if (owner_.infoMessage) owner_.infoMessage->setFrame({12, 0, w - 24, h});
        }
    }

private:
    AudioUnitViewController& owner_;
};

// The container moves under a two-finger pan (or a right-button drag), which the window hands to
// the recogniser directly; one-finger drags belong to the panel's knobs and curve.
class TwoFingerPanGestureRecognizer final : public ui::UIPanGestureRecognizer {
public:
    using ui::UIPanGestureRecognizer::UIPanGestureRecognizer;
    // The four empty overrides keep ordinary touches from the base recogniser, so a one-finger
    // drag cannot start the pan.
    void touchesBegan(const ui::TouchSet&, const ui::UIEvent*) override {}
    void touchesMoved(const ui::TouchSet&, const ui::UIEvent*) override {}
    void touchesEnded(const ui::TouchSet&, const ui::UIEvent*) override {}
    void touchesCancelled(const ui::TouchSet&, const ui::UIEvent*) override {}
};

}  // namespace

// Reduces the unit's default URLs to plain paths; createAudioUnit turns them back into file URLs.
AudioUnitViewController::Locations AudioUnitViewController::defaultLocations() {
    const auto unitLocations = ZOVQuintara_AudioUnit::defaultLocations();
    return {unitLocations.resources.path(), unitLocations.documents.path()};
}

AudioUnitViewController::AudioUnitViewController(Locations locations) : locations_(std::move(locations)) {
    title = "ZOV Quintara";
}

// Timers and animators are stopped first so that none fires into a half-destroyed controller. The
// panel may be held elsewhere and outlive this object, so its delegate is cleared.
AudioUnitViewController::~AudioUnitViewController() {
    if (timer) timer->invalidate();
    if (autoplayTimer_) autoplayTimer_->invalidate();
    for (auto& a : bannerAnimators_) a->stop();
    removeParameterObserver();
    if (mainView) mainView->delegate = nullptr;
}

// Needs a controller already owned by a shared_ptr, since shared_from_this throws otherwise. Code
// that may run before that uses weak_from_this().lock() and tests for null.
std::shared_ptr<AudioUnitViewController> AudioUnitViewController::self() {
    return std::static_pointer_cast<AudioUnitViewController>(shared_from_this());
}

// Takes ownership of this object. It must have been created with new and have no other shared
// owner, or it would be deleted twice. This also makes weak_from_this usable in the methods below.
std::shared_ptr<au::AUAudioUnitFactory> AudioUnitViewController::makeShared() {
    return std::shared_ptr<AudioUnitViewController>(this);
}

// Takes effect at the next segue, even for views already loaded, because the segue maker looks the
// factory up when it runs. An empty factory makes the segue yield null.
void AudioUnitViewController::setPresetBrowserFactory(Factory factory) {
    std::lock_guard<std::mutex> lock(factoriesMutex);
    presetBrowserFactory = std::move(factory);
}

void AudioUnitViewController::setPresetEditorFactory(Factory factory) {
    std::lock_guard<std::mutex> lock(factoriesMutex);
    presetEditorFactory = std::move(factory);
}

std::weak_ptr<AudioUnitViewController> AudioUnitViewController::current() {
    std::lock_guard<std::mutex> lock(currentMutex);
    return currentController;
}

// ---- factory

fnd::Result<std::shared_ptr<au::AUAudioUnit>> AudioUnitViewController::createAudioUnit(
    const au::AudioComponentDescription& description) {
    // A foreign description is refused before anything is made, so a unit bound earlier stays in
    // place.
    if (!au::componentMatches(kZOVQuintaraComponent, description)) {
        return fnd::Error{au::kAudioUnitErr_FailedInitialization,
                          "the ZOV Quintara plug-in makes only " + au::describe(kZOVQuintaraComponent)};
    }
    auto made = au::AUAudioUnit::make<ZOVQuintara_AudioUnit>(
        description, 0, ZOVQuintara_AudioUnit::Locations{fnd::URL::fileURL(locations_.resources), fnd::URL::fileURL(locations_.documents)});
    if (!made) return made.error();
    // The controller keeps just a weak pointer to the unit, so the caller has to hold the returned
    // one.
    setAudioUnit(*made);
    return std::shared_ptr<au::AUAudioUnit>(*made);
}

// The token is handed back to the tree that issued it, through observedTree_, and not to whatever
// parameterTree holds now. If that tree is gone there is nothing to remove. A second call does
// nothing.
void AudioUnitViewController::removeParameterObserver() {
    if (parameterObserverToken) {
        if (auto tree = observedTree_.lock()) tree->removeParameterObserver(*parameterObserverToken);
    }
    parameterObserverToken.reset();
    observedTree_.reset();
}

// Clearing parameterTree is what lets connectParameters bind again, as it returns early while a
// tree is set.
void AudioUnitViewController::dropParameterBinding() {
    removeParameterObserver();
    parameterTree.reset();
    parameters.clear();
}

void AudioUnitViewController::setAudioUnit(const std::shared_ptr<ZOVQuintara_AudioUnit>& unit) {
    bool replaced = false;
    {
        // Comparison and assignment share one lock, so two threads setting units cannot both judge
        // "replaced" against the same old unit. Setting the same live unit again leaves the
        // binding alone.
        std::lock_guard<std::mutex> lock(audioUnitMutex_);
        replaced = audioUnit_.lock() != unit;
        audioUnit_ = unit;
    }
    print("AudioUnitViewController::audioUnit : AUAudioUnit::didSet()");
    auto keep = std::static_pointer_cast<AudioUnitViewController>(weak_from_this().lock());
    // A new unit brings its own tree: the old unit's observer goes and the next connect binds anew.
    // The tree, its observer and the parameters belong to the main thread, where the tick reads
    // them; a unit made on another thread hands them over there.
    const bool here = !keep || fnd::MainQueue::isMainThread();
    if (replaced && here) dropParameterBinding();
    if (!keep) return;  // not shared (yet): the view's load connects
    // The block holds the controller strongly, so it lives until the main queue has run it.
    fnd::MainQueue::async([keep, drop = replaced && !here] {
        // Has to come before connectView, which would otherwise find the old tree and keep it.
        if (drop) keep->dropParameterBinding();
        // Nothing is lost by returning here: viewDidLoad connects when it finds a unit already
        // set.
        if (!keep->isViewLoaded()) {
            print("AudioUnitViewController::audioUnit : WARNING: Plugin view is not loaded.");
            return;
        }
        print("AudioUnitViewController::audioUnit :  We are about to connect the audio unit to its view controller.");
        keep->connectView();
    });
}

// ---- view

void AudioUnitViewController::loadView() {
    auto root = std::make_shared<InstrumentRootView>(*this);
    root->setBackgroundColor(cg::UIColor(0.08, 0.08, 0.09, 1));
    root->setFrame({0, 0, 1024, 768});

    pluginView = std::make_shared<ui::UIView>();
    pluginView->clipsToBounds = true;  // the panel's picture reaches beyond its frame
    pluginFrame = std::make_shared<PluginFrame>();
    mainView = std::make_shared<ZOVQuintaraView>();
    noteAnimationView = std::make_shared<NoteAnimationsView>();
    // This view lies on top of the panel, so it must let touches through to mainView.
    noteAnimationView->isUserInteractionEnabled = false;
    pluginView->addSubview(pluginFrame);
    pluginView->addSubview(mainView);
    pluginView->addSubview(noteAnimationView);
    root->addSubview(pluginView);
    // Pinning refers to the superview, so it follows the addSubview calls.
    pluginFrame->pinToSuperviewEdges();
    mainView->pinToSuperviewEdges();
    noteAnimationView->pinToSuperviewEdges();

    // The button stores its own handler, so the handler holds it weakly; a strong pointer would
    // form a cycle and the button would never be freed. The action is a member function pointer
    // called on this controller.
    auto makeButton = [&](const std::string& title, auto action) {
        auto button = std::make_shared<ui::UIButton>(CGRect{}, ui::UIButton::ButtonType::system);
        button->setTitle(title);
        std::weak_ptr<ui::UIButton> weakButton = button;
        button->addTarget(this, [this, action, weakButton](ui::UIControl&, const ui::UIEvent*) {
            if (auto b = weakButton.lock()) (this->*action)(b.get());
        }, ui::UIControl::touchUpInside);
        root->addSubview(button);
        return button;
    };
    buttonPlay = makeButton("", &AudioUnitViewController::onButtonPlay);
    buttonPlay->setImage(image("Play Icon"));
    buttonStop = makeButton("Stop", &AudioUnitViewController::onButtonStop);
    buttonLoad = makeButton("Open", &AudioUnitViewController::onButtonLoad);
    buttonTest = makeButton("Edit", &AudioUnitViewController::onButtonTest);
    contrastButton = makeButton("Light", &AudioUnitViewController::onContrastButton);
    contrastButton->setAlpha(0.5);
    contrastButton->setHidden(true);
    freezeButton = makeButton("Size", &AudioUnitViewController::onFreezeButton);
    freezeButton->setHidden(true);
    toggleButton = makeButton("Notes", &AudioUnitViewController::onToggleButton);
    toggleButton->setSelected(true);  // the notes are shown

    sliderProgress = std::make_shared<ui::UISlider>();
    // The cast holds because this handler is attached to a slider and nothing else.
    sliderProgress->addTarget(this, [this](ui::UIControl& c, const ui::UIEvent*) { onSliderProgress(static_cast<ui::UISlider*>(&c)); },
                              ui::UIControl::valueChanged);
    root->addSubview(sliderProgress);
    brightnessSlider = std::make_shared<ui::UISlider>();
    brightnessSlider->setHidden(true);
    brightnessSlider->addTarget(this, [this](ui::UIControl& c, const ui::UIEvent*) { onBrightnessSlider(static_cast<ui::UISlider*>(&c)); },
                                ui::UIControl::valueChanged);
    // Both release events are needed, since a drag often ends with the finger outside the slider.
    brightnessSlider->addTarget(this, [this](ui::UIControl& c, const ui::UIEvent*) { onSliderEnd(static_cast<ui::UISlider*>(&c)); },
                                ui::UIControl::touchUpInside | ui::UIControl::touchUpOutside);
    root->addSubview(brightnessSlider);

    infoView = std::make_shared<ui::UIView>();
    infoView->setBackgroundColor(cg::UIColor(0.12, 0.12, 0.16, 0.92));
    infoView->setHidden(true);
    // The banner covers part of the panel and must not swallow touches meant for it.
    infoView->isUserInteractionEnabled = false;
    infoMessage = std::make_shared<ui::UILabel>();
    infoMessage->setTextAlignment(cg::NSTextAlignment::center);
    infoMessage->setNumberOfLines(2);
    infoView->addSubview(infoMessage);
    root->addSubview(infoView);

    panGesture = std::make_shared<TwoFingerPanGestureRecognizer>(
        [this](ui::UIGestureRecognizer& g) { onPanGesture(static_cast<ui::UIPanGestureRecognizer&>(g)); });
    pinchGesture = std::make_shared<ui::UIPinchGestureRecognizer>(
        [this](ui::UIGestureRecognizer& g) { onPinchGesture(static_cast<ui::UIPinchGestureRecognizer&>(g)); });
    tapGesture = std::make_shared<ui::UITapGestureRecognizer>([this](ui::UIGestureRecognizer& g) { onTapGesture(g); });
    doubleTapGesture = std::make_shared<ui::UITapGestureRecognizer>([this](ui::UIGestureRecognizer& g) { onDoubleTapGesture(g); });
    doubleTapGesture->numberOfTapsRequired = 2;
    longPressGesture = std::make_shared<ui::UILongPressGestureRecognizer>([this](ui::UIGestureRecognizer& g) { onlongPressGesture(g); });
    // Holding a knob still before turning it must not take the touch from the panel.
    longPressGesture->cancelsTouchesInView = false;
    // A braced list needs a single element type, hence the explicit conversion of each recogniser
    // to the base pointer.
    for (const std::shared_ptr<ui::UIGestureRecognizer>& g :
         {std::shared_ptr<ui::UIGestureRecognizer>(panGesture), std::shared_ptr<ui::UIGestureRecognizer>(pinchGesture),
          std::shared_ptr<ui::UIGestureRecognizer>(tapGesture), std::shared_ptr<ui::UIGestureRecognizer>(doubleTapGesture),
          std::shared_ptr<ui::UIGestureRecognizer>(longPressGesture)})
        root->addGestureRecognizer(g);

    // The two storyboard segues; their screens register their makers.
    registerSegue("showPresets", [] {
        // The factory runs while the mutex is held. It must not call either factory setter,
        // because std::mutex is not recursive and the thread would block itself.
        std::lock_guard<std::mutex> lock(factoriesMutex);
        return presetBrowserFactory ? presetBrowserFactory() : nullptr;
    });
    registerSegue("showEditor", [] {
        std::lock_guard<std::mutex> lock(factoriesMutex);
        return presetEditorFactory ? presetEditorFactory() : nullptr;
    });
    setView(root);
}

void AudioUnitViewController::viewDidLoad() {
    ui::UIViewController::viewDidLoad();
    // Null if no shared_ptr owns the controller; it is then not published as current, and the
    // timer below finds nothing to tick.
    auto keep = std::static_pointer_cast<AudioUnitViewController>(weak_from_this().lock());
    if (keep) {
        std::lock_guard<std::mutex> lock(currentMutex);
        currentController = keep;
    }
    mainView->delegate = this;
    currentView = pluginView;
    currentView->setHidden(false);
    std::weak_ptr<AudioUnitViewController> weak = keep;
    // About 60 ticks a second. The weak capture keeps the repeating timer from holding the
    // controller alive.
    timer = fnd::Timer::scheduledTimer(0.0166666, true, [weak](fnd::Timer&) {
        if (auto controller = weak.lock()) controller->monitorTick();
    });
    // Unit and view may arrive in either order. If the unit came first it is connected here,
    // otherwise setAudioUnit does it once the view is loaded.
    if (!audioUnit()) {
        print("AudioUnitViewController::viewDidLoad() : WARNING: The audio unit plugin is nil (yet?).");
    } else {
        connectView();
    }
}

void AudioUnitViewController::viewDidLayoutSubviews() {
    ui::UIViewController::viewDidLayoutSubviews();
    const CGSize size = view()->bounds().size;
    // Compared before laidOutSize is overwritten. The new size is recorded even when the layout is
    // locked, so the change does not count as a resize later.
    const bool resized = size != laidOutSize;
    laidOutSize = size;
    if (lockAutoLayout) return;
    if (isSizeable) {
        centerpluginView();
    } else if (resized && currentView && !view()->bounds().contains(currentView->frame())) {
        // Frozen, the panel keeps its place; but a window made smaller than it would cut it off, so
        // it is laid out anew as a double tap does.
        layoutPluginView(size.width, size.height, viewInset);
    }
}

// ---- binding

void AudioUnitViewController::connectView() {
    // Fills parameters, so it has to run before the loop that reads them.
    connectParameters();
    checkPaths();
    if (audioUnit()) {
        // The observer reports changes made after it was added, so the present values are pushed
        // to the panel once by hand.
        for (const auto& p : parameters) mainView->setParameter(static_cast<std::int64_t>(p->address()), p->value());
    }
    onFreezeButton(freezeButton.get());
    generateFileList();
}

void AudioUnitViewController::connectParameters() {
    // A bound tree is kept. To bind another, dropParameterBinding must run first, or a second
    // observer would be added and the first token lost.
    if (parameterTree) {
        print("AudioUnitViewController::connectParameters() : WARNING: Parameters already initialized.");
        return;
    }
    auto unit = audioUnit();
    if (!unit) {
        print("AudioUnitViewController::connectParameters() : WARNING: The audio unit is nil.");
        return;
    }
    print("AudioUnitViewController::connectParameters() : Retriving parameters from the audio unit: ");
    parameterTree = unit->parameterTree();
    if (!parameterTree) {
        print("AudioUnitViewController::connectParameters() : ERROR: Retriving the parameter tree from the audio unit failed.");
        return;
    }
    parameters = parameterTree->allParameters();
    print("ExtensionViewController: Extracting at the parameter tree: ");
    std::weak_ptr<AudioUnitViewController> weak = std::static_pointer_cast<AudioUnitViewController>(weak_from_this().lock());
    // The callback is stored in the tree, which can outlive the controller, so it holds the
    // controller weakly.
    parameterObserverToken = parameterTree->tokenByAddingParameterObserver([weak](au::AUParameterAddress address, au::AUValue value) {
        auto controller = weak.lock();
        if (!controller) {
            print("AudioUnitViewController::connectParameters() : The strong self idiotism is nil.");
            return;
        }
        // Views belong to the main thread, whichever thread changed the parameter. Address and
        // value are copied, so the panel gets the value as it was at the time of the change.
        fnd::MainQueue::async([controller, address, value] {
            if (controller->mainView) controller->mainView->setParameter(static_cast<std::int64_t>(address), value);
        });
    });
    // Kept weakly and apart from parameterTree, so that the token can still be removed from the
    // right tree.
    observedTree_ = parameterTree;
    print(parameterObserverToken ? "AudioUnitViewController::connectParameters() : Connected parameters to the plugins interface."
                                 : "AudioUnitViewController::connectParameters() : ERROR: Could not initialize parameter observer.");
}

// Writes both paths to the log; whether they exist is not tested.
void AudioUnitViewController::checkPaths() {
    if (!audioUnit()) {
        print("AudioUnitViewController::checkPaths : Error: could not set paths, audio unit is nil.");
        return;
    }
    print("AudioUnitViewController::checkPaths : Audio Unit's documents path is: " + fnd::printable(locations_.documents));
    print("AudioUnitViewController::checkPaths : Audio Unit's resources path is: " + fnd::printable(locations_.resources));
}

void AudioUnitViewController::getDirectories() {
    safeprint("AudioUnitViewController::getDirectories(): Initialization, enumerating the apps accessible folders.");
    // An empty location leaves the member path as it was.
    if (locations_.resources.empty()) {
        safeprint("ViewController::getDirectories(): Resources folder is nil.");
    } else {
        resourcesPath = locations_.resources;
        safeprint("AudioUnitViewController::getDirectories(): The app's resources path is: " + fnd::printable(resourcesPath));
    }
    if (locations_.documents.empty()) {
        safeprint("AudioUnitViewController::getDirectories(): Documents directory is nil.");
    } else {
        documentsPath = locations_.documents;
        safeprint("AudioUnitViewController::getDirectories(): The app's documents path is: " + fnd::printable(documentsPath));
    }
}

void AudioUnitViewController::generateFileList() {
    getDirectories();
    const std::string folder = resourcesPath + "/MIDI/Classical Piano/";
    bool isDirectory = false;
    // On failure the previous filelist stays in place. A plain file of that name is refused too.
    if (!fnd::FileManager::defaultManager().fileExists(folder, &isDirectory) || !isDirectory) {
        safeprint("AudioUnitViewController::generateFileList() : Error: Could not generate a filelist.");
        return;
    }
    std::vector<std::string> list;
    fnd::DirectoryEnumerator walk(fnd::URL::fileURL(folder));
    // The root goes through the same URL conversion as the entries, so that the prefix comparison
    // works on paths of the same form.
    const std::string root = fnd::URL::fileURL(folder).path();
    while (auto entry = walk.nextObject()) {
        std::string path = entry->path();
        // With a root of "/r/MIDI/Classical Piano", the entry "/r/MIDI/Classical Piano/Set/a.mid"
        // becomes "/Set/a.mid", and the loop below strips the slash to leave "Set/a.mid".
        if (path.size() > root.size() && path.compare(0, root.size(), root) == 0) path = path.substr(root.size());
        while (!path.empty() && path.front() == '/') path.erase(path.begin());
        // No extension is tested, so the list takes whatever the walk yields.
        list.push_back(path);
    }
    filelist = std::move(list);
}

void AudioUnitViewController::updateView() {
    if (!audioUnit()) return;
    for (const auto& p : parameters) mainView->setParameter(static_cast<std::int64_t>(p->address()), p->value());
}

void AudioUnitViewController::setParameter(std::int64_t address, float value) {
    // The test for negative numbers comes before the cast, which would turn -1 into a huge
    // unsigned address.
    if (!parameterTree || address < 0) return;
    if (auto p = parameterTree->parameterWithAddress(static_cast<au::AUParameterAddress>(address))) {
        p->setValue(value);
    } else {
        print("AudioUnitViewController::setParameter() : ERROR: The parameter address " + std::to_string(address) + " is not valid.");
    }
}

// 0 also stands for "no tree" and "no such address", so a caller cannot tell these from a
// parameter whose value is 0.
float AudioUnitViewController::getParameter(std::int64_t address) {
    if (!parameterTree || address < 0) return 0;
    if (auto p = parameterTree->parameterWithAddress(static_cast<au::AUParameterAddress>(address))) return p->value();
    print("AudioUnitViewController::getParameter() : ERROR: The parameter address " + std::to_string(address) + " is not available.");
    return 0;
}

void AudioUnitViewController::resetViews() {
    if (!noteAnimationView) return;
    // Resetting the animators does not redraw by itself, so the view is marked for display
    // afterwards.
    noteAnimationView->baseClass->animators->reset();
    noteAnimationView->setNeedsDisplay();
}

// ---- layout

void AudioUnitViewController::centerpluginView() {
    const auto b = view()->bounds();
    // The ratio is height over width: 0.75 for a landscape or square view, 4/3 for a portrait one.
    ratio = b.width() >= b.height() ? 0.75 : 4.0 / 3.0;
    fitToHeight = true;
    layoutPluginView(b.width(), b.height(), viewInset);
}

void AudioUnitViewController::layoutPluginView(CGFloat width, CGFloat height, CGFloat inset) {
    if (!currentView) return;
    const auto b = view()->bounds();
    const CGFloat wv = b.width(), hv = b.height();
    // The width and height passed in, less the inset on both sides, decide the size, while the
    // centring uses the view's own bounds.
    const CGFloat aw = width - 2 * inset, ah = height - 2 * inset, r = ratio;
    CGRect frame;
    if (aw > ah && fitToHeight) {
        // The height is filled and the width follows from it. For 1200 x 600 with a ratio of 0.75
        // and no inset, the panel is 600 / 0.75 = 800 wide and starts at x = 600 - 400 = 200.
        frame = {wv / 2 - (ah / r) / 2, inset, ah / r, ah};
    } else if (aw > ah) {
        frame = {inset, hv / 2 - (r * aw) / 2 + inset, aw, r * aw};
    } else if (fitToHeight) {
        // The width is filled and the panel centred vertically. For 768 x 1200 with a ratio of 4/3
        // and no inset, it is 1024 high and starts at y = 600 - 512 = 88.
        frame = {inset, hv / 2 - (r * aw) / 2, aw, r * aw};
    } else {
        frame = {inset, hv / 2 - (r * aw) / 2 + inset, aw, r * aw};
    }
    currentView->setFrame(frame);
    // Lays the pinned subviews out at once, so they match the new frame when this returns.
    currentView->layoutIfNeeded();
}

// Climbs from the view to its root and fails at the first level where a frame lies outside its
// parent's bounds or either of the two is hidden. Each frame is compared with its direct parent
// only. A view without a window is not visible.
bool AudioUnitViewController::isViewVisible(const ui::UIView* view) {
    if (!view || !view->window()) return false;
    const ui::UIView* current = view;
    while (true) {
        const ui::UIView* super = current->superview();
        if (!super) return true;
        if (!super->bounds().intersects(current->frame()) || current->isHidden() || super->isHidden()) return false;
        current = super;
    }
}

std::shared_ptr<ui::UIImage> AudioUnitViewController::image(const std::string& name) {
    for (const auto& [n, img] : images_)
        if (n == name) return img;
    auto img = ui::UIImage::contentsOfFile(locations_.resources + "/" + name + ".png");
    // Stored under its name whatever the load gave, so a file is read once per controller and
    // later changes on disk are not picked up.
    images_.emplace_back(name, img);
    return img;
}

}  // namespace zq
