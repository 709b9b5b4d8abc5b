// The command line from the input (arguments separated by NUL bytes): the application's own
// option parse, exactly as main() runs it, or a richer declaration (commands, operands, short
// names, flags) under parse flags from the input, so that every path of the parser and of its
// help and message printer is reached. Every text the parser prints must be a readable text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kst/KestraneOptions.h"
#include "vn/vnArg.h"
#include "vn/vnArgOutput.h"

namespace {

class SilentOutput : public vnArgOutput {
public:
    void Print(const char* text) override { bytes += std::strlen(text); }
    void PrintError(const char* text) override { bytes += std::strlen(text); }
    size_t bytes = 0;
};

bool ParseText(void* variable, uint64_t index, const char* text) {
    static_cast<const char**>(variable)[index] = text;
    return true;
}

// Commands: remote { add { [--force] <url> }, remove|rm { --all } }, and options beside them.
void ParseGeneral(int argc, const char* const* argv, uint32_t flags) {
    bool verbose = false, quiet = false, force = false, all = false;
    int32_t numbers[4] = {};
    uint16_t port = 0;
    const char* url = nullptr;
    const char* level = nullptr;
    const char* files[3] = {};
    vnArg addArgs[2] = {
        vnArgFlag({"force"}, "f", &force, "Overwrite"),
        vnArgOperand(&url, ParseText, "string", "", true, "Where to", "url"),
    };
    vnArg removeArgs[1] = {vnArgFlag({"all"}, nullptr, &all, "")};
    vnArg remoteArgs[3] = {
        vnArgCommand({"add"}, addArgs, "Add a remote"),
        vnArgCommand({"remove", "rm"}, removeArgs, ""),
        vnArgOption({"level"}, "l", &level, ParseText, "string", "", false, "Level"),
    };
    vnArg args[7] = {
        vnArgText("Manage things, with a description long enough to be wrapped at the line width."),
        vnArgFlag({"verbose", "loud"}, "vV", &verbose, "Talk more"),
        vnArgFlag({"quiet"}, nullptr, &quiet, "Talk less"),
        vnArgOption({"n"}, "n", numbers, kst::ParseInt32Option, "int", "Argument must be of type '{}'.", false,
                    "Numbers", "", 4),
        vnArgOption({"port"}, "p", &port, kst::ParseUInt16Option, "u16", "'{}' expected.", false, "Port",
                    "PORT"),
        vnArgCommand({"remote"}, remoteArgs, "Remotes"),
        vnArgOperand(files, ParseText, "file", "", false, "Files", "", 3),
    };
    vnArgResult r = vnArgParse(argc, argv, args, flags);
    vnArgPrintResult(r, flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    // The arguments, each its own exact-size allocation so that a read past one is caught.
    std::vector<std::unique_ptr<char[]>> storage;
    size_t at = 1;
    while (at <= size && storage.size() < 64) {
        const void* nul = std::memchr(data + at, 0, size - at);
        size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
        std::unique_ptr<char[]> arg(new char[end - at + 1]);
        std::memcpy(arg.get(), data + at, end - at);
        arg[end - at] = '\0';
        storage.push_back(std::move(arg));
        at = end + 1;
    }
    std::vector<const char*> argv;
    for (const auto& a : storage) argv.push_back(a.get());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    SilentOutput output;
    vnArgSetOutput(&output);
    if (mode & 1) {
        kst::KestraneOptions options;
        const uint32_t code = options.Parse(argc, argv.data());
        if (code != 0 && code != 4002 && code != 4004) std::abort();
    } else {
        // Flags the callers may choose; the parser's own bits (help detection off, values only
        // after '=' or only as the next argument, letter case) come from the input.
        ParseGeneral(argc, argv.data(), static_cast<uint32_t>(mode >> 1) & 0x7F);
    }
    vnArgSetOutput(nullptr);
    return 0;
}
