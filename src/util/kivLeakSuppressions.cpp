// Built only with the address sanitizer. fontconfig, which cairo uses to find the picture
// programs' fonts, keeps its configuration and caches until the process ends by design, and so
// does ITK its list of image file factories; LeakSanitizer would report them as leaks of ours at
// every exit. The count of suppressed blocks is not printed either: tests compare the programs'
// standard error line by line.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:itk::ObjectFactoryBase::InitializeFactoryList\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
