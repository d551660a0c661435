#include "standin/program/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune_host {
namespace {

volatile sig_atomic_t stop_flag = 0;
// The handler writes a byte here, so that a poll wakes at once.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    stop_flag = 1;
    const char c = 's';
    const ssize_t ignored = write(stop_pipe[1], &c, 1);
    (void)ignored;
}

}  // namespace

bool catch_stop_signals() {
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

bool stop_requested() { return stop_flag != 0; }

bool wait_or_stop(int ms) {
    if (stop_flag) return false;
    struct pollfd p {
        stop_pipe[0], POLLIN, 0
    };
    while (poll(&p, 1, ms) < 0 && errno == EINTR) {
        if (stop_flag) return false;
    }
    return !stop_flag;
}

}  // namespace kestrune_host
