#include "base/Options.h"

namespace hyv::low {
namespace {

// Destroyed at exit with whatever is left in it.
std::unique_ptr<InitializeOptions> g_options;

InitializeOptions& Create(const hyv::log::Channel& channel, const char* event) {
    if (!g_options) {
        HYV_LOG(channel, hyv::log::Level::kDebug).Field("event", event);
        g_options = std::make_unique<InitializeOptions>();
    }
    return *g_options;
}

}  // namespace

InitializeOptions& GetOrCreateOptions() {
    return Create(hyv::log::GetDefaultChannel(), "low_option_not_initialized");
}

InitializeOptions& GetOptions() {
    return Create(hyv::log::GetProcessChannel(), "low_option_not_initialized_get_options");
}

void SetOptions(std::unique_ptr<InitializeOptions> options) {
    if (options.get() == g_options.get()) {
        // Handing back the current record must not destroy it; the caller's owner lets go of it.
        (void)options.release();
        return;
    }
    g_options = std::move(options);
}

bool HasOptions() { return g_options != nullptr; }

}  // namespace hyv::low
