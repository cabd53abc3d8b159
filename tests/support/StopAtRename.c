// Preloaded into the engine by crash tests: the process stops itself
// (SIGSTOP) just before it renames a file onto a path ending in
// $KORVEL_STOP_AT_RENAME, so a test can kill it at that exact point of an
// output's writing, with everything before the rename on disk. A rename
// within a folder held open names the file alone: it counts as "/<name>".

#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void stopAt(const char* to, int relative) {
    const char* suffix = getenv("KORVEL_STOP_AT_RENAME");
    if (!suffix || !*suffix || !to) return;
    char path[4200];
    snprintf(path, sizeof path, "%s%s", relative && to[0] != '/' ? "/" : "", to);
    size_t n = strlen(path), s = strlen(suffix);
    if (n >= s && strcmp(path + n - s, suffix) == 0) raise(SIGSTOP);
}

int rename(const char* from, const char* to) {
    static int (*next)(const char*, const char*);
    if (!next) next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    stopAt(to, 0);
    return next(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    static int (*next)(int, const char*, int, const char*);
    if (!next) next = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    stopAt(to, 1);
    return next(fromFolder, from, toFolder, to);
}
