// Server frames as the client endpoint decodes them once the websocket is open: the input follows
// a valid upgrade reply. Decoded whole, one byte at a time and in pieces of 7 bytes, the frames
// must give the same messages, the same result and the same final state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "WebsocketClient.h"

namespace {

constexpr char kReply[] =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Protocol: v1.rpc.quenlar.net\r\n"
    "Sec-WebSocket-Accept: {accept}\r\n"
    "\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The frames must not contain the placeholder: splice it out of their text by construction.
    std::string frames(reinterpret_cast<const char*>(data), size);
    if (frames.find("{accept}") != std::string::npos) return 0;
    const std::string reply = kReply + frames;
    const fuzz::WebsocketOutcome whole = fuzz::RunWebsocketClient(reply, 0);
    if (whole.state == qnrt::websocket::kStateFailed) std::abort();  // the reply itself is valid
    const fuzz::WebsocketOutcome bytes = fuzz::RunWebsocketClient(reply, 1);
    const fuzz::WebsocketOutcome pieces = fuzz::RunWebsocketClient(reply, 7);
    if (whole.state != bytes.state || whole.lastResult != bytes.lastResult || whole.messages != bytes.messages)
        std::abort();
    if (whole.state != pieces.state || whole.lastResult != pieces.lastResult ||
        whole.messages != pieces.messages)
        std::abort();
    return 0;
}
