#pragma once
// Folders on disk for the file tree tests, made in a temporary folder of their own.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zqtest {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zq-files-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Makes the file (and its folders) with `text`; a path ending in "/" makes a folder.
    std::string make(const std::string& relative, const std::string& text = "x") const {
        const std::filesystem::path p = path + "/" + relative;
        if (relative.back() == '/') {
            std::filesystem::create_directories(p);
        } else {
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p) << text;
        }
        return p.string();
    }
    bool has(const std::string& relative) const {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(path + "/" + relative, ec));
    }

    std::string path;
};

}  // namespace zqtest
