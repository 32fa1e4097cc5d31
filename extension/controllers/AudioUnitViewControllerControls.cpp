// The panel's reports to the unit, the buttons, sliders and gestures around the panel, the info
// banner, the alert, the document picker and the share sheet.

#include <algorithm>

#include "extension/controllers/AudioUnitViewController.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace zq {

// ---- panel reports

void AudioUnitViewController::onZOVQuintaraViewParameter(int address, float value) {
    // The unit is held only weakly, so audioUnit() may return null. The local shared pointer keeps
    // it alive for the call, and without a unit the change is dropped.
    if (auto unit = audioUnit()) unit->setParameter(address, value);
}

// The report carries no data, so the whole velocity curve is read back from the panel and handed
// to the unit as a fresh byte vector. Nothing is sent while either the unit or the panel is
// absent.
void AudioUnitViewController::onZOVQuintaraViewVelocity() {
    auto unit = audioUnit();
    if (!unit || !mainView) return;
    const auto curve = mainView->getVelocities();
    unit->setVelocities(std::vector<std::uint8_t>(curve.begin(), curve.end()));
}

// ---- contrast, brightness, freeze, toggle

void AudioUnitViewController::onContrastButton(ui::UIButton* sender) {
    if (!brightnessSlider) return;
    // The slider's visibility is the state of this toggle. The button's alpha and touchesLocked
    // are derived from it afterwards, so the three change together: slider shown means full alpha
    // and pans refused, slider hidden means half alpha and pans allowed.
    brightnessSlider->setHidden(!brightnessSlider->isHidden());
    if (brightnessSlider->isHidden()) {
        if (sender) sender->setAlpha(0.5);
        touchesLocked = false;
    } else {
        if (sender) sender->setAlpha(1.0);
        touchesLocked = true;
    }
}

void AudioUnitViewController::onBrightnessSlider(ui::UISlider* sender) {
    // Locked before the guard, so that dragging the slider cannot also pan the panel, even when
    // there is no frame to recolour.
    touchesLocked = true;
    if (!pluginFrame || !sender) return;
    pluginFrame->contrast = sender->value();
    pluginFrame->setNeedsDisplay();
}

// Letting go of the slider runs the same toggle as the button. The slider is visible at that
// moment, so this hides it, dims the button and releases the touch lock. The button is passed
// rather than the slider because the toggle sets its argument's alpha.
void AudioUnitViewController::onSliderEnd(ui::UISlider* /*sender*/) { onContrastButton(contrastButton.get()); }

void AudioUnitViewController::onFreezeButton(ui::UIButton* sender) {
    // Pan and pinch return at once unless isSizeable is true. Half alpha on the button therefore
    // means the panel can be moved, and full alpha means it is frozen.
    isSizeable = !isSizeable;
    if (sender) sender->setAlpha(isSizeable ? 0.5 : 1.0);
}

void AudioUnitViewController::onToggleButton(ui::UIButton* sender) {
    // Flipped first, since the selected state below reads the new visibility. While the overlay is
    // hidden, monitorTick still drains the played notes but makes no animations from them.
    if (noteAnimationView) noteAnimationView->setHidden(!noteAnimationView->isHidden());
    // The button shows whether the notes are shown.
    if (sender && noteAnimationView) sender->setSelected(!noteAnimationView->isHidden());
}

void AudioUnitViewController::onButtonLoad(const void* /*sender*/) { openFilePicker(); }

void AudioUnitViewController::onButtonTest(const void* /*sender*/) { performSegue("showEditor", this); }

// ---- gestures

void AudioUnitViewController::onPanGesture(ui::UIPanGestureRecognizer& gesture) {
    // A pan needs an unfrozen panel and no touch lock, so it does nothing while the brightness
    // slider is open.
    if (!isSizeable || touchesLocked || !currentView) return;
    using S = ui::UIGestureRecognizer::State;
    switch (gesture.state()) {
        case S::began:
            lockAutoLayout = true;
            controlFrame = currentView->frame();
            break;
        case S::changed: {
            // The translation is added to the frame saved at the start, which stays unchanged
            // during the drag. With a starting x of 100, translations of 10 and then 25 give 110
            // and 125; adding to the current frame would give 135.
            const auto t = gesture.translation(view().get());
            CGRect moved = controlFrame;
            moved.origin.x += t.x;
            moved.origin.y += t.y;
            currentView->setFrame(moved);
            break;
        }
        case S::ended:
            lockAutoLayout = false;
            controlFrame = currentView->frame();
            touchesLocked = false;
            break;
        // A cancelled drag leaves the panel where it got to; the starting frame is not restored.
        case S::cancelled:
            controlFrame = currentView->frame();
            lockAutoLayout = false;
            touchesLocked = false;
            break;
        default:
            break;
    }
}

void AudioUnitViewController::onPinchGesture(ui::UIPinchGestureRecognizer& gesture) {
    if (!isSizeable || !currentView) return;
    // Unlike a pan, a pinch is not stopped by the touch lock but clears it.
    touchesLocked = false;
    using S = ui::UIGestureRecognizer::State;
    switch (gesture.state()) {
        case S::began:
            lockAutoLayout = true;
            controlFrame = currentView->frame();
            break;
        case S::changed: {
            // Scale about the frame's own centre; sizes outside 128...2048 points are not taken.
            const CGFloat s = gesture.scale;
            // Centre and size come from the frame saved at the start, so the scale does not
            // compound between reports. A 400 by 300 frame at (100, 100) has its centre at (300,
            // 250); a scale of 1.5 makes it 600 by 450 at (0, 25).
            const CGFloat cx = controlFrame.midX(), cy = controlFrame.midY();
            const CGFloat w = controlFrame.size.width * s, h = controlFrame.size.height * s;
            // Only the width is tested, and the height follows in proportion. From a width of 400,
            // a scale of 0.3 gives 120, so the last accepted frame stays.
            if (w >= 128 && w <= 2048) currentView->setFrame({cx - w / 2, cy - h / 2, w, h});
            break;
        }
        case S::ended:
            lockAutoLayout = false;
            controlFrame = currentView->frame();
            break;
        case S::cancelled:
            lockAutoLayout = false;
            break;
        default:
            break;
    }
}

// Lays the panel out from the view's current bounds. It does not check isSizeable, so it also
// works on a frozen panel.
void AudioUnitViewController::onDoubleTapGesture(ui::UIGestureRecognizer& /*gesture*/) {
    touchesLocked = false;
    const auto b = view()->bounds();
    layoutPluginView(b.width(), b.height(), viewInset);
}

void AudioUnitViewController::onTapGesture(ui::UIGestureRecognizer& /*gesture*/) {
    touchesLocked = false;
    if (currentView) controlFrame = currentView->frame();
}

// The start of a long press shows or hides the contrast button, and the freeze button copies its
// state. Hiding them also hides the brightness slider, which would otherwise stay without its
// button. When the buttons appear, touches are locked until the finger lifts, so that the hold
// does not turn into a pan.
void AudioUnitViewController::onlongPressGesture(ui::UIGestureRecognizer& gesture) {
    if (!contrastButton) return;
    using S = ui::UIGestureRecognizer::State;
    if (gesture.state() == S::began) {
        contrastButton->setHidden(!contrastButton->isHidden());
        if (freezeButton) freezeButton->setHidden(contrastButton->isHidden());
        if (!contrastButton->isHidden()) {
            touchesLocked = true;
        } else {
            if (brightnessSlider) brightnessSlider->setHidden(true);
            touchesLocked = false;
        }
    } else if (gesture.state() == S::ended) {
        contrastButton->setAlpha(1.0);
        touchesLocked = false;
    }
}

// ---- info banner

void AudioUnitViewController::startBanner(float source, float destination, std::int64_t frames, EnumEasing easing,
                                          bool fadingIn) {
    auto animator = std::make_shared<Animator>();
    animator->setup(source, destination, frames, 0.009f, easing);
    // The controller owns the animators, so a strong reference in their callbacks would form a
    // cycle and keep both alive.
    std::weak_ptr<AudioUnitViewController> weak = std::static_pointer_cast<AudioUnitViewController>(weak_from_this().lock());
    animator->onAnimation = [weak](Animator&, float value) {
        auto controller = weak.lock();
        if (!controller || !controller->infoView) return;
        // One value drives both opacity and scale: at 0.5 the banner is half opaque and half its
        // size.
        controller->infoView->setAlpha(value);
        controller->infoView->setTransform(cg::CGAffineTransform::scale(value, value));
    };
    // Used only to find the list entry by address, never dereferenced. A shared pointer captured
    // here would make the animator own itself.
    Animator* raw = animator.get();
    // Erasing the animator directly in here could destroy the very function that is running, hence
    // the detour through the main queue.
    animator->onFinished = [weak, raw, fadingIn](Animator&, float) {
        auto controller = weak.lock();
        if (!controller) return;
        // Released after this callback has returned.
        fnd::MainQueue::async([weak, raw] {
            if (auto c = weak.lock()) {
                auto& list = c->bannerAnimators_;
                list.erase(std::remove_if(list.begin(), list.end(), [raw](const auto& a) { return a.get() == raw; }), list.end());
            }
        });
        // The end of the fade-in starts the fade-out, so one showInfo call runs the whole banner.
        // Only the end of the fade-out hides the view and clears its text.
        if (fadingIn) {
            controller->hideInfo();
        } else {
            if (controller->infoView) controller->infoView->setHidden(true);
            if (controller->infoMessage) controller->infoMessage->setText("");
        }
    };
    bannerAnimators_.push_back(animator);
    animator->start();
}

void AudioUnitViewController::showInfo(const std::string& string) {
    if (!infoView || !infoMessage) return;
    infoMessage->setText(string);
    infoView->setHidden(false);
    // Starts transparent, so the banner does not flash at its previous opacity before the first
    // animation step.
    infoView->setAlpha(0);
    startBanner(0, 1, 320, EnumEasing::EASING_easeOutExpo, true);
}

void AudioUnitViewController::hideInfo() {
    if (!infoView) return;
    // Fades from the present alpha rather than from 1, so a banner that is only partly visible
    // does not jump to full opacity first.
    startBanner(static_cast<float>(infoView->alpha()), 0, 120, EnumEasing::EASING_easeInExpo, false);
}

// ---- alert

void AudioUnitViewController::alert(const std::string& caption, const std::string& message, std::function<void()> completion,
                                    std::function<void()> accepted) {
    debugprint("Alert: " + caption + " : " + message);
    auto alertController = ui::UIAlertController::create(caption, message, ui::UIAlertController::Style::alert);
    alertController->addAction(ui::UIAlertAction::create("OK", ui::UIAlertAction::Style::defaultStyle,
                                                         [accepted = std::move(accepted)](ui::UIAlertAction&) {
        debugprint("AudioUnitViewController::alert() : Alert was accepted.");
        // Callers such as loadFile pass no handler, and calling an empty std::function would
        // throw.
        if (accepted) accepted();
    }));
    present(alertController, true, std::move(completion));
}

// ---- files

void AudioUnitViewController::openFilePicker() {
    auto picker = std::make_shared<ui::UIDocumentPickerViewController>(std::vector<ui::UTType>{ui::UTType::midi()}, true);
    picker->delegate = this;
    // The answer handler plays only the first URL, so a single choice is enough.
    picker->allowsMultipleSelection = false;
    present(picker, true);
}

void AudioUnitViewController::openFilePicker(const std::vector<fnd::URL>& urls) {
    // Built from URLs instead of file types, the picker exports. Its answer reaches the same
    // handler, which logs the list and returns before loading anything.
    auto picker = std::make_shared<ui::UIDocumentPickerViewController>(urls, true);
    picker->delegate = this;
    picker->shouldShowFileExtensions = true;
    present(picker, true);
}

void AudioUnitViewController::documentPickerDidPickDocumentsAt(ui::UIDocumentPickerViewController& picker,
                                                               const std::vector<fnd::URL>& urls) {
    // Logged before the exporting check, so exports leave a trace too. The separator goes before
    // each entry but the first: two files a and b give "[a, b]".
    std::string list = "[";
    for (std::size_t i = 0; i < urls.size(); ++i) list += (i ? ", " : "") + urls[i].absoluteString();
    list += "]";
    fnd::Log::writeLine("AudioUnitViewController::documentPicker() : documentPicker: " + list);
    // An exporting picker reports where it copied the files; only an opening one brings a piece.
    if (urls.empty() || picker.isExporting()) return;
    // The piece chosen plays, and the banner names it; one that cannot be read is said in an alert.
    if (loadFile(urls.front().path(), true)) showInfo("Playing '" + urls.front().lastPathComponent() + "'.");
}

void AudioUnitViewController::documentPickerDidPickDocumentAt(ui::UIDocumentPickerViewController& /*picker*/,
                                                              const fnd::URL& url) {
    fnd::Log::writeLine("AudioUnitViewController::documentPicker() : documentPicker: " + url.absoluteString());
}

void AudioUnitViewController::documentPickerWasCancelled(ui::UIDocumentPickerViewController& /*picker*/) {
    fnd::Log::writeLine("AudioUnitViewController::documentPickerWasCancelled() : The document picker was canceled.");
}

void AudioUnitViewController::shareFile(const fnd::URL& url) {
    auto sheet = std::make_shared<ui::UIActivityViewController>(std::vector<ui::UIActivityViewController::Item>{{url, ""}});
    sheet->title = "Share Preset File";
    // On iPad the share sheet appears as a popover, and UIKit raises an exception if it has no
    // anchor to point at.
    sheet->popoverPresentationController.sourceView = view().get();
    sheet->popoverPresentationController.sourceRect = view()->frame();
    present(sheet, true);
}

}  // namespace zq
