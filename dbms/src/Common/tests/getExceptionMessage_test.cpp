/*
 * Tests how exceptions become text: getExceptionMessage for a DB::Exception object or a stored
 * exception_ptr, and getCurrentExceptionMessage inside a handler. It also tests
 * tryLogCurrentException and tryLogException, which send that text to a Poco logger. The expected
 * strings fix the format for each kind. DB exceptions print their code, class name, message and an
 * optional trace. Poco, std and other thrown values print codes 1000, 1001 and 1002. The handler,
 * stored and logged forms add the build version. The logging tests use a fixture logger with a
 * collecting channel and check level filtering, the by-name forms, and that a throwing channel
 * never lets an exception out.
 */
#include <Common/Exception.h>
#include <Common/config_version.h>

#include <support/CollectingChannel.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace DB::ErrorCodes
{
extern const int BAD_ARGUMENTS;
extern const int CANNOT_OPEN_FILE;
extern const int NETWORK_ERROR;
extern const int KEEPER_EXCEPTION;
}

namespace
{

namespace ErrorCodes = DB::ErrorCodes;
using test_support::CollectingChannel;

// Taken from the build configuration, so the expected texts follow whatever version is built.
const std::string version(DB::VERSION_STRING);

// The suffix used for DB, Poco and other thrown values; std::exception texts end with ", version =
// " instead.
std::string withVersion(const std::string & text)
{
    return text + " (version " + version + ")";
}

/// Types of this unit only: their names show how a type local to one unit is written.
struct LocalError : std::runtime_error
{
    LocalError() : std::runtime_error("local") {}
};
struct LocalThing
{
};

/// Counts how often its display text is taken: displayText() asks name() every time.
class CountingException : public DB::Exception
{
public:
    // Code BAD_ARGUMENTS, which prints as 36. Throwing copies the exception and its pointer along
    // with it, so every copy counts into the caller's int, which must outlive all calls to name().
    explicit CountingException(int & calls_) : DB::Exception("counted", ErrorCodes::BAD_ARGUMENTS), calls(&calls_) {}
    const char * name() const noexcept override
    {
        ++*calls;
        return "CountingException";
    }

private:
    int * calls;
};

/// Throws through `raise` and returns the current-exception text taken in the handler.
std::string currentMessage(const std::function<void()> & raise, bool with_stacktrace, bool check_embedded_stacktrace)
{
    // If `raise` returns, the test is marked failed, and the empty result fails the caller's
    // comparison too. The text is taken inside the handler, while the exception is still current.
    try
    {
        raise();
    }
    catch (...)
    {
        return DB::getCurrentExceptionMessage(with_stacktrace, check_embedded_stacktrace);
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

TEST(GetExceptionMessage, DBException)
{
    struct Case
    {
        const char * message;
        bool with_stacktrace;
        bool check_embedded_stacktrace;
        const char * expected;
    };
    // Code 36 is BAD_ARGUMENTS, and an empty message drops the colon. The embedded trace is found
    // by the exact, case-sensitive words "Stack trace" at their first occurrence: "a Stack trace b
    // Stack trace c" keeps "a", while "a stack trace b" and "a Stack trac" stay whole. Whitespace
    // before the words goes too, but a comma stays, as in "Remote failed,".
    const Case cases[] = {
        {"Bad size", false, false, "Code: 36, e.displayText() = DB::Exception: Bad size"},
        {"Bad size", true, false, "Code: 36, e.displayText() = DB::Exception: Bad size, Stack trace:\n\n<Empty trace>"},
        {"", false, false, "Code: 36, e.displayText() = DB::Exception"},
        {"", true, true, "Code: 36, e.displayText() = DB::Exception, Stack trace:\n\n<Empty trace>"},
        // Checking for an embedded trace changes nothing when there is none.
        {"Bad size", false, true, "Code: 36, e.displayText() = DB::Exception: Bad size"},
        {"Bad size", true, true, "Code: 36, e.displayText() = DB::Exception: Bad size, Stack trace:\n\n<Empty trace>"},
        // An embedded trace is cut, with the blanks before it, only when it is checked for and
        // no trace is wanted; when a trace is wanted, the embedded one stands in for it.
        {"Remote failed, Stack trace:\n\n0. f()\n", false, true, "Code: 36, e.displayText() = DB::Exception: Remote failed,"},
        {"Remote failed \t\n\v\f\r Stack trace: 0. f()", false, true, "Code: 36, e.displayText() = DB::Exception: Remote failed"},
        {"Remote failed, Stack trace:\n\n0. f()\n", true, true,
         "Code: 36, e.displayText() = DB::Exception: Remote failed, Stack trace:\n\n0. f()\n"},
        {"Remote failed, Stack trace:\n\n0. f()\n", false, false,
         "Code: 36, e.displayText() = DB::Exception: Remote failed, Stack trace:\n\n0. f()\n"},
        {"Remote failed, Stack trace:\n\n0. f()\n", true, false,
         "Code: 36, e.displayText() = DB::Exception: Remote failed, Stack trace:\n\n0. f()\n, Stack trace:\n\n<Empty trace>"},
        {"a Stack trace b Stack trace c", false, true, "Code: 36, e.displayText() = DB::Exception: a"},
        {"Stack trace: 0. f()", false, true, "Code: 36, e.displayText() = DB::Exception:"},
        {"a stack trace b", false, true, "Code: 36, e.displayText() = DB::Exception: a stack trace b"},
        {"a Stack trac", false, true, "Code: 36, e.displayText() = DB::Exception: a Stack trac"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "'" << c.message << "' with_stacktrace=" << c.with_stacktrace
                                          << " check_embedded_stacktrace=" << c.check_embedded_stacktrace);
        // Built without throwing; this form reads the object it is given, not a current exception.
        const DB::Exception e(c.message, ErrorCodes::BAD_ARGUMENTS);
        EXPECT_EQ(DB::getExceptionMessage(e, c.with_stacktrace, c.check_embedded_stacktrace), c.expected);
    }
}

TEST(GetExceptionMessage, SubclassesNameThemselves)
{
    const DB::ErrnoException errno_exception("Cannot read", ErrorCodes::CANNOT_OPEN_FILE, EIO);
    // Each subclass prints its own class name; code 76 is CANNOT_OPEN_FILE.
    EXPECT_EQ(DB::getExceptionMessage(errno_exception, false), "Code: 76, e.displayText() = DB::ErrnoException: Cannot read");

    // Through a reference to the base, as a handler holds it.
    const DB::NetException net_exception("Timeout", ErrorCodes::NETWORK_ERROR);
    const DB::Exception & base = net_exception;
    // NetException's name is printed, so the name comes from the object's own type, not from the
    // type of the reference.
    EXPECT_EQ(DB::getExceptionMessage(base, true),
              "Code: 210, e.displayText() = DB::NetException: Timeout, Stack trace:\n\n<Empty trace>");
}

TEST(GetCurrentExceptionMessage, EveryKindOfException)
{
    struct Case
    {
        const char * name;
        std::function<void()> raise;
        bool with_stacktrace;
        bool check_embedded_stacktrace;
        std::string expected;
    };
    // These raisers are shared by several cases, so the same exception is checked under different
    // flags.
    const auto raise_db = [] { throw DB::Exception("Bad size", ErrorCodes::BAD_ARGUMENTS); };
    const auto raise_embedded = [] { throw DB::Exception("Remote failed, Stack trace:\n\n0. f()\n", ErrorCodes::BAD_ARGUMENTS); };
    const auto raise_poco = [] { throw Poco::IOException("disk gone", 7); };
    const auto raise_runtime = [] { throw std::runtime_error("boom"); };
    const auto raise_int = [] { throw 42; };
    // Only DB exceptions heed the two flags; the "carries no trace" cases give the same text with
    // both flags set. Poco exceptions print 1000, their own code and Poco's display text, which is
    // just "Exception" when the message is empty. Types derived from std::exception print 1001,
    // the demangled type and what(), and any other value prints 1002 and its type alone.
    const Case cases[] = {
        {"DB::Exception", raise_db, false, false, withVersion("Code: 36, e.displayText() = DB::Exception: Bad size")},
        {"DB::Exception with trace", raise_db, true, false,
         withVersion("Code: 36, e.displayText() = DB::Exception: Bad size, Stack trace:\n\n<Empty trace>")},
        {"embedded trace cut", raise_embedded, false, true, withVersion("Code: 36, e.displayText() = DB::Exception: Remote failed,")},
        {"embedded trace kept", raise_embedded, true, true,
         withVersion("Code: 36, e.displayText() = DB::Exception: Remote failed, Stack trace:\n\n0. f()\n")},
        {"DB::ErrnoException", [] { throw DB::ErrnoException("Cannot read", ErrorCodes::CANNOT_OPEN_FILE, EIO); }, true, false,
         withVersion("Code: 76, e.displayText() = DB::ErrnoException: Cannot read, Stack trace:\n\n<Empty trace>")},
        {"Poco::Exception", raise_poco, false, false,
         withVersion("Poco::Exception. Code: 1000, e.code() = 7, e.displayText() = I/O error: disk gone")},
        {"Poco::Exception carries no trace", raise_poco, true, true,
         withVersion("Poco::Exception. Code: 1000, e.code() = 7, e.displayText() = I/O error: disk gone")},
        {"Poco::Exception without a message", [] { throw Poco::Exception(""); }, false, false,
         withVersion("Poco::Exception. Code: 1000, e.code() = 0, e.displayText() = Exception")},
        {"std::runtime_error", raise_runtime, false, false,
         "std::exception. Code: 1001, type: std::runtime_error, e.what() = boom, version = " + version},
        {"std::runtime_error carries no trace", raise_runtime, true, true,
         "std::exception. Code: 1001, type: std::runtime_error, e.what() = boom, version = " + version},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, false, false,
         "std::exception. Code: 1001, type: std::bad_alloc, e.what() = std::bad_alloc, version = " + version},
        {"std::exception of a local type", [] { throw LocalError(); }, false, false,
         "std::exception. Code: 1001, type: (anonymous namespace)::LocalError, e.what() = local, version = " + version},
        {"int", raise_int, false, false, withVersion("Unknown exception. Code: 1002, type: int")},
        {"int carries no trace", raise_int, true, true, withVersion("Unknown exception. Code: 1002, type: int")},
        {"C string", [] { throw "x"; }, false, false, withVersion("Unknown exception. Code: 1002, type: char const*")},
        {"local type", [] { throw LocalThing(); }, false, false,
         withVersion("Unknown exception. Code: 1002, type: (anonymous namespace)::LocalThing")},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(currentMessage(c.raise, c.with_stacktrace, c.check_embedded_stacktrace), c.expected);
    }
}

TEST(GetExceptionMessage, StoredException)
{
    struct Case
    {
        const char * name;
        std::exception_ptr e;
        bool with_stacktrace;
        std::string expected;
    };
    const auto embedded = std::make_exception_ptr(DB::Exception("Remote failed, Stack trace: 0. f()", ErrorCodes::BAD_ARGUMENTS));
    // The stored form takes only with_stacktrace and appends the version. An embedded trace is
    // kept whole, and when a trace is wanted, the real trace follows it.
    const Case cases[] = {
        {"DB::Exception", std::make_exception_ptr(DB::Exception("Bad size", ErrorCodes::BAD_ARGUMENTS)), true,
         withVersion("Code: 36, e.displayText() = DB::Exception: Bad size, Stack trace:\n\n<Empty trace>")},
        // The stored form never looks for an embedded trace.
        {"embedded trace, no trace wanted", embedded, false,
         withVersion("Code: 36, e.displayText() = DB::Exception: Remote failed, Stack trace: 0. f()")},
        {"embedded trace, trace wanted", embedded, true,
         withVersion("Code: 36, e.displayText() = DB::Exception: Remote failed, Stack trace: 0. f(), Stack trace:\n\n<Empty trace>")},
        {"std::runtime_error", std::make_exception_ptr(std::runtime_error("boom")), true,
         "std::exception. Code: 1001, type: std::runtime_error, e.what() = boom, version = " + version},
        {"int", std::make_exception_ptr(42), false, withVersion("Unknown exception. Code: 1002, type: int")},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DB::getExceptionMessage(c.e, c.with_stacktrace), c.expected);
    }

    // Inside a handler of another exception, the stored one is described.
    try
    {
        throw 42;
    }
    catch (...)
    {
        EXPECT_EQ(DB::getExceptionMessage(cases[0].e, true), cases[0].expected);
    }
}

// Every log call throws, to check that the logging helpers swallow a failing channel.
class ThrowingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message &) override { throw std::runtime_error("channel broken"); }
};

/// A logger of its own with a collecting channel; the named forms reach it or its children.
class TryLogException : public ::testing::Test
{
protected:
    // The dotted name makes the second logger a child of the first, so when Poco creates it, the
    // child takes the parent's channel and level.
    static constexpr const char * logger_name = "getExceptionMessage_test";
    static constexpr const char * child_name = "getExceptionMessage_test.child";

    void SetUp() override
    {
        // Runs before each test; the information level lets error messages through until a test
        // sets another level.
        logger.setChannel(channel);
        logger.setLevel(Poco::Message::PRIO_INFORMATION);
    }

    // Removing both loggers from Poco's registry after each test means the child does not exist
    // when the next test starts, as ByNameCreatesTheLogger asserts. It also keeps channels set by
    // one test from reaching the next.
    void TearDown() override
    {
        Poco::Logger::destroy(child_name);
        Poco::Logger::destroy(logger_name);
    }

    /// Expects exactly one message, at error priority, from `source`, and returns its text.
    std::string onlyMessage(const std::string & source) const
    {
        const std::vector<Poco::Message> messages = channel->messages();
        // A wrong count fails the test and returns an empty text, which fails the caller's
        // comparison too; priority and source are checked without stopping the test.
        if (messages.size() != 1)
        {
            ADD_FAILURE() << messages.size() << " messages were logged";
            return {};
        }
        const Poco::Message & msg = messages.front();
        EXPECT_EQ(msg.getPriority(), Poco::Message::PRIO_ERROR);
        EXPECT_EQ(msg.getSource(), source);
        return msg.getText();
    }

    // Members are initialised before SetUp runs, so the logger and the channel both exist when
    // SetUp attaches one to the other.
    Poco::Logger & logger = Poco::Logger::get(logger_name);
    Poco::AutoPtr<CollectingChannel> channel{new CollectingChannel};
};

// Code 999 is KEEPER_EXCEPTION. The logged forms always add the trace and the version, so this one
// text serves several logging tests.
const std::string keeper_text
    = withVersion("Code: 999, e.displayText() = DB::Exception: Session expired, Stack trace:\n\n<Empty trace>");

void raiseKeeper()
{
    throw DB::Exception("Session expired", ErrorCodes::KEEPER_EXCEPTION);
}

TEST_F(TryLogException, LogsTheTextWithItsTrace)
{
    struct Case
    {
        const char * start_of_message;
        const std::string expected;
    };
    const Case cases[] = {
        {"", keeper_text},
        {"Cannot finalize", "Cannot finalize: " + keeper_text},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.start_of_message);
        // Cleared for each case so that onlyMessage sees only this case's message. A non-empty
        // start is joined to the text with ": ", and an empty one adds nothing.
        channel->clear();
        try
        {
            raiseKeeper();
        }
        catch (...)
        {
            DB::tryLogCurrentException(&logger, c.start_of_message);
        }
        EXPECT_EQ(onlyMessage(logger_name), c.expected);
    }
}

TEST_F(TryLogException, NeverLooksForAnEmbeddedTrace)
{
    try
    {
        // The message already holds "Stack trace", yet the log keeps it whole and appends the real
        // trace after it.
        throw DB::Exception("Remote failed, Stack trace: 0. f()", ErrorCodes::BAD_ARGUMENTS);
    }
    catch (...)
    {
        DB::tryLogCurrentException(&logger);
    }
    EXPECT_EQ(onlyMessage(logger_name),
              withVersion("Code: 36, e.displayText() = DB::Exception: Remote failed, Stack trace: 0. f(), Stack trace:\n\n<Empty trace>"));
}

TEST_F(TryLogException, OtherKinds)
{
    try
    {
        throw std::runtime_error("boom");
    }
    catch (...)
    {
        DB::tryLogCurrentException(&logger, "S");
    }
    // std exceptions keep their own format in the log, with the prefix in front.
    EXPECT_EQ(onlyMessage(logger_name), "S: std::exception. Code: 1001, type: std::runtime_error, e.what() = boom, version = " + version);
}

TEST_F(TryLogException, LevelDecidesBeforeAnythingIsComposed)
{
    struct Case
    {
        int level;
        bool logged;
    };
    const Case cases[] = {
        {0, false},
        {Poco::Message::PRIO_FATAL, false},
        {Poco::Message::PRIO_CRITICAL, false},
        {Poco::Message::PRIO_ERROR, true},
        {Poco::Message::PRIO_WARNING, true},
        {Poco::Message::PRIO_TRACE, true},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.level);
        channel->clear();
        // Poco passes a message when the logger's level is at least its priority, and ERROR is 3.
        // So level 0, FATAL and CRITICAL drop it, while ERROR, WARNING and TRACE keep it. When the
        // message is dropped, calls stays 0, which shows the text, and so name(), is never
        // reached.
        logger.setLevel(c.level);
        int calls = 0;
        try
        {
            throw CountingException(calls);
        }
        catch (...)
        {
            DB::tryLogCurrentException(&logger, "S");
        }
        if (c.logged)
        {
            EXPECT_GT(calls, 0);
            EXPECT_EQ(onlyMessage(logger_name),
                      "S: " + withVersion("Code: 36, e.displayText() = CountingException: counted, Stack trace:\n\n<Empty trace>"));
        }
        else
        {
            EXPECT_EQ(calls, 0);
            EXPECT_TRUE(channel->messages().empty());
        }
    }
}

TEST_F(TryLogException, NeverThrows)
{
    // Both the fixture's logger and its child get throwing channels, so the pointer forms and the
    // by-name forms each meet a failing channel.
    logger.setChannel(Poco::AutoPtr<ThrowingChannel>(new ThrowingChannel));
    Poco::Logger::get(child_name).setChannel(Poco::AutoPtr<ThrowingChannel>(new ThrowingChannel));
    const auto stored = std::make_exception_ptr(std::runtime_error("stored"));
    try
    {
        raiseKeeper();
    }
    catch (...)
    {
        // All four helpers, for current and stored exceptions, by pointer and by name, must return
        // normally despite the throwing channels.
        EXPECT_NO_THROW(DB::tryLogCurrentException(&logger, "S"));
        EXPECT_NO_THROW(DB::tryLogCurrentException(child_name));
        EXPECT_NO_THROW(DB::tryLogException(stored, &logger));
        EXPECT_NO_THROW(DB::tryLogException(stored, child_name, "S"));
        // The channel's exception is dropped; the one being handled is still the same.
        EXPECT_EQ(DB::getCurrentExceptionMessage(true), keeper_text);
    }
}

TEST_F(TryLogException, ByNameCreatesTheLogger)
{
    // This holds only because TearDown destroys the child after each earlier test.
    ASSERT_TRUE(Poco::Logger::has(child_name).isNull());
    try
    {
        raiseKeeper();
    }
    catch (...)
    {
        DB::tryLogCurrentException(child_name, "S");
    }
    // A new logger takes its channel from its parent, so the line reaches ours.
    EXPECT_FALSE(Poco::Logger::has(child_name).isNull());
    // The message names the child as its source, even though it lands in the parent's channel.
    EXPECT_EQ(onlyMessage(child_name), "S: " + keeper_text);
}

TEST_F(TryLogException, ByNameUsesAnExistingLogger)
{
    Poco::AutoPtr<CollectingChannel> own_channel(new CollectingChannel);
    // With a channel of its own, the child keeps the message. Poco loggers do not forward messages
    // to their parent, so the fixture's channel stays empty.
    Poco::Logger::get(child_name).setChannel(own_channel);
    try
    {
        raiseKeeper();
    }
    catch (...)
    {
        DB::tryLogCurrentException(child_name);
    }
    EXPECT_TRUE(channel->messages().empty());
    const std::vector<Poco::Message> own_messages = own_channel->messages();
    ASSERT_EQ(own_messages.size(), 1U);
    EXPECT_EQ(own_messages.front().getSource(), child_name);
    EXPECT_EQ(own_messages.front().getText(), keeper_text);
}

TEST_F(TryLogException, StoredException)
{
    const auto stored = std::make_exception_ptr(DB::Exception("Session expired", ErrorCodes::KEEPER_EXCEPTION));

    // No exception is being handled here; the stored form does not need one.
    DB::tryLogException(stored, &logger, "S");
    EXPECT_EQ(onlyMessage(logger_name), "S: " + keeper_text);

    channel->clear();
    // Inside a handler of another exception, the stored one is logged.
    try
    {
        throw 42;
    }
    catch (...)
    {
        // By name, the stored exception goes to the child and, through the inherited channel, to
        // the fixture's collector.
        DB::tryLogException(stored, child_name);
    }
    EXPECT_EQ(onlyMessage(child_name), keeper_text);
}

}
