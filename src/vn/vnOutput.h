// Output sinks of the formatting engines: an abstract character sink and the
// bounded-buffer sink that counts everything it is given.
#pragma once

#include <cstdint>
#include <cstring>

// Abstract character sink. It has no data and no virtual destructor: sinks are
// owned by value by the code that formats into them, never deleted through this
// base.
template <typename CharT>
class vnBaseOutput {
public:
    // Appends `count` characters from `data`.
    virtual void Write(const CharT* data, std::uint64_t count) = 0;
    // Appends the character `c` `count` times.
    virtual void WriteRepeated(CharT c, std::uint64_t count) = 0;

protected:
    vnBaseOutput() = default;
    vnBaseOutput(const vnBaseOutput&) = default;
    vnBaseOutput& operator=(const vnBaseOutput&) = default;
    ~vnBaseOutput() = default;
};

// Fills a bounded buffer and counts the full length of what it was given.
// `buffer` may be null: then nothing is stored, only counted. The sink never
// writes a terminating NUL; the owner of the buffer puts it where it wants it
// (usually at `cursor`, or at `capacity` - 1 when `total` reached `capacity`).
template <typename CharT>
class vnSNPrintfOutput final : public vnBaseOutput<CharT> {
public:
    vnSNPrintfOutput(CharT* buf, std::uint64_t cap) : buffer(buf), cursor(buf), capacity(cap), total(0) {}

    void Write(const CharT* data, std::uint64_t count) override {
        total += count;
        const std::uint64_t n = Room(count);
        if (n != 0) {
            std::memcpy(cursor, data, n * sizeof(CharT));
            cursor += n;
        }
    }

    void WriteRepeated(CharT c, std::uint64_t count) override {
        total += count;
        std::uint64_t n = Room(count);
        if constexpr (sizeof(CharT) == 1) {
            if (n != 0) {
                std::memset(cursor, static_cast<unsigned char>(c), n);
                cursor += n;
            }
        } else {
            while (n-- != 0) *cursor++ = c;
        }
    }

    // Number of characters stored so far.
    std::uint64_t Stored() const { return static_cast<std::uint64_t>(cursor - buffer); }

    CharT* buffer;           // destination, may be null
    CharT* cursor;           // next position to store at
    std::uint64_t capacity;  // characters that may be stored
    std::uint64_t total;     // characters appended so far, stored or not

private:
    std::uint64_t Room(std::uint64_t count) const {
        if (buffer == nullptr) return 0;
        const std::uint64_t used = Stored();
        const std::uint64_t left = used < capacity ? capacity - used : 0;
        return count < left ? count : left;
    }
};
