#pragma once

// The SDK's TLS module: the process-wide engine factory and the registry of filters by id.
// Everything runs on the main thread.

#include <cstdint>
#include <memory>

#include "cssl/SSLFactory.h"
#include "ssl/CrossSSLFilter.h"
#include "ssl/Filter.h"

namespace hyv::ssl {

// Makes the registry and the engine factory: 0, or ERROR_NETWORK_MODULE_SSL_INITIALIZATION_FAILED
// (1026) with the module left uninitialised. A second call returns 0 and changes nothing.
uint32_t Initialize();
// Makes and initialises the engine factory (system trust, engine log level 2) unless it exists.
bool InitializeSSLFactory();

class Module {
public:
    // Deletes the engine factory; filters still registered are reported and left alone.
    static void Shutdown();
    // Deletes the registry (the map only: filters still in it are not deleted) after Shutdown.
    static void DeleteRegistry();
    static bool IsInitialized();
    // The engine factory, or null.
    static cssl::SSLFactory* GetEngineFactory();
};

// The filter registered under the id (not owned), or null.
Filter* FindFilter(uint32_t filterId);
// Deletes the filter registered under the id: true; false for an unknown id.
bool DestroyFilter(uint32_t filterId);
// Registers a filter under its id; the registry owns it from then on. An id already present keeps
// its filter (the new one is deleted) and gives false, as does a missing registry.
bool RegisterFilter(uint32_t filterId, std::unique_ptr<Filter> filter);
// Number of filters registered.
size_t FilterCount();

// Incremented before each new filter, so the first id is 1; 0 means no filter.
extern uint32_t FilterIdCounter;
inline uint32_t NextFilterId() { return ++FilterIdCounter; }

// The process's filter factory (lives for the whole process).
SSLFilterFactory& GetFilterFactory();

}  // namespace hyv::ssl
