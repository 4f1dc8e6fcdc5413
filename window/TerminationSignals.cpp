/*
 * Turns three termination signals into one Qt signal: the handler writes the signal's number as
 * one byte into a nonblocking socket pair, and a notifier on the other end lets the event loop
 * drain the bytes, keep the first number and emit Requested. The destructor restores default
 * handling before closing the sockets.
 */
#include "TerminationSignals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace {

constexpr std::array kSignals = {SIGTERM, SIGINT, SIGHUP};

// [0] is written by the handler, [1] read by the event loop.
int sockets[2] = {-1, -1};

extern "C" void OnTerminationSignal(int number) {
    // The write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // A full socket means a signal is already waiting to be read: nothing is lost.
    [[maybe_unused]] const ssize_t written = write(sockets[0], &byte, 1);
    errno = saved;
}

}  // namespace

TTerminationSignals::TTerminationSignals(QObject* parent) : QObject(parent) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sockets) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    notifier_ = std::make_unique<QSocketNotifier>(sockets[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TTerminationSignals::ReadSignal);

    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals) sigaction(number, &action, nullptr);
}

TTerminationSignals::~TTerminationSignals() {
    for (const int number : kSignals) std::signal(number, SIG_DFL);
    notifier_.reset();
    close(sockets[0]);
    close(sockets[1]);
    sockets[0] = sockets[1] = -1;
}

void TTerminationSignals::ReadSignal() {
    unsigned char byte = 0;
    // Reading stops once the nonblocking socket is empty; later signals never replace the first
    // number.
    while (read(sockets[1], &byte, 1) == 1) {
        if (received_ == 0) received_ = byte;
    }
    if (received_ != 0) emit Requested(received_);
}
