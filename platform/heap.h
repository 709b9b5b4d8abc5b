// The runtime heap beneath the aligned allocators: allocation, release and the
// usable-size query of a live allocation.
#pragma once

#include <cstddef>

namespace platform {

// The heap actually used. Tests swap in their own (for example one that fails
// on demand); the default is the C runtime heap.
class Heap {
public:
    virtual void* Allocate(std::size_t size) = 0;
    virtual void Free(void* block) = 0;
    // Bytes that may be used in the allocation, at least the size asked for.
    virtual std::size_t UsableSize(void* block) = 0;

protected:
    ~Heap() = default;
};

Heap& RuntimeHeap();

// Installs `heap` (null restores the runtime heap); returns the previous one.
Heap* SetHeapForTesting(Heap* heap);

// Calls through the installed heap.
void* HeapAllocate(std::size_t size);
void HeapFree(void* block);
std::size_t HeapUsableSize(void* block);

}  // namespace platform
