// A downloaded compressed container read the way the content cache reads it: from a stream. A
// success must give exactly the announced size, and the same bytes as zlib's own one-shot inflate
// of the stream after the header. (Whether the stream's trailer must follow is the reader's rule,
// not checked here.)
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "content/CompressedContainer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::string out = "left over";
    const size_t got = hyv::ReadCompressedContainer(in, out);
    if (got == 0) {
        if (!out.empty()) std::abort();
        return 0;
    }
    if (size < hyv::kCompressedContainerHeaderSize || got != out.size()) std::abort();
    uint64_t announced;
    std::memcpy(&announced, data + 8, sizeof announced);  // little-endian on the fuzzing hosts
    if (announced != got) std::abort();

    std::string expected(got, '\0');
    uLongf expectedSize = static_cast<uLongf>(got);
    uLong sourceSize = static_cast<uLong>(size - hyv::kCompressedContainerHeaderSize);
    // Whatever zlib says of the rest of the stream (Z_BUF_ERROR when it goes on past the room
    // given), the first `got` bytes it produced must be the reader's.
    uncompress2(reinterpret_cast<Bytef*>(expected.data()), &expectedSize,
                data + hyv::kCompressedContainerHeaderSize, &sourceSize);
    if (expectedSize != got || expected != out) std::abort();
    return 0;
}
