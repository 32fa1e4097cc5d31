#include "host/app/TerminationSignals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace zq {

void installTerminationSignals(std::function<void(int)> onSignal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Lives as long as the process: every signal that arrives is answered.
    std::thread([set, onSignal = std::move(onSignal)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0) onSignal(signal);
        }
    }).detach();
}

}  // namespace zq
