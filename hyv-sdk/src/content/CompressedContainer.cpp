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

size_t ReadCompressedContainer(std::istream& in, std::string& out) {
    out.clear();
    unsigned char header[kCompressedContainerHeaderSize];
    in.read(reinterpret_cast<char*>(header), sizeof(header));
    if (!in.good()) return 0;
    const uint32_t magic = LoadLe32(header);
    const uint32_t reserved = LoadLe32(header + 4);
    const uint64_t announced = LoadLe64(header + 8);
    if (magic != kCompressedContainerMagic || reserved != 0 || announced == 0 ||
        announced > kMaxCompressedContainerSize) {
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
    for (;;) {
        if (z.avail_in == 0) {
            in.read(input.get(), kReadChunk);
            const std::streamsize got = in.gcount();
            if (got <= 0) break;  // the stream ends before the output is full
            z.next_in = reinterpret_cast<Bytef*>(input.get());
            z.avail_in = static_cast<uInt>(got);
        }
        if (produced == out.size()) {
            const size_t grown = std::min(size, std::max(kFirstOutputChunk, out.size() * 2));
            out.resize(grown);
        }
        const size_t room = out.size() - produced;
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = static_cast<uInt>(std::min<size_t>(room, UINT32_MAX));
        const uInt before = z.avail_out;
        const int rc = inflate(&z, Z_NO_FLUSH);
        produced += before - z.avail_out;
        if (produced == size) {
            ok = true;
            break;
        }
        // A stream that ends early, needs a dictionary, is corrupt or cannot make progress is
        // refused: an output short of its announced size is never reported as a success.
        if (rc != Z_OK) break;
    }
    if (!ok) {
        out.clear();
        return 0;
    }
    return size;
}

}  // namespace hyv
