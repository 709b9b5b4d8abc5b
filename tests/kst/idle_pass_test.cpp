// The main loop's idle pass makes no heap allocation: many passes of the real
// loop (the application object with its facade, the SDK's connection and the
// HTTP engine), counted on the loop's thread, while kst watches a running game
// with no service reachable (between two reconnect attempts), and while it is
// signed in to the scripted test service with nothing to do.
//
// Outside the sanitizer builds every malloc, calloc and realloc of the
// process is counted, and every aligned allocation (aligned_alloc,
// posix_memalign, memalign, valloc, pvalloc), the C libraries below the SDK
// included; the sanitizers own malloc, so there only operator new is counted.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>

#include "RpcService.h"
#include "SdkOnce.h"
#include "TestSupport.h"
#include "kst/Kestrane.h"
#include "kst/QuenlarInterface.h"
#include "platform/folders.h"
#include "platform/tls/TlsTestSupport.h"

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

inline void NoteAllocation() {
    if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

namespace {
void* Allocate(std::size_t n, std::size_t alignment = 0) {
    NoteAllocation();
    if (n == 0) n = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(n);
    return std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = Allocate(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = Allocate(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#else

// The C library's own entry points under the ones every library of the
// process calls (operator new among them).
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);

void* malloc(size_t n) {
    NoteAllocation();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    NoteAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    NoteAllocation();
    return __libc_realloc(p, n);
}
// The C library's aligned_alloc is its memalign.
void* aligned_alloc(size_t alignment, size_t n) {
    NoteAllocation();
    return __libc_memalign(alignment, n);
}
void* memalign(size_t alignment, size_t n) {
    NoteAllocation();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    NoteAllocation();
    // A power of two that is a multiple of the pointer size, as the C library
    // requires.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
    void* p = __libc_memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t n) {
    NoteAllocation();
    return __libc_valloc(n);
}
void* pvalloc(size_t n) {
    NoteAllocation();
    return __libc_pvalloc(n);
}
}

#endif

namespace kst {

struct KestraneTestPeer {
    static void SetOptions(Kestrane& app, int32_t pid, const std::string& path, const std::string& programId,
                           const std::string& address, uint16_t port) {
        app.options_.pid = pid;
        app.options_.process_path = path;
        app.options_.program_id = programId;
        app.options_.program_version = 1;
        app.options_.login_address = address;
        app.options_.login_port = port;
    }
};

}  // namespace kst

namespace {

// Allocations made on this thread while `work` runs.
template <typename Work>
long AllocationsDuring(Work&& work) {
    const long before = g_allocations.load();
    t_counting = true;
    work();
    t_counting = false;
    return g_allocations.load() - before;
}

// A clock that moves only when the loop sleeps, to the end of the sleep, and
// then gives the SDK's threads (the address look-up) a moment of real time.
class PacedClock final : public kst::Clock {
public:
    int64_t NowTicks() override { return now_; }
    void SleepUntil(int64_t ticks) override {
        if (ticks > now_) now_ = ticks;
        const timespec moment{0, 2000000};
        nanosleep(&moment, nullptr);
    }

private:
    int64_t now_ = 5000 * kst::kTicksPerSecond;
};

// A loopback port that nothing listens on: connects to it are refused.
uint16_t ClosedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        return 1;
    }
    close(s);
    return ntohs(addr.sin_port);
}

// kst watching its game while every connect is refused: after the second
// loss it waits 10 s (100 passes) for the next attempt; 80 passes of that wait
// (the watch polling the game every other pass, as a poll needs more than
// 0.1 s since the last and the passes are exactly 0.1 s apart here; the HTTP
// engine with its idle back-off, the lost connection processed, the handlers,
// the timers, the pacing) allocate nothing, and no attempt is made among them.
TEST(IdlePass, WatchingWithNoServiceAllocatesNothing) {
    kst_test::DataHome home;
    PacedClock clock;
    kst_test::WaitingChild game;
    kst::Kestrane app(clock, kst_test::SdkStartedOnce());
    kst::KestraneTestPeer::SetOptions(app, game.Pid(), kst_test::SelfExecutable(), "ABCD", "127.0.0.1",
                                      ClosedPort());
    ASSERT_EQ(app.InitializeApp(), 0u);
    app.ConnectEvents();
    int losses = 0;
    jvo::EventRegistrationList tokens;
    tokens += app.GetFacade()->disconnected.Register([&](const hyv::StatusResult&) { ++losses; });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (losses < 2 && std::chrono::steady_clock::now() < deadline) ASSERT_EQ(app.Tick(), 0u);
    ASSERT_EQ(losses, 2);
    ASSERT_EQ(app.ReconnectDelaySeconds(), 10);
    ASSERT_TRUE(app.GetProcessMonitor()->IsRunning());
    // The next pass still delivers the loss's own status event (and logs it).
    ASSERT_EQ(app.Tick(), 0u);

    uint32_t status = 0;
    const long allocations = AllocationsDuring([&] {
        for (int pass = 0; pass < 80; ++pass) status |= app.Tick();
    });
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(losses, 2);
    EXPECT_EQ(app.GetFacade()->State(), kst::ConnectionState::Idle);
    EXPECT_FALSE(app.IsStopping());
}

// Signed in to the test service (its metering file downloaded through the
// HTTP engine) with nothing pending: 30 passes on the real clock (the live
// connection polled each pass, its keep-alive and time-out checks, the
// auth-token timer) allocate nothing, and the connection stays signed in.
TEST(IdlePass, SignedInAllocatesNothing) {
    (void)tlstest::Pki::Get();
    kst_test::TempDir config, data;
    platform::testing::EnvironmentLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return config.Path();
        if (name == "XDG_DATA_HOME" || name == "ALLUSERSPROFILE") return data.Path();
        if (name == "XDG_CACHE_HOME") return data.Path() + "/cache";
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    platform::testing::SetEnvironmentForTesting(&lookup);
    const std::string key = "Software\\Orvelle\\Quenlar\\Launch Options\\DEMO";
    ASSERT_EQ(kst_test::RunProgram(KST_HYVREG, {"hyvreg", "set-string", key, "LOCALE", "enUS"},
                                   {"XDG_CONFIG_HOME=" + config.Path()})
                  .exitStatus,
              0);
    const std::string setToken = "printf '%s' 'idle-pass-web-token' | XDG_CONFIG_HOME='" + config.Path() +
                                 "' '" + KST_HYVREG + "' set-protected '" + key + "' WEB_TOKEN";
    ASSERT_EQ(std::system(setToken.c_str()), 0);
    int port = 0;
    const std::unique_ptr<tlstest::PeerProcess> service =
        kst_test::StartRpcService(R"({"metering": "default"})", data.Path() + "/record.jsonl", port);
    ASSERT_GT(port, 0) << "the service did not start";

    kst_test::WaitingChild game;
    {
        kst::Kestrane app(kst::SteadyClock(), kst_test::SdkStartedOnce());
        kst::KestraneTestPeer::SetOptions(app, game.Pid(), kst_test::SelfExecutable(), "DEMO", "localhost",
                                          static_cast<uint16_t>(port));
        ASSERT_EQ(app.InitializeApp(), 0u);
        app.ConnectEvents();
        const std::string logFolder = data.Path() + "/Quenlar/Logs";
        const auto signedIn = [&] {
            const std::vector<std::string> files = kst_test::ListFiles(logFolder);
            return !files.empty() && kst_test::ReadFile(logFolder + "/" + files.back()).find(
                                         "UpdatePresence complete") != std::string::npos;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!signedIn() && std::chrono::steady_clock::now() < deadline) ASSERT_EQ(app.Tick(), 0u);
        ASSERT_TRUE(signedIn());
        ASSERT_EQ(app.GetFacade()->State(), kst::ConnectionState::LoggedIn);
        ASSERT_NE(app.GetFacade()->GetAuthTokenTimer(), nullptr);

        uint32_t status = 0;
        const long allocations = AllocationsDuring([&] {
            for (int pass = 0; pass < 30; ++pass) status |= app.Tick();
        });
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(allocations, 0);
        EXPECT_EQ(app.GetFacade()->State(), kst::ConnectionState::LoggedIn);
        EXPECT_FALSE(app.IsStopping());
    }
    platform::testing::SetEnvironmentForTesting(nullptr);
}

}  // namespace
