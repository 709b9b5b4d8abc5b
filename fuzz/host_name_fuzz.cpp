// The certificate host-name checks with the host and the certificate's names from the input: the
// TLS engine's check of a peer chain (subject alternative names, else the common name) and the
// network connection's name rule. A name equal to the host (letter case aside) must match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cssl/Certificates.h"
#include "cssl/Log.h"
#include "network/NetworkConnection.h"

namespace {

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

size_t logged = 0;

void CountLine(const char* line, size_t length) {
    for (size_t i = 0; i < length; ++i) logged += static_cast<unsigned char>(line[i]) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cssl::SetLogWriterForTesting(&CountLine);
    return 0;
}

// Input: lines. The first is the host, the second the common name; each further line "dns:<name>"
// or "ip:<text>" is an alternative name, and any further line at all gives the certificate the
// extension (a line "san" gives it with no entries). Names may hold any byte but a line break.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at <= text.size() && lines.size() < 16;) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    const std::string host = lines[0];
    cssl::CertificateInfo leaf;
    if (lines.size() > 1) leaf.commonName = lines[1];
    for (size_t i = 2; i < lines.size(); ++i) {
        if (!leaf.subjectAltNames) leaf.subjectAltNames = std::make_unique<cssl::SubjectAltNames>();
        if (lines[i].rfind("dns:", 0) == 0) leaf.subjectAltNames->dnsNames.push_back(lines[i].substr(4));
        if (lines[i].rfind("ip:", 0) == 0) leaf.subjectAltNames->ipAddresses.push_back(lines[i].substr(3));
    }

    cssl::LogHandler log(2);  // the mismatch messages are formatted too (and thrown away)
    std::vector<cssl::CertificateInfo> chain;
    chain.push_back(std::move(leaf));
    cssl::CheckHostName(&log, 1, chain, host);

    // Each name against the host by both rules; a name equal to the host must match.
    std::vector<std::string> names{chain[0].commonName};
    if (chain[0].subjectAltNames)
        for (const std::string& n : chain[0].subjectAltNames->dnsNames) names.push_back(n);
    const bool plainHost = !host.empty() && host.find('\0') == std::string::npos &&
                           host.find('*') == std::string::npos;
    for (const std::string& name : names) {
        const bool equal = plainHost && EqualIgnoringCase(name, host);
        if (!cssl::MatchHostNamePattern(name, host) && equal) std::abort();
        if (!hyv::network::HostNameMatches(name, host) && equal) std::abort();
    }
    return 0;
}
