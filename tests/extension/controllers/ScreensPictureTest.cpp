// Pictures of the two screens as a user sees them: the browser with open folders, and the editor
// with a value being typed. Written to $ZQ_SCREENSHOT_DIR when set (docs/ keeps copies), else to a
// temporary folder; the checks make sure each row's name and the typed value are written where their labels lie.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "extension/controllers/FileViewControllerPresets.h"
#include "extension/controllers/HierarchyViewController.h"
#include "platform/coregraphics/CairoContext.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/uikit/Render.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/uikit/UIWindow.h"
#include "shared/midi/Globals.h"
#include "tests/shared/ui/FileTreeFixtures.h"

namespace zq {
namespace {

using zqtest::TempFolder;

std::string pictureFolder(const TempFolder& fallback) {
    const char* dir = std::getenv("ZQ_SCREENSHOT_DIR");
    return dir && *dir ? dir : fallback.path;
}

// Share of pixels in a band that differ from the background: something was drawn there.
double inked(cg::CairoContext& ctx, int y0, int y1) {
    auto* s = ctx.surface();
    cairo_surface_flush(s);
    const int stride = cairo_image_surface_get_stride(s), width = cairo_image_surface_get_width(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const std::uint32_t bg = *reinterpret_cast<const std::uint32_t*>(data + y0 * stride);
    int count = 0, total = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < width; ++x, ++total)
            count += *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) != bg;
    return double(count) / total;
}

// Pixels inside `rect` (points of `view`, drawn at `scale`) that differ clearly from the one at its right end:
// writing on a label, whose text starts at its left.
int writtenIn(cg::CairoContext& ctx, const ui::UIView& label, const ui::UIView& view, double scale) {
    const auto rect = label.convert(label.bounds(), &view);
    const auto ground = ctx.pixel(int((rect.maxX() - 2) * scale), int(rect.midY() * scale));
    int count = 0;
    for (int y = int(rect.minY() * scale); y < int(rect.maxY() * scale); ++y)
        for (int x = int(rect.minX() * scale); x < int(rect.maxX() * scale); ++x) {
            const auto p = ctx.pixel(x, y);
            count += std::abs(p.r - ground.r) + std::abs(p.g - ground.g) + std::abs(p.b - ground.b) > 0.3;
        }
    return count;
}

TEST(ScreensPicture, BrowserWithOpenFoldersAndEditorWithARowInEdit) {
    fnd::MainQueue::drain();
    TempFolder docs, out;
    const std::string folder = pictureFolder(out);
    docs.make("Presets/Factory/Concert Grand.aupreset", std::string(4210, 'x'));
    docs.make("Presets/Factory/Upright.fullstate", std::string(18211, 'x'));
    docs.make("Presets/Factory/Vintage/info.txt", "Pianos recorded in 1962, warm and slightly detuned.");
    docs.make("Presets/Factory/Vintage/Felt.aupreset", std::string(3120, 'x'));
    docs.make("Presets/Factory/Vintage/Tape/Wobble.aupreset", std::string(2980, 'x'));
    docs.make("Presets/Factory/Vintage/Tape/readme.pdf");
    docs.make("Presets/Factory/Bright/Stage.aupreset", std::string(5100, 'x'));
    auto& files = fnd::FileManager::defaultManager();
    files.overrideURLs(fnd::SearchPathDirectory::documentDirectory, std::vector<fnd::URL>{fnd::URL::fileURL(docs.path, true)});

    auto window = std::make_shared<ui::UIWindow>(cg::CGRect{0, 0, 800, 600});
    auto root = std::make_shared<ui::UIViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();

    auto browser = std::make_shared<FileViewControllerPresets>();
    root->present(browser, false);
    fnd::MainQueue::drain();
    auto& table = *browser->fileTableView;
    // Rows: Bright, Concert Grand, Upright, Vintage; open Vintage, then its Tape folder.
    table.tapRow({0, 3});
    table.tapRow({0, 5});
    fnd::MainQueue::drain();
    ASSERT_EQ(table.numberOfRows(0), 9);
    auto browserPicture = ui::renderToContext(*browser->view(), 2);
    ASSERT_TRUE(browserPicture);
    EXPECT_GT(inked(*browserPicture, 2 * 60, 2 * 420), 0.02);
    // Each row's name is written where its label lies (the info row's text in its only label).
    for (int row = 0; row < table.numberOfRows(0); ++row) {
        auto cell = table.cellForRow({0, row});
        ASSERT_TRUE(cell);
        const auto& parts = cell->contentView()->subviews();
        const auto& name = cell->reuseIdentifier() == "FolderInfoItem" ? parts.at(0) : parts.at(2);
        if (name->convert(name->bounds(), browser->view().get()).maxY() > browser->view()->bounds().maxY()) continue;
        EXPECT_GT(writtenIn(*browserPicture, *name, *browser->view(), 2), 40) << "row " << row << " "
                                                                               << cell->reuseIdentifier();
    }
    EXPECT_TRUE(ui::renderToPNG(*browser->view(), folder + "/preset-browser.png", 2));

    // A preset row swiped open: its Delete button at the row's end, written, clear of the export button
    // that slid over with the row; then the confirmation its click asks for, over the browser.
    table.revealDeleteButton({0, 1});
    browser->view()->layoutIfNeeded();
    auto swiped = table.cellForRow({0, 1});
    ASSERT_TRUE(swiped && swiped->swipeDeleteButton());
    const auto& del = *swiped->swipeDeleteButton();
    const auto& exportButton = *swiped->contentView()->subviews().at(4);
    const auto delRect = del.convert(del.bounds(), browser->view().get());
    EXPECT_LE(exportButton.convert(exportButton.bounds(), browser->view().get()).maxX(), delRect.minX());
    EXPECT_EQ(delRect.maxX(), browser->view()->bounds().maxX());
    auto deletePicture = ui::renderToContext(*browser->view(), 2);
    ASSERT_TRUE(deletePicture);
    EXPECT_GT(writtenIn(*deletePicture, del, *browser->view(), 2), 40);
    EXPECT_TRUE(ui::renderToPNG(*browser->view(), folder + "/preset-browser-delete.png", 2));
    const_cast<ui::UIButton&>(del).tap();
    fnd::MainQueue::drain();
    auto* alert = dynamic_cast<ui::UIAlertController*>(root->topPresentedController());
    ASSERT_NE(alert, nullptr);
    window->layoutIfNeeded();
    EXPECT_TRUE(ui::renderToPNG(*window, folder + "/preset-browser-delete-confirm.png", 2));
    alert->triggerAction("Cancel");
    fnd::MainQueue::drain();
    EXPECT_TRUE(std::filesystem::exists(docs.path + "/Presets/Factory/Concert Grand.aupreset"));
    root->dismiss(false);
    fnd::MainQueue::drain();

    auto preset = AU_Preset::create();
    auto editor = std::make_shared<HierarchyViewController>();
    editor->setPreset(preset);
    root->present(editor, false);
    fnd::MainQueue::drain();
    auto& rows = *editor->hierarchyView;
    int instrument = 0, gain = 0;
    for (std::size_t i = 0; i < rows.expandedList.items.size(); ++i) {
        if (rows.expandedList.items[i].object == preset->Instrument) instrument = int(i);
        if (rows.expandedList.items[i].object == preset->gain) gain = int(i);
    }
    rows.layoutIfNeeded();
    rows.tapRow({0, instrument});
    fnd::MainQueue::drain();
    // Edit the first value inside the opened branch, so the picture shows the indentation.
    int edited = -1;
    for (std::size_t i = std::size_t(instrument) + 1; i < rows.expandedList.items.size() && edited < 0; ++i)
        if (valueText(*rows.expandedList.items[i].object) != "[object]") edited = int(i);
    if (edited < 0) edited = gain;
    rows.tapRow({0, edited});
    fnd::MainQueue::drain();
    editor->textField->becomeFirstResponder();
    editor->textField->setText("");
    const std::string typed =
        dynamic_cast<AU_String*>(rows.currentObject.get()) ? "Concert Grand Instrument" : "0.75";
    editor->textField->insertText(typed);
    EXPECT_EQ(editor->textField->text(), typed);
    EXPECT_TRUE(ui::renderToPNG(*editor->view(), folder + "/preset-editor.png", 2));
    auto editorPicture = ui::renderToContext(*editor->view(), 2);
    EXPECT_GT(inked(*editorPicture, 2 * 100, 2 * 500), 0.02);
    // The value being typed is written in the field.
    EXPECT_GT(writtenIn(*editorPicture, *editor->textField, *editor->view(), 2), 40);
    root->dismiss(false);
    fnd::MainQueue::drain();
    files.overrideURLs(fnd::SearchPathDirectory::documentDirectory, std::nullopt);
}

}  // namespace
}  // namespace zq
