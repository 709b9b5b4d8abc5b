/*
 * Keeps the TLS module's process-wide state behind two raw pointers: the engine factory that
 * client filters draw their engines from, and a map from id to filter. Initialize makes both or
 * neither, and a non-null map is what counts as initialised. Teardown takes two steps, Shutdown
 * for the factory and then DeleteRegistry for the map, so leftover filters can still be found and
 * destroyed in between.
 */
#include "ssl/SSLModule.h"

#include <unordered_map>

#include "base/Log.h"
#include "base/Status.h"

namespace hyv::ssl {

uint32_t FilterIdCounter = 0;

namespace {

using Registry = std::unordered_map<uint32_t, Filter*>;

Registry* g_registry = nullptr;
cssl::SSLFactory* g_factory = nullptr;
// Constant-initialised, so it is ready even for code that runs during static initialisation.
constinit CrossSSLFilterFactory g_filterFactory;

}  // namespace

bool InitializeSSLFactory() {
    if (g_factory) return true;
    g_factory = cssl::CreateSSLFactory().release();
    cssl::SSLOptions options;
    options.solution = 0;
    options.trustPem = nullptr;
    options.useSystemStore = true;
    options.clock = nullptr;
    if (g_factory->Initialize(options, 2)) return true;
    // Without this reset, the check at the top would take the failed factory for a ready one on
    // the next call.
    delete g_factory;
    g_factory = nullptr;
    return false;
}

uint32_t Initialize() {
    // Only the map is tested, so after Shutdown a restart needs DeleteRegistry first; otherwise
    // this returns 0 with no factory made.
    if (g_registry) return ERROR_OK;
    g_registry = new Registry;
    if (InitializeSSLFactory()) return ERROR_OK;
    HYV_LOG(log::GetDefaultChannel(), log::Level::kError)
        .Field("event", "failed_to_initialize_ssl_module")
        .Field("method", "ssl::Initialize")
        .Field("error", ERROR_NETWORK_MODULE_SSL_INITIALIZATION_FAILED);
    delete g_registry;
    g_registry = nullptr;
    return ERROR_NETWORK_MODULE_SSL_INITIALIZATION_FAILED;
}

void Module::Shutdown() {
    if (g_registry && !g_registry->empty()) {
        HYV_LOG(log::GetDefaultChannel(), log::Level::kWarning)
            .Field("event", "ssl_filter_not_destroyed")
            .Field("class", "ssl::Module")
            .Field("method", "Shutdown")
            .Field("num_filters", g_registry->size());
    }
    delete g_factory;
    g_factory = nullptr;
}

void Module::DeleteRegistry() {
    delete g_registry;
    g_registry = nullptr;
}

bool Module::IsInitialized() { return g_registry != nullptr; }

cssl::SSLFactory* Module::GetEngineFactory() { return g_factory; }

Filter* FindFilter(uint32_t filterId) {
    if (!g_registry) {
        HYV_LOG(log::GetDefaultChannel(), log::Level::kWarning)
            .Field("event", "ssl_module_is_not_initialized")
            .Field("method", "ssl:FindFilter");
        return nullptr;
    }
    auto it = g_registry->find(filterId);
    return it == g_registry->end() ? nullptr : it->second;
}

bool DestroyFilter(uint32_t filterId) {
    if (!g_registry) return false;
    auto it = g_registry->find(filterId);
    if (it == g_registry->end()) return false;
    delete it->second;
    g_registry->erase(it);
    return true;
}

bool RegisterFilter(uint32_t filterId, std::unique_ptr<Filter> filter) {
    if (!g_registry || !filter) return false;
    // Ownership is released only after the insert succeeds; for a duplicate id the unique_ptr
    // still holds the new filter and deletes it on return.
    return g_registry->emplace(filterId, filter.get()).second ? (filter.release(), true) : false;
}

size_t FilterCount() { return g_registry ? g_registry->size() : 0; }

SSLFilterFactory& GetFilterFactory() { return g_filterFactory; }

}  // namespace hyv::ssl
