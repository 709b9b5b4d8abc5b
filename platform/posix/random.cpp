/*
 * Fills a buffer with kernel random bytes, calling again after an interruption or a short answer
 * until nothing is left.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

bool FillRandom(uint8_t* out, size_t size) {
    while (size > 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace platform
