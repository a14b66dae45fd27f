#pragma once

#include <common/StackTrace.h>

#include <Poco/Exception.h>

#include <exception>
#include <string>
#include <vector>

/// The system's exceptions: a message, an integer code from `DB::ErrorCodes`, an optional nested
/// exception (owned, cloned on copy) and a stack trace. Plain values; nothing here is shared
/// between threads.

namespace DB
{

class Exception : public Poco::Exception
{
public:
    Exception() = default;
    Exception(const std::string & msg, int code);
    /// Nests a clone of `nested_exception` and keeps its stack trace.
    Exception(const std::string & msg, const Exception & nested_exception, int code);

    enum CreateFromPocoTag
    {
        CreateFromPoco
    };
    /// Carries a Poco exception into the system's code: its display text, code POCO_EXCEPTION.
    Exception(CreateFromPocoTag, const Poco::Exception & exc);

    Exception(const Exception &) = default;
    Exception(Exception &&) = default;
    Exception & operator=(const Exception &) = default;
    ~Exception() noexcept override = default;

    Exception * clone() const override { return new Exception(*this); }
    void rethrow() const override { throw *this; }
    const char * name() const noexcept override { return "DB::Exception"; }
    const char * className() const noexcept override { return "DB::Exception"; }
    const char * what() const noexcept override { return message().data(); }

    /// Appends context to the message: ": " and `arg`, or `arg` alone on an empty message.
    void addMessage(const std::string & arg);

    const StackTrace & getStackTrace() const { return trace; }

private:
    StackTrace trace;
};


/// An exception for a failed system call; keeps the `errno` it failed with.
class ErrnoException : public Exception
{
public:
    ErrnoException(const std::string & msg, int code, int saved_errno_);

    ErrnoException * clone() const override { return new ErrnoException(*this); }
    void rethrow() const override { throw *this; }
    const char * name() const noexcept override { return "DB::ErrnoException"; }
    const char * className() const noexcept override { return "DB::ErrnoException"; }

    int getErrno() const { return saved_errno; }

private:
    int saved_errno;
};


/// An exception for a network failure of the socket-backed buffers.
class NetException : public Exception
{
public:
    NetException(const std::string & msg, int code);

    NetException * clone() const override { return new NetException(*this); }
    void rethrow() const override { throw *this; }
    const char * name() const noexcept override { return "DB::NetException"; }
    const char * className() const noexcept override { return "DB::NetException"; }
};


/// The code of the exception being handled: its own for a DB::Exception, else POCO_EXCEPTION,
/// STD_EXCEPTION or UNKNOWN_EXCEPTION. Call only inside a handler.
int getCurrentExceptionCode();

/// "errno: <e>, strerror: <description>". `code` does not enter the text.
std::string errnoToString(int code, int e);

/// Throws ErrnoException "<s>, errno: <e>, strerror: <description>" with `code`.
[[noreturn]] void throwFromErrno(const std::string & s, int code, int e);

/// Rethrows the first non-null pointer; returns when there is none.
void rethrowFirstException(const std::vector<std::exception_ptr> & exceptions);

}
