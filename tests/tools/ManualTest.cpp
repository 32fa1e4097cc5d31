// The manual: its markup, and the staged manual.pdf as the help screen shows it (page count, title,
// section titles), laid out the same way on every run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/foundation/Dispatch.h"
#include "platform/uikit/Render.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIWindow.h"
#include "shared/ui/HelpViewController.h"
#include "tests/support/WebFixtures.h"
#include "tools/make_resources/Manual.h"
#include "tools/make_resources/ManualPictures.h"

namespace {

namespace fs = std::filesystem;
using zq::tools::ManualBlock;
using K = ManualBlock::Kind;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ManualMarkup, BlocksOfTheSource) {
    const auto blocks = zq::tools::parseManual(
        "% a comment\n= ZOV Quintara | Manual\n\n# First\nOne paragraph\ngoes on here.\n\n- item one\n  continued\n"
        "- item two\n## Sub\n@image panel The panel\n@link https://example.invalid/ More\n@pagebreak\n");
    ASSERT_TRUE(blocks) << blocks.error().description;
    struct Want {
        K kind;
        std::string text, extra;
    };
    const std::vector<Want> want = {
        {K::title, "ZOV Quintara", "Manual"},       {K::heading, "First", ""},
        {K::paragraph, "One paragraph goes on here.", ""}, {K::item, "item one continued", ""},
        {K::item, "item two", ""},                  {K::subheading, "Sub", ""},
        {K::image, "The panel", "panel"},           {K::link, "More", "https://example.invalid/"},
        {K::pageBreak, "", ""},
    };
    ASSERT_EQ(blocks->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*blocks)[i].kind, want[i].kind) << i;
        EXPECT_EQ((*blocks)[i].text, want[i].text) << i;
        EXPECT_EQ((*blocks)[i].extra, want[i].extra) << i;
    }
    const auto bad = zq::tools::parseManual("# Fine\n\n@video clip\n");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().description.find("line 3"), std::string::npos);
    // A picture nobody makes is an error, not a silent gap.
    zq::test::TempDir dir("manual");
    const auto missing = zq::tools::writeManual({{K::image, "", "nothing"}}, {}, dir / "m.pdf");
    EXPECT_FALSE(missing);
}

class StagedManual : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto source = zq::tools::parseManual(readFile(std::string(ZQ_RESOURCES_SOURCE_DIR) + "/manual/manual.txt"));
        ASSERT_TRUE(source);
        blocks = new std::vector<ManualBlock>(*source);
    }
    static void TearDownTestSuite() { delete blocks; }

    void SetUp() override {
        fnd::MainQueue::drain();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }
    void TearDown() override { fnd::MainQueue::drain(); }

    std::shared_ptr<zq::HelpViewController> showManual() {
        auto help = std::make_shared<zq::HelpViewController>();
        help->resourceBundle = fnd::Bundle::atPath(ZQ_HOST_BUNDLE);
        help->prepareInfo("ShowHelp");
        root->present(help, false);
        fnd::MainQueue::drain();
        help->view()->layoutIfNeeded();
        return help;
    }

    static inline std::vector<ManualBlock>* blocks = nullptr;
    std::shared_ptr<ui::UIWindow> window = std::make_shared<ui::UIWindow>(ui::CGRect{0, 0, 700, 900});
    std::shared_ptr<ui::UIViewController> root = std::make_shared<ui::UIViewController>();
};

TEST_F(StagedManual, IsTheLayoutOfTheSourceAndShowsThroughTheHelpScreen) {
    // Laid out again here: the same pages and the same bytes as the staged file.
    zq::test::TempDir dir("manual");
    const auto summary = zq::tools::writeManual(
        *blocks, [](const std::string& n) { return zq::tools::renderManualPicture(ZQ_EXTENSION_BUNDLE, n); },
        dir / "manual.pdf");
    ASSERT_TRUE(summary) << summary.error().description;
    const std::string staged = std::string(ZQ_HOST_BUNDLE) + "/Resources/manual.pdf";
    EXPECT_EQ(readFile(dir / "manual.pdf"), readFile(staged)) << "the staged manual is not the layout of the source";

    auto help = showManual();
    auto web = help->webView.lock();
    ASSERT_TRUE(web && web->document());
    const auto& doc = *web->document();
    EXPECT_EQ(doc.pageCount(), summary->pages);
    EXPECT_GE(doc.pageCount(), 4);
    EXPECT_EQ(doc.title(), "ZOV Quintara \xe2\x80\x94 Manual");
    std::string text;
    for (int i = 0; i < doc.pageCount(); ++i) text += doc.text(i) + "\n";
    const std::vector<std::string> sections = {"What ZOV Quintara is", "The panel", "The piano models",
                                               "Presets and the preset browser", "The MIDI-file player",
                                               "The host program Vozer", "MIDI connections", "Files",
                                               "Command line and settings"};
    EXPECT_EQ(summary->headings, sections);
    for (const auto& s : sections) EXPECT_NE(text.find(s), std::string::npos) << s;
    // The manual's one outside link is a live link.
    bool link = false;
    for (int i = 0; i < doc.pageCount(); ++i)
        for (const auto& l : doc.links(i)) link = link || l.uri == "https://jackaudio.org/";
    EXPECT_TRUE(link);
}

TEST_F(StagedManual, PageOneShowsTheTitle) {
    auto help = showManual();
    auto web = help->webView.lock();
    ASSERT_TRUE(web && web->document());
    fs::create_directories(ZQ_MANUAL_PAGES_DIR);
    // Every page as a picture, for a person to look at.
    for (int i = 0; i < web->document()->pageCount(); ++i) {
        web->scrollToPage(i);
        ASSERT_TRUE(ui::renderToPNG(*web, std::string(ZQ_MANUAL_PAGES_DIR) + "/page-" + std::to_string(i + 1) + ".png"));
    }
    web->scrollToPage(0);
    ASSERT_TRUE(ui::renderToPNG(*help->view(), std::string(ZQ_MANUAL_PAGES_DIR) + "/help-screen.png"));
    auto picture = ui::renderToContext(*web);
    ASSERT_GT(web->bounds().size.width, 600) << "the help screen fills the window";
    // The probe: page 1's title band in points of the page, mapped into the view.
    const auto frame = web->pageFrames()[0];
    const double k = frame.size.width / web->document()->pageSize(0).width;
    auto at = [&](double x, double y) {
        return picture->pixel(int(frame.origin.x + x * k), int(frame.origin.y + y * k));
    };
    // Night blue above the title, white below the band.
    const auto band = at(300, 40);
    EXPECT_NEAR(band.r, 0.10, 0.03);
    EXPECT_NEAR(band.b, 0.15, 0.03);
    const auto paper = at(300, 310);
    EXPECT_GT(paper.r + paper.g + paper.b, 2.9);
    // "ZOV" in violet, "Quintara" in white, side by side on the title line.
    int violet = 0, white = 0;
    for (double y = 125; y < 185; y += 1)
        for (double x = 64; x < 420; x += 1) {
            const auto p = at(x, y);
            if (p.r > 0.5 && p.b > 0.85 && p.g < 0.45) violet += x < 170;
            if (p.r > 0.9 && p.g > 0.9 && p.b > 0.9) white += x > 170;
        }
    EXPECT_GT(violet, 300);
    EXPECT_GT(white, 600);
}

}  // namespace
