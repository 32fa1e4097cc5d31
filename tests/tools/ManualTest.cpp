// The manual: its markup, the pieces and buttons it names against what the program has, and the staged
// manual.pdf as the help screen shows it (page count, title, section titles), laid out the same way on every run.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <fstream>
#include <map>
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

// A name as words: lower-case letters and digits, everything else a gap ("é" counts as "e").
std::vector<std::string> wordsOf(std::string text) {
    for (std::size_t at; (at = text.find("\xc3\xa9")) != std::string::npos;) text.replace(at, 2, "e");
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// The blocks from the heading (or subheading) `title` up to the next heading of its level or above.
std::vector<ManualBlock> section(const std::vector<ManualBlock>& blocks, K kind, const std::string& title) {
    std::vector<ManualBlock> out;
    bool in = false;
    for (const auto& b : blocks) {
        if (in && (b.kind == K::heading || (kind == K::subheading && b.kind == K::subheading))) break;
        if (in) out.push_back(b);
        in = in || (b.kind == kind && b.text == title);
    }
    return out;
}

// Every piece the manual lists is in the staged collection, and every piece of the collection is listed,
// each once: an item "**Composer**: Title" names the file "Composer - Title.mid" word for word. Around the
// list, a composer named in the player's section ("Beethoven's ...") must be one of the collection's.
TEST_F(StagedManual, NamesThePiecesOfTheCollectionAndNoOthers) {
    std::map<std::vector<std::string>, std::string> pieces;  // the file's name as words -> the file
    std::set<std::string> composers;
    for (const auto& e : fs::directory_iterator(fs::path(ZQ_STAGED_RESOURCES) / "MIDI/Classical Piano")) {
        if (e.path().extension() != ".mid") continue;
        const std::string name = e.path().stem().string();
        pieces[wordsOf(name)] = name;
        composers.insert(name.substr(0, name.find(" - ")));
    }
    ASSERT_GE(pieces.size(), 12u);
    const auto list = section(*blocks, K::subheading, "The pieces of the collection");
    std::set<std::string> named;
    for (const auto& b : list) {
        if (b.kind != K::item) continue;
        const auto found = pieces.find(wordsOf(b.text));
        EXPECT_NE(found, pieces.end()) << "the manual names a piece the collection does not hold: " << b.text;
        if (found != pieces.end()) {
            EXPECT_TRUE(named.insert(found->second).second) << "named twice: " << b.text;
        }
    }
    for (const auto& [words, name] : pieces) EXPECT_EQ(named.count(name), 1u) << "the manual does not name " << name;
    for (const auto& b : section(*blocks, K::heading, "The MIDI-file player")) {
        for (std::size_t at = b.text.find("'s "); at != std::string::npos; at = b.text.find("'s ", at + 1)) {
            const auto from = b.text.find_last_of(" *\"(", at - 1);
            const std::string who = b.text.substr(from == std::string::npos ? 0 : from + 1, at - (from == std::string::npos ? 0 : from + 1));
            if (!who.empty() && std::isupper(static_cast<unsigned char>(who[0]))) {
                EXPECT_EQ(composers.count(who), 1u) << "the manual names " << who << ", who is not in the collection: " << b.text;
            }
        }
    }
}

// Each button of the window is described where the manual explains its screen: the host's toolbar, the
// settings and files screens, the instrument's bar and editor, the buttons a long press brings.
TEST_F(StagedManual, DescribesEveryButtonOfTheWindow) {
    struct Screen {
        const char* section;
        std::vector<std::string> buttons;
    };
    const std::vector<Screen> screens = {
        {"The host program Vozer", {"Instrument", "Settings", "Help", "Info", "Files", "Open", "Stop", "Close", "Cancel"}},
        {"The settings screen", {"Inputs", "Outputs", "Close"}},
        {"The help screen", {"Close"}},
        {"The bar below the panel", {"Stop", "Open", "Edit", "Update", "Cancel", "Close", "Notes", "Light", "Size"}},
        {"The panel", {"PRESETS", "MODELS"}},
    };
    for (const auto& screen : screens) {
        auto blocks_ = section(*blocks, K::heading, screen.section);
        if (blocks_.empty()) blocks_ = section(*blocks, K::subheading, screen.section);
        ASSERT_FALSE(blocks_.empty()) << "no section " << screen.section;
        std::string text;
        for (const auto& b : blocks_) text += b.text + "\n";
        for (const auto& button : screen.buttons)
            EXPECT_NE(text.find("**" + button + "**"), std::string::npos) << screen.section << " does not describe " << button;
    }
}

// Light's slider changes nothing in the program (the instrument's frame draws no light of its own): the manual
// promises no brightness for it.
TEST_F(StagedManual, SaysLightChangesNothing) {
    std::string light;
    auto bar = section(*blocks, K::heading, "The bar below the panel");
    if (bar.empty()) bar = section(*blocks, K::subheading, "The bar below the panel");
    for (const auto& b : bar)
        if (b.text.find("**Light**") != std::string::npos) light += b.text;
    ASSERT_FALSE(light.empty()) << "the manual does not describe Light";
    EXPECT_NE(light.find("nothing you see or hear changes"), std::string::npos) << light;
    for (const char* promise : {"bright", "dim", "darker", "lighter"})
        EXPECT_EQ(light.find(promise), std::string::npos) << "the manual promises \"" << promise << "\" for Light: " << light;
}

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
