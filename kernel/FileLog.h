#pragma once
// Empty base of the convolution hall.

namespace zq {

class FileLog {
public:
    FileLog() = default;
    virtual ~FileLog() = default;
};

}  // namespace zq
