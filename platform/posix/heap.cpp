/*
 * Forwards allocation, release and size queries to the installed heap, or to the malloc-based one
 * when none is installed. The heap is chosen anew on each call, so a block must be freed while the
 * heap that produced it is current.
 */
#include "platform/heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>

namespace platform {
namespace {

class MallocHeap final : public Heap {
public:
    void* Allocate(std::size_t size) override { return std::malloc(size); }
    void Free(void* block) override { std::free(block); }
    std::size_t UsableSize(void* block) override { return block ? malloc_usable_size(block) : 0; }
};

MallocHeap g_runtimeHeap;
std::atomic<Heap*> g_heap{nullptr};

Heap& Current() {
    Heap* heap = g_heap.load(std::memory_order_acquire);
    return heap ? *heap : g_runtimeHeap;
}

}  // namespace

Heap& RuntimeHeap() { return g_runtimeHeap; }

Heap* SetHeapForTesting(Heap* heap) {
    Heap* previous = g_heap.exchange(heap, std::memory_order_acq_rel);
    // Names the runtime heap instead of null, so the result can be passed back to restore the
    // earlier state.
    return previous ? previous : &g_runtimeHeap;
}

void* HeapAllocate(std::size_t size) { return Current().Allocate(size); }
void HeapFree(void* block) { Current().Free(block); }
std::size_t HeapUsableSize(void* block) { return Current().UsableSize(block); }

}  // namespace platform
