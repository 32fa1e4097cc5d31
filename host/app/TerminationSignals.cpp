#include "host/app/TerminationSignals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/foundation/OutputFile.h"

namespace zq {

void installTerminationSignals(std::function<void(int)> onSignal) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : fnd::partialFileSignals()) {
        // A broken pipe and a file grown past its limit are the writing thread's own: they stay with
        // it (and its handler). A signal ignored when the program started stays ignored, as in every
        // program that writes files here: nohup's hangup, and the interrupt (and quit) of `cmd &` in a
        // script. Blocked, it would reach sigwait all the same, which an ignored signal must not.
        if (sig == SIGPIPE || sig == SIGXFSZ) continue;
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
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
