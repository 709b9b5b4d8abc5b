// The service hash constants against the registered descriptors and against known answers.
#include "low/pb/client/service_hashes.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hyv/low/pb/client/global_extensions/service_options.pb.h"

namespace {

namespace pb = google::protobuf;
using namespace hyv::protocol;

// FNV-1a known answers, and the hashes as computed independently from the descriptor names.
static_assert(Fnv1a32("") == 0x811C9DC5u);
static_assert(Fnv1a32("a") == 0xE40C292Cu);
static_assert(Fnv1a32("foobar") == 0xBF9CF968u);
static_assert(kConnectionServiceHash == 0x26168601u);
static_assert(kAuthenticationServiceHash == 0x5E171EA6u);
static_assert(kAuthenticationListenerHash == 0xF4AE181Bu);
static_assert(kSessionServiceHash == 0xDEC4F9C0u);
static_assert(kSessionListenerHash == 0x82D398A5u);
static_assert(kServerSessionListenerHash == 0x2957F261u);
static_assert(kPresenceServiceHash == 0xD24536DCu);
static_assert(kPresenceListenerHash == 0xCC95C779u);

// An FNV-1a of its own, so the check does not only restate the header's function.
uint32_t Reference(const std::string& s) {
    uint64_t h = 0x811C9DC5u;
    for (unsigned char c : s) h = ((h ^ c) * 0x01000193u) & 0xFFFFFFFFu;
    return static_cast<uint32_t>(h);
}

TEST(ServiceHashes, EqualTheHashOfEachRegisteredServicesDescriptorName) {
    std::set<std::string> seen;
    for (const ServiceName& s : kAllServices) {
        const pb::ServiceDescriptor* d =
            pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(s.full_name));
        ASSERT_NE(d, nullptr) << s.full_name;
        const std::string& name = d->options().GetExtension(service_options).descriptor_name();
        EXPECT_EQ(name, s.descriptor_name);
        EXPECT_EQ(Reference(name), s.hash) << name;
        EXPECT_NE(Reference(d->full_name()), s.hash) << "the full name must not be what is hashed";
        seen.insert(d->full_name());
    }
    EXPECT_EQ(seen.size(), 8u);
    std::set<uint32_t> hashes;
    for (const ServiceName& s : kAllServices) hashes.insert(s.hash);
    EXPECT_EQ(hashes.size(), 8u);
}

}  // namespace
