#pragma once
// Helpers of the web view's and the help screen's tests: small PDF documents made with cairo, and a
// stand-in "xdg-open" on the PATH that records its arguments instead of opening anything.

#include <cairo-pdf.h>
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Patience.h"

namespace zq::test {

// A PDF of `pages` A5 pages, page k showing "Page k" large at its top; page 1 may carry a link to
// `linkURI` over the rectangle (40, 300, 200, 40).
inline void writeTestPDF(const std::string& path, int pages, const std::string& linkURI = {}) {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 420, 595);
    cairo_t* cr = cairo_create(surface);
    for (int k = 1; k <= pages; ++k) {
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 36);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_move_to(cr, 40, 80);
        cairo_show_text(cr, ("Page " + std::to_string(k)).c_str());
        if (k == 1 && !linkURI.empty()) {
            const std::string attributes = "uri='" + linkURI + "' rect=[40 300 200 40]";
            cairo_tag_begin(cr, CAIRO_TAG_LINK, attributes.c_str());
            cairo_set_font_size(cr, 14);
            cairo_move_to(cr, 44, 325);
            cairo_show_text(cr, "a link");
            cairo_tag_end(cr, CAIRO_TAG_LINK);
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

// A temporary folder removed at the end.
class TempDir {
public:
    explicit TempDir(const std::string& tag) {
        path_ = std::filesystem::temp_directory_path() /
                ("zq-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

// Puts a script named xdg-open first on the PATH while it lives. Each call leaves one record file
// with its arguments, one per line between markers (calls may run at the same time).
class FakeXdgOpen {
public:
    FakeXdgOpen() : dir_("xdg") {
        const std::string script = dir_ / "xdg-open";
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "rec='" << (dir_ / "call") << "'-$$\n"
            << "for a in \"$@\"; do printf '<<%s>>\\n' \"$a\"; done > \"$rec.tmp\"\n"
            << "mv \"$rec.tmp\" \"$rec.rec\"\n";
        out.close();
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        oldPath_ = path ? path : "";
        ::setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
    }
    ~FakeXdgOpen() { ::setenv("PATH", oldPath_.c_str(), 1); }

    const std::filesystem::path& dir() const { return dir_.path(); }
    // The recorded calls, each as its list of arguments, sorted; waits for `expected` calls (the deadline
    // only bounds a hang).
    std::vector<std::vector<std::string>> calls(std::size_t expected) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangSeconds);
        for (;;) {
            auto c = read();
            if (c.size() >= expected || std::chrono::steady_clock::now() > end) return c;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::vector<std::vector<std::string>> read() const {
        std::vector<std::vector<std::string>> calls;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            if (e.path().extension() != ".rec") continue;
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            std::vector<std::string> args;
            std::size_t p = 0;
            while (true) {
                const auto open = s.find("<<", p);
                if (open == std::string::npos) break;
                const auto close = s.find(">>\n", open);
                if (close == std::string::npos) break;
                args.push_back(s.substr(open + 2, close - open - 2));
                p = close + 3;
            }
            calls.push_back(args);
        }
        std::sort(calls.begin(), calls.end());
        return calls;
    }
    TempDir dir_;
    std::string oldPath_;
};

}  // namespace zq::test
