/* Preloaded by tools/sanitize after the sanitizer runtimes: points UBSan's report path at the file
 * named by ZELVO_SANITIZE_UBSAN_LOG in every process of the run, as the process starts.
 *
 * Loaded beside ASan, UBSan's runtime ignores the log_path of UBSAN_OPTIONS and would write to
 * stderr, which pytest captures and hides.  Both runtimes define __sanitizer_set_report_path; the
 * one looked up in UBSan's runtime (ZELVO_SANITIZE_UBSAN_RUNTIME) is UBSan's own.  This library
 * needs that runtime, so the dynamic loader has initialised it before the constructor below runs.
 * Doing this in C keeps it out of the interpreter: a Python start-up file would need ctypes, whose
 * import is one more thing that the interpreter must survive in a program that finalizes and
 * initializes it again. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void zelvo_set_ubsan_report_path(void) {
    const char *runtime = getenv("ZELVO_SANITIZE_UBSAN_RUNTIME");
    const char *log = getenv("ZELVO_SANITIZE_UBSAN_LOG");
    if (runtime == NULL || log == NULL) return;
    void *handle = dlopen(runtime, RTLD_NOW | RTLD_NOLOAD);
    void (*set_report_path)(const char *) =
        handle == NULL ? NULL : (void (*)(const char *))dlsym(handle, "__sanitizer_set_report_path");
    if (set_report_path == NULL) {
        fprintf(stderr, "sanitize: UBSan's reports go to stderr: %s\n", dlerror());
        return;
    }
    set_report_path(log);
    dlclose(handle);
}
