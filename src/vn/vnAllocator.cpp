/*
 * Serves aligned blocks by asking the platform heap for extra room, choosing an aligned address
 * inside it and storing the heap pointer just below that address. Freeing, measuring and moving
 * read that pointer back, so a block passed in must have been made here. The allocator class and
 * the free functions keep no block state and forward to the file-local helpers.
 */
#include "vn/vnAllocator.h"

#include <cstring>

#include "platform/heap.h"

namespace {

constexpr size_t kHeaderBytes = 8;

// a = max(alignment, 8); 0 when the alignment is not a power of two.
size_t EffectiveAlignment(size_t alignment) {
    // The raise to 8 comes before the power-of-two test, so 0 and 3 both give 8, while 12 fails
    // (12 & 11 is 8) and gives 0.
    if (alignment < 8) alignment = 8;
    return (alignment & (alignment - 1)) == 0 ? alignment : 0;
}

void* AllocationOf(void* block) {
    void* allocation;
    std::memcpy(&allocation, static_cast<char*>(block) - kHeaderBytes, sizeof allocation);
    return allocation;
}

size_t UsableSizeOf(void* block) {
    if (!block) return 0;
    char* allocation = static_cast<char*>(AllocationOf(block));
    // The gap before the block is not usable: 200 heap bytes with the block 16 bytes in leave 184.
    return platform::HeapUsableSize(allocation) - static_cast<size_t>(static_cast<char*>(block) - allocation);
}

void* AlignedAllocate(size_t size, size_t alignment, size_t* usable) {
    if (usable) *usable = 0;
    const size_t a = EffectiveAlignment(alignment);
    // Without this test a huge size would wrap the sum below into a small request.
    if (a == 0 || size > SIZE_MAX - a - kHeaderBytes) return nullptr;
    void* allocation = platform::HeapAllocate(size + a + kHeaderBytes);
    if (!allocation) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(allocation);
    // Adding a + 8 before rounding down leaves at least 8 bytes for the header. With a = 16 and
    // start 0x1008 the block is 0x1020, the header sits at 0x1018, and the size bytes end exactly
    // where the allocation does.
    const uintptr_t blockAddress = (start + a + kHeaderBytes) & ~(uintptr_t{a} - 1);
    char* block = reinterpret_cast<char*>(blockAddress);
    std::memcpy(block - kHeaderBytes, &allocation, sizeof allocation);
    if (usable) *usable = UsableSizeOf(block);
    return block;
}

void AlignedFree(void* block) {
    if (block) platform::HeapFree(AllocationOf(block));
}

void* AlignedRealloc(void* block, size_t size, size_t alignment, vnReallocSizes* sizes) {
    const size_t oldUsable = UsableSizeOf(block);
    if (sizes) *sizes = {0, oldUsable};
    // Tested before the zero size, so a null block with size 0 still allocates.
    if (!block) {
        size_t usable = 0;
        void* fresh = AlignedAllocate(size, alignment, &usable);
        if (sizes) sizes->newUsable = usable;
        return fresh;
    }
    if (size == 0) {
        AlignedFree(block);
        return nullptr;
    }
    size_t usable = 0;
    void* fresh = AlignedAllocate(size, alignment, &usable);
    if (!fresh) return nullptr;
    // The size first requested is not recorded, so the old usable size bounds the copy.
    std::memcpy(fresh, block, size < oldUsable ? size : oldUsable);
    AlignedFree(block);
    if (sizes) sizes->newUsable = usable;
    return fresh;
}

}  // namespace

vnMallocAllocator& vnMallocAllocator::Instance() {
    static vnMallocAllocator instance;
    return instance;
}

vnMemoryAllocator* vnDefaultAllocator() { return &vnMallocAllocator::Instance(); }

void* vnMallocAllocator::TryResize(void* block, size_t newSize) {
    if (!block) return nullptr;
    return UsableSizeOf(block) >= newSize ? block : nullptr;
}

size_t vnMallocAllocator::GetAllocationSize(void* block) { return UsableSizeOf(block); }

size_t vnMallocAllocator::GetUsableSize(void* block) { return UsableSizeOf(block); }

void* vnMallocAllocator::AllocateEx(size_t* usableSize, size_t size, size_t alignment) {
    size_t usable = 0;
    void* block = AlignedAllocate(size, alignment, &usable);
    if (usableSize) *usableSize = usable;
    return block;
}

void* vnMallocAllocator::Allocate(size_t size, size_t alignment) {
    return AlignedAllocate(size, alignment, nullptr);
}

void* vnMallocAllocator::Reallocate(void* block, size_t size, size_t alignment) {
    return AlignedRealloc(block, size, alignment, nullptr);
}

void* vnMallocAllocator::ReallocateEx(void* block, vnReallocSizes* sizes, size_t size, size_t alignment) {
    vnReallocSizes local;
    void* result = AlignedRealloc(block, size, alignment, &local);
    if (sizes) *sizes = local;
    return result;
}

void vnMallocAllocator::Free(void* block) { AlignedFree(block); }

void* vnAlignedRealloc(void* block, size_t size, size_t alignment) {
    return AlignedRealloc(block, size, alignment, nullptr);
}
