#pragma once

// Whether this machine has an IPv6 loopback. Some machines run with IPv6 switched off; a test of
// the IPv6 paths skips there instead of failing on a connect nobody can answer.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline bool HasIpv6Loopback() {
    static const bool has = [] {
        const int fd = socket(AF_INET6, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return bound;
    }();
    return has;
}
