#pragma once

// Shared pieces of the TLS tests: the PKI fixture made at test time, peer processes on loopback, a
// plain loopback socket, and an OpenSSL server over memory BIOs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Loopback.h"
#include "platform/certificates.h"

namespace tlstest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The PKI fixture of this process: made once, trusted through SSL_CERT_FILE (root only) and an
// empty SSL_CERT_DIR, so the current user's chain engine trusts the test root and nothing else.
class Pki {
public:
    static const Pki& Get() {
        static Pki pki;
        return pki;
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    std::string Read(const std::string& name) const { return ReadFile(Path(name)); }
    std::string dir;

private:
    Pki() {
        char pattern[] = "/tmp/kst-pki-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir = pattern;
        std::string cmd =
            std::string(KST_SYSTEM_PYTHON) + " " + KST_PEERS_DIR + "/pki.py " + dir + " >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("pki.py failed");
        std::string empty = dir + "/empty-certdir";
        mkdir(empty.c_str(), 0700);
        setenv("SSL_CERT_FILE", Path("root.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", empty.c_str(), 1);
        platform::testing::ResetChainEngines();
    }
    ~Pki() {
        std::string cmd = "rm -rf " + dir;
        (void)std::system(cmd.c_str());
    }
};

// Where a client that takes the resolver's first answer for "localhost" arrives (as the socket layer
// does): 127.0.0.1, or ::1 where the hosts file lists it first (Debian's standard one does). The
// Python peers listen on both loopback addresses; a peer that listens on one address only (openssl
// s_server) listens here, and a test's own listener for a client dialing "localhost" too.
struct LocalhostAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;  // "127.0.0.1" or "::1"
    bool ipv6() const { return address.ss_family == AF_INET6; }
    // "127.0.0.1:PORT" or "[::1]:PORT".
    std::string HostAndPort(int port) const {
        return (ipv6() ? "[" + text + "]" : text) + ":" + std::to_string(port);
    }
    // The address with `port`, for connect.
    sockaddr_storage WithPort(int port) const {
        sockaddr_storage a = address;
        if (ipv6())
            reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(static_cast<uint16_t>(port));
        else
            reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
};

inline const LocalhostAddress& Localhost() {
    static const LocalhostAddress localhost = [] {
        LocalhostAddress l;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        if (getaddrinfo("localhost", nullptr, &hints, &list) == 0 && list != nullptr &&
            list->ai_addrlen <= sizeof l.address) {
            std::memcpy(&l.address, list->ai_addr, list->ai_addrlen);
            l.length = list->ai_addrlen;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&l.address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            l.length = sizeof *a;
        }
        if (list != nullptr) freeaddrinfo(list);
        char text[INET6_ADDRSTRLEN] = {};
        if (l.ipv6())
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&l.address)->sin6_addr, text, sizeof text);
        else
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&l.address)->sin_addr, text, sizeof text);
        l.text = text;
        return l;
    }();
    return localhost;
}

// A child process whose standard output is read line by line.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv, bool pipeStdin = false) {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 2);
            if (pipeStdin)
                dup2(in[0], 0);
            else
                dup2(devnull, 0);
            close(out[0]);
            close(in[1]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (!pipeStdin) {
            close(in_);
            in_ = -1;
        }
    }
    ~PeerProcess() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    // The next line of output (without the newline), or "" at the end or after the time-out.
    std::string ReadLine(int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return "";
            char chunk[512];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The first line whose start is `prefix`.
    std::string ReadLineStartingWith(const std::string& prefix, int timeoutMs = 10000) {
        while (true) {
            std::string line = ReadLine(timeoutMs);
            if (line.empty() || line.rfind(prefix, 0) == 0) return line;
        }
    }
    void WriteInput(const std::string& text) {
        if (in_ >= 0) (void)!write(in_, text.data(), text.size());
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
};

// The Python TLS peer for a leaf of the fixture; its port is read from its first line.
struct PythonTlsServer {
    PythonTlsServer(const std::string& leaf, std::vector<std::string> extra = {})
        : process([&] {
              const Pki& pki = Pki::Get();
              std::vector<std::string> argv{KST_SYSTEM_PYTHON, std::string(KST_PEERS_DIR) + "/tls_server.py",
                                            "--chain",         pki.Path(leaf + "-chain.pem"),
                                            "--key",           pki.Path(leaf + ".key")};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
          }()) {
        port = std::atoi(process.ReadLine().c_str());
    }
    PeerProcess process;
    int port = 0;
};

// openssl s_server for a leaf of the fixture issued by the intermediate (which it sends along);
// extra arguments choose its behaviour. It listens on one address only: the one "localhost" leads to.
struct OpensslServer {
    OpensslServer(const std::string& leaf, std::vector<std::string> extra, bool pipeStdin = false)
        : process(
              [&] {
                  const Pki& pki = Pki::Get();
                  std::vector<std::string> argv{"/usr/bin/openssl",
                                                "s_server",
                                                "-accept",
                                                Localhost().HostAndPort(0),
                                                "-cert",
                                                pki.Path(leaf + ".pem"),
                                                "-cert_chain",
                                                pki.Path("intermediate.pem"),
                                                "-key",
                                                pki.Path(leaf + ".key"),
                                                "-naccept",
                                                "1"};
                  argv.insert(argv.end(), extra.begin(), extra.end());
                  return argv;
              }(),
              pipeStdin) {
        std::string line = process.ReadLineStartingWith("ACCEPT ");
        size_t colon = line.rfind(':');
        port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    }
    PeerProcess process;
    int port = 0;
};

// A blocking TCP connection to `port` of localhost (Localhost()) with bounded waits.
class Socket {
public:
    explicit Socket(int port) {
        const sockaddr_storage a = Localhost().WithPort(port);
        fd_ = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&a), Localhost().length) != 0) {
            close(fd_);
            fd_ = -1;
        }
        int one = 1;
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool SendAll(const uint8_t* p, size_t n) {
        while (n) {
            ssize_t k = send(fd_, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    // Up to `n` bytes; 0 at the peer's close, -1 on error or after the wait.
    ssize_t Recv(uint8_t* p, size_t n, int timeoutMs = 10000) {
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, timeoutMs) <= 0) return -1;
        return recv(fd_, p, n, 0);
    }

private:
    int fd_ = -1;
};

// An OpenSSL TLS server over memory BIOs: the test moves every byte.
class MemoryServer {
public:
    struct Options {
        int minVersion = 0;
        int maxVersion = 0;
        int securityLevel = -1;
        bool requestClientCertificate = false;
        size_t maxSendFragment = 0;
    };
    MemoryServer(const std::string& leaf, Options options) {
        const Pki& pki = Pki::Get();
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (options.securityLevel >= 0) SSL_CTX_set_security_level(ctx_, options.securityLevel);
        if (options.minVersion) SSL_CTX_set_min_proto_version(ctx_, options.minVersion);
        if (options.maxVersion) SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
        SSL_CTX_use_certificate_chain_file(ctx_, pki.Path(leaf + "-chain.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, pki.Path(leaf + ".key").c_str(), SSL_FILETYPE_PEM);
        if (options.requestClientCertificate) {
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        }
        SSL_CTX_set_tlsext_servername_callback(
            ctx_, +[](SSL* s, int*, void* arg) {
                const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
                if (name) *static_cast<std::string*>(arg) = name;
                return SSL_TLSEXT_ERR_OK;
            });
        SSL_CTX_set_tlsext_servername_arg(ctx_, &serverName);
        ssl_ = SSL_new(ctx_);
        if (options.maxSendFragment) SSL_set_max_send_fragment(ssl_, options.maxSendFragment);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in_, -1);
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
    }
    explicit MemoryServer(const std::string& leaf) : MemoryServer(leaf, Options{}) {}
    ~MemoryServer() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    void Feed(const uint8_t* p, size_t n) {
        if (n) BIO_write(in_, p, static_cast<int>(n));
    }
    void Feed(const std::vector<uint8_t>& v) { Feed(v.data(), v.size()); }
    // Advances the handshake and returns the plaintext that arrived.
    std::string Pump() {
        std::string text;
        if (!SSL_is_init_finished(ssl_)) {
            int rc = SSL_do_handshake(ssl_);
            if (rc <= 0 && SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) failed = true;
            ERR_clear_error();
            if (!SSL_is_init_finished(ssl_)) return text;
        }
        char buf[16384];
        while (true) {
            size_t n = 0;
            if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
                int e = SSL_get_error(ssl_, 0);
                if (e == SSL_ERROR_ZERO_RETURN) closed = true;
                ERR_clear_error();
                break;
            }
            text.append(buf, n);
        }
        return text;
    }
    std::vector<uint8_t> TakeOutput() {
        std::vector<uint8_t> v(BIO_ctrl_pending(out_));
        if (!v.empty()) BIO_read(out_, v.data(), static_cast<int>(v.size()));
        return v;
    }
    void Write(const std::string& text) {
        size_t n = 0;
        SSL_write_ex(ssl_, text.data(), text.size(), &n);
    }
    void Shutdown() { SSL_shutdown(ssl_); }
    void Renegotiate() {
        SSL_renegotiate(ssl_);
        SSL_do_handshake(ssl_);
        ERR_clear_error();
    }
    bool Done() const { return SSL_is_init_finished(ssl_); }
    SSL* ssl() const { return ssl_; }
    std::string serverName;
    bool failed = false;
    bool closed = false;

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

// The TLS records in a run of bytes (whole records only).
inline std::vector<std::vector<uint8_t>> SplitRecords(const std::vector<uint8_t>& bytes) {
    std::vector<std::vector<uint8_t>> records;
    size_t at = 0;
    while (at + 5 <= bytes.size()) {
        size_t len = 5 + ((size_t{bytes[at + 3]} << 8) | bytes[at + 4]);
        if (at + len > bytes.size()) break;
        records.emplace_back(bytes.begin() + static_cast<long>(at),
                             bytes.begin() + static_cast<long>(at + len));
        at += len;
    }
    return records;
}

}  // namespace tlstest
