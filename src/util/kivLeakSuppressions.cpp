// Built only with the address sanitizer. fontconfig, which cairo uses to find the picture
// programs' fonts, keeps its configuration and caches until the process ends by design;
// LeakSanitizer would report them as leaks of ours at every exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
