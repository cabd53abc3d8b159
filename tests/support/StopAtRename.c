// Preloaded into the engine by crash tests: the process stops itself
// (SIGSTOP) just before it renames a file onto a path ending in
// $KORVEL_STOP_AT_RENAME, so a test can kill it at that exact point of an
// output's writing, with everything before the rename on disk.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

int rename(const char* from, const char* to) {
    static int (*next)(const char*, const char*);
    if (!next) next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    const char* suffix = getenv("KORVEL_STOP_AT_RENAME");
    if (suffix && *suffix && to) {
        size_t n = strlen(to), s = strlen(suffix);
        if (n >= s && strcmp(to + n - s, suffix) == 0) raise(SIGSTOP);
    }
    return next(from, to);
}
