// Allocation helpers that never return failure: exhausted memory is fatal.
#pragma once

#include <cstdint>

// A new block of size bytes, owned by the caller; size 0 or no memory is fatal.
void *xmalloc(uint32_t size);

// The block resized to size bytes (a null block is allocated afresh); size 0 or no memory is fatal.
void *xrealloc(void *block, uint32_t size);

// Releases a block; a null block is fatal, so optional blocks are released only when present.
void xfree(void *block);
