// The error kinds of the system. Each carries one user-facing sentence and a
// stable type name, which the command line prints before the sentence
// ("PDN analysis failed: AnalysisError: ...").
#pragma once

#include <pthread.h>
#include <signal.h>

#include <new>
#include <stdexcept>
#include <string>

namespace ostrilo {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* type_name() const noexcept = 0;
};

// A value of an acceptable kind but unacceptable content.
class ValueError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "ValueError"; }
};

// A failure while running (a board read, a child process), not a bad value.
class RuntimeError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "RuntimeError"; }
};

// A key or name that is not known (an unknown display mode, a missing entry).
class LookupError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "LookupError"; }
};

// A file that cannot be read or written.
class OSError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "OSError"; }
};

// Memory ran out (a factorisation's own allocator included). Not a
// RuntimeError, so that no handler of failed solves takes it for one.
class MemoryError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "MemoryError"; }
};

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

// What running out of memory says where no part of the system gave it a
// sentence of its own: the library's exception names only itself.
inline constexpr const char* OUT_OF_MEMORY_SENTENCE =
    "Not enough memory to finish; close other programs or choose a coarser mesh.";

// Type name of any exception, for "<Type>: <message>" lines.
inline const char* error_type_name(const std::exception& e) noexcept {
    if (auto* own = dynamic_cast<const Error*>(&e)) return own->type_name();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "Error";
}

// The sentence the user is shown for an exception.
inline std::string error_message(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return OUT_OF_MEMORY_SENTENCE;
    return e.what();
}

}  // namespace ostrilo
