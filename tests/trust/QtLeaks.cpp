// Read by LeakSanitizer in the sanitizer build: fontconfig, which Qt loads for
// its fonts on every platform, keeps caches it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
