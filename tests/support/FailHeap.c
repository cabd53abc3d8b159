// Preloaded into the engine by the heap tests: the heap refuses the Nth
// allocation of at least a chosen size (or every one from the Nth on), as a
// used-up address space refuses it. malloc, calloc, realloc and the aligned
// ones answer NULL (operator new throws std::bad_alloc), anonymous mmap
// answers MAP_FAILED.
//
//   KORVEL_FAIL_HEAP_BYTES  the least size that counts (default 1 MiB), so
//                           that the heap's small everyday allocations go on
//   KORVEL_FAIL_HEAP_AT     N (that allocation alone) or N+ (that one and
//                           every later one); 0 or unset refuses nothing
//   KORVEL_FAIL_HEAP_COUNT  a file that receives the number of allocations
//                           counted so far after each one, so a test can
//                           replay a refusal at each of them
//   KORVEL_FAIL_HEAP_FROM   a file that starts the count when it appears:
//                           allocations before it are neither counted nor
//                           refused, so a test counts from a point it chose
//                           (after the engine's greeting) whatever the start
//                           took; unset counts from the process's start
//
// Kept apart from the system-call shim: a sanitized engine owns its heap,
// and takes that shim all the same.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

// glibc's own entry points stand behind these, so nothing here needs dlsym
// (which allocates) to reach the heap.
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static long counted;
static int started;

// Written in place with plain system calls, which take nothing from the
// heap, at a fixed width, so that a reader never finds the file empty.
static void tell(const char* countFile, long n) {
    int fd = open(countFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[21];
    text[20] = '\n';
    for (int i = 19; i >= 0; --i, n /= 10) text[i] = (char)('0' + n % 10);
    (void)!pwrite(fd, text, sizeof text, 0);
    close(fd);
}

static int refused(size_t n) {
    static int read = 0;
    static size_t least;
    static long target;
    static int onward;
    static const char* countFile;
    static const char* fromFile;
    if (!read) {
        const char* bytes = getenv("KORVEL_FAIL_HEAP_BYTES");
        const char* at = getenv("KORVEL_FAIL_HEAP_AT");
        const char* count = getenv("KORVEL_FAIL_HEAP_COUNT");
        const char* from = getenv("KORVEL_FAIL_HEAP_FROM");
        least = bytes && *bytes ? (size_t)strtoull(bytes, NULL, 10) : (size_t)1 << 20;
        target = at && *at ? atol(at) : 0;
        onward = at && *at && at[strlen(at) - 1] == '+';
        countFile = count && *count ? count : NULL;
        fromFile = from && *from ? from : NULL;
        read = 1;
    }
    if ((target <= 0 && !countFile) || n < least) return 0;
    // access() is a plain system call: it takes nothing from the heap.
    if (fromFile && !__atomic_load_n(&started, __ATOMIC_ACQUIRE)) {
        if (access(fromFile, F_OK) != 0) return 0;
        __atomic_store_n(&started, 1, __ATOMIC_RELEASE);
    }
    const long k = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
    if (countFile) tell(countFile, k);
    if (target <= 0 || k < target || (!onward && k != target)) return 0;
    errno = ENOMEM;
    return 1;
}

void* malloc(size_t n) { return refused(n) ? NULL : __libc_malloc(n); }
void* calloc(size_t count, size_t n) {
    if (n && count > (size_t)-1 / n) return __libc_calloc(count, n);
    return refused(count * n) ? NULL : __libc_calloc(count, n);
}
void* realloc(void* block, size_t n) { return refused(n) ? NULL : __libc_realloc(block, n); }
int posix_memalign(void** into, size_t alignment, size_t n) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1))) return EINVAL;
    if (refused(n)) return ENOMEM;
    void* block = __libc_memalign(alignment, n);
    if (!block) return ENOMEM;
    *into = block;
    return 0;
}
void* aligned_alloc(size_t alignment, size_t n) { return refused(n) ? NULL : __libc_memalign(alignment, n); }
void* memalign(size_t alignment, size_t n) { return refused(n) ? NULL : __libc_memalign(alignment, n); }

#define NEXT(name, type) \
    typedef type Next; \
    static Next next; \
    if (!next) next = (Next)dlsym(RTLD_NEXT, name)

void* mmap(void* at, size_t n, int protection, int flags, int fd, off_t offset) {
    NEXT("mmap", __typeof__(&mmap));
    if ((flags & MAP_ANONYMOUS) && refused(n)) return MAP_FAILED;
    return next(at, n, protection, flags, fd, offset);
}
void* mmap64(void* at, size_t n, int protection, int flags, int fd, off64_t offset) {
    NEXT("mmap64", __typeof__(&mmap64));
    if ((flags & MAP_ANONYMOUS) && refused(n)) return MAP_FAILED;
    return next(at, n, protection, flags, fd, offset);
}
