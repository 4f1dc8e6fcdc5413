#include "Interrupt.h"

#include <signal.h>

#include <initializer_list>

namespace kestrune::cli {

namespace {

volatile sig_atomic_t arrived = 0;

void Note(int signal) {
    if (arrived == 0) arrived = signal;
}

}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = Note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int InterruptSignal() {
    return arrived;
}

}  // namespace kestrune::cli
