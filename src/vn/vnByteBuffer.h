// A growable byte buffer that can start on caller-provided storage (typically
// a stack array) and moves to the heap, through an allocator, only when the
// content outgrows it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vn/vnAllocator.h"

class vnByteBuffer {
public:
    // Set in the stored capacity while the data is the caller's storage.
    static constexpr uint32_t kCallerStorageBit = 0x80000000u;
    static constexpr uint32_t kMaxCapacity = kCallerStorageBit - 1;

    explicit vnByteBuffer(vnMemoryAllocator* allocator = vnDefaultAllocator());
    // Starts on `storage` of `capacity` bytes, which is never freed.
    vnByteBuffer(void* storage, uint32_t capacity, vnMemoryAllocator* allocator = vnDefaultAllocator());
    ~vnByteBuffer();

    vnByteBuffer(const vnByteBuffer&) = delete;
    vnByteBuffer& operator=(const vnByteBuffer&) = delete;

    uint8_t* Data() { return data_; }
    const uint8_t* Data() const { return data_; }
    uint32_t Size() const { return size_; }
    uint32_t Capacity() const { return capacity_ & kMaxCapacity; }
    bool IsCallerStorage() const { return (capacity_ & kCallerStorageBit) != 0; }
    vnMemoryAllocator* Allocator() const { return allocator_; }

    // Makes room for `needed` bytes: grows to max(capacity + capacity / 2,
    // needed), at least 8, keeping the content. False (nothing changed) when
    // the allocator fails or `needed` is above kMaxCapacity.
    bool Reserve(uint32_t needed);
    // Sets the size, growing first when needed; new bytes are not initialised.
    bool Resize(uint32_t size);
    bool Append(const void* bytes, uint32_t count);
    void Clear() { size_ = 0; }

private:
    vnMemoryAllocator* allocator_;
    uint8_t* data_;
    uint32_t size_;
    uint32_t capacity_;
};

// A byte buffer that starts on N bytes of its own (on the stack when the
// object is).
template <uint32_t N>
class vnInlineByteBuffer : public vnByteBuffer {
public:
    static_assert(N > 0 && N <= vnByteBuffer::kMaxCapacity);
    explicit vnInlineByteBuffer(vnMemoryAllocator* allocator = vnDefaultAllocator())
        : vnByteBuffer(storage_, N, allocator) {}

private:
    alignas(16) uint8_t storage_[N];
};
