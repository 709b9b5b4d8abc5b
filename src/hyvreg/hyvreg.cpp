// hyvreg: writes the launch options that kst reads into the current user's registry store, for a
// game launcher, for tests and for the demo. A protected value's secret is read from standard
// input only, so that it never shows in the process list, and no command ever prints it.

#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings/SsoEntropy.h"
#include "platform/data_protection.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the store or the key refused the change, or it names nothing
constexpr int kExitUsage = 2;   // the command line or the input is not valid

constexpr std::size_t kMaxSecretSize = 64 * 1024;

constexpr char kUsage[] =
    "usage: hyvreg <command> [arguments]\n"
    "\n"
    "Writes launch options into the current user's registry store\n"
    "($XDG_CONFIG_HOME/hyv/registry/HKCU.reg, else $HOME/.config/hyv/registry/HKCU.reg).\n"
    "Key paths are relative to the user's root, with '\\' between their parts.\n"
    "\n"
    "  set-string KEY NAME TEXT      set a string value (REG_SZ, UTF-16 with its terminating NUL)\n"
    "  set-protected KEY NAME        set a protected binary value; the secret is read from standard\n"
    "                                input (one trailing line break is dropped), never from the\n"
    "                                command line\n"
    "  set-raw KEY NAME TYPE HEX     set a value of any type (a number or REG_SZ, REG_EXPAND_SZ,\n"
    "                                REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD, REG_NONE) with\n"
    "                                exactly the given bytes in hexadecimal (\"-\" for none)\n"
    "  delete KEY [NAME]             delete one value, or the key with every key below it\n"
    "  list [KEY]                    list keys with their values' names, types and sizes (never\n"
    "                                their data)\n"
    "\n"
    "NAME \"\" is the key's default value. Exit status: 0 done, 1 refused or not found, 2 bad usage.\n";

struct TypeName {
    std::uint32_t type;
    const char* name;
};
constexpr TypeName kTypeNames[] = {
    {platform::kRegNone, "REG_NONE"},          {platform::kRegSz, "REG_SZ"},
    {platform::kRegExpandSz, "REG_EXPAND_SZ"}, {platform::kRegBinary, "REG_BINARY"},
    {platform::kRegDword, "REG_DWORD"},        {platform::kRegDwordBigEndian, "REG_DWORD_BIG_ENDIAN"},
    {platform::kRegLink, "REG_LINK"},          {platform::kRegMultiSz, "REG_MULTI_SZ"},
    {platform::kRegQword, "REG_QWORD"},
};

int Usage(const char* problem) {
    std::fprintf(stderr, "hyvreg: %s\n\n%s", problem, kUsage);
    return kExitUsage;
}

int Error(const std::string& message, int status = kExitFailed) {
    std::fprintf(stderr, "hyvreg: %s\n", message.c_str());
    return status;
}

std::string SystemText(std::uint32_t code) {
    std::string text = platform::ErrorText(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return (text.empty() ? std::string("error") : text) + " (error " + std::to_string(code) + ")";
}

// A name as it may be shown on a terminal: control bytes are written as %XX.
std::string Printable(std::string_view name) {
    if (name.empty()) return "@";
    std::string out;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out;
}

// The message for a registry call that failed.
int StoreError(std::uint32_t code, std::string_view what) {
    const std::string path = platform::RegistryStorePath();
    switch (code) {
        case platform::kWinFileNotFound:
            return Error(std::string(what) + " does not exist");
        case platform::kWinAccessDenied:
            return Error("the store " + path +
                         " is refused: it or its folder is a link, not this user's own, or writable by "
                         "group or others; nothing was changed");
        case platform::kWinRegistryCorrupt: {
            platform::RegistryStore ignored;
            platform::RegistryParseError error;
            platform::RegLoadStore(&ignored, &error);
            return Error("the store " + path + " is malformed (line " + std::to_string(error.line) + ": " +
                         error.message + "); nothing was changed");
        }
        case platform::kWinFileTooLarge:
            return Error("the store " + path + " is larger than a store may be; nothing was changed");
        case platform::kWinInvalidParameter:
            return Error("the change would make the store larger than a store may be; nothing was changed");
        case platform::kWinPathNotFound:
            if (path.empty()) return Error("no home folder: set HOME or XDG_CONFIG_HOME");
            [[fallthrough]];
        default:
            return Error("cannot use the store " + path + ": " + SystemText(code));
    }
}

bool CheckKeyAndName(std::string_view key, const std::string_view* name, int* status) {
    if (!platform::IsValidRegistryKeyPath(key)) {
        *status = Usage("bad key path: its parts are joined by '\\', none is empty, and it is UTF-8");
        return false;
    }
    if (name != nullptr && !platform::IsWellFormedUtf8(*name)) {
        *status = Usage("the value name is not UTF-8");
        return false;
    }
    return true;
}

int SetValue(std::string_view key, std::string_view name, std::uint32_t type,
             std::span<const std::uint8_t> data) {
    const std::uint32_t code = platform::RegSetValue(key, name, type, data);
    return code == platform::kWinSuccess ? kExitOk : StoreError(code, "the value");
}

int SetString(std::string_view key, std::string_view name, std::string_view text) {
    std::u16string wide;
    if (!platform::TryUtf8ToUtf16(text, wide)) return Usage("the text is not UTF-8");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(wide.size() * 2 + 2);
    for (char16_t unit : wide) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return SetValue(key, name, platform::kRegSz, bytes);
}

// The signals that end the tool while it waits for a secret typed with the echo off, and the
// terminal's settings to put back first: otherwise the shell is left not showing what is typed.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
termios g_terminalToRestore{};

// What the stop handler keeps of the unfinished line: the secret's buffer, its capacity and how much
// of it is filled. The handler runs only while the reading loop waits in ppoll (SIGTSTP is blocked
// everywhere else), so the two never use them at the same time.
std::uint8_t* g_secret = nullptr;
std::size_t g_secretCapacity = 0;
std::size_t g_secretSize = 0;
std::string g_prompt;
// Set by the stop handler once the tool is continued: the reading loop sets the terminal up again.
volatile std::sig_atomic_t g_continued = 0;

// The settings while the secret is typed: no echo, and the terminal keeps what was typed when a key
// raises a signal (NOFLSH), so that a stop can take the unfinished line along.
termios Quiet(const termios& saved) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= NOFLSH;
    return quiet;
}

void RestoreTerminalAndEnd(int signal) {
    // Flushing also drops whatever part of the secret was typed, so the shell never reads it.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminalToRestore);
    // The handler was reset to the default on entry: the signal now ends the process as it would
    // have, once this returns.
    raise(signal);
}

// Moves the unfinished line out of the terminal into the secret's buffer: a line that is not
// complete is readable without waiting once the terminal leaves canonical mode.
void KeepUnfinishedLine() {
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) != 0) return;
    now.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    now.c_cc[VMIN] = 0;
    now.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &now) != 0) return;
    while (g_secretSize < g_secretCapacity) {
        const ssize_t got = read(STDIN_FILENO, g_secret + g_secretSize, g_secretCapacity - g_secretSize);
        if (got <= 0) break;
        g_secretSize += static_cast<std::size_t>(got);
    }
}

// SIGTSTP (the stop key): the shell gets the terminal back as it was, with the echo on and nothing of
// the secret left in it to read, and the process stops as it would have. Once continued, the reading
// loop takes it from there (GoOnInForeground).
void RestoreTerminalAndStop(int) {
    const int savedErrno = errno;
    KeepUnfinishedLine();
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminalToRestore);
    struct sigaction stop {};
    struct sigaction mine {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, &mine);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    raise(SIGTSTP);                            // pending: blocked while this handler runs
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // stops here until continued
    sigprocmask(SIG_BLOCK, &tstp, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    g_continued = 1;
    errno = savedErrno;
}

bool InForeground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

// After a stop: once the tool is the terminal's foreground job, its settings are taken again (they
// may have been changed meanwhile), the echo goes off, the prompt is shown again and the reading goes
// on after what was typed before the stop. Continued while another job holds the terminal (a kill
// from elsewhere, or bg), the tool neither takes nor sets anything, since the settings are then that
// job's (a shell's raw ones for editing its command line): it waits, stopped as a background job that
// uses its terminal is, until it is brought to the foreground. False when it cannot be.
bool GoOnInForeground() {
    while (!InForeground()) {
        // tcdrain changes nothing; from the background it stops the tool (SIGTTOU) until it is
        // continued. It fails where no shell can bring the tool back (an orphaned process group, a
        // terminal hung up).
        if (tcdrain(STDIN_FILENO) != 0 && errno != EINTR) return false;
        if (!InForeground()) {
            // Started with SIGTTOU ignored or blocked, the tool is not stopped: it looks again later.
            const timespec pause = {0, 100'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) == 0) g_terminalToRestore = now;
    const termios quiet = Quiet(g_terminalToRestore);
    // Without a flush: what is typed from here on belongs to the secret.
    tcsetattr(STDIN_FILENO, TCSADRAIN, &quiet);
    std::fputs(g_prompt.c_str(), stderr);
    return true;
}

// While it lives: restores the terminal when one of the ending signals arrives, and around a stop
// (SIGTSTP), which it lets in only while the reading loop waits (WaitMask). A signal the tool was
// started with ignored stays ignored, and one it was started with blocked stays blocked.
class TerminalGuard {
public:
    TerminalGuard(const termios& saved, std::vector<std::uint8_t>& buffer) {
        g_terminalToRestore = saved;
        g_secret = buffer.data();
        g_secretCapacity = buffer.size();
        g_secretSize = 0;
        g_continued = 0;
        sigset_t all;
        sigemptyset(&all);
        for (int signal : kEndingSignals) sigaddset(&all, signal);
        sigaddset(&all, SIGTSTP);
        sigprocmask(SIG_BLOCK, nullptr, &waitMask_);
        sigdelset(&waitMask_, SIGTSTP);
        sigset_t tstp;
        sigemptyset(&tstp);
        sigaddset(&tstp, SIGTSTP);
        sigprocmask(SIG_BLOCK, &tstp, &previousMask_);
        if (sigismember(&previousMask_, SIGTSTP) == 1) sigaddset(&waitMask_, SIGTSTP);

        struct sigaction restore {};
        restore.sa_handler = RestoreTerminalAndEnd;
        restore.sa_flags = SA_RESETHAND;
        restore.sa_mask = all;
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) Install(i, kEndingSignals[i], restore);
        struct sigaction stop {};
        stop.sa_handler = RestoreTerminalAndStop;
        stop.sa_mask = all;
        Install(kStop, SIGTSTP, stop);
    }
    ~TerminalGuard() {
        for (std::size_t i = 0; i < kHandled; ++i) {
            if (installed_[i]) sigaction(Signal(i), &previous_[i], nullptr);
        }
        sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
        g_secret = nullptr;
        g_secretCapacity = 0;
    }
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;

    // The signal mask to wait for input with: SIGTSTP let in.
    const sigset_t* WaitMask() const { return &waitMask_; }

private:
    static constexpr std::size_t kStop = std::size(kEndingSignals);
    static constexpr std::size_t kHandled = kStop + 1;
    static int Signal(std::size_t i) { return i == kStop ? SIGTSTP : kEndingSignals[i]; }

    void Install(std::size_t i, int signal, const struct sigaction& handler) {
        installed_[i] = sigaction(signal, nullptr, &previous_[i]) == 0 &&
                        previous_[i].sa_handler != SIG_IGN && sigaction(signal, &handler, nullptr) == 0;
    }

    struct sigaction previous_[kHandled] {};
    bool installed_[kHandled] = {};
    sigset_t previousMask_{};
    sigset_t waitMask_{};
};

// Reads the secret from standard input into `buffer` (allocated once, so no copy is left behind in
// freed memory) and returns its length, or -1 with a message given. On a terminal the typing is
// not echoed and one line is read.
long ReadSecret(std::string_view name, std::vector<std::uint8_t>& buffer) {
    buffer.assign(kMaxSecretSize + 1, 0);
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
    std::optional<TerminalGuard> guard;
    if (terminal) {
        g_prompt = "Secret for " + Printable(name) + " (not shown): ";
        guard.emplace(saved, buffer);
        const termios quiet = Quiet(saved);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs(g_prompt.c_str(), stderr);
    }
    std::size_t size = 0;
    bool failed = false;
    while (size < buffer.size()) {
        if (terminal) {
            if (g_continued != 0) {
                g_continued = 0;
                if (!GoOnInForeground()) {
                    failed = true;
                    break;
                }
            }
            // A line is there to read once ppoll says so, and only this wait lets a stop in.
            pollfd input = {STDIN_FILENO, POLLIN, 0};
            g_secretSize = size;
            const int ready = ppoll(&input, 1, nullptr, guard->WaitMask());
            const bool interrupted = ready < 0 && errno == EINTR;
            const std::size_t before = size;
            size = g_secretSize;  // with what a stop took along of the unfinished line
            const auto* kept = buffer.data() + before;
            if (const void* end = std::memchr(kept, '\n', size - before)) {
                size = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - buffer.data()) + 1;
                break;
            }
            if (ready < 0 && !interrupted) {
                failed = true;
                break;
            }
            if (ready <= 0) continue;
        }
        const ssize_t got = read(STDIN_FILENO, buffer.data() + size, buffer.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        size += static_cast<std::size_t>(got);
        if (terminal && buffer[size - 1] == '\n') break;
    }
    if (terminal) {
        // The settings as they are now the user's: a stop takes them again.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminalToRestore);
        guard.reset();
        std::fputc('\n', stderr);
    }
    if (failed) {
        Error("cannot read the secret from standard input", kExitUsage);
        return -1;
    }
    if (size > kMaxSecretSize) {
        Error("the secret is longer than " + std::to_string(kMaxSecretSize) + " bytes", kExitUsage);
        return -1;
    }
    if (size > 0 && buffer[size - 1] == '\n') --size;
    if (size > 0 && buffer[size - 1] == '\r') --size;
    return static_cast<long>(size);
}

int SetProtected(std::string_view key, std::string_view name) {
    std::vector<std::uint8_t> secret;
    const long size = ReadSecret(name, secret);
    if (size < 0) {
        platform::WipeBytes(secret.data(), secret.size());
        return kExitUsage;
    }
    std::vector<std::uint8_t> blob;
    const bool sealed = platform::ProtectData(std::span(secret.data(), static_cast<std::size_t>(size)),
                                              hyv::kSsoEntropy, &blob);
    const std::uint32_t error = platform::GetLastError();
    platform::WipeBytes(secret.data(), secret.size());
    if (!sealed) {
        if (error == platform::kWinAccessDenied) {
            return Error("the data-protection key " + platform::DataProtectionKeyPath() +
                         " is refused: it or its folder is a link, not this user's own, or open to group or "
                         "others; nothing was changed");
        }
        return Error("cannot protect the secret with the key " + platform::DataProtectionKeyPath() + ": " +
                     SystemText(error));
    }
    return SetValue(key, name, platform::kRegBinary, blob);
}

// A type by its name or its number.
bool ParseType(std::string_view text, std::uint32_t* type) {
    for (const auto& entry : kTypeNames) {
        if (text == entry.name) {
            *type = entry.type;
            return true;
        }
    }
    return platform::ParseRegistryType(text, type);
}

const char* TypeText(std::uint32_t type) {
    for (const auto& entry : kTypeNames) {
        if (entry.type == type) return entry.name;
    }
    return "type";
}

int List(std::string_view below) {
    platform::RegistryStore store;
    const std::uint32_t code = platform::RegLoadStore(&store);
    if (code != platform::kWinSuccess) return StoreError(code, "the store");
    bool any = false;
    for (const auto& key : store.keys) {
        if (!below.empty() && !platform::RegistryKeyIsAtOrBelow(key.path, below)) continue;
        any = true;
        std::printf("[%s]\n", Printable(key.path).c_str());
        for (const auto& value : key.values) {
            std::printf("  %s  %s (%u)  %zu bytes\n", Printable(value.name).c_str(), TypeText(value.type),
                        value.type, value.data.size());
        }
    }
    if (!below.empty() && !any) return Error("the key does not exist");
    return kExitOk;
}

int Run(int argc, char** argv) {
    if (argc < 2) return Usage("no command");
    const std::string_view command = argv[1];
    const int args = argc - 2;
    std::vector<std::string_view> arg(argv + 2, argv + argc);
    int status = kExitOk;
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "set-string") {
        if (args != 3) return Usage("set-string takes KEY NAME TEXT");
        if (!CheckKeyAndName(arg[0], &arg[1], &status)) return status;
        return SetString(arg[0], arg[1], arg[2]);
    }
    if (command == "set-protected") {
        // Whatever else was given is not repeated: it may be the secret itself.
        if (args > 2)
            return Usage("set-protected takes only KEY NAME; the secret is read from standard input");
        if (args != 2) return Usage("set-protected takes KEY NAME");
        if (!CheckKeyAndName(arg[0], &arg[1], &status)) return status;
        return SetProtected(arg[0], arg[1]);
    }
    if (command == "set-raw") {
        if (args != 4) return Usage("set-raw takes KEY NAME TYPE HEX");
        if (!CheckKeyAndName(arg[0], &arg[1], &status)) return status;
        std::uint32_t type = 0;
        if (!ParseType(arg[2], &type)) return Usage("bad type: a number up to 4294967295 or a REG_ name");
        std::vector<std::uint8_t> bytes;
        if (!platform::ParseRegistryBytes(arg[3], &bytes))
            return Usage("bad bytes: pairs of hexadecimal digits, or - for none");
        return SetValue(arg[0], arg[1], type, bytes);
    }
    if (command == "delete") {
        if (args != 1 && args != 2) return Usage("delete takes KEY [NAME]");
        if (!CheckKeyAndName(arg[0], args == 2 ? &arg[1] : nullptr, &status)) return status;
        const std::uint32_t code =
            args == 2 ? platform::RegDeleteValue(arg[0], arg[1]) : platform::RegDeleteTree(arg[0]);
        return code == platform::kWinSuccess ? kExitOk
                                             : StoreError(code, args == 2 ? "the value" : "the key");
    }
    if (command == "list") {
        if (args > 1) return Usage("list takes [KEY]");
        if (args == 1 && !CheckKeyAndName(arg[0], nullptr, &status)) return status;
        return List(args == 1 ? arg[0] : std::string_view());
    }
    return Usage("unknown command");
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
