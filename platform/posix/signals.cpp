/*
 * Turns SIGTERM and SIGINT into a value that ordinary code polls: the handler only stores the
 * signal number in one atomic, and the take function reads and clears it. A second signal arriving
 * before the take replaces the first.
 */
#include "platform/signals.h"

#include <signal.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<int> g_pendingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free atomic");

extern "C" void OnTerminationSignal(int signalNumber) { g_pendingSignal.store(signalNumber); }

}  // namespace

void InstallTerminationHandlers() {
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

[[gnu::hot]] int TakeTerminationSignal() {
    if (g_pendingSignal.load(std::memory_order_relaxed) == 0) return 0;
    // One atomic step, because a separate read and clear could wipe out a signal landing between
    // them.
    return g_pendingSignal.exchange(0);
}

const char* TerminationSignalName(int signalNumber) {
    switch (signalNumber) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return nullptr;
    }
}

}  // namespace platform
