// The whole instrument view as a user sees it: the panel with its knobs open and a piece playing,
// notes on the overlay and the info banner, drawn headless at 1x and 2x (the README's pictures).

#include <gtest/gtest.h>

#include "ControllerFixtures.h"
#include "platform/coregraphics/CairoContext.h"
#include "platform/foundation/Bundle.h"
#include "platform/uikit/Render.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

class InstrumentViewPicture : public test::ControllerTest {};

TEST_F(InstrumentViewPicture, PanelNotesAndBanner) {
    cg::UIImage::clearNamedCache();
    ZOVQuintaraViewBase::setResourceBundle(fnd::Bundle::atPath(fs::path(ZQ_STAGED_RESOURCES).parent_path().string()));
    resources.addPiece("Etude.mid", 16);
    auto vc = makeController();
    auto unit = bind(vc);
    ASSERT_TRUE(unit);
    auto& model = *vc->mainView->baseClass;
    model.isPanelVisible = true;
    vc->onZOVQuintaraViewOption(1128, 0);
    model.progress = 0.35;

    vc->showInfo("The preset was saved to documents.");
    seconds(1.2);
    for (std::uint8_t key : {48, 55, 60, 64, 67, 72, 76, 79}) {
        std::vector<std::uint8_t> on{static_cast<std::uint8_t>(0x90 | (key % 4)), key, static_cast<std::uint8_t>(60 + key / 2)};
        unit->monitor().addMonitoring(AUMIDIEventEx(au::AURenderEventMIDI, on.data(), 3, 0));
    }
    ticks(1);
    ticks(8);
    ASSERT_GT(vc->noteAnimationView->baseClass->animators->getCount(), 0);
    ASSERT_GT(vc->infoView->alpha(), 0.5);

    const char* root = std::getenv("ZQ_TEST_BINARY_DIR");
    const fs::path out = fs::path(root ? root : fs::temp_directory_path().string()) / "controller-renders";
    fs::create_directories(out);
    for (cg::CGFloat scale : {1.0, 2.0}) {
        const std::string file = (out / (std::string("instrument-view") + (scale == 2 ? "@2x" : "") + ".png")).string();
        ASSERT_TRUE(ui::renderToPNG(*window, file, scale)) << file;
        const auto img = cg::UIImage::contentsOfFile(file);
        ASSERT_TRUE(img) << file;
        EXPECT_EQ(img->pixelWidth(), int(window->bounds().width() * scale));
        // The banner's middle is drawn (opaque), above the panel.
        const auto b = vc->infoView->frame();
        EXPECT_GT(cg::CairoContext::pixelOf(img->surface(), int(b.minX() * scale + 6), int(b.midY() * scale)).a, 0.5) << file;
    }
}

}  // namespace
}  // namespace zq
