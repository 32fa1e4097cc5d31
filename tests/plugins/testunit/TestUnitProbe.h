#pragma once
// A process-wide value defined in a header, like the statics of code compiled into both a host and a
// plug-in. Each module that keeps its symbols to itself has its own copy.

namespace zq::test {

inline int& testUnitProbe() {
    static int value = 0;
    return value;
}

// Parameter addresses of the test unit.
constexpr unsigned long long kTestUnitProbeAddress = 0;  // reads and writes the plug-in's probe
constexpr unsigned long long kTestUnitLevelAddress = 1;  // output level per note, times key/127

}  // namespace zq::test
