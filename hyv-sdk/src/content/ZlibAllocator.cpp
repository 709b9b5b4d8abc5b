#include "content/ZlibAllocator.h"

#include <cstring>

#include "vn/vnAllocator.h"

namespace hyv {

voidpf ZlibAllocate(voidpf, uInt items, uInt size) {
    // zlib hands both factors over separately; their product is checked, not wrapped.
    size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(items), static_cast<size_t>(size), &bytes)) return nullptr;
    // Inflating asks for its state and a window of at most 32 KiB; anything far larger is a
    // miscalculation, refused instead of attempted.
    if (bytes > kMaxZlibAllocation) return nullptr;
    void* block = vnDefaultAllocator()->Allocate(bytes, 16);
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

void ZlibFree(voidpf, voidpf block) { vnDefaultAllocator()->Free(block); }

}  // namespace hyv
