// zlib allocation functions over the core library's default allocator.
#pragma once

#include <zlib.h>

namespace hyv {

// Allocates items * size bytes, zero-filled and 16-byte aligned; a product that does not fit in
// size_t gives null (zlib then reports Z_MEM_ERROR) instead of a short block.
voidpf ZlibAllocate(voidpf opaque, uInt items, uInt size);
void ZlibFree(voidpf opaque, voidpf block);

}  // namespace hyv
