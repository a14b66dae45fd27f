#pragma once

#include <common/StackTrace.h>

#include <Poco/Exception.h>

#include <exception>
#include <string>
#include <vector>

/// The system's exceptions: a message, an integer code from `DB::ErrorCodes`, an optional nested
/// exception (owned, cloned on copy) and a stack trace; and their text for reports and logs.
/// Plain values; nothing here is shared between threads, and any thread may log.

namespace Poco
{
class Logger;
}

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

/// Returns "Code: <code>, e.displayText() = <display text>", then ", Stack trace:\n\n<trace>" when
/// `with_stacktrace` is set. With `check_embedded_stacktrace`, a display text that already holds
/// "Stack trace" (one received from elsewhere) gets no second trace, and without
/// `with_stacktrace` it is cut before that point. A failure while composing yields what was
/// composed so far.
std::string getExceptionMessage(const Exception & e, bool with_stacktrace, bool check_embedded_stacktrace = false);

/// Returns the text of the exception being handled, of whatever type, with the build's version.
/// Only a DB::Exception carries a stack trace. Call only inside a handler.
std::string getCurrentExceptionMessage(bool with_stacktrace, bool check_embedded_stacktrace = false);

/// Returns the text of the stored exception `e`, which must not be null.
std::string getExceptionMessage(std::exception_ptr e, bool with_stacktrace);

/// Logs the exception being handled, with its stack trace, at error priority:
/// "<start_of_message>: <text>", or the text alone when `start_of_message` is empty. Composes
/// nothing when the logger does not admit errors. Never throws: a line that cannot be composed
/// or logged is lost.
void tryLogCurrentException(Poco::Logger * logger, const std::string & start_of_message = "");

/// The same on the logger named `log_name`, which is created when it does not exist yet.
void tryLogCurrentException(const char * log_name, const std::string & start_of_message = "");

/// Logs the stored exception `e`, which must not be null, like tryLogCurrentException.
void tryLogException(std::exception_ptr e, Poco::Logger * logger, const std::string & start_of_message = "");
void tryLogException(std::exception_ptr e, const char * log_name, const std::string & start_of_message = "");

}
