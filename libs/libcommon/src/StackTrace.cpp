/*
 * Turns stack traces into text and fatal signals into messages. `toString` goes through a
 * process-wide memo of `toStringImpl` keyed by the frame array and size. `toStringImpl` asks
 * `backtrace_symbols` for one line per address and demangles the function name in each line.
 * `signalToErrorMessage` reads `siginfo_t` and the x86-64 machine context of the interrupted code,
 * so it and `getCallerAddress` only make sense inside or after a signal handler.
 */
#include <common/StackTrace.h>

#include <common/SimpleCache.h>
#include <common/demangle.h>

#include <algorithm>
#include <cstdlib>
#include <execinfo.h>
#include <memory>
#include <sstream>

StackTrace::StackTrace()
{
    tryCapture();
}

StackTrace::StackTrace(NoCapture)
{
}

// Keeps at most `capacity` addresses, in source order, so the innermost ones survive. For example,
// 40 addresses give size 32 from the first 32. Slots past `size` stay null from `frames{}`, which
// keeps equal traces equal as cache keys.
StackTrace::StackTrace(const std::vector<void *> & source_frames)
{
    size = std::min(source_frames.size(), capacity);
    std::copy_n(source_frames.begin(), size, frames.begin());
}

StackTrace::StackTrace(const ucontext_t & signal_context)
{
    // The capture records nothing, so `size` is 0 here. The trace then falls back to the one
    // address the signal interrupted. If the context holds a null instruction pointer, the trace
    // stays empty.
    tryCapture();
    if (size == 0)
    {
        if (void * caller_address = getCallerAddress(signal_context))
        {
            frames[0] = caller_address;
            size = 1;
        }
    }
}

/// Capturing is deliberately a no-op: exceptions are cheap to construct and their texts stable.
void StackTrace::tryCapture()
{
    size = 0;
}

std::string StackTrace::toString() const
{
    // The key is the whole 32-slot array plus `size`, so two traces with the same frames share one
    // text. The cache is a function-local static that nothing clears, so it holds one text per
    // distinct trace for the life of the process.
    static SimpleCache<decltype(toStringImpl), toStringImpl> func_cached;
    return func_cached(frames, size);
}

namespace
{

/// Writes a `backtrace_symbols` line with the function name between "(" and "+" demangled.
void writeSymbolLine(std::ostream & out, const char * line)
{
    std::string_view symbol(line);
    size_t name_start = symbol.find('(');
    size_t name_end = name_start == std::string_view::npos ? std::string_view::npos : symbol.find('+', name_start);
    // The name needs at least one character between "(" and "+". A line like "a.out(+0x12)
    // [0x4005d6]" has an empty name and is written unchanged, as is any name the demangler rejects
    // (nonzero status, e.g. a plain C name).
    if (name_end != std::string_view::npos && name_end > name_start + 1)
    {
        std::string name(symbol.substr(name_start + 1, name_end - name_start - 1));
        int status = 0;
        std::string demangled = demangle(name.c_str(), status);
        if (status == 0)
        {
            out << symbol.substr(0, name_start + 1) << demangled << symbol.substr(name_end);
            return;
        }
    }
    out << symbol;
}

}

std::string StackTrace::toStringImpl(const Frames & frames, size_t size)
{
    if (size == 0)
        return "<Empty trace>";

    // `backtrace_symbols` returns one malloc'd block holding both the pointer array and the
    // strings, so the single `free` releases them all. It returns null when it cannot allocate.
    std::unique_ptr<char *, decltype(&std::free)> symbols(
        backtrace_symbols(frames.data(), static_cast<int>(size)), &std::free);
    if (!symbols)
        return "<Invalid trace>";

    std::stringstream out;
    for (size_t i = 0; i < size; ++i)
    {
        // Lines are numbered from 0, innermost frame first, each ending in a newline.
        out << i << ". ";
        writeSymbolLine(out, symbols.get()[i]);
        out << "\n";
    }
    return out.str();
}

void * getCallerAddress(const ucontext_t & context)
{
    return reinterpret_cast<void *>(context.uc_mcontext.gregs[REG_RIP]);
}

namespace
{

const char * illegalInstructionReason(int code)
{
    switch (code)
    {
        case ILL_ILLOPC: return "Illegal opcode.";
        case ILL_ILLOPN: return "Illegal operand.";
        case ILL_ILLADR: return "Illegal addressing mode.";
        case ILL_ILLTRP: return "Illegal trap.";
        case ILL_PRVOPC: return "Privileged opcode.";
        case ILL_PRVREG: return "Privileged register.";
        case ILL_COPROC: return "Coprocessor error.";
        case ILL_BADSTK: return "Internal stack error.";
        default: return "Unknown si_code.";
    }
}

const char * busErrorReason(int code)
{
    switch (code)
    {
        case BUS_ADRALN: return "Invalid address alignment.";
        case BUS_ADRERR: return "Non-existant physical address.";
        case BUS_OBJERR: return "Object specific hardware error.";
        case BUS_MCEERR_AR: return "Hardware memory error: action required.";
        case BUS_MCEERR_AO: return "Hardware memory error: action optional.";
        default: return "Unknown si_code.";
    }
}

const char * arithmeticErrorReason(int code)
{
    switch (code)
    {
        case FPE_INTDIV: return "Integer divide by zero.";
        case FPE_INTOVF: return "Integer overflow.";
        case FPE_FLTDIV: return "Floating point divide by zero.";
        case FPE_FLTOVF: return "Floating point overflow.";
        case FPE_FLTUND: return "Floating point underflow.";
        case FPE_FLTRES: return "Floating point inexact result.";
        case FPE_FLTINV: return "Floating point invalid operation.";
        case FPE_FLTSUB: return "Subscript out of range.";
        default: return "Unknown si_code.";
    }
}

/// Bit 1 of the page-fault error code the kernel stores in the context: set for a write.
constexpr long PAGE_FAULT_WRITE = 0x2;

}

std::string signalToErrorMessage(int sig, const siginfo_t & info, const ucontext_t & context)
{
    std::stringstream error;
    switch (sig)
    {
        case SIGSEGV:
            if (info.si_addr == nullptr)
                error << "Address: NULL pointer.";
            else
                error << "Address: " << info.si_addr;

            // Reads bit 1 of the page-fault error code. A SIGSEGV message comes out like "Address:
            // 0x10 Access: read. Address not mapped to object."
            error << ((context.uc_mcontext.gregs[REG_ERR] & PAGE_FAULT_WRITE) ? " Access: write." : " Access: read.");

            switch (info.si_code)
            {
                case SEGV_MAPERR: error << " Address not mapped to object."; break;
                case SEGV_ACCERR: error << " Attempted access has violated the permissions assigned to the memory area."; break;
                default: error << " Unknown si_code."; break;
            }
            break;
        case SIGILL: error << illegalInstructionReason(info.si_code); break;
        case SIGBUS: error << busErrorReason(info.si_code); break;
        case SIGFPE: error << arithmeticErrorReason(info.si_code); break;
        // Any other signal writes nothing, so the caller gets an empty string.
        default: break;
    }
    return error.str();
}
