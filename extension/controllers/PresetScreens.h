#pragma once
// The two screens the instrument's view controller opens for presets, as the controller sees them:
// the delegate protocols through which they report back, and what a destination screen takes from
// the controller when its segue runs. The screens themselves live elsewhere.

#include <cstdint>
#include <memory>
#include <string>

#include "shared/sampler/AU_Preset.h"

namespace zq {

// Reports of the preset browser.
class FileViewControllerPresetsDelegate {
public:
    virtual ~FileViewControllerPresetsDelegate() = default;
    virtual void onPresetFileSelect(std::int64_t index, const std::string& path) = 0;
    virtual void onPresetFileSave() = 0;
    virtual void onPresetFileImport() = 0;
    virtual void onPresetFileExport(const std::string& file) = 0;
};

// Reports of the sampler-preset tree editor.
class HierarchyViewControllerDelegate {
public:
    virtual ~HierarchyViewControllerDelegate() = default;
    virtual void onHierarchyElement(const std::string& path) = 0;
    virtual void onHierarchyUpdate(const std::shared_ptr<AU_Preset>& preset) = 0;
    virtual void onHierarchyCancel() = 0;
    virtual void onHierarchyEdit() = 0;
};

// What the preset browser takes when it is opened ("showPresets").
class PresetBrowserScreen {
public:
    virtual ~PresetBrowserScreen() = default;
    virtual void setPresetsDelegate(FileViewControllerPresetsDelegate* delegate) = 0;
};

// What the tree editor takes when it is opened ("showEditor"): its delegate and the tree to edit.
class PresetEditorScreen {
public:
    virtual ~PresetEditorScreen() = default;
    virtual void setHierarchyDelegate(HierarchyViewControllerDelegate* delegate) = 0;
    virtual void setPreset(std::shared_ptr<AU_Preset> preset) = 0;
};

}  // namespace zq
