// Starts tests/peers/http_server.py on loopback and a throw-away test CA made with openssl.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace http_test {

// A temporary folder removed with its contents at destruction.
class TempDir {
public:
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and not a literal or a temporary path.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kst-http-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps remove_all from throwing on a filesystem error; an
        // exception leaving a destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The same seed and length give the same bytes on every run, so a test can rebuild the expected
// content instead of storing it. Each byte is the low eight bits of one generator output.
inline std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The peer process; killed at destruction if it is still running.
class HttpPeer {
public:
    // `args` follow the script name (e.g. "--root", dir, "--tls", cert, key).
    explicit HttpPeer(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            // These strings own the memory that argv points into, so the list must be complete
            // before the pointers are taken: a later insert could move the strings.
            std::vector<std::string> all = {KST_SYSTEM_PYTHON,
                                            std::string(KST_PEERS_DIR) + "/http_server.py"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and stream flushing that
            // the child inherited from the test process.
            _exit(127);
        }
        // The parent must drop its own write end, or read would never see end of file when the
        // child dies early.
        close(fds[1]);
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        // A line may arrive in pieces, so chunks are gathered until a newline. The 15 seconds
        // limit each wait, not the whole loop.
        while (line.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
            char buf[64];
            ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        // The first line is the port: "8080\n" gives 8080. Empty output gives 0, which is how a
        // peer that did not start shows up in port().
        port_ = std::atoi(line.c_str());
    }
    ~HttpPeer() {
        // The guard matters because kill with pid -1 would signal every process the user may
        // signal. waitpid then reaps the child so no zombie stays behind.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const { return port_; }
    std::string Url(const std::string& path, const std::string& scheme = "http",
                    const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port_) + path;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A test root and a leaf for "localhost" and 127.0.0.1 signed by it, made with the openssl tool.
// Files: ca.pem, ca.key, leaf.pem, leaf.key; also other-ca.pem, a root that signed nothing here.
inline bool MakeTestPki(const std::string& dir) {
    const std::string d = "'" + dir + "'";
    // With set -e the first failing command ends the script with a nonzero status, which becomes
    // false below. The leaf's names go through leaf.ext because x509 -req does not copy extensions
    // from the request by default.
    const std::string script =
        "set -e; cd " + d +
        "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/O=KST test/CN=KST test root' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null"
        "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other-ca.key "
        "-out other-ca.pem -days 2 -subj '/CN=KST other root' 2>/dev/null"
        "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
        "-subj '/CN=localhost' 2>/dev/null"
        "; printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
        "extendedKeyUsage=serverAuth\\n' > leaf.ext"
        "; openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
        "-extfile leaf.ext 2>/dev/null";
    return std::system(script.c_str()) == 0;
}

}  // namespace http_test
