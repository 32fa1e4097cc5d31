// Preset actions: the segues to the preset browser and the sampler-preset editor, the browser's and
// editor's reports, user presets under free names, and the edited sampler preset.

#include "extension/controllers/AudioUnitViewController.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/uikit/UITextField.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

// The dot is part of the extension, so names are joined to it directly: "Lead" becomes
// "Lead.aupreset".
constexpr const char* kPresetExtension = ".aupreset";

bool exists(const std::string& path) { return fnd::FileManager::defaultManager().fileExists(path); }

}  // namespace

// Called on the way to either screen. The controller registers itself as delegate here, which is
// how the reports handled further down reach it. A destination of another type fails the cast and
// is left alone.
void AudioUnitViewController::prepare(ui::UIStoryboardSegue& segue, const void* /*sender*/) {
    if (segue.identifier().empty()) return;
    fnd::Log::writeLine(segue.identifier());
    if (segue.identifier() == "showPresets") {
        if (auto* browser = dynamic_cast<PresetBrowserScreen*>(segue.destination().get())) browser->setPresetsDelegate(this);
    } else if (segue.identifier() == "showEditor") {
        auto* editor = dynamic_cast<PresetEditorScreen*>(segue.destination().get());
        if (!editor) return;
        editor->setHierarchyDelegate(this);
        if (auto unit = audioUnit()) {
            // The editor works on a copy: the samplers change only when an update commits it.
            editingPreset.reset();
            if (auto original = unit->getPreset()) {
                auto copy = AU_Preset::create();
                copy->loadFromDictionary(original->toDictionary());
                editingPreset = copy;
            }
            // The pointer is empty when the unit has no preset. onHierarchyUpdate() then returns
            // early, because there is nothing to commit.
            editor->setPreset(editingPreset);
        }
    }
}

void AudioUnitViewController::onPresetFileSelect(std::int64_t /*index*/, const std::string& path) {
    if (auto unit = audioUnit()) unit->loadPresetFile(fnd::URL::fileURL(path));
}

// The name offered is free at this moment, but the user can change it, so saveUserPreset() checks
// the final one again.
void AudioUnitViewController::onPresetFileSave() {
    alertFileName(testForPresetName("New Preset"), [this](const std::string& name) { saveUserPreset(name); });
}

// Returns the name without extension, ready for the prompt. If "New Preset.aupreset" and "New
// Preset (1).aupreset" exist, the result is "New Preset (2)". Nothing is reserved on disk.
std::string AudioUnitViewController::testForPresetName(const std::string& name) {
    const std::string folder = locations_.documents + "/Presets/User/";
    if (!exists(folder + name + kPresetExtension)) return name;
    debugprint("AudioUnitViewController::testForPresetName() : WARNING: The destination for preset '" + name +
               "' file already exists.");
    // Counting starts at 1 on each call, so a number freed by a deleted file is used again.
    for (std::int64_t n = 1;; ++n) {
        const std::string candidate = name + " (" + std::to_string(n) + ")";
        if (!exists(folder + candidate + kPresetExtension)) return candidate;
    }
}

// The name becomes one component of a path. A slash would move the file to another folder, a
// leading dot would allow ".." and hidden files, and an embedded NUL would end the path early in C
// file calls. The empty test has to come before front(), which is undefined on an empty string.
bool AudioUnitViewController::isSafePresetName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.front() != '.' && name.find('\0') == std::string::npos;
}

// Runs save only from OK and passes on the text unchecked, so the callback has to validate it.
// Without an audio unit no prompt appears and save is not called.
void AudioUnitViewController::alertFileName(const std::string& defaultName, std::function<void(const std::string&)> save) {
    if (!audioUnit()) return;
    auto prompt = ui::UIAlertController::create("File name", "Please enter the file name for the current file: ");
    prompt->addTextField([defaultName](ui::UITextField& field) {
        field.setPlaceholder("file name");
        field.setText(defaultName);
    });
    // The prompt holds its actions, so a strong pointer captured in the OK handler would form a
    // cycle and keep the prompt alive.
    std::weak_ptr<ui::UIAlertController> weakPrompt = prompt;
    prompt->addAction(ui::UIAlertAction::create("OK", ui::UIAlertAction::Style::defaultStyle,
                                                [weakPrompt, defaultName, save](ui::UIAlertAction&) {
                                                    std::string name;
                                                    if (auto p = weakPrompt.lock(); p && !p->textFields().empty())
                                                        name = p->textFields().front()->text();
                                                    // A cleared field falls back to the name first
                                                    // offered.
                                                    if (name.empty()) name = defaultName;
                                                    save(name);
                                                }));
    prompt->addAction(ui::UIAlertAction::create("Cancel", ui::UIAlertAction::Style::cancel, [](ui::UIAlertAction&) {
        fnd::Log::writeLine("AudioUnitViewController::alertFileName() : Save action was canceled.");
    }));
    present(prompt, true);
}

void AudioUnitViewController::refuseFileName(const std::string& caption, const std::string& message,
                                             const std::string& name, std::function<void(const std::string&)> save) {
    // Presented once the refusal has gone: the prompt takes its place, with the name as typed.
    alert(caption, message, {}, [this, name, save = std::move(save)] {
        // The queue hop lets the alert's handler return before the next prompt is presented. Name
        // and callback are captured by value because both outlive this call.
        fnd::MainQueue::async([this, name, save] { alertFileName(name, save); });
    });
}

// Checks the name, then the destination, and writes only when both pass. A refusal leads back into
// this method through the prompt, so a corrected name goes through every check again.
void AudioUnitViewController::saveUserPreset(const std::string& name) {
    auto unit = audioUnit();
    if (!unit) return;
    const auto again = [this](const std::string& typed) { saveUserPreset(typed); };
    if (!isSafePresetName(name)) {
        refuseFileName("INVALID NAME", "A preset name must not contain '/' or begin with '.'.", name, again);
        return;
    }
    // The same path is checked and written.
    const std::string file = name + kPresetExtension;
    if (exists(locations_.documents + "/Presets/User/" + file)) {
        refuseFileName("FILE EXISTS", "The file already exists, please use another file name or delete the existing file.",
                       name, again);
        return;
    }
    // The unit gets the file name with its extension, not the full path tested above.
    auto saved = unit->saveUserPreset(file);
    if (saved) {
        showInfo("The current preset will be saved in the 'Presets/User' folder and can be managed there.");
    } else {
        showInfo("The preset could not be saved: " + saved.error().description + ".");
    }
}

// Applies the edit to the samplers first and then writes the file, so a failed write returns false
// while the samplers already play the edited state. editingPreset stays set, and a later update
// can commit again.
bool AudioUnitViewController::commitEditedPreset(const fnd::URL& file) {
    auto unit = audioUnit();
    if (!unit || !editingPreset) return false;
    // Both halves of the keyboard play the edited preset.
    const auto state = editingPreset->toDictionary();
    for (InstrumentSampler* sampler : {unit->getSampler1(), unit->getSampler2()})
        if (sampler) sampler->setFullState(state);
    InstrumentSampler* first = unit->getSampler1();
    if (!first) return false;
    // What is written is the first sampler's full state after the edit was applied, not the
    // editor's dictionary.
    auto written = fnd::PropertyList::writeFile(first->fullState(), file);
    if (!written) {
        safeprint("AudioUnitViewController::onHierarchyUpdate() : ERROR: Could not write '" + file.path() + "': " +
                  written.error().description);
        return false;
    }
    return true;
}

// The argument is ignored: the commit reads editingPreset, the object handed to the editor in
// prepare().
void AudioUnitViewController::onHierarchyUpdate(const std::shared_ptr<AU_Preset>& /*preset*/) {
    auto unit = audioUnit();
    if (!unit || !unit->getSampler1() || !editingPreset) return;
    const auto current = unit->getSampler1()->currentPresetURL();
    // A URL whose file has since disappeared is treated like no URL at all.
    if (!current || !exists(current->path())) {
        // No preset file behind the sampler: ask for a name and save the edited sampler state there.
        // A name refused comes back in the prompt, with the same save.
        auto save = std::make_shared<std::function<void(const std::string&)>>();
        *save = [this, weakSave = std::weak_ptr<std::function<void(const std::string&)>>(save)](const std::string& name) {
            const auto again = [strong = weakSave.lock()](const std::string& typed) {
                if (strong) (*strong)(typed);
            };
            if (!isSafePresetName(name)) {
                refuseFileName("INVALID NAME", "A preset name must not contain '/' or begin with '.'.", name, again);
                return;
            }
            // This file goes directly into the documents folder, not into Presets/User as in
            // saveUserPreset().
            const std::string path = locations_.documents + "/" + name + kPresetExtension;
            if (exists(path)) {
                refuseFileName("FILE EXISTS",
                               "The file already exists, please use another file name or delete the existing file.", name,
                               again);
                return;
            }
            showInfo(commitEditedPreset(fnd::URL::fileURL(path)) ? "The preset was saved to documents."
                                                                 : "The preset could not be saved.");
        };
        alertFileName("Edit", [save](const std::string& name) { (*save)(name); });
        return;
    }
    // With a preset file behind the sampler no name is asked for. The result goes to one fixed
    // path in documents, without an existence check, and the sampler's own preset file is not the
    // target.
    showInfo(commitEditedPreset(fnd::URL::fileURL(locations_.documents + "/Edited.aupreset")) ? "The preset was saved to documents."
                                                                                              : "The preset could not be saved.");
}

// Dropping the copy is enough to cancel, because the samplers are not touched before a commit.
void AudioUnitViewController::onHierarchyCancel() { editingPreset.reset(); }

}  // namespace zq
