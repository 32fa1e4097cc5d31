#pragma once
// Captures the kernel's printed text while it lives.

#include "kernel/KernelLog.h"

#include <string>

namespace zq::test {

class KernelLogCapture {
public:
    KernelLogCapture() {
        text() = "";
        previous_ = KernelLog::setSink([](std::string_view t) { text().append(t); });
    }
    ~KernelLogCapture() { KernelLog::setSink(previous_); }
    static std::string& text() {
        static std::string captured;
        return captured;
    }

private:
    KernelLog::Sink previous_;
};

}  // namespace zq::test
