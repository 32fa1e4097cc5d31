# Debian packages behind the platform layers (see scripts/debian-packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# The sample cache's checksums (XXH3, used header only).
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
# Time and pitch of the built-in effects.
pkg_check_modules(RUBBERBAND REQUIRED IMPORTED_TARGET rubberband)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(FLUIDSYNTH IMPORTED_TARGET fluidsynth)
# Drawing (cairo) and text (pango through cairo, fonts through fontconfig).
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo)
# An image that does not decode: its compressed data inflated to say what is wrong with it.
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
find_path(READERWRITERQUEUE_INCLUDE readerwriterqueue/readerwriterqueue.h REQUIRED)
if(ZQ_TESTS OR ZQ_BENCH)
  find_package(GTest REQUIRED)
endif()
if(ZQ_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
# The window's loop waits on the X connection SDL opened (Xlib's descriptor and event queue).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(SDBUSCPP REQUIRED IMPORTED_TARGET sdbus-c++)
# PDF documents of the web view (poppler through its GLib interface, drawing with cairo).
pkg_check_modules(POPPLERGLIB REQUIRED IMPORTED_TARGET poppler-glib)
