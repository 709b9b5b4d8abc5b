/*
 * Checks how a byte buffer grows, who owns its storage and what it keeps when growth fails. Each
 * test hands the buffer an allocator that logs the size of each granted request and counts
 * releases, then compares the log with the expected growth steps. The allocator is declared before
 * the buffer because the buffer's destructor still calls it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vn/vnByteBuffer.h"

namespace {

// Counts the allocator's traffic and can refuse to allocate.
class CountingAllocator final : public vnMemoryAllocator {
public:
    void* TryResize(void* block, size_t size) override { return base().TryResize(block, size); }
    size_t GetAllocationSize(void* block) override { return base().GetAllocationSize(block); }
    size_t GetUsableSize(void* block) override { return base().GetUsableSize(block); }
    void* AllocateEx(size_t* usable, size_t size, size_t alignment) override {
        return base().AllocateEx(usable, size, alignment);
    }
    // Of the ways to get memory, only this one records sizes and obeys `fail`; the others forward
    // untouched. The expected sizes therefore hold only while the buffer grows through Allocate. A
    // refused request is not recorded.
    void* Allocate(size_t size, size_t alignment) override {
        if (fail) return nullptr;
        sizes.push_back(size);
        return base().Allocate(size, alignment);
    }
    void* Reallocate(void* block, size_t size, size_t alignment) override {
        return base().Reallocate(block, size, alignment);
    }
    void* ReallocateEx(void* block, vnReallocSizes* s, size_t size, size_t alignment) override {
        return base().ReallocateEx(block, s, size, alignment);
    }
    void Free(void* block) override {
        // A null block is passed on but not counted, so `frees` is the number of real blocks given
        // back.
        if (block) ++frees;
        base().Free(block);
    }

    std::vector<size_t> sizes;
    int frees = 0;
    bool fail = false;

private:
    static vnMemoryAllocator& base() { return *vnDefaultAllocator(); }
};

TEST(ByteBuffer, GrowsByHalfAgainOrToTheNeed) {
    CountingAllocator allocator;
    {
        vnByteBuffer buffer(&allocator);
        EXPECT_EQ(buffer.Capacity(), 0u);
        ASSERT_TRUE(buffer.Append("ab", 2));  // at least 8
        ASSERT_TRUE(buffer.Reserve(9));       // max(8 + 4, 9)
        ASSERT_TRUE(buffer.Reserve(100));     // max(12 + 6, 100)
        ASSERT_TRUE(buffer.Reserve(101));     // 150
        EXPECT_EQ(allocator.sizes, (std::vector<size_t>{8, 12, 100, 150}));
        // The blocks of 8, 12 and 100 bytes went back as each was replaced. The 150-byte block is
        // still in use and becomes the fourth release when the scope ends.
        EXPECT_EQ(allocator.frees, 3);
        EXPECT_EQ(buffer.Size(), 2u);
        EXPECT_EQ(std::memcmp(buffer.Data(), "ab", 2), 0);
        EXPECT_FALSE(buffer.IsCallerStorage());
    }
    EXPECT_EQ(allocator.frees, 4);
}

TEST(ByteBuffer, CallerStorageIsNeverFreed) {
    CountingAllocator allocator;
    {
        vnInlineByteBuffer<16> buffer(&allocator);
        EXPECT_TRUE(buffer.IsCallerStorage());
        EXPECT_EQ(buffer.Capacity(), 16u);
        ASSERT_TRUE(buffer.Append("0123456789abcdef", 16));
        EXPECT_TRUE(allocator.sizes.empty());
        // 17 bytes are needed and half again of 16 is 24, so 24 wins.
        ASSERT_TRUE(buffer.Append("g", 1));  // moves to the heap: 24 bytes
        EXPECT_FALSE(buffer.IsCallerStorage());
        EXPECT_EQ(allocator.sizes, (std::vector<size_t>{24}));
        EXPECT_EQ(allocator.frees, 0);  // the inline storage is not freed
        EXPECT_EQ(std::memcmp(buffer.Data(), "0123456789abcdefg", 17), 0);
    }
    EXPECT_EQ(allocator.frees, 1);
}

TEST(ByteBuffer, FailedGrowthKeepsTheContent) {
    CountingAllocator allocator;
    vnInlineByteBuffer<4> buffer(&allocator);
    ASSERT_TRUE(buffer.Append("abcd", 4));
    allocator.fail = true;
    EXPECT_FALSE(buffer.Append("e", 1));
    EXPECT_FALSE(buffer.Resize(vnByteBuffer::kMaxCapacity + 1u));
    // Neither refusal may touch the size, the storage or the bytes: a failed call leaves the
    // buffer usable as it was.
    EXPECT_EQ(buffer.Size(), 4u);
    EXPECT_TRUE(buffer.IsCallerStorage());
    EXPECT_EQ(std::memcmp(buffer.Data(), "abcd", 4), 0);
}

}  // namespace
