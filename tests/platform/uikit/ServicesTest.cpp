/*
 * Exercises UI services that reach outside the process: image loading from files and HTTP, the
 * document picker, the share sheet, and the application's URL opening and life cycle. The tests
 * work on real resources, a temporary folder and socket servers on loopback. The usual path is to
 * start an action, drain the main queue so that queued work runs on the test's own thread, then
 * check the view, the delegate's record or the captured log. The opening drain found in most tests
 * clears items left over from earlier ones, which could otherwise write into the log being
 * compared.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/coregraphics/CairoContext.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIBarButtonItem.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIDocumentPickerViewController.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITableView.h"
#include "support/Patience.h"

using namespace ui;
namespace fs = std::filesystem;

namespace {

// Owns a fresh folder and removes it with its contents on destruction. Don't copy it: the first
// copy destroyed would delete the folder under the other.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X's in place, so the template has to be a writable string and
        // not a temporary's c_str().
        std::string tmpl = (fs::temp_directory_path() / "zq-ui-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    void write(const std::string& rel, const std::string& text) const {
        // An ofstream doesn't create folders, so "Songs/More/b.mid" needs Songs/More made first.
        // The stream below is a temporary, closed at the end of its statement, so the text can be
        // read back once write returns.
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel, std::ios::binary) << text;
    }
};

// Encodes a green square in memory. Tests pass different sizes (6 for a file, 9 for HTTP) so that
// the size of the loaded image tells which source it came from.
std::string pngBytes(int size) {
    cg::CairoContext ctx({double(size), double(size)});
    ctx.setFillColor(cg::UIColor::green());
    ctx.fill(cg::CGRect{0, 0, double(size), double(size)});
    std::string out;
    // Cairo delivers the PNG in pieces, and the callback appends them in order. It is a plain
    // function pointer, so the lambda can't capture and `out` travels through the closure
    // argument.
    cairo_surface_write_to_png_stream(
        ctx.surface(),
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    return out;
}

// A loopback HTTP server answering every request with one canned response, until stopped.
struct LoopbackServer {
    int fd = -1;
    int port = 0;
    std::string response;
    // Written by the destructor and read by the server thread, hence atomic.
    std::atomic<bool> stop{false};
    std::vector<int> held;  // the server thread's, until it has ended
    std::thread thread;
    // `resp` is the entire reply, status line and headers included. The replies used here carry no
    // Content-Length, so closing the connection is what marks the end of the body.
    explicit LoopbackServer(std::string resp) : response(std::move(resp)) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname then reads
        // back which. That lets one test run three servers side by side.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::listen(fd, 4);
        // Started once the socket is listening. A client that connects before the first accept
        // waits in the backlog instead of being refused.
        thread = std::thread([this] {
            while (!stop) {
                // Blocks until a client comes, so setting `stop` alone would not end the loop; the
                // destructor's shutdown makes this return a negative value.
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) break;
                // The request is read but not parsed. Reading it still matters: closing a TCP
                // socket with unread bytes resets the connection, and the client could lose the
                // reply.
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                if (response.empty()) {
                    held.push_back(c);  // never answers: the connection stays open until the server stops
                    continue;
                }
                (void)::send(c, response.data(), response.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    // The order matters: raise the flag, wake the blocked accept, join, and only then go through
    // `held`, which the thread may append to until it has ended.
    ~LoopbackServer() {
        stop = true;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        thread.join();
        for (int c : held) ::close(c);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Runs the main queue until `done`; the deadline only bounds a hang.
template <typename F>
void drainUntil(F done, double seconds = zq::test::kHangSeconds) {
    // Whole milliseconds on the steady clock: 0.05 seconds becomes 50, and a change of the system
    // time doesn't move the deadline.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (!done() && std::chrono::steady_clock::now() < end) {
        fnd::MainQueue::drain();
        // Gives other threads time to finish their work and queue its result.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Picks up items queued during the last sleep, and drains once even when `done` held from the
    // start.
    fnd::MainQueue::drain();
}

// Records what a picker reports. A new pick replaces `picked` and `contents`, while `cancelled`
// keeps counting, so one log can serve several pickers in turn.
struct PickerLog : UIDocumentPickerDelegate {
    std::vector<fnd::URL> picked;
    std::vector<std::string> contents;  // each picked file's first word, read during the call
    int cancelled = 0;
    void documentPickerDidPickDocumentsAt(UIDocumentPickerViewController&, const std::vector<fnd::URL>& urls) override {
        picked = urls;
        contents.clear();
        // A file that can't be read adds an empty string, so `contents` stays in step with
        // `picked`.
        for (const auto& url : urls) {
            std::ifstream in(url.path());
            std::string text;
            in >> text;
            contents.push_back(text);
        }
    }
    void documentPickerWasCancelled(UIDocumentPickerViewController&) override { ++cancelled; }
};

}  // namespace

TEST(ImageLoaders, MainQueueFormReadsFilesAndHttpAndLogsFailures) {
    fnd::MainQueue::drain();
    TempDir dir;
    dir.write("green.png", pngBytes(6));
    dir.write("junk.png", "not an image");
    LoopbackServer server("HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n" + pngBytes(9));
    auto view = std::make_shared<UIImageView>();
    fnd::LogCapture log;

    view->loadFrom("file://" + (dir.path / "green.png").string());
    fnd::MainQueue::drain();
    ASSERT_TRUE(view->image());
    EXPECT_EQ(view->image()->size(), (CGSize{6, 6}));
    view->loadFrom(server.url("/picture.png"));
    // A single drain suffices because the test expects the fetch to run inside the queued item;
    // the server answers from its own thread meanwhile.
    fnd::MainQueue::drain();
    EXPECT_EQ(view->image()->size(), (CGSize{9, 9}));
    EXPECT_EQ(log.text(), "");

    struct Case {
        std::string address;
        std::string line;
    };
    // Three stages fail with a line of their own: the address is no URL (empty, or a space in the
    // host), no bytes arrive (no such file, no usable server), or the bytes are no image.
    const Case cases[] = {
        {"", "UIImageView::loadFrom() : Could not encode url string : "},
        {"http://exa mple.org/a.png", "UIImageView::loadFrom() : Could not encode url string : http://exa mple.org/a.png"},
        {"file://" + (dir.path / "missing.png").string(), "UIImageView::loadFrom() : Could not encode image data."},
        {"https://127.0.0.1/a.png", "UIImageView::loadFrom() : Could not encode image data."},
        {"http://127.0.0.1:1/a.png", "UIImageView::loadFrom() : Could not encode image data."},
        {"file://" + (dir.path / "junk.png").string(), "UIImageView::loadFrom() : Could not assign image."},
    };
    for (const auto& c : cases) {
        log.clear();
        view->loadFrom(c.address);
        fnd::MainQueue::drain();
        // Compares the entire log, so a second line would fail the test as well as a wrong one.
        EXPECT_EQ(log.text(), c.line + "\n") << c.address;
        EXPECT_EQ(view->image()->size(), (CGSize{9, 9}));  // the previous image stays
    }
    // The view is gone by the time the work item runs.
    log.clear();
    auto gone = std::make_shared<UIImageView>();
    gone->loadFrom("file://" + (dir.path / "green.png").string());
    gone.reset();
    fnd::MainQueue::drain();
    // green.png is a valid image, so this line can only come from the view having gone: the queued
    // item must not keep it alive.
    EXPECT_EQ(log.text(), "UIImageView::loadFrom() : Could not assign image.\n");
}

// Here the result arrives some time after the call, so the test waits on a condition instead of
// draining once. Unlike loadFrom, this form clears the image when the body doesn't decode.
TEST(ImageLoaders, TaskFormSetsWhateverTheBytesDecodeTo) {
    fnd::MainQueue::drain();
    LoopbackServer ok("HTTP/1.1 200 OK\r\n\r\n" + pngBytes(5));
    LoopbackServer missing("HTTP/1.1 404 Not Found\r\n\r\nno such picture");
    LoopbackServer silent("");
    auto view = std::make_shared<UIImageView>();
    fnd::LogCapture log;
    view->getImageFromURLString(ok.url("/a.png"));
    drainUntil([&] { return view->image() != nullptr; });
    ASSERT_TRUE(view->image());
    EXPECT_EQ(log.text(), "Fetched image successfully\n");
    // A 404 prints no success line and clears the image (its body is no image).
    log.clear();
    view->getImageFromURLString(missing.url("/b.png"));
    // The image from the step before is still set, so its turning null shows that the 404 reply
    // has been handled.
    drainUntil([&] { return view->image() == nullptr; });
    EXPECT_FALSE(view->image());
    EXPECT_EQ(log.text(), "");
    // A request that times out prints its error and leaves the view alone (the server never answers, so
    // the time-out is the only way it can end).
    log.clear();
    // The 404 step cleared the image; without a new one the final check couldn't show that a
    // time-out leaves the view alone.
    view->setImage(UIImage::render({2, 2}, 1, nullptr));
    // The time-out is static, shared by all image views, so it is put back once the error line has
    // arrived.
    const double saved = UIImageView::urlTimeoutSeconds;
    UIImageView::urlTimeoutSeconds = 0.3;
    view->getImageFromURLString(silent.url("/c.png"));
    drainUntil([&] { return !log.text().empty(); });
    UIImageView::urlTimeoutSeconds = saved;
    EXPECT_EQ(log.text(), "The request timed out.\n");
    EXPECT_TRUE(view->image());
    // An address that is no URL: nothing at all.
    log.clear();
    view->getImageFromURLString("");
    // The condition never holds, so this waits the full 50 ms and gives an unwanted log line time
    // to appear.
    drainUntil([] { return false; }, 0.05);
    EXPECT_EQ(log.text(), "");
}

namespace {
// A window whose screen shows a picker of MIDI files (as copies) over a folder.
struct PickerScreen {
    std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>(CGRect{0, 0, 800, 600});
    std::shared_ptr<UIViewController> root = std::make_shared<UIViewController>();
    // The picker's delegate points at this member, so a PickerScreen must stay where it was built
    // and not be copied.
    PickerLog log;
    std::shared_ptr<UIDocumentPickerViewController> picker =
        std::make_shared<UIDocumentPickerViewController>(std::vector<UTType>{UTType::midi()}, true);
    explicit PickerScreen(const fs::path& folder) {
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        picker->delegate = &log;
        // Set before presenting, so that the picker opens on the test's folder.
        picker->directoryURL = fnd::URL::fileURL(folder.string(), true);
        root->present(picker, true);
        fnd::MainQueue::drain();
    }
};
}  // namespace

TEST(DocumentPicker, OpensACopyOfAFileOfTheWantedTypeAndExportsIntoAFolder) {
    fnd::MainQueue::drain();
    TempDir dir;
    dir.write("Songs/a.mid", "MThd-a");
    // Of these entries two files and the folder More should be listed: the extension matches in
    // either case, notes.txt has the wrong type, and the dot file stays hidden despite its .mid
    // ending.
    dir.write("Songs/B.MIDI", "MThd-b");
    dir.write("Songs/notes.txt", "x");
    dir.write("Songs/.hidden.mid", "x");
    fs::create_directories(dir.path / "Songs/More");
    PickerScreen screen(dir.path / "Songs");
    auto& root = screen.root;
    auto& log = screen.log;
    auto& picker = screen.picker;
    std::vector<std::string> names;
    for (const auto& e : picker->entries()) names.push_back(e.lastPathComponent());
    // Names sort without regard to case: by byte value "B" (66) would come before "a" (97).
    EXPECT_EQ(names, (std::vector<std::string>{"More", "a.mid", "B.MIDI"}));  // folders first, by name
    // Index 1 is a.mid, since the folder More takes index 0.
    picker->pickDocuments({picker->entries()[1]});
    fnd::MainQueue::drain();
    ASSERT_EQ(log.picked.size(), 1u);
    EXPECT_NE(log.picked[0].path(), (dir.path / "Songs/a.mid").string());  // a copy
    EXPECT_EQ(log.contents, std::vector<std::string>{"MThd-a"});
    // Taken during the call: the copy's temporary folder is gone afterwards.
    EXPECT_FALSE(fs::exists(fs::path(log.picked[0].path()).parent_path()));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    // The folder is remembered beyond the picker's own life. The expected path is made canonical
    // because the temporary directory may be reached through a symbolic link.
    EXPECT_EQ(FileBrowserController::lastFolder().path(), fs::canonical(dir.path / "Songs").string());

    // Cancelling; then exporting into a folder, twice: the second copy gets a new name.
    auto cancelled = std::make_shared<UIDocumentPickerViewController>(std::vector<UTType>{UTType::midi()}, true);
    cancelled->delegate = &log;
    root->present(cancelled, false);
    cancelled->cancel();
    fnd::MainQueue::drain();
    EXPECT_EQ(log.cancelled, 1);
    // Built from file URLs, the picker exports, and what is picked is the destination folder. The
    // first round creates a.mid; the second finds that name taken and writes "a 2.mid".
    for (int i = 0; i < 2; ++i) {
        auto exporter = std::make_shared<UIDocumentPickerViewController>(
            std::vector<fnd::URL>{fnd::URL::fileURL((dir.path / "Songs/a.mid").string())});
        exporter->delegate = &log;
        root->present(exporter, false);
        exporter->pickDocuments({fnd::URL::fileURL((dir.path / "Songs/More").string(), true)});
        fnd::MainQueue::drain();
    }
    EXPECT_TRUE(fs::exists(dir.path / "Songs/More/a.mid"));
    EXPECT_TRUE(fs::exists(dir.path / "Songs/More/a 2.mid"));
    EXPECT_EQ(log.picked.back().lastPathComponent(), "a 2.mid");
}

namespace {
// Searches depth first, testing a view before its subviews, and returns the first match or null.
// The pointer is borrowed from the view tree. Callers name T themselves, as it can't be deduced
// from a lambda.
template <typename T>
T* findView(UIView& view, const std::function<bool(T&)>& wanted) {
    if (auto* t = dynamic_cast<T*>(&view); t && wanted(*t)) return t;
    for (const auto& sub : view.subviews())
        if (auto* found = findView<T>(*sub, wanted)) return found;
    return nullptr;
}
}  // namespace

// Drives the picker through its table and button as a user would, to check that a choice doesn't
// survive a change of folder.
TEST(DocumentPicker, AChosenRowBelongsToItsFolderAndOpenWaitsForAChosenFile) {
    fnd::MainQueue::drain();
    TempDir dir;
    dir.write("Songs/a.mid", "MThd-a");
    dir.write("Songs/More/b.mid", "MThd-b");
    dir.write("Songs/More/c.mid", "MThd-c");
    PickerScreen screen(dir.path / "Songs");
    auto& root = screen.root;
    auto& log = screen.log;
    auto& picker = screen.picker;
    auto* table = findView<UITableView>(*picker->view(), [](UITableView&) { return true; });
    auto* open = findView<UIButton>(*picker->view(), [](UIButton& b) { return b.currentTitle() == "Open"; });
    ASSERT_TRUE(table && open);
    EXPECT_FALSE(open->isEnabled());  // nothing chosen yet
    // Rows: "..", "More/", "a.mid". Choosing a.mid enables Open; then the folder's row opens More.
    table->tapRow({0, 2});
    EXPECT_TRUE(open->isEnabled());
    table->tapRow({0, 1});
    EXPECT_EQ(picker->currentFolder().lastPathComponent(), "More");
    // In More the rows are "..", "b.mid", "c.mid": none is marked, nothing is chosen, Open waits.
    EXPECT_FALSE(table->indexPathForSelectedRow().has_value());
    // Row 2 was a.mid in Songs and is c.mid here, so a selection kept by row number would mark a
    // file nobody chose.
    for (const auto& cell : table->visibleCells()) EXPECT_FALSE(cell->isSelected()) << cell->textLabel().text();
    EXPECT_FALSE(picker->selection().has_value());
    EXPECT_FALSE(open->isEnabled());
    fnd::LogCapture capture;
    picker->confirm();
    EXPECT_TRUE(capture.contains("File browser: nothing is chosen to open"));
    fnd::MainQueue::drain();
    // Confirming with nothing chosen must leave the picker on screen, not dismiss it with an empty
    // result.
    EXPECT_EQ(root->presentedViewController(), picker);
    table->tapRow({0, 2});
    EXPECT_TRUE(open->isEnabled());
    open->tap();
    fnd::MainQueue::drain();
    ASSERT_EQ(log.picked.size(), 1u);
    EXPECT_EQ(log.picked[0].lastPathComponent(), "c.mid");
}

TEST(ShareSheet, SavesItsItemsIntoTheChosenFolder) {
    fnd::MainQueue::drain();
    TempDir dir;
    dir.write("take.mid", "MThd");
    fs::create_directories(dir.path / "Out");
    std::vector<std::string> results;
    // An item holds either a file URL or text. The file keeps its name in the folder, and the text
    // is saved as "Shared Text.txt".
    auto sheet = std::make_shared<UIActivityViewController>(std::vector<UIActivityViewController::Item>{
        {fnd::URL::fileURL((dir.path / "take.mid").string()), ""}, {std::nullopt, "hello"}});
    sheet->completionWithItemsHandler = [&](const std::string& type, bool completed, const std::string&) {
        results.push_back(type + (completed ? " done" : " cancelled"));
    };
    sheet->directoryURL = fnd::URL::fileURL((dir.path / "Out").string(), true);
    // The sheet is never presented in this test, so its view is loaded by hand before confirming.
    sheet->loadViewIfNeeded();
    sheet->confirm();
    // One entry for two items: the handler runs once for the whole sheet, and before confirm
    // returns, as nothing is drained in between.
    EXPECT_EQ(results, (std::vector<std::string>{std::string(UIActivityViewController::saveToFolderActivity) + " done"}));
    EXPECT_TRUE(fs::exists(dir.path / "Out/take.mid"));
    EXPECT_TRUE(fs::exists(dir.path / "Out/Shared Text.txt"));
}

TEST(UIApplication, OpensOnlyFileAndWebAddressesAsOneArgument) {
    fnd::MainQueue::drain();
    std::vector<std::string> opened;
    // Stands in for the system's opener, so no browser starts and the exact strings passed on can
    // be compared.
    UIApplication::setOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    auto& app = UIApplication::shared();
    fnd::LogCapture log;
    EXPECT_TRUE(app.open(std::string("https://example.org/a b;rm -rf")));
    EXPECT_TRUE(app.open(fnd::URL::fileURL("/tmp/x.pdf").absoluteString()));
    EXPECT_FALSE(app.open(std::string("javascript:alert(1)")));
    // The space and semicolon arrive unchanged within one string, and the javascript address never
    // reaches the opener.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/a b;rm -rf", "file:///tmp/x.pdf"}));
    EXPECT_TRUE(log.contains("only file, http and https"));
    // The opener captures the local `opened`, so it must be removed before the test returns.
    UIApplication::setOpener({});

    // Both delegates write to the same vector through a reference, which lets one list check the
    // order of calls across the two.
    struct AppDelegate : UIApplicationDelegate {
        std::vector<std::string>& log;
        explicit AppDelegate(std::vector<std::string>& l) : log(l) {}
        bool didFinishLaunching(UIApplication&) override { return log.push_back("launch"), true; }
        void willTerminate(UIApplication&) override { log.push_back("terminate"); }
        void didDiscardSceneSessions(UIApplication&, const std::vector<UISceneSession>& sessions) override {
            for (const auto& s : sessions) log.push_back("discard " + s.configuration.name);
        }
    };
    struct SceneDelegate : UIWindowSceneDelegate {
        std::vector<std::string>& log;
        explicit SceneDelegate(std::vector<std::string>& l) : log(l) {}
        void willConnect(UIScene& scene, const std::vector<UIOpenURLContext>& urls) override {
            // Records the number of URLs: one given at launch arrives with the connection, while
            // later ones come through openURLContexts.
            log.push_back("connect " + scene.configuration.name + " " + std::to_string(urls.size()));
        }
        void openURLContexts(UIScene&, const std::vector<UIOpenURLContext>& urls) override {
            log.push_back("open " + urls[0].url.lastPathComponent());
        }
        void sceneWillEnterForeground(UIScene&) override { log.push_back("foreground"); }
        void sceneDidEnterBackground(UIScene&) override { log.push_back("background"); }
        void sceneDidDisconnect(UIScene&) override { log.push_back("disconnect"); }
    };
    std::vector<std::string> calls;
    ASSERT_TRUE(app.launch(std::make_shared<AppDelegate>(calls), std::make_shared<SceneDelegate>(calls),
                           {fnd::URL::fileURL("/tmp/a.mid")}));
    EXPECT_TRUE(app.keyWindow());
    app.openURLContexts({fnd::URL::fileURL("/tmp/b.mid")});
    // Out of sight and back, each on a change only; nothing once the program ends.
    app.enterForeground();
    // Launching already put the scene in the foreground, so the call above adds nothing. This one
    // logs "background", the repeat is silent, and the next two log "foreground" and "background".
    app.enterBackground();
    app.enterBackground();
    app.enterForeground();
    app.enterBackground();
    // Already in the background, so no further "background" is logged: the scene disconnects, its
    // session is discarded, and the application delegate hears of the end last.
    app.terminate();
    app.enterForeground();
    EXPECT_EQ(calls, (std::vector<std::string>{"launch", "connect Default Configuration 1", "open b.mid", "background",
                                               "foreground", "background", "disconnect",
                                               "discard Default Configuration", "terminate"}));
    // The application object is shared and its delegates refer to the local `calls`, so it is
    // reset before that vector goes away.
    app.reset();

    int presses = 0;
    UIBarButtonItem item("Files", UIBarButtonItem::Style::plain, [&](UIBarButtonItem&) { ++presses; });
    item.press();
    // A disabled item ignores presses, so the count stays at 1 after the second.
    item.isEnabled = false;
    item.press();
    EXPECT_EQ(presses, 1);
}
