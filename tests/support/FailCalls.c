// Preloaded into the engine by the fault tests: one kind of system call fails
// with a chosen error, at the Nth call on a matching file (or from the Nth
// on), the way a failing disk, a permission or a shortage makes it fail.
//
//   KORVEL_FAIL_CALL   open | read | write | close | fsync | rename | mkdir | unlink
//                      | mmap | thread (pthread_create)
//   KORVEL_FAIL_AT     N (that call alone) or N+ (that call and every later one);
//                      0 or unset counts without failing
//   KORVEL_FAIL_ERRNO  ENOSPC, EIO, EACCES, EMFILE, ENOMEM, EROFS, EDQUOT, EAGAIN or a number
//   KORVEL_FAIL_PATH   a text the file's path must contain (unset: any path)
//   KORVEL_FAIL_FROM   a file: calls are counted (and failed) only once it
//                      exists (unset: from the start)
//   KORVEL_FAIL_COUNT  a file that receives the number of matching calls
//                      counted so far after each one, so a test can replay a
//                      failure at each of them
//   KORVEL_READ_BYTES  with `read` chosen, a file that receives the bytes the
//                      matching reads have returned so far, so a test can
//                      tell how many times over a file is read
//   KORVEL_READ_LOG    with `read` chosen, a file each matching read adds a
//                      line "offset length" to, so a test can tell which
//                      bytes were read more than once
//
// A count file holds one number at a fixed width, only ever growing: a
// reader never finds it empty or a count going back.
//
// A read that fails covers read, pread and readv; the bytes and the log also
// count preadv, a mapping of the file (what it maps of the file, as though
// read) and copy_file_range (the file read from). A write covers write,
// pwrite, writev and copy_file_range (the file written to). A mapping that
// fails (`mmap`) is anonymous, or of a file whose path matches. Descriptor
// calls are matched by the path the descriptor was opened at, and a path
// relative to a folder's descriptor as that folder's path and it; pipes,
// sockets and the standard streams never match. fopen is covered; stdio's
// own reads and writes are not (glibc calls itself there).

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long counted;

static const char* setting(const char* name) {
    const char* value = getenv(name);
    return value && *value ? value : NULL;
}

static int errorNumber(void) {
    static const struct { const char* name; int number; } names[] = {
        {"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EACCES", EACCES}, {"EMFILE", EMFILE}, {"ENFILE", ENFILE},
        {"ENOMEM", ENOMEM}, {"EROFS", EROFS}, {"EDQUOT", EDQUOT}, {"EPERM", EPERM}, {"ENOENT", ENOENT},
        {"EAGAIN", EAGAIN},
    };
    const char* value = setting("KORVEL_FAIL_ERRNO");
    if (!value) return EIO;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (strcmp(value, names[i].name) == 0) return names[i].number;
    return atoi(value);
}

static int pathMatches(const char* path) {
    if (!path || path[0] != '/') return 0;
    const char* part = setting("KORVEL_FAIL_PATH");
    return !part || strstr(path, part) != NULL;
}

static int descriptorMatches(int fd) {
    if (fd <= 2) return 0;
    char link[64], path[4200];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return pathMatches(path);
}

// A path relative to a folder's descriptor is matched as the folder's path
// and the path after it, as the kernel resolves it.
static int pathInMatches(int folder, const char* path) {
    if (!path || path[0] == '/' || folder == AT_FDCWD) return pathMatches(path);
    char link[64], whole[8300];
    snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    ssize_t n = readlink(link, whole, 4200);
    if (n <= 0) return 0;
    snprintf(whole + n, sizeof whole - (size_t)n, "/%s", path);
    return pathMatches(whole);
}

static int chosen(const char* call) {
    const char* which = setting("KORVEL_FAIL_CALL");
    return which && strcmp(which, call) == 0;
}

static int (*realOpen)(const char*, int, ...);
static ssize_t (*realWrite)(int, const void*, size_t);
static ssize_t (*realPwrite)(int, const void*, size_t, off_t);
static int (*realClose)(int);

static void findReal(void) {
    if (!realOpen) realOpen = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    if (!realWrite) realWrite = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (!realPwrite) realPwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    if (!realClose) realClose = (int (*)(int))dlsym(RTLD_NEXT, "close");
}

// A number as published into `file`; each file is told under its own lock
// and only a number above the last it was told, so two threads' counts,
// taken in one order and written in the other, never make it go back.
struct Published {
    pthread_mutex_t lock;
    long last;
    int started; // the file was emptied of an earlier process's number
};
static struct Published countPublished = {PTHREAD_MUTEX_INITIALIZER, 0, 0};
static struct Published bytesPublished = {PTHREAD_MUTEX_INITIALIZER, 0, 0};

// Writes a count into `file` through the real calls, which count nothing.
static void writeNumber(struct Published* published, const char* file, long n) {
    pthread_mutex_lock(&published->lock);
    if (published->started && n <= published->last) {
        pthread_mutex_unlock(&published->lock);
        return;
    }
    findReal();
    int fd = realOpen(file, O_WRONLY | O_CREAT | O_CLOEXEC | (published->started ? 0 : O_TRUNC), 0644);
    if (fd >= 0) {
        char text[21];
        text[20] = '\n';
        long rest = n;
        for (int i = 19; i >= 0; --i, rest /= 10) text[i] = (char)('0' + rest % 10);
        if (realPwrite(fd, text, sizeof text, 0) == (ssize_t)sizeof text) {
            published->last = n;
            published->started = 1;
        }
        realClose(fd);
    }
    pthread_mutex_unlock(&published->lock);
}

// Calls count only once the file KORVEL_FAIL_FROM names exists, when it is
// set: a test makes it after the engine's start, whose calls vary with the
// machine's load, so that the Nth call is the same call in every run.
static int armed(void) {
    static int seen;
    if (__atomic_load_n(&seen, __ATOMIC_ACQUIRE)) return 1;
    const char* from = setting("KORVEL_FAIL_FROM");
    if (from && access(from, F_OK) != 0) return 0;
    __atomic_store_n(&seen, 1, __ATOMIC_RELEASE);
    return 1;
}

// Counts a matching call of `call`; true when this one is to fail (errno set).
// The match is worked out only for the chosen call, so the others stay cheap.
#define failing(call, matches) (chosen(call) && counts(matches))
static int counts(int matches) {
    if (!matches || !armed()) return 0;
    long n = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
    const char* countFile = setting("KORVEL_FAIL_COUNT");
    if (countFile) writeNumber(&countPublished, countFile, n);
    const char* at = setting("KORVEL_FAIL_AT");
    if (!at) return 0;
    long target = atol(at);
    int onward = at[strlen(at) - 1] == '+';
    if (target <= 0 || n < target || (!onward && n != target)) return 0;
    errno = errorNumber();
    return 1;
}

static long bytesRead;

// Counts `length` bytes read from `fd` at `at` (-1: where the descriptor
// stands now, after the read) when the descriptor matches.
static void readBytes(int fd, long long at, long long length) {
    const char* bytesFile = setting("KORVEL_READ_BYTES");
    const char* logFile = setting("KORVEL_READ_LOG");
    if (length <= 0 || (!bytesFile && !logFile) || !chosen("read") || !descriptorMatches(fd)) return;
    if (bytesFile) writeNumber(&bytesPublished, bytesFile, __atomic_add_fetch(&bytesRead, (long)length, __ATOMIC_SEQ_CST));
    if (!logFile) return;
    if (at < 0) {
        const off_t now = lseek(fd, 0, SEEK_CUR);
        at = now < 0 ? -1 : (long long)now - length;
    }
    findReal();
    int out = realOpen(logFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return;
    char line[64];
    int len = snprintf(line, sizeof line, "%lld %lld\n", at, length);
    (void)realWrite(out, line, (size_t)len); // one write: lines of threads never mix
    realClose(out);
}

// Adds what a matching read returned to the bytes counted, when asked to.
static ssize_t reading(int fd, ssize_t got) {
    readBytes(fd, -1, got);
    return got;
}

static ssize_t readingAt(int fd, ssize_t got, long long at) {
    readBytes(fd, at, got);
    return got;
}

// What a mapping of `fd` covers of the file: the pages past its end hold nothing of it.
static void mapping(int fd, size_t n, long long at) {
    struct stat file;
    if (!chosen("read") || (!setting("KORVEL_READ_BYTES") && !setting("KORVEL_READ_LOG"))) return;
    if (fd < 0 || fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || at >= (long long)file.st_size) return;
    const long long inFile = (long long)file.st_size - at;
    readBytes(fd, at, (long long)n < inFile ? (long long)n : inFile);
}

#define NEXT(name, type) \
    typedef type Next; \
    static Next next; \
    if (!next) next = (Next)dlsym(RTLD_NEXT, name)

static mode_t modeOf(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args; va_start(args, flags); mode_t mode = modeOf(flags, args); va_end(args);
    NEXT("open", __typeof__(&open));
    if (failing("open", pathMatches(path))) return -1;
    return next(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list args; va_start(args, flags); mode_t mode = modeOf(flags, args); va_end(args);
    NEXT("open64", __typeof__(&open64));
    if (failing("open", pathMatches(path))) return -1;
    return next(path, flags, mode);
}
int openat(int folder, const char* path, int flags, ...) {
    va_list args; va_start(args, flags); mode_t mode = modeOf(flags, args); va_end(args);
    NEXT("openat", __typeof__(&openat));
    if (failing("open", pathInMatches(folder, path))) return -1;
    return next(folder, path, flags, mode);
}
int openat64(int folder, const char* path, int flags, ...) {
    va_list args; va_start(args, flags); mode_t mode = modeOf(flags, args); va_end(args);
    NEXT("openat64", __typeof__(&openat64));
    if (failing("open", pathInMatches(folder, path))) return -1;
    return next(folder, path, flags, mode);
}
FILE* fopen(const char* path, const char* how) {
    NEXT("fopen", __typeof__(&fopen));
    if (failing("open", pathMatches(path))) return NULL;
    return next(path, how);
}
FILE* fopen64(const char* path, const char* how) {
    NEXT("fopen64", __typeof__(&fopen64));
    if (failing("open", pathMatches(path))) return NULL;
    return next(path, how);
}

ssize_t read(int fd, void* into, size_t n) {
    NEXT("read", __typeof__(&read));
    if (failing("read", descriptorMatches(fd))) return -1;
    return reading(fd, next(fd, into, n));
}
ssize_t pread(int fd, void* into, size_t n, off_t at) {
    NEXT("pread", __typeof__(&pread));
    if (failing("read", descriptorMatches(fd))) return -1;
    return readingAt(fd, next(fd, into, n, at), at);
}
ssize_t pread64(int fd, void* into, size_t n, off64_t at) {
    NEXT("pread64", __typeof__(&pread64));
    if (failing("read", descriptorMatches(fd))) return -1;
    return readingAt(fd, next(fd, into, n, at), at);
}
ssize_t readv(int fd, const struct iovec* parts, int count) {
    NEXT("readv", __typeof__(&readv));
    if (failing("read", descriptorMatches(fd))) return -1;
    return reading(fd, next(fd, parts, count));
}
ssize_t preadv(int fd, const struct iovec* parts, int count, off_t at) {
    NEXT("preadv", __typeof__(&preadv));
    return readingAt(fd, next(fd, parts, count, at), at);
}
ssize_t preadv64(int fd, const struct iovec* parts, int count, off64_t at) {
    NEXT("preadv64", __typeof__(&preadv64));
    return readingAt(fd, next(fd, parts, count, at), at);
}
ssize_t preadv2(int fd, const struct iovec* parts, int count, off_t at, int flags) {
    NEXT("preadv2", __typeof__(&preadv2));
    const ssize_t got = next(fd, parts, count, at, flags);
    return at < 0 ? reading(fd, got) : readingAt(fd, got, at);
}
ssize_t preadv64v2(int fd, const struct iovec* parts, int count, off64_t at, int flags) {
    NEXT("preadv64v2", __typeof__(&preadv64v2));
    const ssize_t got = next(fd, parts, count, at, flags);
    return at < 0 ? reading(fd, got) : readingAt(fd, got, at);
}

// A mapping: refused as a shortage refuses it when `mmap` is chosen (an
// anonymous one matches while no path is set), and of a matching file
// counted as a read of what it maps.
static int mappingMatches(int fd, int flags) {
    if (fd >= 0 && !(flags & MAP_ANONYMOUS)) return descriptorMatches(fd);
    return setting("KORVEL_FAIL_PATH") == NULL;
}
void* mmap(void* at, size_t n, int protection, int flags, int fd, off_t offset) {
    NEXT("mmap", __typeof__(&mmap));
    if (failing("mmap", mappingMatches(fd, flags))) return MAP_FAILED;
    void* mapped = next(at, n, protection, flags, fd, offset);
    if (mapped != MAP_FAILED && fd >= 0 && !(flags & MAP_ANONYMOUS)) mapping(fd, n, offset);
    return mapped;
}
void* mmap64(void* at, size_t n, int protection, int flags, int fd, off64_t offset) {
    NEXT("mmap64", __typeof__(&mmap64));
    if (failing("mmap", mappingMatches(fd, flags))) return MAP_FAILED;
    void* mapped = next(at, n, protection, flags, fd, offset);
    if (mapped != MAP_FAILED && fd >= 0 && !(flags & MAP_ANONYMOUS)) mapping(fd, n, offset);
    return mapped;
}

// A thread the system refuses to start, as under a used-up address space
// or process limit; pthread_create answers the error rather than setting it.
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument) {
    NEXT("pthread_create", __typeof__(&pthread_create));
    if (failing("thread", 1)) return errno;
    return next(thread, attributes, body, argument);
}

ssize_t write(int fd, const void* from, size_t n) {
    NEXT("write", __typeof__(&write));
    if (failing("write", descriptorMatches(fd))) return -1;
    return next(fd, from, n);
}
ssize_t pwrite(int fd, const void* from, size_t n, off_t at) {
    NEXT("pwrite", __typeof__(&pwrite));
    if (failing("write", descriptorMatches(fd))) return -1;
    return next(fd, from, n, at);
}
ssize_t pwrite64(int fd, const void* from, size_t n, off64_t at) {
    NEXT("pwrite64", __typeof__(&pwrite64));
    if (failing("write", descriptorMatches(fd))) return -1;
    return next(fd, from, n, at);
}
ssize_t writev(int fd, const struct iovec* parts, int count) {
    NEXT("writev", __typeof__(&writev));
    if (failing("write", descriptorMatches(fd))) return -1;
    return next(fd, parts, count);
}

// The kernel's copy between files writes to `out` as a write would, and
// reads `in` as a read would.
ssize_t copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t n, unsigned flags) {
    NEXT("copy_file_range", __typeof__(&copy_file_range));
    if (failing("write", descriptorMatches(out))) return -1;
    const long long from = inAt ? (long long)*inAt : -1;
    const ssize_t got = next(in, inAt, out, outAt, n, flags);
    return from < 0 ? reading(in, got) : readingAt(in, got, from);
}

int close(int fd) {
    NEXT("close", __typeof__(&close));
    // The descriptor is closed either way, as the kernel does on EIO.
    int fails = failing("close", descriptorMatches(fd));
    int result = next(fd);
    if (fails) { errno = errorNumber(); return -1; }
    return result;
}
int fsync(int fd) {
    NEXT("fsync", __typeof__(&fsync));
    if (failing("fsync", descriptorMatches(fd))) return -1;
    return next(fd);
}
int fdatasync(int fd) {
    NEXT("fdatasync", __typeof__(&fdatasync));
    if (failing("fsync", descriptorMatches(fd))) return -1;
    return next(fd);
}

int rename(const char* from, const char* to) {
    NEXT("rename", __typeof__(&rename));
    if (failing("rename", pathMatches(to))) return -1;
    return next(from, to);
}
int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    NEXT("renameat", __typeof__(&renameat));
    if (failing("rename", pathMatches(to) || toFolder != AT_FDCWD)) return -1;
    return next(fromFolder, from, toFolder, to);
}
int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    NEXT("renameat2", __typeof__(&renameat2));
    if (failing("rename", pathMatches(to) || toFolder != AT_FDCWD)) return -1;
    return next(fromFolder, from, toFolder, to, flags);
}
int mkdir(const char* path, mode_t mode) {
    NEXT("mkdir", __typeof__(&mkdir));
    if (failing("mkdir", pathMatches(path))) return -1;
    return next(path, mode);
}
int mkdirat(int folder, const char* path, mode_t mode) {
    NEXT("mkdirat", __typeof__(&mkdirat));
    if (failing("mkdir", pathMatches(path) || folder != AT_FDCWD)) return -1;
    return next(folder, path, mode);
}
int unlink(const char* path) {
    NEXT("unlink", __typeof__(&unlink));
    if (failing("unlink", pathMatches(path))) return -1;
    return next(path);
}
int unlinkat(int folder, const char* path, int flags) {
    NEXT("unlinkat", __typeof__(&unlinkat));
    if (failing("unlink", pathMatches(path) || folder != AT_FDCWD)) return -1;
    return next(folder, path, flags);
}
