#pragma once
// Running out of memory said as what it is. C++ allocations that fail end a program with one line
// naming memory and what it was doing; libraries that end the process on a failed allocation of their
// own (the FFT library) or fail inside their parser are asked to work only when the memory is there.

#include <cstddef>
#include <string>
#include <string_view>

namespace fnd {

// Whether `bytes` more can be had now: asked of the allocator and given back at once.
bool canAllocate(std::size_t bytes);

// "out of memory while <doing>", with the process's address-space limit when one is set (ulimit -v).
std::string outOfMemory(std::string_view doing);

// A program's last word on memory: from now on an allocation that fails anywhere (any thread) writes
// "<program>: out of memory while <what the program is doing>" on standard error, removes the unfinished
// output files and ends the program with status 1, instead of an abort.
void endProgramOnOutOfMemory(const char* program);

// What the program is doing, for that line, while it lives (a static text; the outermost is kept
// when they nest on other threads, the innermost on its own).
class MemoryActivity {
public:
    explicit MemoryActivity(const char* doing);
    ~MemoryActivity();
    MemoryActivity(const MemoryActivity&) = delete;
    MemoryActivity& operator=(const MemoryActivity&) = delete;

private:
    const char* previous_;
};

}  // namespace fnd
