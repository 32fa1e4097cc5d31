// Leak reports the sanitizer build should not fail on: fontconfig keeps its configuration and font
// caches for the life of the process (reached through pango's font map, which lives as long).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
