// Checked allocation: every failure ends the process through fatal.
#include "xmalloc.h"

#include <cstdlib>

#include "log.h"

// Allocates size bytes or ends the process.
void *xmalloc(uint32_t size)
{
    if (size == 0)
        fatal("xmalloc: zero size");
    void *p = malloc(size);
    if (p == nullptr)
        fatal("xmalloc: out of memory (allocating %lu bytes)", (unsigned long)size);
    return p;
}

// Resizes (or allocates) a block or ends the process.
void *xrealloc(void *block, uint32_t size)
{
    if (size == 0)
        fatal("xrealloc: zero size");
    void *p = block == nullptr ? malloc(size) : realloc(block, size);
    if (p == nullptr)
        fatal("xrealloc: out of memory (new_size %lu bytes)", (unsigned long)size);
    return p;
}

// Releases a block that must be present.
void xfree(void *block)
{
    if (block == nullptr)
        fatal("xfree: NULL pointer given as argument");
    free(block);
}
