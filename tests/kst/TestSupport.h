// Helpers of the companion's tests: temporary folders, log files, a fake
// clock, and running a program with its own environment.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kst/Clock.h"

extern char** environ;

namespace kst_test {

// A folder below the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
            "/kst-test-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { RemoveTree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

    static void RemoveTree(const std::string& path) {
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                const std::string child = path + "/" + name;
                struct stat st {};
                if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    RemoveTree(child);
                } else {
                    unlink(child.c_str());
                }
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }

private:
    std::string path_;
};

inline std::vector<std::string> ListFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The message part of a log line: what follows "} ".
inline std::string Message(const std::string& line) {
    const size_t brace = line.find("} ");
    return brace == std::string::npos ? line : line.substr(brace + 2);
}

inline std::vector<std::string> Messages(const std::string& logText) {
    std::vector<std::string> messages;
    for (const std::string& line : SplitLines(logText)) messages.push_back(Message(line));
    return messages;
}

// The resolved path of this test's own executable.
inline std::string SelfExecutable() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// A clock that only moves when the loop sleeps (to the end of the sleep), or
// when a test moves it.
class FakeClock final : public kst::Clock {
public:
    explicit FakeClock(int64_t start = 5000 * kst::kTicksPerSecond) : now(start) {}
    int64_t NowTicks() override { return now; }
    void SleepUntil(int64_t ticks) override {
        sleeps.push_back(ticks);
        if (ticks > now) now = ticks;
        if (onSleep) onSleep(sleeps.size());
    }
    int64_t now;
    std::vector<int64_t> sleeps;
    std::function<void(size_t)> onSleep;
};

// A child process that is this test's own executable, waiting until a pipe
// closes: a stand-in game whose resolved path is SelfExecutable().
class WaitingChild {
public:
    WaitingChild() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[1]);
            char c;
            while (read(fds[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(fds[0]);
        writeEnd_ = fds[1];
    }
    ~WaitingChild() { End(); }
    pid_t Pid() const { return pid_; }
    // Ends the child and reaps it, so its pid no longer names a process.
    void End() {
        if (writeEnd_ >= 0) {
            close(writeEnd_);
            writeEnd_ = -1;
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

private:
    pid_t pid_ = -1;
    int writeEnd_ = -1;
};

struct RunResult {
    int exitStatus = -1;  // the 8-bit exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs `program` with `args` (args[0] is the program name it sees) and the
// current environment plus `extraEnv` ("NAME=value"), stdin from /dev/null
// unless `stdinFd` is given. `whileRunning` is called once the child runs.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& extraEnv, int timeoutSeconds = 30,
                            const std::function<void(pid_t)>& whileRunning = {}) {
    TempDir outputs;
    const std::string outPath = outputs.Path() + "/out", errPath = outputs.Path() + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& extra : extraEnv) {
            if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    for (const std::string& extra : extraEnv) env.push_back(extra);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    if (whileRunning) whileRunning(pid);
    RunResult result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

}  // namespace kst_test

#include <mutex>

#include "jvo/log/Log.h"
#include "jvo/log/Sinks.h"
#include "platform/folders.h"

namespace kst_test {

// Keeps the messages of every entry, registered with the process-wide sink
// registry for its lifetime.
class CapturedLog {
public:
    CapturedLog() {
        auto sink = std::make_unique<Sink>(this);
        std::unique_ptr<jvo::log::Sink> owned = std::move(sink);
        jvo::log::SinkRegistry::Instance()->AddSink(owned);
    }
    ~CapturedLog() { jvo::log::SinkRegistry::DestroyInstance(); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    class Sink final : public jvo::log::Sink {
    public:
        explicit Sink(CapturedLog* owner) : owner_(owner) {}
        bool Log(const jvo::log::Entry& entry) override {
            std::string line;
            jvo::log::AppendLogLine(line, entry);
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            owner_->lines_.push_back(line);
            return true;
        }

    private:
        CapturedLog* owner_;
    };
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Points the data folder (XDG_DATA_HOME) at a folder of its own while it lives.
class DataHome {
public:
    DataHome() {
        lookup_ = [this](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return dir_.Path();
            if (name == "HOME") return dir_.Path() + "/home";
            return std::nullopt;
        };
        platform::testing::SetEnvironmentForTesting(&lookup_);
    }
    ~DataHome() { platform::testing::SetEnvironmentForTesting(nullptr); }
    std::string LogFolder() const { return dir_.Path() + "/Quenlar/Logs"; }
    // The messages of the newest log file.
    std::vector<std::string> LogMessages() const {
        const std::vector<std::string> files = ListFiles(LogFolder());
        if (files.empty()) return {};
        return Messages(ReadFile(LogFolder() + "/" + files.back()));
    }
    const std::string& Path() const { return dir_.Path(); }

private:
    TempDir dir_;
    platform::testing::EnvironmentLookup lookup_;
};

}  // namespace kst_test
