#pragma once

// The SDK's observer registry: the statistics hooks of the connection manager and the callback
// lists of the handlers. Registration ids count up from 1; the token a registration returns is a
// weak reference, so one kept after its registry is gone unregisters nothing; firing works on a
// snapshot, so a callback may register, unregister or fire the registry again while it is being
// fired. The registry of the base library has exactly these rules, so the SDK uses it under its
// own name.

#include "jvo/EventCallback.h"

namespace hyv {

template <typename Signature>
using EventCallback = jvo::EventCallback<Signature>;

using EventUnregisterCallback = jvo::EventUnregisterCallback;

}  // namespace hyv
