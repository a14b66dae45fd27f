/*
 * Implements the system's exception types and the functions that turn any exception into a code or
 * a text. getCurrentExceptionCode and getCurrentExceptionMessage rethrow the exception in flight
 * with a bare throw and let ordered handlers choose the form. The exception_ptr variants rethrow a
 * stored exception to reuse that path, and the logging functions build on
 * getCurrentExceptionMessage. The message and logging functions swallow their own failures,
 * because they run while another error is already being handled.
 */
#include <Common/Exception.h>
#include <Common/config_version.h>

#include <common/demangle.h>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <cstring>
#include <cxxabi.h>
#include <sstream>
#include <typeinfo>
#include <utility>

namespace DB
{

namespace ErrorCodes
{
    extern const int POCO_EXCEPTION;
    extern const int STD_EXCEPTION;
    extern const int UNKNOWN_EXCEPTION;
}

Exception::Exception(const std::string & msg, int code)
    : Poco::Exception(msg, code)
{
}

// The trace is copied from the nested exception, so the wrapper reports the trace of the original
// failure.
Exception::Exception(const std::string & msg, const Exception & nested_exception, int code)
    : Poco::Exception(msg, nested_exception, code)
    , trace(nested_exception.trace)
{
}

Exception::Exception(CreateFromPocoTag, const Poco::Exception & exc)
    : Poco::Exception(exc.displayText(), ErrorCodes::POCO_EXCEPTION)
{
}

void Exception::addMessage(const std::string & arg)
{
    extendedMessage(arg);
}

ErrnoException::ErrnoException(const std::string & msg, int code, int saved_errno_)
    : Exception(msg, code)
    , saved_errno(saved_errno_)
{
}

NetException::NetException(const std::string & msg, int code)
    : Exception(msg, code)
{
}

// Handlers run most-derived first. DB::Exception derives from Poco::Exception, which derives from
// std::exception, so any other order would give every DB::Exception a generic code.
int getCurrentExceptionCode()
{
    try
    {
        throw;
    }
    catch (const Exception & e)
    {
        return e.code();
    }
    catch (const Poco::Exception &)
    {
        return ErrorCodes::POCO_EXCEPTION;
    }
    catch (const std::exception &)
    {
        return ErrorCodes::STD_EXCEPTION;
    }
    catch (...)
    {
        return ErrorCodes::UNKNOWN_EXCEPTION;
    }
}

std::string errnoToString(int /*code*/, int e)
{
    char buf[128];
    // The concatenation relies on the GNU strerror_r, which returns a pointer to the text, not
    // necessarily into buf; e = 2 gives "errno: 2, strerror: No such file or directory".
    return "errno: " + std::to_string(e) + ", strerror: " + strerror_r(e, buf, sizeof(buf));
}

void throwFromErrno(const std::string & s, int code, int e)
{
    // For s = "Cannot read" and e = 4 the message is "Cannot read, errno: 4, strerror: Interrupted
    // system call"; the exception also keeps e for getErrno().
    throw ErrnoException(s + ", " + errnoToString(code, e), code, e);
}

void rethrowFirstException(const std::vector<std::exception_ptr> & exceptions)
{
    // Order decides the outcome: with {null, a, b}, a is rethrown and b is never seen.
    for (const auto & exception : exceptions)
        if (exception)
            std::rethrow_exception(exception);
}

namespace
{

/// The readable name of a type, or its raw name and the demangler's status when it has none.
std::string readableTypeName(const std::type_info & type)
{
    const char * name = type.name();
    // Some runtimes keep the "*" that marks a type local to one unit; it is no part of the name.
    if (*name == '*')
        ++name;
    int status = 0;
    std::string result = demangle(name, status);
    // A nonzero status is appended to the text rather than thrown, e.g. " (demangling status:
    // -2)".
    if (status != 0)
        result += " (demangling status: " + std::to_string(status) + ")";
    return result;
}

}

std::string getExceptionMessage(const Exception & e, bool with_stacktrace, bool check_embedded_stacktrace)
{
    std::ostringstream stream;
    try
    {
        std::string text = e.displayText();

        // A message received from another process may already end with that process's trace.
        bool has_embedded_stack_trace = false;
        if (check_embedded_stacktrace)
        {
            const auto embedded_stack_trace_pos = text.find("Stack trace");
            has_embedded_stack_trace = embedded_stack_trace_pos != std::string::npos;
            if (!with_stacktrace && has_embedded_stack_trace)
            {
                text.resize(embedded_stack_trace_pos);
                // Cuts the whitespace left before the marker, so "Boom\n\nStack trace: ..."
                // becomes "Boom". If only whitespace precedes the marker, find_last_not_of returns
                // npos, npos + 1 wraps to 0, and the text becomes empty.
                text.erase(text.find_last_not_of(" \t\n\v\f\r") + 1);
            }
        }

        stream << "Code: " << e.code() << ", e.displayText() = " << text;

        // Only one trace is printed: an embedded trace, when found, stands in for this process's
        // own.
        if (with_stacktrace && !has_embedded_stack_trace)
            stream << ", Stack trace:\n\n" << e.getStackTrace().toString();
    }
    catch (...)
    {
        // Reporting an exception must not raise another; keep what was composed.
    }
    return stream.str();
}

std::string getCurrentExceptionMessage(bool with_stacktrace, bool check_embedded_stacktrace)
{
    std::ostringstream stream;
    try
    {
        // The inner handlers pick the form; a failure inside one of them lands in the outer one.
        try
        {
            throw;
        }
        catch (const Exception & e)
        {
            stream << getExceptionMessage(e, with_stacktrace, check_embedded_stacktrace) << " (version " << VERSION_STRING << ")";
        }
        catch (const Poco::Exception & e)
        {
            stream << "Poco::Exception. Code: " << ErrorCodes::POCO_EXCEPTION << ", e.code() = " << e.code()
                   << ", e.displayText() = " << e.displayText() << " (version " << VERSION_STRING << ")";
        }
        catch (const std::exception & e)
        {
            stream << "std::exception. Code: " << ErrorCodes::STD_EXCEPTION << ", type: " << readableTypeName(typeid(e))
                   << ", e.what() = " << e.what() << ", version = " << VERSION_STRING;
        }
        catch (...)
        {
            // For a thrown value outside any class hierarchy, the runtime's record of the
            // in-flight type is the only source of a name; throw 42 reports type int.
            stream << "Unknown exception. Code: " << ErrorCodes::UNKNOWN_EXCEPTION
                   << ", type: " << readableTypeName(*abi::__cxa_current_exception_type()) << " (version " << VERSION_STRING << ")";
        }
    }
    catch (...)
    {
        // Reporting an exception must not raise another; keep what was composed.
    }
    return stream.str();
}

std::string getExceptionMessage(std::exception_ptr e, bool with_stacktrace)
{
    try
    {
        // Rethrowing makes the stored exception the current one, so the handler-based composer
        // serves both entry points.
        std::rethrow_exception(std::move(e));
    }
    catch (...)
    {
        return getCurrentExceptionMessage(with_stacktrace);
    }
}

void tryLogCurrentException(Poco::Logger * logger, const std::string & start_of_message)
{
    try
    {
        if (!logger->error())
            return;

        std::string text = start_of_message;
        if (!text.empty())
            text += ": ";
        text += getCurrentExceptionMessage(true);

        // The message carries the logger's own name as its source.
        logger->log(Poco::Message(logger->name(), text, Poco::Message::PRIO_ERROR));
    }
    catch (...)
    {
        // The callers are destructors and thread bodies, which have nowhere to pass a failure.
    }
}

void tryLogCurrentException(const char * log_name, const std::string & start_of_message)
{
    try
    {
        tryLogCurrentException(&Poco::Logger::get(log_name), start_of_message);
    }
    catch (...)
    {
        // As above: finding or creating the logger may fail too.
    }
}

void tryLogException(std::exception_ptr e, Poco::Logger * logger, const std::string & start_of_message)
{
    try
    {
        // The stored exception is rethrown only to be caught at once, which makes it current for
        // tryLogCurrentException.
        std::rethrow_exception(std::move(e));
    }
    catch (...)
    {
        tryLogCurrentException(logger, start_of_message);
    }
}

void tryLogException(std::exception_ptr e, const char * log_name, const std::string & start_of_message)
{
    try
    {
        // The same rethrow-and-catch as above, ending in the by-name logger.
        std::rethrow_exception(std::move(e));
    }
    catch (...)
    {
        tryLogCurrentException(log_name, start_of_message);
    }
}

}
