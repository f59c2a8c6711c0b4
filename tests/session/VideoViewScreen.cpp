// Read by the sanitizer build's runtime.

// Fontconfig keeps caches it never frees, which would count against us.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// The graphics stack's dynamically loaded libraries leave a stale entry in
// the list of dynamic TLS blocks that the runtime keeps when it watches
// __tls_get_addr; the leak check at the process's end now and then crashes
// walking it. Without the watching that list stays empty.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
