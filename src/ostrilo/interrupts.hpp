// Holding SIGINT and SIGTERM back on a thread while work that an interrupt
// would have to undo is under way.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace ostrilo {

// SIGINT and SIGTERM held back on the calling thread for the scope: they
// wait while what an interrupt has to undo is being recorded. A thread
// started in the scope keeps them held for good, so that a thread that may
// outlive its caller (a solver's helper, a plan set aside) never takes an
// interrupt meant for the threads that hold it back.
class InterruptsHeld {
public:
    InterruptsHeld() noexcept {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
    sigset_t previous_;
};

}  // namespace ostrilo
