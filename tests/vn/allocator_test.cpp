/*
 * Checks the aligned allocator against the heap it sits on. A block is preceded by eight bytes
 * that hold the address of its heap allocation, and the tests read that address back to compare
 * alignment, offset and usable size with glibc's figures. Further tests follow one block through
 * resizing and reallocation and probe requests that cannot be met. The last one swaps in a heap
 * that fails, which has to be swapped back before its local object goes away.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>

#include "platform/heap.h"
#include "vn/vnAllocator.h"

namespace {

vnMemoryAllocator& Allocator() { return *vnDefaultAllocator(); }

void* AllocationOf(void* block) {
    void* allocation;
    std::memcpy(&allocation, static_cast<char*>(block) - 8, sizeof allocation);
    return allocation;
}

TEST(Allocator, AlignedBlockWithItsAllocationInFront) {
    for (size_t alignment : {0, 1, 2, 4, 8, 16, 32, 64, 4096}) {
        for (size_t size : {0, 1, 10, 100, 5000}) {
            void* block = Allocator().Allocate(size, alignment);
            ASSERT_NE(block, nullptr);
            // Alignments below 8, zero included, count as 8. For 64 the offset therefore lies
            // between 8 and 72.
            const size_t a = alignment < 8 ? 8 : alignment;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % a, 0u);
            char* allocation = static_cast<char*>(AllocationOf(block));
            const size_t offset = static_cast<size_t>(static_cast<char*>(block) - allocation);
            EXPECT_GE(offset, 8u);
            EXPECT_LE(offset, a + 8);
            // The usable size is the heap's (glibc's) less the offset.
            EXPECT_EQ(Allocator().GetUsableSize(block), malloc_usable_size(allocation) - offset);
            EXPECT_GE(Allocator().GetUsableSize(block), size);
            std::memset(block, 0xAB, size);
            Allocator().Free(block);
        }
    }
}

TEST(Allocator, TryResizeAndReallocation) {
    void* block = Allocator().Allocate(10, 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    const size_t usable = Allocator().GetUsableSize(block);
    EXPECT_GE(usable, 10u);
    EXPECT_EQ(Allocator().GetAllocationSize(block), usable);
    EXPECT_EQ(Allocator().TryResize(block, usable), block);
    EXPECT_EQ(Allocator().TryResize(block, usable + 1), nullptr);
    EXPECT_EQ(Allocator().TryResize(nullptr, 1), nullptr);

    std::memcpy(block, "0123456789", 10);
    vnReallocSizes sizes{};
    void* moved = Allocator().ReallocateEx(block, &sizes, 1000, 64);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, block);  // never in place
    EXPECT_EQ(reinterpret_cast<uintptr_t>(moved) % 64, 0u);
    EXPECT_EQ(std::memcmp(moved, "0123456789", 10), 0);
    EXPECT_EQ(sizes.oldUsable, usable);
    EXPECT_EQ(sizes.newUsable, Allocator().GetUsableSize(moved));

    void* shrunk = vnAlignedRealloc(moved, 4, 8);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(std::memcmp(shrunk, "0123", 4), 0);
    // A new size of 0 gives the block back, so shrunk must not be used or freed after this.
    EXPECT_EQ(vnAlignedRealloc(shrunk, 0, 16), nullptr);  // freed

    void* fresh = Allocator().Reallocate(nullptr, 32, 32);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh) % 32, 0u);
    Allocator().Free(fresh);
    Allocator().Free(nullptr);
    EXPECT_EQ(Allocator().GetUsableSize(nullptr), 0u);
}

TEST(Allocator, ImpossibleRequestsGiveNull) {
    // Preset to a value other than 0, so the 0 below is known to come from the allocator.
    size_t usable = 99;
    EXPECT_EQ(Allocator().AllocateEx(&usable, SIZE_MAX, 16), nullptr);
    EXPECT_EQ(usable, 0u);
    // Adding 16 + 8 to SIZE_MAX - 20 would wrap to 3, and a tiny heap block would pass for a huge
    // one.
    EXPECT_EQ(Allocator().Allocate(SIZE_MAX - 20, 16), nullptr);  // size + a + 8 would wrap
    EXPECT_EQ(Allocator().Allocate(16, 24), nullptr);             // not a power of two
}

// Refuses new memory but still frees and measures through the runtime heap, because the old block
// came from there.
class FailingHeap final : public platform::Heap {
public:
    void* Allocate(size_t) override { return nullptr; }
    void Free(void* block) override { platform::RuntimeHeap().Free(block); }
    size_t UsableSize(void* block) override { return platform::RuntimeHeap().UsableSize(block); }
};

TEST(Allocator, FailedReallocationLeavesTheOldBlock) {
    void* block = Allocator().Allocate(8, 8);
    ASSERT_NE(block, nullptr);
    // Seven letters and the terminator fill all 8 bytes, so damage at either end of the old block
    // shows in the comparison.
    std::memcpy(block, "keepme!", 8);
    FailingHeap failing;
    platform::Heap* previous = platform::SetHeapForTesting(&failing);
    vnReallocSizes sizes{};
    EXPECT_EQ(Allocator().ReallocateEx(block, &sizes, 100, 8), nullptr);
    EXPECT_EQ(sizes.newUsable, 0u);
    size_t usable = 5;
    EXPECT_EQ(Allocator().AllocateEx(&usable, 1, 8), nullptr);
    EXPECT_EQ(usable, 0u);
    platform::SetHeapForTesting(previous);
    EXPECT_STREQ(static_cast<char*>(block), "keepme!");
    Allocator().Free(block);
}

}  // namespace
