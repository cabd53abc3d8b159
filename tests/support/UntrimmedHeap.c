// Preloaded into a second engine by the memory tests: the heap is never
// asked to give its freed pages back (malloc_trim, the one way the engine
// and whisper give the heap back, does nothing), as in an engine whose
// trims are broken. A test measures what such a heap keeps under the same
// load as the engine it checks, beside it.

#include <stddef.h>

int malloc_trim(size_t pad) {
    (void)pad;
    return 0;
}
