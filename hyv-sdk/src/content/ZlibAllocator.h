// zlib allocation functions over the core library's default allocator.
#pragma once

#include <zlib.h>

#include <cstddef>

namespace hyv {

// Largest single block handed to zlib.
constexpr size_t kMaxZlibAllocation = 1u << 20;

// Allocates items * size bytes, zero-filled and 16-byte aligned. The product is computed in full
// width, never wrapped into a short block; one above kMaxZlibAllocation gives null (zlib then
// reports Z_MEM_ERROR).
voidpf ZlibAllocate(voidpf opaque, uInt items, uInt size);
void ZlibFree(voidpf opaque, voidpf block);

}  // namespace hyv
