// Leak reports the sanitizer build should not fail on: fontconfig keeps its configuration and font
// caches for the life of the process (reached through pango's font map, which lives as long), and
// sdbus-c++ 1.2 leaks the sd-bus object of a connection that could not be opened (no session bus).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:sd_bus_new\n";
}

// fontconfig maps its caches with plain mmap and reads them from every thread that lays out text; the
// thread checker, which cannot see inside the uninstrumented library, takes that for a race.
extern "C" const char* __tsan_default_suppressions() { return "race:libfontconfig.so\n"; }
