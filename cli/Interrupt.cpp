#include "Interrupt.h"

#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace kestrune::cli {

namespace {

// Read by every thread of a command (a load runs beside the walk), so an atomic rather than a
// volatile sig_atomic_t; lock-free, so the handler may set it.
std::atomic<int> arrived{0};
static_assert(std::atomic<int>::is_always_lock_free);

void Note(int signal) {
    int none = 0;
    arrived.compare_exchange_strong(none, signal);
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
    return arrived.load();
}

}  // namespace kestrune::cli
