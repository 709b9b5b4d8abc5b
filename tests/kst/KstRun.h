// The kst program run as a user (or the game's launcher) runs it: a stand-in
// game, a private data folder for each run, and reading the run's log file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "TestSupport.h"

namespace kst_test {

inline const std::string kKst = KST_EXECUTABLE;
inline const std::string kGame = KST_STAND_IN_GAME;

// The stand-in game: runs until its stdin pipe closes.
class StandInGame {
public:
    StandInGame() {
        int fds[2];
        // ASSERT cannot be used in a constructor, because it returns from the function, so
        // failures here are only recorded.
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        // If the child kept its own copy of the write end, it would never see its input end.
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        char* argv[] = {const_cast<char*>(kGame.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, kGame.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        pipe_ = fds[1];
        // Programs started later, such as kst, must not inherit the write end, or closing it here
        // would not end the game while they run.
        fcntl(pipe_, F_SETFD, FD_CLOEXEC);
    }
    ~StandInGame() { End(); }
    pid_t Pid() const { return pid_; }
    std::string Path() const {
        char buffer[4096];
        // This succeeds only when the game's path is a symbolic link; otherwise realpath resolves
        // it, with the path as given as the last resort.
        const ssize_t n = readlink(kGame.c_str(), buffer, sizeof buffer);
        if (n > 0) return std::string(buffer, static_cast<size_t>(n));
        char* resolved = realpath(kGame.c_str(), nullptr);
        std::string path = resolved ? resolved : kGame;
        free(resolved);
        return path;
    }
    void End() {
        // Makes a second call harmless, so a test may end the game early and the destructor can
        // still run. The pipe has to be closed before waitpid, which would otherwise wait forever.
        if (pipe_ < 0) return;
        close(pipe_);
        pipe_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
};

class KstRun : public ::testing::Test {
protected:
    std::string LogFolder() const { return data_.Path() + "/Quenlar/Logs"; }
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> files;
        for (const std::string& name : kst_test::ListFiles(LogFolder())) {
            // The digits have fixed widths and ListFiles sorts by name, so name order is time
            // order and the last file is the newest.
            if (std::regex_match(name, std::regex(R"(kst-\d{8}T\d{6}\.\d{6}\.log)"))) files.push_back(name);
        }
        return files;
    }
    // The newest log file's text.
    std::string LogText() const {
        const std::vector<std::string> files = LogFiles();
        return files.empty() ? std::string() : kst_test::ReadFile(LogFolder() + "/" + files.back());
    }
    std::vector<std::string> Env() const { return {"XDG_DATA_HOME=" + data_.Path()}; }

    RunResult Kst(std::vector<std::string> args, const std::function<void(pid_t)>& whileRunning = {},
                  std::vector<std::string> extraEnv = {}, const std::string& program = "") {
        std::vector<std::string> env = Env();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // Arguments start with the program name, as RunProgram expects, so callers pass only the
        // real ones.
        args.insert(args.begin(), program.empty() ? kKst : program);
        return RunProgram(program.empty() ? kKst : program, args, env, 30, whileRunning);
    }

    // Waits until the newest log file holds `message` as a line's message.
    bool WaitForMessage(const std::string& message, int seconds = 10) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            // The log is read afresh on each pass, since kst may still be writing it or may not
            // have created it yet.
            for (const std::string& m : kst_test::Messages(LogText())) {
                if (m == message) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A new fixture is built for each test, so tests do not share logs, but several runs within
    // one test do.
    TempDir data_;
};

// `expected` appear in this order among the messages (others may come between).
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& messages,
                                   const std::vector<std::string>& expected) {
    // Index of the next expected message. For a, x, b against a, b it goes 1, 1, 2 and succeeds; a
    // repeated expectation needs a message of its own.
    size_t next = 0;
    for (const std::string& m : messages) {
        if (next < expected.size() && m == expected[next]) ++next;
    }
    if (next == expected.size()) return ::testing::AssertionSuccess();
    std::string all;
    for (const std::string& m : messages) all += "  " + m + "\n";
    return ::testing::AssertionFailure() << "missing \"" << expected[next] << "\" in order; log:\n" << all;
}

}  // namespace kst_test
