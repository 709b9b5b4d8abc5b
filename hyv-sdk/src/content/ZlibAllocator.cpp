#include "content/ZlibAllocator.h"

#include <cstdlib>
#include <cstring>

namespace hyv {

voidpf ZlibAllocate(voidpf, uInt items, uInt size) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(items), static_cast<size_t>(size), &bytes)) return nullptr;
    if (bytes == 0) bytes = 1;
    // aligned_alloc needs a multiple of the alignment.
    size_t rounded = 0;
    if (__builtin_add_overflow(bytes, size_t{15}, &rounded)) return nullptr;
    rounded &= ~size_t{15};
    void* block = std::aligned_alloc(16, rounded);
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

void ZlibFree(voidpf, voidpf block) { std::free(block); }

}  // namespace hyv
