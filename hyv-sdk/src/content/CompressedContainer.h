// Reader of the "ZpmC" compressed container: a 16-byte little-endian header (magic "ZpmC", a zero
// word, the 64-bit uncompressed size) followed by one zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

namespace hyv {

constexpr uint32_t kCompressedContainerMagic = 0x436D705A;  // "ZpmC" read little-endian
constexpr size_t kCompressedContainerHeaderSize = 16;
// Largest uncompressed size accepted. The size field comes from downloaded data, so a container
// that announces more is refused before anything is allocated for it.
constexpr uint64_t kMaxCompressedContainerSize = 64ull << 20;

// Inflates the container read from `in` into `out`. Returns the uncompressed size, which equals
// the announced size, or 0 when the stream is not a valid container (bad header, a size of 0 or
// above the limit, a cut or corrupt stream, a bad checksum, or a stream that ends before or
// holds more than the announced size). Bytes after the zlib stream are not read.
// On failure `out` is left empty. A caller that expects smaller content gives a lower `maxSize`,
// so that a larger announced size is refused before anything is inflated.
size_t ReadCompressedContainer(std::istream& in, std::string& out,
                               uint64_t maxSize = kMaxCompressedContainerSize);

}  // namespace hyv
