#pragma once
// File URLs and path helpers: a path with a folder flag, its components and extension, and the
// percent-escaped "file://" text that log lines and property lists carry.

#include <string>

namespace fnd {

class URL {
public:
    URL() = default;
    // A file URL for a path; `isDirectory` only affects `absoluteString`'s trailing slash.
    static URL fileURL(const std::string& path, bool isDirectory = false);

    bool isEmpty() const { return path_.empty(); }
    const std::string& path() const { return path_; }
    bool isDirectory() const { return isDirectory_; }
    // Last path component ("" for an empty URL, "/" for the root).
    std::string lastPathComponent() const;
    // Extension of the last component without the dot; a leading dot is not an extension.
    std::string pathExtension() const;
    URL deletingPathExtension() const;
    URL deletingLastPathComponent() const;
    // `component` may hold slashes (a subfolder).
    URL appendingPathComponent(const std::string& component, bool isDirectory = false) const;
    URL appendingPathExtension(const std::string& ext) const;
    // "file://" + the percent-escaped path (+ "/" for a folder).
    std::string absoluteString() const;

    bool operator==(const URL& other) const { return path_ == other.path_; }
    bool operator<(const URL& other) const { return path_ < other.path_; }

private:
    std::string path_;
    bool isDirectory_ = false;
};

}  // namespace fnd
