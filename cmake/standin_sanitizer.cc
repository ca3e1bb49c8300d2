// Linked into the platform's stand-ins in the sanitizer build. The gateway
// tests run them thousands of times, and the leak check at a stand-in's
// exit (a scan of the sanitizer runtime's own tables) costs about twice
// the rest of its run: there it is off by default. The stand-ins' own
// tests ask for it (LSAN_OPTIONS=detect_leaks=1), and so does any
// ASAN_OPTIONS or LSAN_OPTIONS that sets detect_leaks.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }
