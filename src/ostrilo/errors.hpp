// The error kinds of the system, and the one way each layer deals in them.
//
// The core throws only the kinds below (and the few refinements beside the
// code that needs them: AnalysisError and AnalysisCancelled in materials.hpp,
// FactorError in cache.hpp, BoardReadTimeout in intake.hpp, TypeMismatch in
// persistence.hpp). Each carries one whole sentence for the user as its
// what(), and a stable type name. The board reader below the core throws its
// own kicad::Error; the core lets it pass or gives it a sentence of its own.
//
//   ValueError     a value of the right kind but unacceptable content: a bad
//                  set-up, document or terminal (AnalysisError: a problem the
//                  user can correct in the set-up or the board).
//   RuntimeError   a failure while running, not a bad value: a board read, a
//                  child process, a factorisation (FactorError), a cancelled
//                  run (AnalysisCancelled, which no handler of failed solves
//                  may take for a failure).
//   LookupError    a key or name that is not known.
//   OSError        a file that cannot be read or written.
//   MemoryError    memory ran out; std::bad_alloc means the same.
//
// Inside the core an error is caught only to add a sentence (a nested
// AnalysisError over a FactorError), to undo what a step began, or to tell a
// cancel from a failure; everything else passes up unchanged. The command
// line catches every exception once, at its top, and prints
// "PDN analysis failed: <Type>: <sentence>"; the window catches at each of
// its actions and on each worker thread and shows error_message(). Both take
// the type name and the sentence from the two functions at the end of this
// file, so that a new kind needs no change in either.
#pragma once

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
