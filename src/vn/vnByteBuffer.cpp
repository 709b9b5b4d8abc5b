/*
 * Holds bytes in one block that Reserve alone replaces: it allocates, copies, then releases the
 * old block unless that is the caller's. The top bit of capacity_ records this ownership, so
 * capacities stay below it. Growth moves the content, which makes pointers taken earlier from
 * Data() stale.
 */
#include "vn/vnByteBuffer.h"

#include <cstring>

namespace {
constexpr size_t kAlignment = 16;
}

vnByteBuffer::vnByteBuffer(vnMemoryAllocator* allocator)
    : allocator_(allocator), data_(nullptr), size_(0), capacity_(0) {}

vnByteBuffer::vnByteBuffer(void* storage, uint32_t capacity, vnMemoryAllocator* allocator)
    : allocator_(allocator), data_(static_cast<uint8_t*>(storage)), size_(0), capacity_(0) {
    if (storage && capacity > 0) capacity_ = (capacity & kMaxCapacity) | kCallerStorageBit;
}

vnByteBuffer::~vnByteBuffer() {
    if (data_ && !IsCallerStorage()) allocator_->Free(data_);
}

bool vnByteBuffer::Reserve(uint32_t needed) {
    const uint32_t capacity = Capacity();
    if (needed <= capacity) return true;
    if (needed > kMaxCapacity) return false;
    // Computed in 64 bits so that the sum can't wrap. From 100, a need of 101 gives 150 and a need
    // of 400 gives 400.
    uint64_t grown = uint64_t{capacity} + capacity / 2;
    if (grown < needed) grown = needed;
    if (grown < 8) grown = 8;
    if (grown > kMaxCapacity) grown = kMaxCapacity;
    auto* fresh = static_cast<uint8_t*>(allocator_->Allocate(static_cast<size_t>(grown), kAlignment));
    if (!fresh) return false;
    if (size_ > 0) std::memcpy(fresh, data_, size_);
    // Comes after the copy, which reads from this block.
    if (data_ && !IsCallerStorage()) allocator_->Free(data_);
    data_ = fresh;
    capacity_ = static_cast<uint32_t>(grown);
    return true;
}

bool vnByteBuffer::Resize(uint32_t size) {
    if (!Reserve(size)) return false;
    size_ = size;
    return true;
}

bool vnByteBuffer::Append(const void* bytes, uint32_t count) {
    if (count == 0) return true;
    if (count > kMaxCapacity - size_) return false;
    if (!Reserve(size_ + count)) return false;
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
    return true;
}
