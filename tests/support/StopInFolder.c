// Preloaded into the engine by the ending tests: the process stops itself
// (SIGSTOP) once, right after it first makes a folder or opens a file directly
// inside $KORVEL_STOP_IN. A job that writes there (or reads its source from
// there) is then surely running when the test ends the engine.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static atomic_int stopped;

static void stopIfInside(const char* path) {
    const char* folder = getenv("KORVEL_STOP_IN");
    if (!folder || !*folder || !path) return;
    size_t n = strlen(folder);
    if (strncmp(path, folder, n) != 0 || path[n] != '/' || !path[n + 1] || strchr(path + n + 1, '/')) return;
    if (atomic_exchange(&stopped, 1) == 0) raise(SIGSTOP);
}

int mkdir(const char* path, mode_t mode) {
    static int (*next)(const char*, mode_t);
    if (!next) next = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
    int result = next(path, mode);
    stopIfInside(path);
    return result;
}

#define OPENING(name)                                                         \
    int name(const char* path, int flags, ...) {                              \
        static int (*next)(const char*, int, ...);                            \
        if (!next) next = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        mode_t mode = 0;                                                      \
        if (flags & (O_CREAT | O_TMPFILE)) {                                  \
            va_list args;                                                     \
            va_start(args, flags);                                            \
            mode = va_arg(args, mode_t);                                      \
            va_end(args);                                                     \
        }                                                                     \
        int fd = next(path, flags, mode);                                     \
        stopIfInside(path);                                                   \
        return fd;                                                            \
    }

OPENING(open)
OPENING(open64)
