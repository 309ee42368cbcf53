// Under ThreadSanitizer (make test-tsan): the first text the pages measure makes pango start
// fontconfig on a thread of its own, whose work the uninstrumented library hands back without a
// synchronisation the sanitizer can see. Only reports with fontconfig on a stack are excused.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libfontconfig.so\n";
}
