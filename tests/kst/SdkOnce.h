// The SDK's process-wide state for tests that run several application
// objects in one process: it can be started only once per process, and its
// teardown ends the protobuf library for good, so it is started by the first
// application object and kept until the process ends.
#pragma once

#include "kst/Kestrane.h"
#include "kst/QuenlarInterface.h"

namespace kst_test {

inline kst::SdkLifecycle SdkStartedOnce() {
    return {[] {
                static const bool started = kst::QuenlarInterface::Initialize();
                return started;
            },
            [] {}};
}

}  // namespace kst_test
