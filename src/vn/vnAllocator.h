// Aligned memory blocks on top of the runtime heap.
//
// Every block of vnMallocAllocator is placed inside a larger heap allocation;
// the eight bytes just before the block hold the address of that allocation,
// so a block can be freed, measured and moved without knowing its alignment.
#pragma once

#include <cstddef>
#include <cstdint>

// Usable sizes around a reallocation.
struct vnReallocSizes {
    uint64_t newUsable;  // of the returned block, 0 when null
    uint64_t oldUsable;  // of the given block, 0 when null
};

class vnMemoryAllocatorBase {
protected:
    ~vnMemoryAllocatorBase() = default;
};

class vnMemoryAllocator : public vnMemoryAllocatorBase {
public:
    // The same block when its usable size already covers newSize, else null.
    virtual void* TryResize(void* block, size_t newSize) = 0;
    virtual size_t GetAllocationSize(void* block) = 0;
    virtual size_t GetUsableSize(void* block) = 0;
    virtual void* AllocateEx(size_t* usableSize, size_t size, size_t alignment) = 0;
    virtual void* Allocate(size_t size, size_t alignment) = 0;
    virtual void* Reallocate(void* block, size_t size, size_t alignment) = 0;
    virtual void* ReallocateEx(void* block, vnReallocSizes* sizes, size_t size, size_t alignment) = 0;
    virtual void Free(void* block) = 0;

protected:
    ~vnMemoryAllocator() = default;
};

class vnMallocAllocator final : public vnMemoryAllocator {
public:
    // The process-wide instance; it holds no state and serves every thread.
    static vnMallocAllocator& Instance();

    void* TryResize(void* block, size_t newSize) override;
    size_t GetAllocationSize(void* block) override;
    size_t GetUsableSize(void* block) override;
    void* AllocateEx(size_t* usableSize, size_t size, size_t alignment) override;
    void* Allocate(size_t size, size_t alignment) override;
    void* Reallocate(void* block, size_t size, size_t alignment) override;
    void* ReallocateEx(void* block, vnReallocSizes* sizes, size_t size, size_t alignment) override;
    void Free(void* block) override;
};

// The process-wide default allocator (the vnMallocAllocator instance).
vnMemoryAllocator* vnDefaultAllocator();

// Moves a block to a new one of `size` bytes and `alignment` (a power of two;
// 0 counts as 8). A null block is a fresh allocation; size 0 frees the block
// and gives null; when the new block cannot be made, null is returned and the
// old block is left untouched. Blocks are never resized in place.
void* vnAlignedRealloc(void* block, size_t size, size_t alignment);
