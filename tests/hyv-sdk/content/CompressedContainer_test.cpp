// The container reader against containers made by Python's zlib.
#include "content/CompressedContainer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "content/ZlibAllocator.h"
#include "hyv-sdk/url/HttpPeer.h"

namespace hyv {
namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(CompressedContainer, ContainersMadeByPythonZlib) {
    http_test::TempDir dir;
    const std::string cmd =
        std::string(KST_SYSTEM_PYTHON) + " " + KST_PEERS_DIR + "/make_containers.py '" + dir.path() + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    int cases = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().extension() != ".zpmc") continue;
        ++cases;
        const std::string stem = (std::filesystem::path(dir.path()) / entry.path().stem()).string();
        const size_t expect = std::stoull(ReadAll(stem + ".expect"));
        std::ifstream in(entry.path(), std::ios::binary);
        std::string out = "stale";
        const size_t got = ReadCompressedContainer(in, out);
        EXPECT_EQ(expect, got) << entry.path().filename();
        if (expect != 0) {
            EXPECT_TRUE(out == ReadAll(stem + ".out")) << entry.path().filename();
        } else {
            EXPECT_TRUE(out.empty()) << entry.path().filename();
        }
    }
    EXPECT_GE(cases, 23);
}

TEST(CompressedContainer, HugeAnnouncedSizeAllocatesNothing) {
    // 2^63 announced with a tiny stream: refused at once, nothing reserved for it.
    std::string data = "ZpmC";
    data.append(4, '\0');
    const uint64_t size = 1ull << 63;
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>(size >> (8 * i)));
    data.append("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
    std::istringstream in(data);
    std::string out;
    EXPECT_EQ(0u, ReadCompressedContainer(in, out));
    EXPECT_LT(out.capacity(), 1024u);
}

// A caller's own limit: a good container of 5 bytes reads with a limit of 5 and is refused with 4.
TEST(CompressedContainer, CallersLimitRefusesALargerAnnouncedSize) {
    std::string data = "ZpmC";
    data.append(4, '\0');
    data.push_back(5);
    data.append(7, '\0');
    // zlib's stream of "hello".
    data.append("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);
    for (const uint64_t limit : {5ull, 4ull}) {
        std::istringstream in(data);
        std::string out;
        EXPECT_EQ(limit == 5 ? 5u : 0u, ReadCompressedContainer(in, out, limit)) << limit;
        EXPECT_EQ(limit == 5 ? std::string("hello") : std::string(), out);
    }
}

TEST(CompressedContainer, AnnouncedSizeAboveTheStreamGrowsOnlyWithOutput) {
    // Within the limit but far above what the stream holds: the output never grows past what
    // inflating produced before the stream ended.
    std::string plain(100, 'q');
    uLongf clen = compressBound(plain.size());
    std::string comp(clen, '\0');
    ASSERT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(comp.data()), &clen,
                             reinterpret_cast<const Bytef*>(plain.data()), plain.size()));
    comp.resize(clen);
    std::string data = "ZpmC";
    data.append(4, '\0');
    const uint64_t size = 60ull << 20;
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>(size >> (8 * i)));
    data += comp;
    std::istringstream in(data);
    std::string out;
    EXPECT_EQ(0u, ReadCompressedContainer(in, out));
    EXPECT_LT(out.capacity(), 1u << 20);
}

TEST(ZlibAllocator, ProductThatDoesNotFitIsRefused) {
    // In 32 bits these products wrap to 1 and to 64 KiB: short blocks zlib would overrun.
    EXPECT_EQ(nullptr, ZlibAllocate(nullptr, 0xFFFFFFFFu, 0xFFFFFFFFu));
    EXPECT_EQ(nullptr, ZlibAllocate(nullptr, 0x10001u, 0x10000u));
    // zlib's real requests are served.
    void* window = ZlibAllocate(nullptr, 1u << 15, 1);
    ASSERT_NE(nullptr, window);
    ZlibFree(nullptr, window);
    void* p = ZlibAllocate(nullptr, 7, 9);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16);
    const unsigned char* bytes = static_cast<const unsigned char*>(p);
    for (int i = 0; i < 63; ++i) EXPECT_EQ(0, bytes[i]);
    ZlibFree(nullptr, p);
}

}  // namespace
}  // namespace hyv
