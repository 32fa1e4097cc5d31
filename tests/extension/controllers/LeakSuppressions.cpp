// fontconfig, under the panel's text, keeps its font caches to the end of the process; the leak checker
// of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
