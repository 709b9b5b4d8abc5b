// Process and thread utilities: whether a process runs a given executable, and
// naming threads for debuggers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"

namespace jvo {

// 0 when process `processId` was started from the executable `path`: its full
// image path has the same length in bytes and is equal ignoring the case of
// ASCII letters. kHrFail (0x80004005) when it differs or the process cannot be
// opened; another failure while reading the image path is returned as its
// HRESULT. The comparison is textual: a path that names the same file in
// another form (through a link, with '/' for '\') does not match.
int32_t IsProcessImage(uint32_t processId, const std::string& path);

// The same check through a reader that keeps one process's folder open between
// calls (see platform::ProcessImageReader).
int32_t IsProcessImage(platform::ProcessImageReader& image, const std::string& path);

// Names a thread for an attached debugger and system tools. Never fails.
void SetThreadName(uint32_t threadId, const char* name);

}  // namespace jvo
