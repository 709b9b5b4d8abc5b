/*
 * Checks the heap functions against glibc's own size report, then swaps in a heap that counts
 * calls while passing each on to the runtime heap. The installed heap is shared by the whole
 * process, so the second test puts the runtime heap back before its local counter goes out of
 * scope.
 */
#include "platform/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

namespace {

TEST(Heap, RuntimeHeapReportsGlibcUsableSize) {
    void* block = platform::HeapAllocate(100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(platform::HeapUsableSize(block), malloc_usable_size(block));
    EXPECT_GE(platform::HeapUsableSize(block), 100u);
    EXPECT_EQ(platform::HeapUsableSize(nullptr), 0u);
    platform::HeapFree(block);
}

class CountingHeap final : public platform::Heap {
public:
    void* Allocate(std::size_t size) override {
        ++allocations;
        return platform::RuntimeHeap().Allocate(size);
    }
    void Free(void* block) override {
        ++frees;
        platform::RuntimeHeap().Free(block);
    }
    std::size_t UsableSize(void* block) override { return platform::RuntimeHeap().UsableSize(block); }
    int allocations = 0;
    int frees = 0;
};

TEST(Heap, TestHeapReplacesTheRuntimeHeapUntilRestored) {
    CountingHeap counting;
    platform::Heap* previous = platform::SetHeapForTesting(&counting);
    EXPECT_EQ(previous, &platform::RuntimeHeap());
    platform::HeapFree(platform::HeapAllocate(8));
    EXPECT_EQ(counting.allocations, 1);
    EXPECT_EQ(counting.frees, 1);
    EXPECT_EQ(platform::SetHeapForTesting(nullptr), &counting);
    platform::HeapFree(platform::HeapAllocate(8));
    // The count stays at 1 although another block was just allocated: that pair went to the
    // runtime heap again.
    EXPECT_EQ(counting.allocations, 1);
}

}  // namespace
