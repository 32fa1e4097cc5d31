// The web view: decisions asked and answered once, PDF documents shown page by page and drawn lazily,
// outside pages handed to xdg-open as one argument, and bad input met with a notice.

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/FrameCompositor.h"
#include "platform/uikit/Render.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIEvent.h"
#include "platform/uikit/UIWindow.h"
#include "platform/webkit/WKWebView.h"
#include "tests/support/WebFixtures.h"

namespace {

using wk::WebURL;
using wk::WKWebView;
using zq::test::TempDir;

// Answers with a fixed policy, or keeps the handlers to answer later (or never, or twice).
class ScriptedDelegate : public wk::WKNavigationDelegate, public wk::WKUIDelegate {
public:
    enum class Mode { allow, cancel, keep, twice } actionMode = Mode::allow, responseMode = Mode::allow;
    std::vector<wk::ActionDecisionHandler> keptActions;
    std::vector<wk::ResponseDecisionHandler> keptResponses;
    std::vector<std::string> actions, responses, windows;

    void decidePolicyFor(WKWebView&, const wk::WKNavigationAction& a, wk::ActionDecisionHandler h) override {
        actions.push_back(a.request.url ? a.request.url->absoluteString() : "<none>");
        answer(actionMode, h, keptActions, wk::WKNavigationActionPolicy::allow, wk::WKNavigationActionPolicy::cancel);
    }
    void decidePolicyFor(WKWebView&, const wk::WKNavigationResponse& r, wk::ResponseDecisionHandler h) override {
        responses.push_back(r.response.url ? r.response.url->absoluteString() : "<none>");
        answer(responseMode, h, keptResponses, wk::WKNavigationResponsePolicy::allow,
               wk::WKNavigationResponsePolicy::cancel);
    }
    std::shared_ptr<WKWebView> createWebViewWith(WKWebView&, const wk::WKWebViewConfiguration&,
                                                 const wk::WKNavigationAction& a, const wk::WKWindowFeatures&) override {
        windows.push_back(a.request.url ? a.request.url->absoluteString() : "<none>");
        return nullptr;
    }

private:
    template <typename H, typename P>
    static void answer(Mode m, H& h, std::vector<H>& kept, P allow, P cancel) {
        if (m == Mode::keep) kept.push_back(std::move(h));
        else if (m == Mode::twice) {
            h(allow);
            h(allow);
        } else {
            h(m == Mode::allow ? allow : cancel);
        }
    }
};

class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        pdf = dir / "doc.pdf";
        zq::test::writeTestPDF(pdf, 3, "https://example.invalid/from-the-pdf");
        ui::UIApplication::setOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
        view = std::make_shared<WKWebView>(ui::CGRect(0, 0, 400, 300));
        view->navigationDelegate = &delegate;
        view->uiDelegate = &delegate;
    }
    void TearDown() override { ui::UIApplication::setOpener({}); }

    TempDir dir{"webview"};
    std::string pdf;
    std::vector<std::string> opened;
    ScriptedDelegate delegate;
    std::shared_ptr<WKWebView> view;
    fnd::LogCapture log;
};

TEST_F(WebViewTest, PdfFileIsShownPageByPageAfterBothDecisions) {
    view->load(wk::URLRequest(WebURL::fileURL(pdf)));
    ASSERT_TRUE(view->document());
    EXPECT_EQ(view->document()->pageCount(), 3);
    EXPECT_NE(view->document()->text(1).find("Page 2"), std::string::npos);
    EXPECT_EQ(delegate.actions.size(), 1u);
    EXPECT_EQ(delegate.responses.size(), 1u);
    const auto& c = view->decisionCounts();
    EXPECT_EQ(c.actionsAsked, 1);
    EXPECT_EQ(c.actionsAnswered, 1);
    EXPECT_EQ(c.responsesAsked, 1);
    EXPECT_EQ(c.responsesAnswered, 1);
    EXPECT_EQ(c.repeated + c.dropped, 0);
    // Pages stack downwards, each as wide as the view less its margins; the content scrolls.
    const auto frames = view->pageFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_GT(frames[1].origin.y, frames[0].origin.y + frames[0].size.height);
    EXPECT_NEAR(frames[0].size.height / frames[0].size.width, 595.0 / 420.0, 1e-6);
    EXPECT_GT(view->scrollView().contentSize().height, 3 * frames[0].size.height);
}

TEST_F(WebViewTest, PagesAreDrawnWhenVisibleAndKeptForTheNextFrame) {
    view->load(wk::URLRequest(WebURL::fileURL(pdf)));
    ASSERT_TRUE(view->document());
    auto first = ui::renderToContext(*view);
    EXPECT_EQ(view->pagesRendered(), 1);  // only the first page is in view
    // Ink of "Page 1" near the top-left of the first page: dark pixels.
    int dark = 0;
    for (int y = 20; y < 80; ++y)
        for (int x = 20; x < 200; ++x) dark += first->pixel(x, y).r < 0.3;
    EXPECT_GT(dark, 50);
    ui::renderToContext(*view);
    EXPECT_EQ(view->pagesRendered(), 1);  // from the cache
    view->scrollToPage(2);
    ui::renderToContext(*view);
    EXPECT_EQ(view->pagesRendered(), 2);  // page 3 only (page 2 lies between, out of view)
    // Zooming lays the pages out again at the new size and draws them anew.
    const double before = view->pageFrames()[0].size.width;
    view->setPageZoom(2);
    EXPECT_NEAR(view->pageFrames()[0].size.width, 2 * before, 1e-6);
    ui::renderToContext(*view);
    EXPECT_GE(view->pagesRendered(), 3);
    view->setPageZoom(1000);
    EXPECT_EQ(view->pageZoom(), 8);
}

TEST_F(WebViewTest, EveryHandlerIsAnsweredOnceWhateverTheDelegateDoes) {
    // Answered twice: the second answer is ignored and logged.
    delegate.actionMode = ScriptedDelegate::Mode::twice;
    view->load(wk::URLRequest(WebURL::fileURL(pdf)));
    EXPECT_EQ(view->decisionCounts().repeated, 1);
    EXPECT_EQ(view->decisionCounts().responsesAsked, 1);  // the navigation went on once
    EXPECT_TRUE(log.contains("called again"));

    // Answered later: the navigation waits for it.
    delegate.actionMode = ScriptedDelegate::Mode::keep;
    auto second = std::make_shared<WKWebView>(ui::CGRect(0, 0, 400, 300));
    second->navigationDelegate = &delegate;
    second->load(wk::URLRequest(WebURL::fileURL(pdf)));
    EXPECT_FALSE(second->document());
    ASSERT_EQ(delegate.keptActions.size(), 1u);
    delegate.keptActions[0](wk::WKNavigationActionPolicy::allow);
    EXPECT_TRUE(second->document());

    // Never answered: released, it counts as cancel with a log line.
    auto third = std::make_shared<WKWebView>(ui::CGRect(0, 0, 400, 300));
    third->navigationDelegate = &delegate;
    third->load(wk::URLRequest(WebURL::fileURL(pdf)));
    delegate.keptActions.clear();
    EXPECT_EQ(third->decisionCounts().dropped, 1);
    EXPECT_FALSE(third->document());
    EXPECT_TRUE(log.contains("never called"));

    // A request without a URL is still decided (once), and nothing loads.
    delegate.actionMode = ScriptedDelegate::Mode::allow;
    const auto asked = view->decisionCounts().actionsAsked;
    view->load(wk::URLRequest());
    EXPECT_EQ(view->decisionCounts().actionsAsked, asked + 1);
    EXPECT_EQ(delegate.actions.back(), "<none>");
}

TEST_F(WebViewTest, AnAnswerAfterTheViewIsGoneOrALaterLoadDoesNothing) {
    delegate.actionMode = ScriptedDelegate::Mode::keep;
    view->load(wk::URLRequest(WebURL::fileURL(pdf)));
    view->load(wk::URLRequest(WebURL("https://example.invalid/later")));
    ASSERT_EQ(delegate.keptActions.size(), 2u);
    delegate.keptActions[0](wk::WKNavigationActionPolicy::allow);  // superseded
    EXPECT_FALSE(view->document());
    view.reset();
    delegate.keptActions[1](wk::WKNavigationActionPolicy::allow);  // the view is gone
    EXPECT_TRUE(opened.empty());
}

TEST_F(WebViewTest, OutsidePagesGoToTheBrowserAndTheViewSaysWhere) {
    view->load(wk::URLRequest(WebURL::fileURL(pdf)));
    view->activateLink(WebURL("https://example.invalid/news"));
    ASSERT_EQ(opened, std::vector<std::string>{"https://example.invalid/news"});
    // A link out of the document is said over it; the document stays.
    EXPECT_TRUE(view->document());
    EXPECT_NE(view->bannerText().find("opened in your web browser"), std::string::npos);
    EXPECT_EQ(view->bannerAddress(), "https://example.invalid/news");
    EXPECT_EQ(log.text().find("opened \"https://example.invalid/news\""), log.text().rfind("opened"));
    // A refused response leaves the view as it was.
    view->load(wk::URLRequest(WebURL::fileURL(pdf)));
    delegate.responseMode = ScriptedDelegate::Mode::cancel;
    view->activateLink(WebURL("https://example.invalid/other"));
    EXPECT_TRUE(view->document());
    EXPECT_EQ(opened.size(), 1u);
    // A link asking for a new window goes to the UI delegate alone.
    delegate.responseMode = ScriptedDelegate::Mode::allow;
    const auto asked = view->decisionCounts().actionsAsked;
    view->activateLink(WebURL("https://example.invalid/popup"), true);
    EXPECT_EQ(delegate.windows, std::vector<std::string>{"https://example.invalid/popup"});
    EXPECT_EQ(view->decisionCounts().actionsAsked, asked);
    EXPECT_EQ(opened.size(), 1u);
    // Loaded with no document shown, the page is said in the view itself.
    auto bare = std::make_shared<WKWebView>(ui::CGRect(0, 0, 400, 300));
    bare->load(wk::URLRequest(WebURL("https://example.invalid/news")));
    EXPECT_NE(bare->notice().find("https://example.invalid/news"), std::string::npos);
    EXPECT_EQ(bare->bannerText(), "");
}

// The notice over the document hides the page beneath it: where it shows neither its text nor its
// buttons its pixels are its colour, whichever way the window draws the frame (whole when it
// appears, a button alone when Copy is pressed, whole again when the pages scroll or zoom beneath).
TEST_F(WebViewTest, TheNoticeOverTheDocumentHidesThePage) {
    auto window = std::make_shared<ui::UIWindow>(ui::CGRect(0, 0, 400, 300));
    window->addSubview(view);
    view->load(wk::URLRequest(WebURL::fileURL(pdf)));
    ASSERT_TRUE(view->document());
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 300);
    ui::FrameCompositor compositor;
    compositor.setTarget(target, 1);
    compositor.drawFrame(*window);
    view->activateLink(WebURL("https://example.invalid/news"));
    ASSERT_FALSE(view->bannerText().empty());
    const auto banner = view->subviews().back();
    ASSERT_TRUE(banner->backgroundColor());
    const ui::CGRect box = banner->frame();
    ASSERT_GT(box.size.width, 300);
    // The colour alone, opaque, as the window's pixels hold it.
    ui::UIView swatch(ui::CGRect(0, 0, 1, 1));
    swatch.setBackgroundColor(banner->backgroundColor()->withAlphaComponent(1));
    auto alone = ui::renderToContext(swatch);
    cairo_surface_flush(alone->surface());
    std::uint32_t colour;
    std::memcpy(&colour, cairo_image_surface_get_data(alone->surface()), 4);
    // Below the address and left of the buttons: the box's own background over the page's text.
    const int x0 = int(box.minX()) + 2, x1 = int(box.minX()) + 110, y0 = int(box.minY()) + 62, y1 = int(box.maxY()) - 2;
    const double copyX = box.maxX() - 12 - 96 - 8 - 70, buttonY = box.maxY() - 8 - 16;
    struct Step {
        const char* what;
        std::function<void()> act;
    } steps[] = {
        {"shown", [] {}},
        {"Copy pressed",
         [&] {
             window->sendTouchBegan(1, {copyX, buttonY}, 1);
             window->sendTouchEnded(1, {copyX, buttonY}, 1.05);
         }},
        {"pages scrolled beneath", [&] { view->scrollView().scrollBy(0, 230); }},
        {"pages zoomed beneath", [&] { view->setPageZoom(1.5); }},
    };
    for (const auto& step : steps) {
        step.act();
        compositor.drawFrame(*window);
        cairo_surface_flush(target);
        const int stride = cairo_image_surface_get_stride(target);
        int other = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                std::uint32_t p;
                std::memcpy(&p, cairo_image_surface_get_data(target) + y * stride + x * 4, 4);
                other += p != colour;
            }
        EXPECT_EQ(other, 0) << step.what << ": pixels of the notice that are not its colour";
    }
    EXPECT_EQ(ui::UIApplication::clipboardText(), "https://example.invalid/news");
    cairo_surface_destroy(target);
}

TEST_F(WebViewTest, TappingALinkInTheDocumentFollowsIt) {
    view->load(wk::URLRequest(WebURL::fileURL(pdf)));
    ASSERT_TRUE(view->document());
    const auto links = view->document()->links(0);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].uri, "https://example.invalid/from-the-pdf");
    // The link's centre in view points.
    const auto f = view->pageFrames()[0];
    const double k = f.size.width / view->document()->pageSize(0).width;
    const ui::CGPoint p{f.origin.x + (links[0].rect.midX()) * k, f.origin.y + links[0].rect.midY() * k};
    auto touches = ui::touchAt(*view, p);
    view->touchesEnded(touches, nullptr);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/from-the-pdf"});
}

TEST_F(WebViewTest, BadInputGivesALogLineAndANotice) {
    const std::string broken = dir / "broken.pdf";
    std::ofstream(broken) << "%PDF-1.4 this is not a document";
    const std::string empty = dir / "empty.pdf";
    std::ofstream(empty) << "";
    // A document of twelve pages whose start is garbled: the library rebuilds its table of pages, and some
    // of them cannot be had. It is a damaged file, not a document that lacks a page.
    const std::string garbled = dir / "garbled.pdf";
    zq::test::writeTestPDF(garbled, 12);
    {
        std::fstream file(garbled, std::ios::in | std::ios::out | std::ios::binary);
        for (int i = 9; i < 2000; ++i) file.seekp(i), file.put(char(i * 7 + 3));
    }
    struct Case {
        std::string url;
        std::string logged;
    } cases[] = {
        {WebURL::fileURL(broken).absoluteString(), "cannot show"},
        {WebURL::fileURL(empty).absoluteString(), "cannot show"},
        {WebURL::fileURL(garbled).absoluteString(), "no readable PDF document: the file is damaged (its page "},
        {WebURL::fileURL(dir / "missing.pdf").absoluteString(), "no such file"},
        {"ftp://example.invalid/file.pdf", "only file, http and https"},
        {"javascript:alert(1)", "only file, http and https"},
        {"no scheme at all", "only file, http and https"},
    };
    for (const auto& c : cases) {
        log.clear();
        view->load(wk::URLRequest(WebURL(c.url)));
        EXPECT_FALSE(view->document()) << c.url;
        EXPECT_TRUE(log.contains(c.logged)) << c.url << "\n" << log.text();
        EXPECT_EQ(view->decisionCounts().actionsAsked, view->decisionCounts().actionsAnswered);
    }
    EXPECT_TRUE(opened.empty());
}

TEST(WebURLTest, PartsOfAddresses) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* path;
        const char* ext;
    } cases[] = {
        {"https://example.invalid/a/b.PDF?x=1#top", "https", "/a/b.PDF", "PDF"},
        {"http://example.invalid", "http", "/", ""},
        {"file:///tmp/My%20Manual.pdf", "file", "/tmp/My Manual.pdf", "pdf"},
        {"https://example.invalid/dir.v2/.hidden", "https", "/dir.v2/.hidden", ""},
        {"HTTPS://example.invalid/song.m4a", "https", "/song.m4a", "m4a"},
        {"-x https://example.invalid", "", "-x https://example.invalid", "invalid"},
    };
    for (const auto& c : cases) {
        const WebURL u(c.url);
        EXPECT_EQ(u.scheme(), c.scheme) << c.url;
        EXPECT_EQ(u.path(), c.path) << c.url;
        EXPECT_EQ(u.pathExtension(), c.ext) << c.url;
    }
    EXPECT_EQ(WebURL::fileURL("/a b/\"q\".pdf").path(), "/a b/\"q\".pdf");
}

// The real opener: xdg-open started without a shell, the address as its one argument.
TEST(WebViewBrowserTest, AddressesReachXdgOpenUnchangedAsOneArgument) {
    zq::test::FakeXdgOpen fake;
    ui::UIApplication::setOpener({});
    const std::string marker = (fake.dir() / "ran").string();
    const std::vector<std::string> urls = {
        "https://example.invalid/a page with spaces",
        "https://example.invalid/q?x=\"1\"&y='2'",
        "https://example.invalid/$(touch " + marker + ")",
        "https://example.invalid/`touch " + marker + "`;touch " + marker,
        "https://example.invalid/-leading-dash",
    };
    auto view = std::make_shared<WKWebView>(ui::CGRect(0, 0, 400, 300));
    for (const auto& u : urls) view->activateLink(WebURL(u));
    // Not a web address: refused before anything starts, so "--help" can never become an option.
    view->activateLink(WebURL("--help"));
    EXPECT_FALSE(ui::UIApplication::shared().open("-e https://example.invalid"));
    std::vector<std::vector<std::string>> expected;
    for (const auto& u : urls) expected.push_back({u});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fake.calls(urls.size()), expected);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fake.calls(urls.size()).size(), urls.size());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
