// Linked into every test program of the sanitizer build, so that `ctest` there checks for leaks
// with the right suppressions whether it is started by scripts/check.sh or by hand.

// The runtimes ask for these before main(); options given in the environment still come after
// them and win.
//
// intercept_tls_get_addr=0: this runtime (GCC 12's) takes any thread-local block that malloc
// placed 16 bytes into a page for one with the header of a glibc older than 2.25, and reads its
// address and length from the two words before it. The leak check's tracer then scans that
// garbage range and dies ("Tracer caught signal 11"), with no verdict given. Where a block lands
// depends only on the allocations before it, so a scenario that meets it meets it on every run.
// The driver makes such blocks: libLLVM, which it loads, has 24 bytes of thread-local variables
// that glibc gives each thread from malloc. Without the interceptor the blocks are still found,
// through each thread's vector of them, which is scanned as part of its static block.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:"
         "strict_init_order=1:intercept_tls_get_addr=0";
}

extern "C" const char* __lsan_default_options() {
  return "suppressions=" GPGPU_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }

// libGL unloads Mesa's driver at exit, before the leak check runs, and a report whose frames lie
// in unmapped code says only "<unknown module>": neither a suppression nor a reader can tell
// Mesa's blocks from ours. Keeping every module mapped lets each report name its library. Nothing
// in a test depends on code being unmapped, and the process is about to end anyway.
extern "C" int dlclose(void*) { return 0; }
