#include <Common/Exception.h>

#include <cstring>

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
    return "errno: " + std::to_string(e) + ", strerror: " + strerror_r(e, buf, sizeof(buf));
}

void throwFromErrno(const std::string & s, int code, int e)
{
    throw ErrnoException(s + ", " + errnoToString(code, e), code, e);
}

void rethrowFirstException(const std::vector<std::exception_ptr> & exceptions)
{
    for (const auto & exception : exceptions)
        if (exception)
            std::rethrow_exception(exception);
}

}
