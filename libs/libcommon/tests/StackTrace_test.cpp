/*
 * Tests StackTrace: how its constructors fill the frame array and the size, how its text is built
 * from backtrace_symbols lines with names demangled and how texts are cached, and how
 * signalToErrorMessage describes a fault from siginfo and saved registers. Expected texts come
 * from the C library's own line for real addresses of std::terminate, getpid and a local function,
 * so they don't depend on where modules are loaded. Construction checks place a trace on memory
 * filled with 0xAB, so unset frames cannot pass for null. Signal contexts are built by hand with
 * chosen x86-64 registers.
 */
#include <common/StackTrace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

/// Opens the protected text builder and lets a test set the size apart from the frames.
class TestTrace : public StackTrace
{
public:
    // The vector constructor sets the frames, then the protected size is overwritten, so a test
    // can have frames set beyond the size, or a size of zero with frames present.
    TestTrace(const std::vector<void *> & source_frames, size_t size_) : StackTrace(source_frames) { size = size_; }

    using StackTrace::toStringImpl;
};

void * fakeAddress(uintptr_t value)
{
    return reinterpret_cast<void *>(value);
}

// Makes count addresses 0x10 apart, starting at first: count 3 from 0x1000 gives 0x1000, 0x1010,
// 0x1020.
std::vector<void *> fakeAddresses(size_t count, uintptr_t first)
{
    std::vector<void *> addresses;
    for (size_t i = 0; i < count; ++i)
        addresses.push_back(fakeAddress(first + i * 0x10));
    return addresses;
}

/// Never exported, whatever the link flags: backtrace_symbols can name only its module.
[[gnu::noinline]] void unexportedFunction()
{
    // The volatile write gives the function a body that can't be optimized away, so it keeps an
    // address of its own.
    static volatile int sink = 0;
    sink = sink + 1;
}

void * terminateAddress()
{
    // The addresses of real functions serve as frames whose lines backtrace_symbols can resolve.
    return reinterpret_cast<void *>(&std::terminate);
}

void * getpidAddress()
{
    return reinterpret_cast<void *>(&getpid);
}

void * unexportedAddress()
{
    return reinterpret_cast<void *>(&unexportedFunction);
}

/// The C library's own line for one address, the raw material of a trace's text.
std::string symbolLine(void * address)
{
    // backtrace_symbols returns one malloc'd block holding both the pointer array and the strings,
    // so a single free releases everything; a null result gives an empty string.
    std::unique_ptr<char *, decltype(&std::free)> symbols(backtrace_symbols(&address, 1), &std::free);
    if (!symbols)
        return {};
    return symbols.get()[0];
}

std::string replaceFirst(std::string text, const std::string & from, const std::string & to)
{
    // Replaces only the first occurrence and returns the text unchanged when from is absent.
    if (size_t pos = text.find(from); pos != std::string::npos)
        text.replace(pos, from.size(), to);
    return text;
}

void expectFrames(const StackTrace & trace, const std::vector<void *> & expected)
{
    ASSERT_EQ(trace.getSize(), expected.size());
    // Checks every slot up to capacity, so every entry past the size must be null.
    for (size_t i = 0; i < StackTrace::capacity; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace.getFrames()[i], i < expected.size() ? expected[i] : nullptr);
    }
}

/// Builds a trace on memory full of junk, so that an entry left unset cannot pass for null.
template <typename... Args>
void expectFramesOnDirtyMemory(const std::vector<void *> & expected, const Args &... args)
{
    alignas(StackTrace) unsigned char storage[sizeof(StackTrace)];
    std::memset(storage, 0xAB, sizeof(storage));
    // Placement new forwards the arguments to whichever constructor matches, so one helper can
    // test each overload; the destructor is called by hand because the storage is never deleted.
    auto * trace = new (storage) StackTrace(args...);
    expectFrames(*trace, expected);
    trace->~StackTrace();
}

ucontext_t contextWithInstructionPointer(void * address)
{
    ucontext_t context{};
    // Every register holds something, so reading the wrong one shows.
    for (int i = 0; i < NGREG; ++i)
        context.uc_mcontext.gregs[i] = 0x5000 + i;
    // Only RIP holds the address; every other register holds 0x5000 plus its index.
    context.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(address);
    return context;
}

TEST(StackTrace, TakenTraceIsEmpty)
{
    // Both the default and the NoCapture constructor are expected to give zero frames and the text
    // "<Empty trace>".
    expectFramesOnDirtyMemory({});
    expectFramesOnDirtyMemory({}, StackTrace::NoCapture{});
    EXPECT_EQ(StackTrace().toString(), "<Empty trace>");
    EXPECT_EQ(StackTrace(StackTrace::NoCapture{}).toString(), "<Empty trace>");
}

TEST(StackTrace, FromAddressesKeepsAtMostCapacity)
{
    // Counts below, at and above 32, plus 40; the trace must keep exactly the first min(count,
    // capacity) addresses.
    for (size_t count : {0, 1, 3, 31, 32, 33, 40})
    {
        SCOPED_TRACE(count);
        const auto source = fakeAddresses(count, 0x1000);
        const auto kept = static_cast<std::ptrdiff_t>(std::min(count, StackTrace::capacity));
        expectFramesOnDirtyMemory(std::vector<void *>(source.begin(), source.begin() + kept), source);
    }
}

TEST(StackTrace, CopyKeepsFramesAndSize)
{
    const auto source = fakeAddresses(5, 0x2000);
    const StackTrace original(source);
    const StackTrace copy = original;
    expectFrames(copy, source);
}

TEST(StackTrace, CallerAddressIsTheInstructionPointer)
{
    // getCallerAddress must return RIP itself, null included.
    EXPECT_EQ(getCallerAddress(contextWithInstructionPointer(fakeAddress(0x7f0012345678))), fakeAddress(0x7f0012345678));
    EXPECT_EQ(getCallerAddress(contextWithInstructionPointer(nullptr)), nullptr);
}

TEST(StackTrace, FromSignalContextHoldsTheInterruptedAddress)
{
    expectFramesOnDirtyMemory({fakeAddress(0x401234)}, contextWithInstructionPointer(fakeAddress(0x401234)));
    // A null RIP gives an empty trace, not a trace holding one null frame.
    expectFramesOnDirtyMemory({}, contextWithInstructionPointer(nullptr));

    const StackTrace trace(contextWithInstructionPointer(terminateAddress()));
    // The single line is numbered 0 and is the libc line with its mangled name replaced by the
    // demangled one.
    EXPECT_EQ(trace.toString(), "0. " + replaceFirst(symbolLine(terminateAddress()), "_ZSt9terminatev", "std::terminate()") + "\n");
}

TEST(StackTraceText, EmptyWhateverTheFramesHold)
{
    // Four frames are set but the size is 0, so the text must still be empty.
    const TestTrace trace(fakeAddresses(4, 0x3000), 0);
    EXPECT_EQ(TestTrace::toStringImpl(trace.getFrames(), 0), "<Empty trace>");
    EXPECT_EQ(trace.toString(), "<Empty trace>");
}

TEST(StackTraceText, NumberedLinesWithDemangledNames)
{
    const std::string terminate_line = symbolLine(terminateAddress());
    // Guards the case below: if this mangled name were absent, replaceFirst would change nothing
    // and the case would check no demangling.
    ASSERT_NE(terminate_line.find("(_ZSt9terminatev+"), std::string::npos) << terminate_line;

    struct Case
    {
        const char * name;
        void * address;
        std::string expected_line;
    };
    const Case cases[] = {
        {"exported C++ function: name demangled", terminateAddress(),
         replaceFirst(terminate_line, "_ZSt9terminatev", "std::terminate()")},
        {"C function: name does not demangle", getpidAddress(), symbolLine(getpidAddress())},
        {"unexported function: empty name", unexportedAddress(), symbolLine(unexportedAddress())},
        {"no module: no parenthesis", fakeAddress(0x10), "[0x10]"},
    };

    std::vector<void *> addresses;
    std::string expected_text;
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const TestTrace single({c.address}, 1);
        EXPECT_EQ(TestTrace::toStringImpl(single.getFrames(), 1), "0. " + c.expected_line + "\n");

        // Lines are numbered from 0 in address order, so the fourth address gives "3. [0x10]".
        expected_text += std::to_string(addresses.size()) + ". " + c.expected_line + "\n";
        addresses.push_back(c.address);
    }

    const TestTrace all(addresses, addresses.size());
    EXPECT_EQ(TestTrace::toStringImpl(all.getFrames(), all.getSize()), expected_text);
    // toString, which may come from the cache, must equal the text built directly.
    EXPECT_EQ(all.toString(), expected_text);
}

TEST(StackTraceText, LinesThatKeepTheirForm)
{
    // Guards the expectations above: these lines must really lack a name that demangles.
    EXPECT_NE(symbolLine(getpidAddress()).find("(__getpid+"), std::string::npos) << symbolLine(getpidAddress());
    // "(+0x" marks an empty name directly before the offset.
    EXPECT_NE(symbolLine(unexportedAddress()).find("(+0x"), std::string::npos) << symbolLine(unexportedAddress());
}

TEST(StackTraceText, CachedTextsAreKeyedBySizeToo)
{
    // Each order once: a key without the size would hand the second trace the first one's text.
    struct Case
    {
        const char * name;
        size_t first_size;
        size_t second_size;
        uintptr_t base;
    };
    // Each case uses its own base address, so the two cases never share frames.
    const Case cases[] = {
        {"shorter first", 1, 2, 0x11},
        {"longer first", 2, 1, 0x21},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto source = fakeAddresses(2, c.base);
        const TestTrace first(source, c.first_size);
        const TestTrace second(source, c.second_size);

        const std::string first_text = first.toString();
        const std::string second_text = second.toString();
        EXPECT_EQ(first_text, TestTrace::toStringImpl(first.getFrames(), c.first_size));
        EXPECT_EQ(second_text, TestTrace::toStringImpl(second.getFrames(), c.second_size));
        // The frames are the same and only the size differs, so equal texts would mean the size
        // was left out of the key.
        EXPECT_NE(first_text, second_text);
        // A repeated call must return the same text as before.
        EXPECT_EQ(first.toString(), first_text);
    }
}

TEST(StackTraceText, EqualTracesGiveEqualTextsFromAnyThread)
{
    // One exported C++ function, one C function and one address in no module, so a single text
    // covers all three kinds of line.
    const StackTrace trace({terminateAddress(), getpidAddress(), fakeAddress(0x30)});
    const std::string expected = trace.toString();
    ASSERT_EQ(expected.substr(0, 3), "0. ");

    constexpr size_t thread_count = 8;
    std::vector<std::string> texts(thread_count);
    {
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < thread_count; ++i)
            threads.emplace_back([&texts, i] {
                // An equal trace, not the same object: the lookup goes by value.
                const StackTrace copy({terminateAddress(), getpidAddress(), fakeAddress(0x30)});
                for (int round = 0; round < 100; ++round)
                    texts[i] = copy.toString();
            });
    }
    for (const auto & text : texts)
        EXPECT_EQ(text, expected);
}

struct SignalCase
{
    int sig;
    int code;
    const char * message;
};

// Only the signal number, the code, the fault address and the page-fault error code in REG_ERR are
// set; everything else is zero.
std::string describeSignal(int sig, int code, void * address = nullptr, greg_t error_code = 0)
{
    siginfo_t info{};
    info.si_signo = sig;
    info.si_code = code;
    info.si_addr = address;
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_ERR] = error_code;
    return signalToErrorMessage(sig, info, context);
}

TEST(SignalToErrorMessage, FaultKinds)
{
    const SignalCase cases[] = {
        {SIGILL, ILL_ILLOPC, "Illegal opcode."},
        {SIGILL, ILL_ILLOPN, "Illegal operand."},
        {SIGILL, ILL_ILLADR, "Illegal addressing mode."},
        {SIGILL, ILL_ILLTRP, "Illegal trap."},
        {SIGILL, ILL_PRVOPC, "Privileged opcode."},
        {SIGILL, ILL_PRVREG, "Privileged register."},
        {SIGILL, ILL_COPROC, "Coprocessor error."},
        {SIGILL, ILL_BADSTK, "Internal stack error."},
        {SIGBUS, BUS_ADRALN, "Invalid address alignment."},
        {SIGBUS, BUS_ADRERR, "Non-existant physical address."},
        {SIGBUS, BUS_OBJERR, "Object specific hardware error."},
        {SIGBUS, BUS_MCEERR_AR, "Hardware memory error: action required."},
        {SIGBUS, BUS_MCEERR_AO, "Hardware memory error: action optional."},
        {SIGFPE, FPE_INTDIV, "Integer divide by zero."},
        {SIGFPE, FPE_INTOVF, "Integer overflow."},
        {SIGFPE, FPE_FLTDIV, "Floating point divide by zero."},
        {SIGFPE, FPE_FLTOVF, "Floating point overflow."},
        {SIGFPE, FPE_FLTUND, "Floating point underflow."},
        {SIGFPE, FPE_FLTRES, "Floating point inexact result."},
        {SIGFPE, FPE_FLTINV, "Floating point invalid operation."},
        {SIGFPE, FPE_FLTSUB, "Subscript out of range."},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "signal " << c.sig << ", si_code " << c.code);
        EXPECT_EQ(describeSignal(c.sig, c.code), c.message);
    }
}

TEST(SignalToErrorMessage, UnknownCodes)
{
    // SI_USER, SI_QUEUE and SI_TKILL are what kill, sigqueue and tgkill leave in si_code.
    const int codes[] = {0, 9, 100, SI_QUEUE, SI_TKILL, -1000};
    // Each code here is outside the known set for every one of the three signals, including codes
    // that mean the signal was sent by a process.
    for (int sig : {SIGILL, SIGBUS, SIGFPE})
        for (int code : codes)
        {
            SCOPED_TRACE(::testing::Message() << "signal " << sig << ", si_code " << code);
            EXPECT_EQ(describeSignal(sig, code), "Unknown si_code.");
        }
}

TEST(SignalToErrorMessage, SignalsWithoutDescription)
{
    for (int sig : {SIGTERM, SIGABRT, SIGKILL, SIGINT, SIGTRAP, 0})
        for (int code : {0, 1, 2})
        {
            SCOPED_TRACE(::testing::Message() << "signal " << sig << ", si_code " << code);
            // Even with an address and an error code supplied, these signals are expected to give
            // an empty message.
            EXPECT_EQ(describeSignal(sig, code, fakeAddress(0x1000), 2), "");
        }
}

TEST(SignalToErrorMessage, SegmentationFault)
{
    struct Case
    {
        const char * name;
        void * address;
        greg_t error_code;
        int code;
        const char * message;
    };
    // The message is the address part (a null address prints as "NULL pointer."), then the access
    // from bit 1 of the error code (0x2 and 0x6 mean write, 0 and 0x5 mean read), then the text
    // for si_code.
    const Case cases[] = {
        {"null read, unmapped", nullptr, 0, SEGV_MAPERR,
         "Address: NULL pointer. Access: read. Address not mapped to object."},
        {"write, protected", fakeAddress(0x1234), 0x2, SEGV_ACCERR,
         "Address: 0x1234 Access: write. Attempted access has violated the permissions assigned to the memory area."},
        // Bit 0 (page present) and bit 2 (user mode) say nothing about the direction.
        {"present user-mode read", fakeAddress(0x7ffc0000), 0x5, SEGV_ACCERR,
         "Address: 0x7ffc0000 Access: read. Attempted access has violated the permissions assigned to the memory area."},
        {"present user-mode write", fakeAddress(0x7ffc0000), 0x7, SEGV_MAPERR,
         "Address: 0x7ffc0000 Access: write. Address not mapped to object."},
        {"null write", nullptr, 0x6, SEGV_MAPERR, "Address: NULL pointer. Access: write. Address not mapped to object."},
        {"bounds check code", fakeAddress(0x10), 0, SEGV_BNDERR, "Address: 0x10 Access: read. Unknown si_code."},
        {"sent by kill", nullptr, 0, SI_USER, "Address: NULL pointer. Access: read. Unknown si_code."},
        {"sent by tgkill", nullptr, 0, SI_TKILL, "Address: NULL pointer. Access: read. Unknown si_code."},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describeSignal(SIGSEGV, c.code, c.address, c.error_code), c.message);
    }
}

}
