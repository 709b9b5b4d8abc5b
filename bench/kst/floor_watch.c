/* The floor of kst's idle pass: only the work the game watch requires, ten
 * times a second. Each pass reads the game's executable link through its
 * process folder (opened once and held, as kst holds it), then reads the
 * monotonic clock and sleeps to 100 ms after it with one absolute sleep.
 * With "poll", each pass also makes a zero-time readiness poll of one
 * connected socket (a loopback TCP connection made at start), the least that
 * a signed-in pass does for its live connection.
 *
 *   floor_watch <pid> [poll]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int connected_socket(void) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    int listener = socket(AF_INET, SOCK_STREAM, 0), client = socket(AF_INET, SOCK_STREAM, 0);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || client < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, (struct sockaddr*)&addr, &len) != 0 ||
        connect(client, (struct sockaddr*)&addr, sizeof addr) != 0 || accept(listener, NULL, NULL) < 0) {
        perror("loopback connection");
        exit(1);
    }
    return client;
}

int main(int argc, char** argv) {
    if (argc < 2 || (argc == 3 && strcmp(argv[2], "poll") != 0) || argc > 3) {
        fprintf(stderr, "usage: floor_watch <pid> [poll]\n");
        return 2;
    }
    char folder[64];
    snprintf(folder, sizeof folder, "/proc/%s", argv[1]);
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        perror(folder);
        return 1;
    }
    struct pollfd socket_ready = {argc == 3 ? connected_socket() : -1, POLLIN, 0};
    char image[256];
    for (;;) {
        if (readlinkat(dir, "exe", image, sizeof image) < 0) return 0; /* the game is gone */
        if (socket_ready.fd >= 0) (void)poll(&socket_ready, 1, 0);
        struct timespec at;
        clock_gettime(CLOCK_MONOTONIC, &at);
        at.tv_nsec += 100000000;
        if (at.tv_nsec >= 1000000000) {
            at.tv_nsec -= 1000000000;
            at.tv_sec += 1;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) != 0) {
        }
    }
}
