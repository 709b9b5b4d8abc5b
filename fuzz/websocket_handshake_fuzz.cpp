// The websocket upgrade reply as the client endpoint parses it, the reply from the input (where
// "{accept}" stands for the right accept value, so that replies get past that check). Read whole
// and one byte at a time, the reply must end the same way: the same state, result and messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "WebsocketClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const fuzz::WebsocketOutcome whole = fuzz::RunWebsocketClient(reply, 0);
    const fuzz::WebsocketOutcome bytes = fuzz::RunWebsocketClient(reply, 1);
    if (whole.state != bytes.state || whole.lastResult != bytes.lastResult || whole.messages != bytes.messages)
        std::abort();
    return 0;
}
