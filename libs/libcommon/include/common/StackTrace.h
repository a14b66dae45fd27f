#pragma once

#include <array>
#include <cstddef>
#include <signal.h>
#include <string>
#include <vector>

#ifdef __APPLE__
#error "StackTrace reads x86-64 Linux signal contexts"
#endif
#include <ucontext.h>

/// A stack trace as a plain value: up to 32 code addresses, innermost first. Every exception
/// carries one. Taking a trace of the running code records no frames, so such a trace reads
/// "<Empty trace>"; traces built from addresses or from a signal context are symbolised in full.
/// The texts are memoised process-wide; any thread may call `toString`.
class StackTrace
{
public:
    static constexpr size_t capacity = 32;
    using Frames = std::array<void *, capacity>;

    struct NoCapture
    {
    };

    StackTrace();
    explicit StackTrace(NoCapture);
    explicit StackTrace(const std::vector<void *> & source_frames);
    explicit StackTrace(const ucontext_t & signal_context);

    size_t getSize() const { return size; }
    const Frames & getFrames() const { return frames; }

    /// The text of the trace, one numbered line per frame with demangled function names.
    std::string toString() const;

protected:
    void tryCapture();
    static std::string toStringImpl(const Frames & frames, size_t size);

    size_t size = 0;
    Frames frames{};
};

/// The instruction pointer of the code that a signal interrupted.
void * getCallerAddress(const ucontext_t & context);

/// Describes a fatal signal in words (the kind of fault, and for SIGSEGV the address and access);
/// empty for a signal it does not describe. Allocates: call it after the signal has been taken,
/// not from an async-signal-safe context.
std::string signalToErrorMessage(int sig, const siginfo_t & info, const ucontext_t & context);
