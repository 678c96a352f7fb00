// Mesa and X11 keep allocations for the life of the process: a build with
// AddressSanitizer checks no leaks in this program, run by ctest or alone.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "detect_leaks=0";
}
