// The SDK's TLS module: initialisation, the filter registry, shutdown, and the filter's handshake
// steps as the network connection sees them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EngineHarnessForFilter.h"
#include "base/Log.h"
#include "base/Status.h"
#include "platform/modules.h"
#include "platform/security_package.h"
#include "ssl/SSLModule.h"

namespace {

// Keeps a copy of each record so a test can look after the call. Has compares the whole message
// and the exact level, so any change to a log text breaks the tests that quote it.
class RecordSink : public hyv::log::Sink {
public:
    void Write(const hyv::log::Record& record) override { records.push_back(record); }
    bool Has(const std::string& message, hyv::log::Level level) const {
        for (const auto& r : records)
            if (r.message == message && r.level == level) return true;
        return false;
    }
    std::vector<hyv::log::Record> records;
};

// The module's state is shared by the whole program, so each test must leave it shut down for the
// next one. TearDown does that, and tests need not clean up the module even when an assertion ends
// them early.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        tlstest::Pki::Get();
        logger = hyv::log::RegisterLogger(1);
        hyv::log::AddSink(logger, &sink);
    }
    void TearDown() override {
        // Some tests never initialise the module and one shuts it down itself, hence the check.
        if (hyv::ssl::Module::IsInitialized()) {
            hyv::ssl::Module::Shutdown();
            hyv::ssl::Module::DeleteRegistry();
        }
        // The sink is a member of the fixture, so the logger has to let go of it before the
        // fixture is destroyed.
        hyv::log::RemoveSinks(logger);
        hyv::log::FreeRegistryIfEmpty();
    }
    RecordSink sink;
    uint32_t logger = 0;
};

// First in this program: the security library has not been loaded yet.
TEST_F(ModuleTest, InitializationFailureIsReportedAndRetried) {
    // The fault hits only the next module load, so the second Initialize below runs without it and
    // can succeed.
    platform::testing::FailNextModuleCall(platform::testing::ModuleCall::kLoadModule);
    EXPECT_EQ(hyv::ssl::Initialize(), hyv::ERROR_NETWORK_MODULE_SSL_INITIALIZATION_FAILED);
    EXPECT_TRUE(sink.Has("|event=failed_to_initialize_ssl_module|method=ssl::Initialize|error=1026",
                         hyv::log::Level::kError));
    EXPECT_FALSE(hyv::ssl::Module::IsInitialized());
    EXPECT_EQ(hyv::ssl::Module::GetEngineFactory(), nullptr);
    EXPECT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);  // the next call tries again
    EXPECT_NE(hyv::ssl::Module::GetEngineFactory(), nullptr);
}

TEST_F(ModuleTest, InitializeTwiceChangesNothing) {
    ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    cssl::SSLFactory* factory = hyv::ssl::Module::GetEngineFactory();
    EXPECT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    // The same pointer shows that the second call kept the existing factory instead of building
    // another.
    EXPECT_EQ(hyv::ssl::Module::GetEngineFactory(), factory);
}

TEST_F(ModuleTest, FindFilterBeforeInitialization) {
    EXPECT_EQ(hyv::ssl::FindFilter(1), nullptr);
    EXPECT_TRUE(
        sink.Has("|event=ssl_module_is_not_initialized|method=ssl:FindFilter", hyv::log::Level::kWarning));
}

TEST_F(ModuleTest, RegistryOwnsFiltersById) {
    ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    // Ids handed out start at 1 or above, so 0 finds nothing even while the registry is up.
    EXPECT_EQ(hyv::ssl::FindFilter(0), nullptr);
    uint32_t id = hyv::ssl::NextFilterId();
    EXPECT_GE(id, 1u);
    auto filter = hyv::ssl::GetFilterFactory().Create("localhost");
    ASSERT_TRUE(filter->IsValid());
    // Registration moves the ownership away; the raw pointer is kept only to compare with what
    // FindFilter returns.
    hyv::ssl::Filter* raw = filter.get();
    EXPECT_TRUE(hyv::ssl::RegisterFilter(id, std::move(filter)));
    EXPECT_EQ(hyv::ssl::FindFilter(id), raw);
    EXPECT_FALSE(hyv::ssl::RegisterFilter(id, hyv::ssl::GetFilterFactory().Create("other")));
    EXPECT_EQ(hyv::ssl::FindFilter(id), raw);  // the first keeps its place
    EXPECT_EQ(hyv::ssl::FindFilter(id + 1), nullptr);
    EXPECT_TRUE(hyv::ssl::DestroyFilter(id));
    EXPECT_FALSE(hyv::ssl::DestroyFilter(id));
    EXPECT_EQ(hyv::ssl::FindFilter(id), nullptr);
}

// Shutdown counts the filters still registered and warns, but does not free them. The test holds
// raw pointers from before the moves, since after DeleteRegistry nothing else could reach the
// filters to delete them.
TEST_F(ModuleTest, ShutdownReportsFiltersLeftAndLeavesThem) {
    ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    std::vector<hyv::ssl::Filter*> left;
    for (int i = 0; i < 2; ++i) {
        auto f = hyv::ssl::GetFilterFactory().Create("localhost");
        left.push_back(f.get());
        ASSERT_TRUE(hyv::ssl::RegisterFilter(hyv::ssl::NextFilterId(), std::move(f)));
    }
    hyv::ssl::Module::Shutdown();
    EXPECT_TRUE(sink.Has("|event=ssl_filter_not_destroyed|class=ssl::Module|method=Shutdown|num_filters=2",
                         hyv::log::Level::kWarning));
    EXPECT_EQ(hyv::ssl::Module::GetEngineFactory(), nullptr);
    // Filters outlive the factory: each keeps its own engine state.
    uint8_t buffer[16];
    size_t count = 0;
    // A null buffer of size 0 only asks how many bytes wait. The count above zero is the client
    // hello, made when the filter was created and still held after the factory is gone.
    EXPECT_EQ(left[0]->TakeEncryptedOutput(nullptr, 0, &count), hyv::ERROR_OK);
    EXPECT_GT(count, 0u);
    hyv::ssl::Module::DeleteRegistry();
    for (hyv::ssl::Filter* f : left) delete f;  // the registry did not delete them
    (void)buffer;
}

// Depends on the module being down: with no engine factory to ask, the filter is built without an
// engine and reports itself invalid.
TEST_F(ModuleTest, FilterWithoutFactoryIsNotValid) {
    hyv::ssl::CrossSSLFilter filter("localhost");
    EXPECT_FALSE(filter.IsValid());
}

TEST_F(ModuleTest, HandshakeStepsAsTheConnectionSeesThem) {
    ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    tlstest::MemoryServer server("localhost");
    hyv::ssl::CrossSSLFilter filter("localhost");
    ASSERT_TRUE(filter.IsValid());
    EXPECT_EQ(filter.HandshakeStep(), hyv::ssl::kHandshakeWantWrite);  // the client hello waits
    size_t waiting = 0;
    filter.TakeEncryptedOutput(nullptr, 0, &waiting);
    size_t again = 0;
    filter.TakeEncryptedOutput(nullptr, 0, &again);
    EXPECT_EQ(again, waiting);  // only reported, nothing removed
    // Stepping again without taking the output gives the same answer, so a caller must drain the
    // filter to make progress. The helper below starts from this state and delivers the waiting
    // hello itself.
    EXPECT_EQ(filter.HandshakeStep(), hyv::ssl::kHandshakeWantWrite);
    EXPECT_EQ(tlstest::RunFilterHandshake(filter, server), hyv::ssl::kHandshakeDone);
    EXPECT_EQ(filter.GetHandshakeState(), hyv::ssl::kStateVerified);
    EXPECT_EQ(filter.VerifyCertificateChain(), hyv::ERROR_OK);
    // While the engine holds a whole record, PutEncryptedInput takes nothing.
    server.Write("one");
    server.Write("two");
    // Both records arrive in one piece and are taken whole, because the engine held no complete
    // record when they were offered.
    std::vector<uint8_t> bytes = server.TakeOutput();
    size_t consumed = 0;
    filter.PutEncryptedInput(bytes.data(), bytes.size(), &consumed);
    EXPECT_EQ(consumed, bytes.size());
    server.Write("three");
    std::vector<uint8_t> third = server.TakeOutput();
    filter.PutEncryptedInput(third.data(), third.size(), &consumed);
    // Nothing was taken, so the caller still owns these bytes and has to offer them again after
    // reading.
    EXPECT_EQ(consumed, 0u);
    uint8_t text[64];
    size_t n = 0;
    ASSERT_EQ(filter.ReadPlaintext(text, sizeof text, &n), hyv::ERROR_OK);
    // One read joins the plaintext of both records, so record boundaries are not visible to the
    // caller.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), n), "onetwo");
    filter.PutEncryptedInput(third.data(), third.size(), &consumed);
    EXPECT_EQ(consumed, third.size());
    ASSERT_EQ(filter.ReadPlaintext(text, sizeof text, &n), hyv::ERROR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), n), "three");
    // Having no data is reported by a status of its own and a count of 0, not as a successful
    // empty read.
    EXPECT_EQ(filter.ReadPlaintext(text, sizeof text, &n), hyv::ERROR_NETWORK_MODULE_NOT_READY_TO_READ);
    EXPECT_EQ(n, 0u);
}

// A finished handshake does not mean a trusted peer. The chain's failure shows only in the
// handshake state and in VerifyCertificateChain, so the connection has to ask before it relies on
// the session.
TEST_F(ModuleTest, UntrustedChainFinishesThenVerificationFails) {
    ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    tlstest::MemoryServer server("foreign");
    hyv::ssl::CrossSSLFilter filter("localhost");
    EXPECT_EQ(tlstest::RunFilterHandshake(filter, server), hyv::ssl::kHandshakeDone);
    EXPECT_EQ(filter.GetHandshakeState(), hyv::ssl::kStateUntrusted);
    EXPECT_EQ(filter.VerifyCertificateChain(), hyv::ERROR_NETWORK_MODULE_SSL_CERT_CHAIN_VALIDATION_FAILED);
}

TEST_F(ModuleTest, RecordLongerThanTlsAllowsEndsTheSession) {
    ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    // The two 0xff bytes are the record's length field: 65535, where TLS 1.2 allows at most 16384
    // + 2048 = 18432.
    const uint8_t huge[] = {23, 3, 3, 0xff, 0xff, 0, 0, 0};  // could never fit the incoming buffer
    {
        tlstest::MemoryServer server("localhost");
        hyv::ssl::CrossSSLFilter filter("localhost");
        ASSERT_EQ(tlstest::RunFilterHandshake(filter, server), hyv::ssl::kHandshakeDone);
        size_t n = 0;
        filter.PutEncryptedInput(huge, sizeof huge, &n);
        uint8_t text[16];
        EXPECT_EQ(filter.ReadPlaintext(text, sizeof text, &n), hyv::ERROR_INTERNAL);
    }
    // The same record again, now in the middle of the handshake. The hello is taken out first,
    // since otherwise the step would only ask to write again and not get to the bad input.
    hyv::ssl::CrossSSLFilter filter("localhost");
    size_t n = 0;
    filter.TakeEncryptedOutput(nullptr, 0, &n);
    std::vector<uint8_t> hello(n);
    filter.TakeEncryptedOutput(hello.data(), hello.size(), &n);
    filter.PutEncryptedInput(huge, sizeof huge, &n);
    EXPECT_EQ(filter.HandshakeStep(), hyv::ssl::kHandshakeFailed);
}

TEST_F(ModuleTest, FailedEncryptionEndsTheSession) {
    ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    tlstest::MemoryServer server("localhost");
    hyv::ssl::CrossSSLFilter filter("localhost");
    ASSERT_EQ(tlstest::RunFilterHandshake(filter, server), hyv::ssl::kHandshakeDone);
    // Set after the handshake so that the fault meets the first encryption of application data.
    platform::testing::FailNextSecurityCall(platform::testing::SecurityCall::kEncrypt,
                                            platform::kSecInternalError);
    // Starts at 99 so that the check for 0 proves the failing call sets the count.
    size_t n = 99;
    EXPECT_EQ(filter.WritePlaintext(reinterpret_cast<const uint8_t*>("data"), 4, &n), hyv::ERROR_INTERNAL);
    EXPECT_EQ(n, 0u);
    // The fault was used up by the first call, so this second failure shows that the error stays
    // with the session.
    EXPECT_EQ(filter.WritePlaintext(reinterpret_cast<const uint8_t*>("data"), 4, &n), hyv::ERROR_INTERNAL);
}

TEST_F(ModuleTest, EngineLogAtThresholdTwoOnStandardError) {
    ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    // The server's certificate does not cover the name the filter expects, which makes the
    // handshake fail and the engine log the mismatch.
    tlstest::MemoryServer server("wronghost");
    ::testing::internal::CaptureStderr();
    hyv::ssl::CrossSSLFilter filter("localhost");
    int step = tlstest::RunFilterHandshake(filter, server);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(step, hyv::ssl::kHandshakeFailed);
    // The id is read from the engine, so the expected text does not depend on how many engines
    // earlier tests created.
    uint64_t id = filter.Engine()->GetId();
    // Only the level-2 message: the level-1 messages of the handshake stay below the threshold.
    EXPECT_EQ(err, "[cross_ssl/2] [:0]: [sslfilter_id=" + std::to_string(id) +
                       "]Count not match the host name 'localhost' with any SANs\n");
}

TEST_F(ModuleTest, HandshakeFailureInsideInitIsNotLost) {
    ASSERT_EQ(hyv::ssl::Initialize(), hyv::ERROR_OK);
    // Must be set before the filter is constructed, because the constructor already makes the
    // first handshake call. The filter still counts as valid afterwards, so HandshakeStep is where
    // the failure has to appear, and it keeps appearing on later steps.
    platform::testing::FailNextSecurityCall(platform::testing::SecurityCall::kInitializeSecurityContext,
                                            platform::kSecInternalError);
    hyv::ssl::CrossSSLFilter filter("localhost");
    ASSERT_TRUE(filter.IsValid());
    // Without this, the step would ask to send a hello that does not exist and then wait forever.
    EXPECT_EQ(filter.HandshakeStep(), hyv::ssl::kHandshakeFailed);
    EXPECT_EQ(filter.HandshakeStep(), hyv::ssl::kHandshakeFailed);
}

}  // namespace
