#include "content/CompressedContainer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "content/ZlibAllocator.h"

namespace hyv {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The output grows as the stream inflates, so a small stream that announces a large size costs
// only what it really produces.
constexpr size_t kFirstOutputChunk = 64 * 1024;

uint32_t LoadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t LoadLe64(const unsigned char* p) {
    return static_cast<uint64_t>(LoadLe32(p)) | static_cast<uint64_t>(LoadLe32(p + 4)) << 32;
}

struct InflateEnd {
    void operator()(z_stream* z) const { inflateEnd(z); }
};

}  // namespace

size_t ReadCompressedContainer(std::istream& in, std::string& out, uint64_t maxSize) {
    out.clear();
    unsigned char header[kCompressedContainerHeaderSize];
    in.read(reinterpret_cast<char*>(header), sizeof(header));
    if (!in.good()) return 0;
    const uint32_t magic = LoadLe32(header);
    const uint32_t reserved = LoadLe32(header + 4);
    const uint64_t announced = LoadLe64(header + 8);
    if (magic != kCompressedContainerMagic || reserved != 0 || announced == 0 ||
        announced > std::min(maxSize, kMaxCompressedContainerSize)) {
        return 0;
    }
    const size_t size = static_cast<size_t>(announced);

    z_stream z;
    std::memset(&z, 0, sizeof(z));
    z.zalloc = &ZlibAllocate;
    z.zfree = &ZlibFree;
    if (inflateInit2(&z, 15) != Z_OK) return 0;
    std::unique_ptr<z_stream, InflateEnd> guard(&z);

    auto input = std::make_unique<char[]>(kReadChunk);
    size_t produced = 0;
    bool ok = false;
    // Once the output is full, inflating goes on into this one byte: the stream must still end,
    // with its checksum, and any byte it would put here is more than was announced.
    unsigned char beyond = 0;
    for (;;) {
        if (z.avail_in == 0) {
            in.read(input.get(), kReadChunk);
            const std::streamsize got = in.gcount();
            if (got <= 0) break;  // the stream is cut before its end
            z.next_in = reinterpret_cast<Bytef*>(input.get());
            z.avail_in = static_cast<uInt>(got);
        }
        if (produced < size && produced == out.size()) {
            const size_t grown = std::min(size, std::max(kFirstOutputChunk, out.size() * 2));
            out.resize(grown);
        }
        if (produced < size) {
            const size_t room = out.size() - produced;
            z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            z.avail_out = static_cast<uInt>(std::min<size_t>(room, UINT32_MAX));
        } else {
            z.next_out = &beyond;
            z.avail_out = 1;
        }
        const uInt before = z.avail_out;
        const int rc = inflate(&z, Z_NO_FLUSH);
        produced += before - z.avail_out;
        if (produced > size) break;  // the stream holds more than announced
        if (rc == Z_STREAM_END) {
            // The end and its good checksum: a success only with the whole announced size.
            ok = produced == size;
            break;
        }
        // A stream that needs a dictionary, is corrupt or cannot make progress is refused: only
        // a stream that ends with a good checksum after exactly the announced size is a success.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) continue;  // wants more input
        if (rc != Z_OK) break;
    }
    if (!ok) {
        out.clear();
        return 0;
    }
    return size;
}

}  // namespace hyv
