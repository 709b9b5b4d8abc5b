/*
 * Checks the initialization options first as plain local values, then as one process-wide record.
 * The last test follows that record through its life: absent, created on demand with a log line,
 * replaced and cleared, while a sink collects the lines. It needs to start with no record set and
 * clears it again at the end.
 */
#include "base/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hyv::log::Level;

TEST(Options, Defaults) {
    const hyv::low::InitializeOptions o;
    EXPECT_FALSE(o.logFunction);
    EXPECT_EQ(o.logLevel, 1u);
    EXPECT_EQ(o.protobufOwnership, 1);
    EXPECT_EQ(o.customHandshake, 0);
    EXPECT_FALSE(o.statisticsCallback);
    EXPECT_EQ(o.meteringLevel, 0u);
    EXPECT_EQ(o.meteringQueueLimitKiB, 0u);
    EXPECT_TRUE(o.handshakeUser.empty());
    EXPECT_TRUE(o.handshakePassword.empty());
    EXPECT_TRUE(o.handshakeHeaders.empty());
}

TEST(Options, CopiesAreDeep) {
    int calls = 0;
    hyv::low::InitializeOptions a;
    // Copying the function copies the captured reference, so both objects count in the same local,
    // and the copy in b still works after a's is reset.
    a.logFunction = [&calls](Level, const std::string&) { ++calls; };
    a.handshakeHeaders["X-A"] = "1";
    a.handshakeUser = "u";
    hyv::low::InitializeOptions b = a;
    a.handshakeHeaders["X-A"] = "2";
    a.handshakeUser = "v";
    a.logFunction = nullptr;
    EXPECT_EQ(b.handshakeHeaders.at("X-A"), "1");
    EXPECT_EQ(b.handshakeUser, "u");
    ASSERT_TRUE(b.logFunction);
    b.logFunction(Level::kInfo, "x");
    EXPECT_EQ(calls, 1);
}

TEST(Options, ProcessWideRecord) {
    std::vector<std::string> lines;
    hyv::log::FunctionSink sink([&](Level, const std::string& text) { lines.push_back(text); });
    const uint32_t id = hyv::log::RegisterLogger(1);
    hyv::log::AddSink(id, &sink);

    ASSERT_FALSE(hyv::low::HasOptions());
    hyv::low::InitializeOptions& created = hyv::low::GetOrCreateOptions();
    EXPECT_EQ(created.logLevel, 1u);
    EXPECT_EQ(&hyv::low::GetOrCreateOptions(), &created);  // the warning comes once
    EXPECT_EQ(&hyv::low::GetOptions(), &created);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("D "), std::string::npos);
    EXPECT_NE(lines[0].find(" [HYV] |event=low_option_not_initialized (:0)\n"), std::string::npos)
        << lines[0];

    // Replacing the record by itself keeps it.
    hyv::low::SetOptions(std::unique_ptr<hyv::low::InitializeOptions>(&created));
    // The call above passed a pointer that the record already owned. SetOptions must not delete
    // the object in that case, or created would dangle here.
    EXPECT_EQ(&hyv::low::GetOptions(), &created);

    auto replacement = std::make_unique<hyv::low::InitializeOptions>();
    replacement->meteringLevel = 1;
    // The old object stops being the record here, so created is not used after this point.
    hyv::low::SetOptions(std::move(replacement));
    EXPECT_EQ(hyv::low::GetOptions().meteringLevel, 1u);

    hyv::low::SetOptions(nullptr);
    EXPECT_FALSE(hyv::low::HasOptions());
    // With no record set, this getter logs as well, but on the Process channel and with its own
    // event name.
    hyv::low::GetOptions();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" [Process] |event=low_option_not_initialized_get_options (:0)\n"),
              std::string::npos)
        << lines[1];

    hyv::low::SetOptions(nullptr);
    hyv::log::RemoveSinks(id);
    hyv::log::FreeRegistryIfEmpty();
}

}  // namespace
