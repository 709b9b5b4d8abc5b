// The launch-options writer, run as a program the way a launcher runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/Status.h"
#include "low/RegistryReader.h"
#include "platform/UserHome.h"

extern char** environ;

namespace {

using namespace std::literals;

using kst_test::ReadFile;
using kst_test::UserHome;

constexpr char kKey[] = "Software\\Orvelle\\Quenlar\\Launch Options\\ABCD";

struct ToolRun {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// How the tool runs on its terminal.
enum class Job {
    kNone,        // the terminal is only its standard input
    kForeground,  // the terminal's foreground job, with a shell that never takes the terminal back
    kShell,       // the same, with a shell that has job control and line editing of its own
};

// The tool started with HOME at the given home, its standard input a pipe that stays open until
// Finish writes it, or the given terminal. As a job, the terminal is the tool's controlling
// terminal and the tool its foreground job, so the keys that raise signals reach it as they reach
// a shell's job: a session leader in between plays the shell and reports each change of the tool's
// state (NextStatus). With Job::kShell, the shell takes the terminal back once the tool stops and
// puts it in a raw mode while it holds it (no ICANON, no ECHO, no ICRNL), as a shell editing its
// command line does; Bg continues the tool where it is, Fg puts the terminal's settings from before
// back, gives it the terminal and continues it.
class Tool {
public:
    Tool(const UserHome& home, const std::vector<std::string>& args, int terminal = -1, Job job = Job::kNone)
        : home_(home) {
        const bool foreground = job != Job::kNone;
        int in[2];
        if (terminal >= 0) {
            in[0] = fcntl(terminal, F_DUPFD_CLOEXEC, 0);
            in[1] = -1;
        } else if (pipe2(in, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(entry);
        }
        env.push_back(home.HomeVariable());
        std::vector<std::string> argv = {HYVREG_EXECUTABLE};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out_path = home.Path() + "/tool.out";
        const std::string err_path = home.Path() + "/tool.err";
        int events[2] = {-1, -1};
        int commands[2] = {-1, -1};
        if (foreground && pipe2(events, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (job == Job::kShell && pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            if (foreground) {
                setsid();
                ioctl(in[0], TIOCSCTTY, 0);
                // Blocked before the tool exists, so that none of its changes is missed.
                sigset_t child;
                sigemptyset(&child);
                sigaddset(&child, SIGCHLD);
                sigprocmask(SIG_BLOCK, &child, nullptr);
                ::signal(SIGTTOU, SIG_IGN);  // the shell sets the terminal while the tool holds it
                const pid_t tool = fork();
                if (tool != 0) {
                    // The shell: the tool's process group has a parent in the session outside the
                    // group, so the kernel lets the stop signals stop it.
                    if (write(events[1], &tool, sizeof tool) != sizeof tool) _exit(1);
                    const int changed = signalfd(-1, &child, SFD_CLOEXEC);
                    if (changed < 0) _exit(1);
                    termios own{};  // the terminal's settings when the shell took it back
                    bool holding = false;
                    for (;;) {
                        int status = 0;
                        pid_t got = 0;
                        while ((got = waitpid(tool, &status, WNOHANG | WUNTRACED | WCONTINUED)) == tool) {
                            if (job == Job::kShell && WIFSTOPPED(status) && !holding) {
                                holding = tcgetattr(in[0], &own) == 0 && tcsetpgrp(in[0], getpgrp()) == 0;
                                termios raw = own;
                                raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
                                raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
                                raw.c_cc[VMIN] = 1;
                                raw.c_cc[VTIME] = 0;
                                if (holding) tcsetattr(in[0], TCSADRAIN, &raw);
                            }
                            if (write(events[1], &status, sizeof status) != sizeof status) _exit(1);
                            if (WIFEXITED(status) || WIFSIGNALED(status)) _exit(0);
                        }
                        if (got < 0) _exit(1);
                        pollfd ready[2] = {{changed, POLLIN, 0}, {commands[0], POLLIN, 0}};
                        if (poll(ready, 2, -1) < 0) continue;
                        if (ready[0].revents != 0) {
                            signalfd_siginfo info;
                            if (read(changed, &info, sizeof info) < 0) _exit(1);
                        }
                        char command = 0;
                        if (ready[1].revents != 0 && read(commands[0], &command, 1) != 1) {
                            commands[0] = -1;  // the test is done giving commands
                        }
                        if (command == 'f' && holding) {
                            tcsetattr(in[0], TCSADRAIN, &own);
                            tcsetpgrp(in[0], tool);
                            holding = false;
                        }
                        if (command == 'f' || command == 'b') kill(-tool, SIGCONT);
                    }
                }
                setpgid(0, 0);
                ::signal(SIGTTOU, SIG_IGN);  // a background group may take the terminal only so
                tcsetpgrp(in[0], getpid());
            }
            // The signals a test sends end the tool as they would in a shell's foreground job.
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
                ::signal(sig, SIG_DFL);
            const rlimit no_core = {0, 0};  // SIGQUIT's default action dumps core
            setrlimit(RLIMIT_CORE, &no_core);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(in[0], 0);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> a, e;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            for (auto& s : env) e.push_back(s.data());
            e.push_back(nullptr);
            execve(a[0], a.data(), e.data());
            _exit(127);
        }
        close(in[0]);
        stdin_ = in[1];
        if (foreground) {
            close(events[1]);
            events_ = events[0];
            if (!ReadEvent(&tool_)) tool_ = -1;
        }
        if (job == Job::kShell) {
            close(commands[0]);
            commands_ = commands[1];
        }
    }
    ~Tool() {
        if (stdin_ >= 0) close(stdin_);
        if (commands_ >= 0) close(commands_);
        if (pid_ > 0 && !done_) {
            if (events_ >= 0 && tool_ > 0) kill(tool_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (events_ >= 0) close(events_);
    }

    pid_t Pid() const { return events_ >= 0 ? tool_ : pid_; }

    // The foreground tool's next raw wait status (stopped, continued or ended); -1 when none comes.
    int NextStatus() {
        int status = -1;
        if (!ReadEvent(&status)) return -1;
        if (WIFEXITED(status) || WIFSIGNALED(status)) tool_ = -1;  // gone, and waited for
        return status;
    }

    // The shell's `bg` and `fg` (Job::kShell).
    bool Bg() const { return write(commands_, "b", 1) == 1; }
    bool Fg() const { return write(commands_, "f", 1) == 1; }

    // Waits until the tool has written the text to its standard error `times` times.
    bool ErrorShows(std::string_view text, int times) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::string err = ReadFile(home_.Path() + "/tool.err");
            int seen = 0;
            for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++seen;
            if (seen >= times) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The program's arguments as the system shows them to every user, once it runs the tool.
    std::string CommandLine() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string cmdline;
        while (std::chrono::steady_clock::now() < deadline) {
            cmdline = ReadFile("/proc/" + std::to_string(pid_) + "/cmdline");
            if (cmdline.rfind(HYVREG_EXECUTABLE, 0) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return cmdline;
    }

    // Ends the tool with the signal; the raw wait status.
    int Signal(int signal) {
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        done_ = true;
        return status;
    }

    ToolRun Finish(const std::string& input = "") {
        for (std::size_t done = 0; stdin_ >= 0 && done < input.size();) {
            const ssize_t put = write(stdin_, input.data() + done, input.size() - done);
            if (put <= 0) break;  // the tool stopped reading
            done += static_cast<std::size_t>(put);
        }
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        int status = 0;
        if (events_ >= 0) {
            do {
                status = NextStatus();
            } while (status != -1 && !WIFEXITED(status) && !WIFSIGNALED(status));
            if (status == -1 && tool_ > 0) kill(tool_, SIGKILL);  // hung: the shell waits for it
        }
        waitpid(pid_, events_ >= 0 ? nullptr : &status, 0);
        done_ = true;
        ToolRun run;
        run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadFile(home_.Path() + "/tool.out");
        run.err = ReadFile(home_.Path() + "/tool.err");
        return run;
    }

private:
    template <typename T>
    bool ReadEvent(T* value) {
        pollfd ready = {events_, POLLIN, 0};
        return poll(&ready, 1, 30'000) == 1 && read(events_, value, sizeof *value) == sizeof *value;
    }

    const UserHome& home_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool done_ = false;
    int events_ = -1;    // the shell's reports, with a foreground tool
    int commands_ = -1;  // to the shell, with Job::kShell
    pid_t tool_ = -1;
};

// A pseudo-terminal pair, the terminal side with its echo on.
struct Pty {
    Pty() {
        if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
    }
    ~Pty() {
        close(terminal);
        close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Echo() const {
        termios settings{};
        return tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }
    // Waits until the echo is as asked (the tool turns it off once it waits for the secret).
    bool EchoBecomes(bool on) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Echo() != on) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool Type(std::string_view keys) const {
        return write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }

    int master = -1;
    int terminal = -1;
};

ToolRun RunTool(const UserHome& home, const std::vector<std::string>& args, const std::string& input = "") {
    signal(SIGPIPE, SIG_IGN);
    return Tool(home, args).Finish(input);
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string Read(std::string_view name, bool is_protected, std::uint32_t* status) {
    std::string out;
    *status = hyv::ReadRegistryValue(kKey, name, out, is_protected);
    return out;
}

// Bad command lines and input: exit status 2, a message saying what is wrong, nothing written.
TEST(HyvregTool, RefusesBadUsageAndWritesNothing) {
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string message;
        bool usage = true;  // a wrong command line is answered with the usage, wrong input is not
    } cases[] = {
        {{}, "", "no command"},
        {{"frobnicate"}, "", "unknown command"},
        {{"set-string", kKey, "LOCALE"}, "", "set-string takes KEY NAME TEXT"},
        {{"set-string", "\\Software", "LOCALE", "enUS"}, "", "bad key path"},
        {{"set-string", "Software\\\\X", "LOCALE", "enUS"}, "", "bad key path"},
        {{"set-string", kKey, "LOC\xFF", "enUS"}, "", "the value name is not UTF-8"},
        {{"set-string", kKey, "LOCALE", "en\xC0\x80"}, "", "the text is not UTF-8"},
        {{"set-raw", kKey, "V", "REG_BOGUS", "00"}, "", "bad type"},
        {{"set-raw", kKey, "V", "4294967296", "00"}, "", "bad type"},
        {{"set-raw", kKey, "V", "1", "0"}, "", "bad bytes"},
        {{"set-raw", kKey, "V", "1", "0g"}, "", "bad bytes"},
        {{"set-protected", kKey}, "x", "set-protected takes KEY NAME"},
        {{"set-protected", kKey, "WEB_TOKEN"},
         std::string(64 * 1024 + 1, 'x'),
         "the secret is longer than 65536 bytes",
         false},
        {{"delete"}, "", "delete takes KEY [NAME]"},
        {{"list", "a", "b"}, "", "list takes [KEY]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        UserHome home;
        const ToolRun run = RunTool(home, c.args, c.input);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_NE(run.err.find("hyvreg: " + c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("usage: hyvreg") != std::string::npos, c.usage);
        EXPECT_FALSE(std::filesystem::exists(home.StoreFile()));
    }
    UserHome home;
    const ToolRun help = RunTool(home, {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("set-protected KEY NAME"), std::string::npos);
}

TEST(HyvregTool, CommandsWriteWhatTheReaderReads) {
    UserHome home;
    std::uint32_t status = 0;
    EXPECT_EQ(RunTool(home, {"set-string", kKey, "LOCALE", "enUS"}).exit_status, 0);
    EXPECT_EQ(Read("LOCALE", false, &status), "enUS");
    EXPECT_EQ(status, hyv::ERROR_OK);
    EXPECT_EQ(RunTool(home, {"set-string", kKey, "locale", "fr\xC3\xA9"}).exit_status,
              0);  // replaces, any case
    EXPECT_EQ(Read("LOCALE", false, &status), "fr\xC3\xA9");

    // Raw values: a wrong type and an odd size, stored as given and seen as such by the reader.
    EXPECT_EQ(RunTool(home, {"set-raw", kKey, "EXPAND", "REG_EXPAND_SZ", "65006e000000"}).exit_status, 0);
    EXPECT_EQ(RunTool(home, {"set-raw", kKey, "ODD", "1", "65006E0000"}).exit_status, 0);
    EXPECT_EQ(RunTool(home, {"set-raw", kKey, "", "4294967295", "-"}).exit_status, 0);
    Read("EXPAND", false, &status);
    EXPECT_EQ(status, hyv::ERROR_REGISTRY_TYPE_ERROR);
    Read("ODD", false, &status);
    EXPECT_EQ(status, hyv::ERROR_REGISTRY_TYPE_ERROR);
    EXPECT_NE(ReadFile(home.StoreFile()).find("\nODD 1 65006e0000\n"), std::string::npos);

    ToolRun list = RunTool(home, {"list"});
    EXPECT_EQ(list.exit_status, 0);
    EXPECT_EQ(list.out, std::string("[") + kKey +
                            "]\n"
                            "  LOCALE  REG_SZ (1)  8 bytes\n"
                            "  EXPAND  REG_EXPAND_SZ (2)  6 bytes\n"
                            "  ODD  REG_SZ (1)  5 bytes\n"
                            "  @  type (4294967295)  0 bytes\n");

    EXPECT_EQ(RunTool(home, {"delete", kKey, "ODD"}).exit_status, 0);
    Read("ODD", false, &status);
    EXPECT_EQ(status, hyv::ERROR_REGISTRY_NOT_FOUND);
    const ToolRun again = RunTool(home, {"delete", kKey, "ODD"});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.err.find("the value does not exist"), std::string::npos);
    EXPECT_EQ(RunTool(home, {"delete", "software\\orvelle"}).exit_status, 0);  // with the keys below
    Read("LOCALE", false, &status);
    EXPECT_EQ(status, hyv::ERROR_REGISTRY_OPEN_KEY_ERROR);
    EXPECT_EQ(RunTool(home, {"delete", "Software\\Orvelle"}).exit_status, 1);
    EXPECT_EQ(RunTool(home, {"list"}).out, "");
    EXPECT_EQ(RunTool(home, {"list", "Software"}).exit_status, 1);
}

// The secret comes in on standard input only; it never shows in the process's arguments, in
// anything the tool prints, or in the clear in the store.
TEST(HyvregTool, SecretStaysSecret) {
    const std::string secret = "Sup3r-Secret-Web-T0ken";
    UserHome home;
    ASSERT_EQ(RunTool(home, {"set-string", kKey, "LOCALE", "enUS"}).exit_status, 0);
    Tool tool(home, {"set-protected", kKey, "WEB_TOKEN"});
    const std::string cmdline = tool.CommandLine();
    EXPECT_NE(cmdline.find("set-protected"), std::string::npos);
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    const ToolRun run = tool.Finish(secret + "\n");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out.find(secret), std::string::npos);
    EXPECT_EQ(run.err.find(secret), std::string::npos);

    // The reader, built with the same entropy, gets the exact bytes (the line break dropped).
    std::uint32_t status = 0;
    EXPECT_EQ(Read("WEB_TOKEN", true, &status), secret);
    EXPECT_EQ(status, hyv::ERROR_OK);
    const std::string store = ReadFile(home.StoreFile());
    EXPECT_EQ(store.find(secret), std::string::npos);
    EXPECT_EQ(store.find(Hex(secret)), std::string::npos);
    const ToolRun list = RunTool(home, {"list"});
    EXPECT_EQ(list.out.find(secret), std::string::npos);
    EXPECT_NE(list.out.find("WEB_TOKEN  REG_BINARY (3)"), std::string::npos);
    EXPECT_EQ(ReadFile(home.KeyFile()).size(), 32u);

    // Exact bytes, without a line break or with CR LF; an empty secret is a value too.
    for (const auto& [input, stored] :
         {std::pair<std::string, std::string>{"a\0b"s, "a\0b"s}, {"xy\r\n", "xy"}, {"", ""}}) {
        ASSERT_EQ(RunTool(home, {"set-protected", kKey, "WEB_TOKEN"}, input).exit_status, 0);
        EXPECT_EQ(Read("WEB_TOKEN", true, &status), stored);
        EXPECT_EQ(status, hyv::ERROR_OK);
    }

    // A secret put on the command line is refused without being repeated, and nothing is stored.
    const ToolRun refused = RunTool(home, {"set-protected", kKey, "OTHER", secret});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.err.find("read from standard input"), std::string::npos);
    EXPECT_EQ(refused.err.find(secret), std::string::npos);
    EXPECT_EQ(refused.out.find(secret), std::string::npos);
    Read("OTHER", true, &status);
    EXPECT_EQ(status, hyv::ERROR_REGISTRY_NOT_FOUND);
}

// Typing a secret on a terminal turns its echo off; a signal that ends the tool meanwhile leaves
// the terminal as it was, and stores nothing.
TEST(HyvregTool, SignalWhileTypingTheSecretRestoresTheEcho) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        int master = -1, terminal = -1;
        ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
        termios settings{};
        ASSERT_EQ(tcgetattr(terminal, &settings), 0);
        ASSERT_NE(settings.c_lflag & ECHO, 0u);
        UserHome home;
        Tool tool(home, {"set-protected", kKey, "WEB_TOKEN"}, terminal);
        // The echo goes off once the tool waits for the secret.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool quiet = false;
        while (!quiet && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            quiet = tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) == 0;
        }
        ASSERT_TRUE(quiet) << "the tool never turned the echo off";
        ASSERT_EQ(write(master, "Sup3r", 5), 5);  // part of the secret, then the signal
        const int status = tool.Signal(sig);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        ASSERT_EQ(tcgetattr(terminal, &settings), 0);
        EXPECT_NE(settings.c_lflag & ECHO, 0u);
        EXPECT_FALSE(std::filesystem::exists(home.StoreFile()));
        close(terminal);
        close(master);
    }
}

// The same with the terminal's own keys, typed where the tool is the foreground job.
TEST(HyvregTool, EndingKeyWhileTypingTheSecretRestoresTheEcho) {
    for (const auto& [key, sig] : {std::pair{"\x03"sv, SIGINT}, {"\x1c"sv, SIGQUIT}}) {
        SCOPED_TRACE(sig);
        Pty pty;
        UserHome home;
        Tool tool(home, {"set-protected", kKey, "WEB_TOKEN"}, pty.terminal, Job::kForeground);
        ASSERT_TRUE(pty.EchoBecomes(false)) << "the tool never turned the echo off";
        ASSERT_TRUE(pty.Type("Sup3r"));
        ASSERT_TRUE(pty.Type(key));
        const int status = tool.NextStatus();
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(pty.Echo());
        EXPECT_FALSE(std::filesystem::exists(home.StoreFile()));
    }
}

// The stop key: the tool stops with the echo back on; continued, it turns the echo off again, asks
// again and goes on with the secret where it was.
TEST(HyvregTool, StopKeyWhileTypingTheSecretStopsWithTheEchoOnAndGoesOn) {
    Pty pty;
    UserHome home;
    Tool tool(home, {"set-protected", kKey, "WEB_TOKEN"}, pty.terminal, Job::kForeground);
    ASSERT_TRUE(pty.EchoBecomes(false)) << "the tool never turned the echo off";
    ASSERT_TRUE(pty.Type("Sup3r"));
    ASSERT_TRUE(pty.Type("\x1a"));
    int status = tool.NextStatus();
    ASSERT_TRUE(status != -1 && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP) << status;
    EXPECT_TRUE(pty.Echo());

    ASSERT_EQ(kill(tool.Pid(), SIGCONT), 0);
    status = tool.NextStatus();
    ASSERT_TRUE(status != -1 && WIFCONTINUED(status)) << status;
    ASSERT_TRUE(pty.EchoBecomes(false)) << "the echo stayed on after the tool went on";
    ASSERT_TRUE(pty.Type("-Secret\n"));
    const ToolRun run = tool.Finish();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(pty.Echo());
    std::uint32_t read_status = 0;
    EXPECT_EQ(Read("WEB_TOKEN", true, &read_status), "Sup3r-Secret");
    EXPECT_EQ(read_status, hyv::ERROR_OK);
    const std::string prompt = "Secret for WEB_TOKEN (not shown): ";
    const std::size_t first = run.err.find(prompt);
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(prompt, first + prompt.size()), std::string::npos) << run.err;
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Stopped while the secret is typed, with the shell holding the terminal in its raw mode meanwhile,
// and perhaps continued while it is in the background (by a kill from elsewhere, or bg): once brought
// to the foreground, the tool reads the rest as one line again, which Enter ends, and it leaves the
// terminal as it was when the tool started, none of the shell's settings taken.
TEST(HyvregTool, StopKeyThenForegroundReadsTheLineAndLeavesTheTerminalAsItWas) {
    enum class Before { kNothing, kKillFromElsewhere, kBg };
    for (const auto& [before, name] : {std::pair{Before::kNothing, "fg"},
                                       {Before::kKillFromElsewhere, "kill -CONT, then fg"},
                                       {Before::kBg, "bg, then fg"}}) {
        SCOPED_TRACE(name);
        Pty pty;
        termios start{};
        ASSERT_EQ(tcgetattr(pty.terminal, &start), 0);
        UserHome home;
        Tool tool(home, {"set-protected", kKey, "WEB_TOKEN"}, pty.terminal, Job::kShell);
        ASSERT_TRUE(pty.EchoBecomes(false)) << "the tool never turned the echo off";
        ASSERT_TRUE(pty.Type("Sup3r"));
        ASSERT_TRUE(pty.Type("\x1a"));
        int status = tool.NextStatus();
        ASSERT_TRUE(status != -1 && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP) << status;

        if (before != Before::kNothing) {
            if (before == Before::kBg) {
                ASSERT_TRUE(tool.Bg());
            } else {
                ASSERT_EQ(kill(tool.Pid(), SIGCONT), 0);
            }
            // A background job that uses its terminal is stopped until it is brought to the foreground
            // (the shell may see it continued first, or stopped again at once).
            status = tool.NextStatus();
            if (status != -1 && WIFCONTINUED(status)) status = tool.NextStatus();
            ASSERT_TRUE(status != -1 && WIFSTOPPED(status) &&
                        (WSTOPSIG(status) == SIGTTOU || WSTOPSIG(status) == SIGTTIN))
                << status;
        }
        ASSERT_TRUE(tool.Fg());
        status = tool.NextStatus();
        ASSERT_TRUE(status != -1 && WIFCONTINUED(status)) << status;
        ASSERT_TRUE(tool.ErrorShows("Secret for WEB_TOKEN (not shown): ", 2)) << "the tool never asked again";
        termios reading{};
        ASSERT_EQ(tcgetattr(pty.terminal, &reading), 0);
        EXPECT_EQ(reading.c_lflag & ECHO, 0u);
        ASSERT_NE(reading.c_lflag & ICANON, 0u) << "the secret is read without line mode";
        ASSERT_NE(reading.c_iflag & ICRNL, 0u) << "Enter does not end the secret";

        ASSERT_TRUE(pty.Type("-Secret\r"));
        const ToolRun run = tool.Finish();
        EXPECT_EQ(run.exit_status, 0) << run.err;
        std::uint32_t read_status = 0;
        EXPECT_EQ(Read("WEB_TOKEN", true, &read_status), "Sup3r-Secret");
        EXPECT_EQ(read_status, hyv::ERROR_OK);
        termios end{};
        ASSERT_EQ(tcgetattr(pty.terminal, &end), 0);
        EXPECT_TRUE(SameSettings(end, start)) << "the terminal was left with other settings than before";
    }
}

TEST(HyvregTool, RefusedOrMalformedStoreIsKept) {
    UserHome home;
    home.WriteStore("hyvreg 1\n[Software]\nV 1 0\n");
    ToolRun run = RunTool(home, {"set-string", kKey, "LOCALE", "enUS"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("is malformed (line 3: bad value bytes); nothing was changed"), std::string::npos)
        << run.err;
    EXPECT_EQ(RunTool(home, {"list"}).exit_status, 1);
    EXPECT_EQ(ReadFile(home.StoreFile()), "hyvreg 1\n[Software]\nV 1 0\n");

    home.WriteStore("hyvreg 1\n[Software]\nV 1 -\n", 0620);
    run = RunTool(home, {"set-protected", kKey, "WEB_TOKEN"}, "token");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("is refused"), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(home.StoreFile()), "hyvreg 1\n[Software]\nV 1 -\n");

    chmod(home.StoreFile().c_str(), 0600);
    ASSERT_EQ(RunTool(home, {"set-protected", kKey, "WEB_TOKEN"}, "token").exit_status, 0);
    chmod(home.KeyFile().c_str(), 0644);
    run = RunTool(home, {"set-protected", kKey, "WEB_TOKEN"}, "token");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("data-protection key"), std::string::npos) << run.err;
}

}  // namespace
