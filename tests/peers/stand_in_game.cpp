// A stand-in for the game's process in end-to-end tests of the companion: it
// runs until its standard input reaches end of file (the test closes its end
// of the pipe) or until it receives SIGTERM, then exits with status 0. Its
// resolved executable path is what the companion's --process_path names.
#include <unistd.h>

int main() {
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
