// The help screen: which document an identifier shows, the navigation and response policies, no new
// windows, a reload on every appearance, and what it shows when the manual or the news page is missing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIWindow.h"
#include "shared/ui/HelpViewController.h"
#include "tests/support/WebFixtures.h"

namespace {

using wk::WebURL;
using zq::HelpViewController;
using zq::test::TempDir;

// Gives each test a window with a root controller, a resource folder with a two-page manual and an
// opener that notes addresses and starts no browser. ZQ_MAKER_URL is cleared for the test and put
// back afterwards, so the surrounding environment has no say in the results.
class HelpScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs whatever an earlier test left on the main queue before this test sets up its own
        // state.
        fnd::MainQueue::drain();
        std::filesystem::create_directories(dir.path() / "Resources");
        manual = (dir.path() / "Resources" / "manual.pdf").string();
        zq::test::writeTestPDF(manual, 2);
        bundle = fnd::Bundle::atPath(dir.path().string());
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        // The function holds a pointer to this fixture, so TearDown has to take it out again
        // before the fixture is gone. Returning true stands for a browser that accepted the
        // address.
        ui::UIApplication::setOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
        const char* old = std::getenv("ZQ_MAKER_URL");
        // The text is copied because the pointer from getenv need not stay valid once the variable
        // is changed. The optional tells a variable that was not set from one that was set to
        // empty text.
        oldMaker = old ? std::optional<std::string>(old) : std::nullopt;
        ::unsetenv("ZQ_MAKER_URL");
    }
    void TearDown() override {
        // Work still queued may call the opener, so the queue is emptied while that is in place.
        fnd::MainQueue::drain();
        ui::UIApplication::setOpener({});
        if (oldMaker) ::setenv("ZQ_MAKER_URL", oldMaker->c_str(), 1);
        else ::unsetenv("ZQ_MAKER_URL");
    }

    // A help screen presented as the host presents it; `which` empty: no identifier set.
    std::shared_ptr<HelpViewController> present(const std::string& which) {
        auto help = std::make_shared<HelpViewController>();
        // The bundle and the identifier are set before presenting, since the screen picks its
        // document when it appears. Draining the queue then finishes the work that presenting
        // posted, so the caller gets a screen that has already loaded.
        help->resourceBundle = bundle;
        if (!which.empty()) help->prepareInfo(which);
        root->present(help, true);
        fnd::MainQueue::drain();
        return help;
    }
    // The log lines of safeprint (posted to the main queue).
    std::vector<std::string> lines() {
        // Without this the delegate's lines would still be waiting on the queue and the log would
        // look too short.
        fnd::MainQueue::drain();
        auto l = log.lines();
        if (!l.empty() && l.back().empty()) l.pop_back();
        return l;
    }

    // Members are destroyed in reverse order, so the folder declared first is deleted last, after
    // the window and the screens that show files from it.
    TempDir dir{"help"};
    std::string manual;
    std::shared_ptr<fnd::Bundle> bundle;
    std::shared_ptr<ui::UIWindow> window = std::make_shared<ui::UIWindow>(ui::CGRect{0, 0, 800, 600});
    std::shared_ptr<ui::UIViewController> root = std::make_shared<ui::UIViewController>();
    std::vector<std::string> opened;
    std::optional<std::string> oldMaker;
    fnd::LogCapture log;
};

// ShowHelp loads the manual. ShowInfo, or no identifier at all, goes to the address in
// ZQ_MAKER_URL and puts a notice on screen if that is unset or no web address. An unknown
// identifier loads nothing and shows no notice, even when an address is set.
TEST_F(HelpScreen, TheIdentifierChoosesTheDocument) {
    struct Case {
        std::string which;
        const char* maker;  // ZQ_MAKER_URL, null: not set
        std::string request;  // "" when nothing is loaded
        std::string notice;   // part of the notice, "" for none
    } cases[] = {
        {"ShowHelp", nullptr, WebURL::fileURL(manual).absoluteString(), ""},
        {"ShowInfo", "https://example.invalid/news", "https://example.invalid/news", "your web browser"},
        {"", "https://example.invalid/news", "https://example.invalid/news", "your web browser"},
        {"ShowInfo", nullptr, "", "No news page is set"},
        {"ShowInfo", "not an address", "", "not a web address"},
        {"ShowElse", "https://example.invalid/news", "", ""},
    };
    for (const auto& c : cases) {
        // Every row sets or clears the variable, so the value of the row before cannot carry over.
        if (c.maker) ::setenv("ZQ_MAKER_URL", c.maker, 1);
        else ::unsetenv("ZQ_MAKER_URL");
        opened.clear();
        auto help = present(c.which);
        auto web = help->webView.lock();
        ASSERT_TRUE(web);
        EXPECT_EQ(web->navigationDelegate, help.get());
        EXPECT_EQ(web->uiDelegate, help.get());
        if (c.request.empty()) {
            EXPECT_TRUE(web->loadedRequests().empty()) << c.which;
        } else {
            // One request per appearance; a second would mean the screen loaded its document
            // twice.
            ASSERT_EQ(web->loadedRequests().size(), 1u) << c.which;
            const auto& r = web->loadedRequests()[0];
            EXPECT_EQ(r.url->absoluteString(), c.request);
            EXPECT_EQ(r.timeoutInterval, 60);
            EXPECT_EQ(r.cachePolicy, wk::URLRequest::CachePolicy::useProtocolCachePolicy);
        }
        // Only the manual becomes a document in the view. A news address counts as a request too,
        // but is handed to the browser.
        EXPECT_EQ(web->document() != nullptr, c.which == "ShowHelp") << c.which;
        if (c.notice.empty()) EXPECT_EQ(web->notice(), "") << c.which;
        else EXPECT_NE(web->notice().find(c.notice), std::string::npos) << c.which << ": " << web->notice();
        // Exactly one address goes out when the request starts with "https", and none for the file
        // address of the manual or an empty request.
        EXPECT_EQ(opened.size(), c.request.rfind("https", 0) == 0 ? 1u : 0u) << c.which;
        // The screen is taken down and the queue emptied so the root controller can present the
        // next one.
        help->dismiss(false);
        fnd::MainQueue::drain();
    }
}

// Asks the delegate directly, with no page loaded: ShowElse requests nothing, so the log holds
// only what these calls write. The extension is taken from the path without regard to case. No
// extension is allowed, .html is allowed but .htm is not, and in "a.pdf?x=file.zip" the query does
// not count, so pdf decides.
TEST_F(HelpScreen, ResponsesAreAllowedByTheirExtension) {
    auto help = present("ShowElse");
    auto web = help->webView.lock();
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.invalid/news", true},          {"https://example.invalid/manual.pdf", true},
        {"https://example.invalid/Manual.Pdf", true},    {"https://example.invalid/page.html", true},
        {"https://example.invalid/song.m4a", true},      {"https://example.invalid/pack.zip", false},
        {"https://example.invalid/page.htm", false},     {"https://example.invalid/index.php", false},
        {"https://example.invalid/a.pdf?x=file.zip", true},
    };
    for (const auto& c : cases) {
        log.clear();
        // Counts the answers, because the handler has to be called exactly once. It is checked
        // straight after the call, so the answer must come before decidePolicyFor returns; a later
        // one would also write to variables that no longer exist.
        int calls = 0;
        wk::WKNavigationResponsePolicy decision{};
        wk::WKNavigationResponse response;
        response.response.url = WebURL(c.url);
        help->decidePolicyFor(*web, response, [&](wk::WKNavigationResponsePolicy p) {
            ++calls;
            decision = p;
        });
        EXPECT_EQ(calls, 1) << c.url;
        EXPECT_EQ(decision == wk::WKNavigationResponsePolicy::allow, c.allowed) << c.url;
        // The path is logged without host or query, and refused addresses are logged just like
        // allowed ones.
        EXPECT_EQ(lines(), (std::vector<std::string>{"navigationResponse: ", WebURL(c.url).path()})) << c.url;
    }
    // Without a URL: one answer (cancel) and the fixed line alone.
    log.clear();
    int calls = 0;
    help->decidePolicyFor(*web, wk::WKNavigationResponse{}, [&](wk::WKNavigationResponsePolicy p) {
        ++calls;
        EXPECT_EQ(p, wk::WKNavigationResponsePolicy::cancel);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lines(), std::vector<std::string>{"navigationResponse: "});
    log.clear();
    calls = 0;
    // The same rule for the action policy: with no URL the answer is cancel, given once, and no
    // path follows the fixed line.
    help->decidePolicyFor(*web, wk::WKNavigationAction{}, [&](wk::WKNavigationActionPolicy p) {
        ++calls;
        EXPECT_EQ(p, wk::WKNavigationActionPolicy::cancel);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lines(), std::vector<std::string>{"navigationAction: "});
}

// What happens to each kind of address once the manual is shown, with every decision answered once.
TEST_F(HelpScreen, NavigationTable) {
    const std::string other = (dir.path() / "other.pdf").string();
    zq::test::writeTestPDF(other, 1);
    const std::string archive = (dir.path() / "notes.zip").string();
    // The content does not matter, since the decision goes by the extension; the file only has to
    // exist.
    std::ofstream(archive) << "PK";
    auto help = present("ShowHelp");
    auto web = help->webView.lock();
    ASSERT_TRUE(web->document());
    // What a link may lead to: shown replaces the document, unchanged means the response was
    // refused, browser hands the address out while the manual stays, and nothing is a request for
    // a new window, which is never opened.
    enum class Outcome { shown, unchanged, browser, nothing };
    struct Case {
        std::string url;
        bool newWindow;
        Outcome outcome;
        std::vector<std::string> logged;
    } cases[] = {
        {WebURL::fileURL(manual).absoluteString(), false, Outcome::shown,
         {"navigationAction: ", manual, "navigationResponse: ", manual}},
        {WebURL::fileURL(archive).absoluteString(), false, Outcome::unchanged,
         {"navigationAction: ", archive, "navigationResponse: ", archive}},
        {WebURL::fileURL(other).absoluteString(), false, Outcome::shown,
         {"navigationAction: ", other, "navigationResponse: ", other}},
        // The web view's own line is written at once; the delegate's lines wait for the main queue.
        {"https://example.invalid/news/index.html", false, Outcome::browser,
         {"WKWebView: opened \"https://example.invalid/news/index.html\" in the web browser",
          "navigationAction: ", "/news/index.html", "navigationResponse: ", "/news/index.html"}},
        {"https://example.invalid/pack.zip", false, Outcome::unchanged,
         {"navigationAction: ", "/pack.zip", "navigationResponse: ", "/pack.zip"}},
        {"https://example.invalid/popup", true, Outcome::nothing, {"createWebViewWith:", "/popup"}},
    };
    for (const auto& c : cases) {
        // Start each row from the manual.
        web->load(wk::URLRequest(WebURL::fileURL(manual)));
        fnd::MainQueue::drain();
        log.clear();
        opened.clear();
        const auto before = web->decisionCounts();
        const auto shownBefore = web->url();
        web->activateLink(WebURL(c.url), c.newWindow);
        const auto after = web->decisionCounts();
        // A link that wants a new window goes to createWebViewWith and asks for no policy. Any
        // other link asks for one action and one response, even when the response is then refused.
        const int decided = c.newWindow ? 0 : 1;
        EXPECT_EQ(after.actionsAsked - before.actionsAsked, decided) << c.url;
        EXPECT_EQ(after.actionsAnswered - before.actionsAnswered, decided) << c.url;
        EXPECT_EQ(after.responsesAsked - before.responsesAsked, decided) << c.url;
        EXPECT_EQ(after.responsesAnswered - before.responsesAnswered, decided) << c.url;
        // These are totals since the view was made and not differences, so a repeated or lost
        // answer in any earlier row would show as well.
        EXPECT_EQ(after.repeated + after.dropped, 0) << c.url;
        EXPECT_EQ(lines(), c.logged) << c.url;
        switch (c.outcome) {
        case Outcome::shown:
            ASSERT_TRUE(web->url());
            EXPECT_EQ(web->url()->absoluteString(), c.url);
            EXPECT_TRUE(web->document());
            break;
        case Outcome::unchanged:
        case Outcome::nothing:
            // The address must be the one from before the link was used, and nothing may go to the
            // browser: a refused archive is not passed on to it either.
            EXPECT_EQ(web->url()->absoluteString(), shownBefore->absoluteString()) << c.url;
            EXPECT_TRUE(web->document());
            EXPECT_TRUE(opened.empty());
            break;
        case Outcome::browser:
            // Said over the manual, which stays.
            EXPECT_EQ(opened, std::vector<std::string>{c.url});
            // The address appears in the banner over the document, not in the notice, which stays
            // empty.
            EXPECT_EQ(web->bannerAddress(), c.url);
            EXPECT_TRUE(web->document());
            EXPECT_EQ(web->notice(), "");
            break;
        }
    }
}

// Presents the same controller twice, unlike the other tests, which make a new one each time.
TEST_F(HelpScreen, EveryAppearanceReloadsAndExitCloses) {
    auto help = std::make_shared<HelpViewController>();
    help->resourceBundle = bundle;
    help->prepareInfo("ShowHelp");
    for (int i = 1; i <= 2; ++i) {
        root->present(help, true);
        fnd::MainQueue::drain();
        // The view keeps its request list between appearances, so it holds one request after the
        // first and two after the second. A screen that loaded only once would stay at one.
        EXPECT_EQ(help->webView.lock()->loadedRequests().size(), std::size_t(i));
        ASSERT_TRUE(help->buttonExit);
        help->buttonExit->sendActions(ui::UIControl::touchUpInside);
        fnd::MainQueue::drain();
        EXPECT_EQ(root->presentedViewController(), nullptr);
    }
}

// A link out of the manual with no web browser to take it: the manual stays on the page the reader was on,
// a notice over it gives the link's address, which its Copy button puts on the clipboard; Backspace (as
// Escape, Return or Close) takes the notice away and leaves the manual where it was.
TEST_F(HelpScreen, ALinkWithoutABrowserIsSaidOverTheManualWhichStaysOnItsPage) {
    // Replaces the two-page manual before the screen opens, as this test needs more pages and a
    // link address in them.
    zq::test::writeTestPDF(manual, 4, "https://jackaudio.org/");
    // Still notes the address but returns false, which the view takes as no browser having
    // started.
    ui::UIApplication::setOpener([this](const std::string& url) {
        opened.push_back(url);
        return false;
    });
    auto help = present("ShowHelp");
    auto web = help->webView.lock();
    ASSERT_TRUE(web && web->document());
    // Moves away from the top, so that a reload or a jump to the start would change the offset. At
    // offset 0 neither could be seen, which is why the next check asks for more than 0.
    web->scrollToPage(2);
    const auto offset = web->scrollView().contentOffset();
    ASSERT_GT(offset.y, 0);
    const std::string address = "https://jackaudio.org/";
    struct Case {
        const char* what;
        std::function<void()> dismiss;
    } cases[] = {
        {"Backspace", [&] { window->sendKey(ui::UIKey::backspace); }},
        {"Escape", [&] { window->sendKey(ui::UIKey::escape); }},
        {"a tap on its Close", [&] {
             // The banner is the view's second subview, with Copy as its first button and Close as
             // its second. The cast to UIButton is not checked, so this order has to hold. A
             // failed ASSERT here leaves only this lambda, not the whole test.
             ASSERT_EQ(web->subviews().size(), 2u);
             auto banner = web->subviews().back();
             ASSERT_GE(banner->subviews().size(), 2u);
             static_cast<ui::UIButton&>(*banner->subviews()[1]).sendActions(ui::UIControl::touchUpInside);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        opened.clear();
        // The log is emptied for each way of closing, so the message has to be written again every
        // time the link fails.
        log.clear();
        web->activateLink(WebURL(address));
        EXPECT_EQ(opened, std::vector<std::string>{address});
        EXPECT_NE(web->bannerText().find("No web browser could be started"), std::string::npos) << web->bannerText();
        EXPECT_EQ(web->bannerAddress(), address);
        EXPECT_TRUE(web->document());
        EXPECT_EQ(web->notice(), "");
        EXPECT_EQ(web->scrollView().contentOffset().y, offset.y);
        EXPECT_TRUE(log.contains("could not hand \"https://jackaudio.org/\" to a web browser")) << log.text();
        // Copy: the address on the clipboard.
        auto banner = web->subviews().back();
        ASSERT_GE(banner->subviews().size(), 1u);
        // Copy is pressed while the banner is still up. It must not close it, since the step after
        // this tests the closing itself.
        static_cast<ui::UIButton&>(*banner->subviews()[0]).sendActions(ui::UIControl::touchUpInside);
        EXPECT_EQ(ui::UIApplication::clipboardText(), address);
        c.dismiss();
        EXPECT_EQ(web->bannerText(), "");
        EXPECT_TRUE(web->document());
        EXPECT_EQ(web->scrollView().contentOffset().y, offset.y);
        // The key closes only the banner; a key press that also reached the help screen would have
        // dismissed it.
        EXPECT_EQ(root->presentedViewController(), help);  // the help screen stays open
    }
}

// A manual that cannot be read says why in the window, not only where it is: one that is no PDF, and one
// whose table of pages claims far more pages than it holds (which would otherwise show an empty page).
TEST_F(HelpScreen, ADamagedManualSaysWhyOnScreen) {
    zq::test::writeTestPDF(manual, 2);
    std::string claiming;
    {
        // Reads the good file into memory in a block of its own, which closes the stream before
        // the same path is written again below.
        std::ifstream in(manual, std::ios::binary);
        claiming.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto count = claiming.find("/Count 2");
    ASSERT_NE(count, std::string::npos);
    // Replaces the eight characters of "/Count 2", so the file still starts as a proper PDF but
    // claims 999999 pages where it holds two.
    claiming.replace(count, 8, "/Count 999999");
    struct Case {
        const char* what;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"no PDF", "%PDF-1.4 damaged", "no readable PDF document: "},
        {"999,999 pages claimed", claiming, "no readable PDF document: the file is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream is a temporary that closes at the end of this statement, so all bytes are on
        // disk before the screen reads them.
        std::ofstream(manual, std::ios::binary | std::ios::trunc) << c.bytes;
        log.clear();
        auto help = present("ShowHelp");
        auto web = help->webView.lock();
        EXPECT_FALSE(web->document());
        // The path ends its line, and the reason is looked for separately, because the first case
        // gives only the start of its reason.
        EXPECT_NE(web->notice().find("This document cannot be shown: " + manual + "\n"), std::string::npos) << web->notice();
        EXPECT_NE(web->notice().find(c.why), std::string::npos) << web->notice();
        EXPECT_TRUE(log.contains(c.why)) << log.text();
        help->dismiss(false);
        fnd::MainQueue::drain();
    }
}

TEST_F(HelpScreen, AMissingManualIsSaidOnScreenAndInTheLog) {
    // The bundle was made while the manual existed, so this shows that the file is looked for when
    // the screen appears.
    std::filesystem::remove(manual);
    auto help = present("ShowHelp");
    auto web = help->webView.lock();
    EXPECT_FALSE(web->document());
    // With no file there is no address to load, so no request is made and the notice is all the
    // view shows.
    EXPECT_TRUE(web->loadedRequests().empty());
    EXPECT_NE(web->notice().find("manual is not installed"), std::string::npos);
    EXPECT_TRUE(log.contains("manual.pdf) is missing"));
}

}  // namespace
