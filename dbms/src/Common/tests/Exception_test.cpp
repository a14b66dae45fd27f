/*
 * Tests DB::Exception and the helpers around it. The checks cover error-code values, message and
 * display text, addMessage, the owned nested exception and how it is copied, assigned and cloned,
 * and class-keeping clone and rethrow for subclasses. They also cover conversion from a Poco
 * exception, the errnoToString and throwFromErrno texts, classification by
 * getCurrentExceptionCode, and rethrowFirstException. DB::Exception is used through its
 * Poco::Exception base, so nested() yields a Poco pointer and the clone helper works through that
 * interface. The exceptions built here carry an empty stack trace, which expectEmptyTrace checks
 * after copies, moves and nesting.
 */
#include <Common/Exception.h>

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace DB::ErrorCodes
{
extern const int UNSUPPORTED_METHOD;
extern const int EXPECTED_END_OF_FILE;
extern const int CANNOT_PARSE_TEXT;
extern const int SIZES_OF_COLUMNS_IN_TUPLE_DOESNT_MATCH;
extern const int DUPLICATE_COLUMN;
extern const int BAD_ARGUMENTS;
extern const int NOT_IMPLEMENTED;
extern const int LOGICAL_ERROR;
extern const int CANNOT_OPEN_FILE;
extern const int CANNOT_CLOCK_GETTIME;
extern const int INCORRECT_DATA;
extern const int ENGINE_REQUIRED;
extern const int NETWORK_ERROR;
extern const int NO_ZOOKEEPER;
extern const int FUNCTION_CANNOT_HAVE_PARAMETERS;
extern const int INVALID_SHARD_WEIGHT;
extern const int CANNOT_LOAD_CONFIG;
extern const int CANNOT_INSERT_NULL_IN_ORDINARY_COLUMN;
extern const int CANNOT_SET_THREAD_PRIORITY;
extern const int KEEPER_EXCEPTION;
extern const int POCO_EXCEPTION;
extern const int STD_EXCEPTION;
extern const int UNKNOWN_EXCEPTION;
extern const int PELLUND_OTHER_ERROR;
extern const int CONDITIONAL_TREE_PARENT_NOT_FOUND;
extern const int ILLEGAL_PROJECTION_MANIPULATOR;
}

namespace
{

namespace ErrorCodes = DB::ErrorCodes;

/// A subclass of the kind the coordination client defines.
class KeeperLikeException : public DB::Exception
{
public:
    // KEEPER_EXCEPTION is passed so the classification test can show that getCurrentExceptionCode
    // reads the code of any DB::Exception subclass, not only the named ones.
    explicit KeeperLikeException(const std::string & msg) : DB::Exception(msg, ErrorCodes::KEEPER_EXCEPTION) {}
};

void expectEmptyTrace(const DB::Exception & e)
{
    // An empty trace means size 0, a null value in every frame slot, and the "<Empty trace>" text
    // from toString().
    EXPECT_EQ(e.getStackTrace().getSize(), 0U);
    for (void * frame : e.getStackTrace().getFrames())
        EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(e.getStackTrace().toString(), "<Empty trace>");
}

TEST(ErrorCodes, CatalogueValues)
{
    struct Case
    {
        const char * name;
        int value;
        int expected;
    };
    // Both ends of the catalogue and of several gaps, and the codes with fixed roles.
    const Case cases[] = {
        {"UNSUPPORTED_METHOD", ErrorCodes::UNSUPPORTED_METHOD, 1},
        {"EXPECTED_END_OF_FILE", ErrorCodes::EXPECTED_END_OF_FILE, 4},
        {"CANNOT_PARSE_TEXT", ErrorCodes::CANNOT_PARSE_TEXT, 6},
        {"SIZES_OF_COLUMNS_IN_TUPLE_DOESNT_MATCH", ErrorCodes::SIZES_OF_COLUMNS_IN_TUPLE_DOESNT_MATCH, 13},
        {"DUPLICATE_COLUMN", ErrorCodes::DUPLICATE_COLUMN, 15},
        {"BAD_ARGUMENTS", ErrorCodes::BAD_ARGUMENTS, 36},
        {"NOT_IMPLEMENTED", ErrorCodes::NOT_IMPLEMENTED, 48},
        {"LOGICAL_ERROR", ErrorCodes::LOGICAL_ERROR, 49},
        {"CANNOT_OPEN_FILE", ErrorCodes::CANNOT_OPEN_FILE, 76},
        {"CANNOT_CLOCK_GETTIME", ErrorCodes::CANNOT_CLOCK_GETTIME, 114},
        {"INCORRECT_DATA", ErrorCodes::INCORRECT_DATA, 117},
        {"ENGINE_REQUIRED", ErrorCodes::ENGINE_REQUIRED, 119},
        {"NETWORK_ERROR", ErrorCodes::NETWORK_ERROR, 210},
        {"NO_ZOOKEEPER", ErrorCodes::NO_ZOOKEEPER, 225},
        {"FUNCTION_CANNOT_HAVE_PARAMETERS", ErrorCodes::FUNCTION_CANNOT_HAVE_PARAMETERS, 309},
        {"INVALID_SHARD_WEIGHT", ErrorCodes::INVALID_SHARD_WEIGHT, 317},
        {"CANNOT_LOAD_CONFIG", ErrorCodes::CANNOT_LOAD_CONFIG, 347},
        {"CANNOT_INSERT_NULL_IN_ORDINARY_COLUMN", ErrorCodes::CANNOT_INSERT_NULL_IN_ORDINARY_COLUMN, 349},
        {"CANNOT_SET_THREAD_PRIORITY", ErrorCodes::CANNOT_SET_THREAD_PRIORITY, 459},
        {"KEEPER_EXCEPTION", ErrorCodes::KEEPER_EXCEPTION, 999},
        {"POCO_EXCEPTION", ErrorCodes::POCO_EXCEPTION, 1000},
        {"STD_EXCEPTION", ErrorCodes::STD_EXCEPTION, 1001},
        {"UNKNOWN_EXCEPTION", ErrorCodes::UNKNOWN_EXCEPTION, 1002},
        {"PELLUND_OTHER_ERROR", ErrorCodes::PELLUND_OTHER_ERROR, 1003},
        {"CONDITIONAL_TREE_PARENT_NOT_FOUND", ErrorCodes::CONDITIONAL_TREE_PARENT_NOT_FOUND, 2001},
        {"ILLEGAL_PROJECTION_MANIPULATOR", ErrorCodes::ILLEGAL_PROJECTION_MANIPULATOR, 2002},
    };
    // Each code is pinned to its number, and the name is used only in the trace, so a renumbered
    // code is reported by name.
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value, c.expected);
    }
}

TEST(Exception, MessageAndDisplayText)
{
    struct Case
    {
        const char * message;
        int code;
        const char * display_text;
    };
    // An empty message gives the class name alone, whatever the code. A message that already
    // starts with a colon still gets ": " added in front.
    const Case cases[] = {
        {"Cannot open file /etc/x.xml", ErrorCodes::CANNOT_OPEN_FILE, "DB::Exception: Cannot open file /etc/x.xml"},
        {"", ErrorCodes::LOGICAL_ERROR, "DB::Exception"},
        {"", 0, "DB::Exception"},
        {": already a colon", ErrorCodes::BAD_ARGUMENTS, "DB::Exception: : already a colon"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.message);
        const DB::Exception e(c.message, c.code);
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.displayText(), c.display_text);
        EXPECT_STREQ(e.name(), "DB::Exception");
        EXPECT_STREQ(e.className(), "DB::Exception");
        EXPECT_EQ(e.nested(), nullptr);
        expectEmptyTrace(e);
    }
}

TEST(Exception, DefaultConstructed)
{
    // A default-built exception has an empty message, code 0, no nested exception and the bare
    // class name as its display text.
    const DB::Exception e;
    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.displayText(), "DB::Exception");
    EXPECT_EQ(e.nested(), nullptr);
    expectEmptyTrace(e);
}

TEST(Exception, WhatThroughTheStandardBase)
{
    // Catching through std::exception shows that what() returns the message, not the display text.
    try
    {
        throw DB::Exception("Bad size", ErrorCodes::BAD_ARGUMENTS);
    }
    catch (const std::exception & e)
    {
        EXPECT_STREQ(e.what(), "Bad size");
    }
}

TEST(Exception, AddMessage)
{
    struct Case
    {
        const char * message;
        const char * added;
        const char * result;
    };
    // addMessage joins with ": " only when both sides are non-empty. An empty original gives just
    // the added text, and an empty addition leaves the message unchanged.
    const Case cases[] = {
        {"Cannot parse", "in file a.xml", "Cannot parse: in file a.xml"},
        {"", "in file a.xml", "in file a.xml"},
        {"Cannot parse", "", "Cannot parse"},
        {"", "", ""},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "'" << c.message << "' + '" << c.added << "'");
        DB::Exception e(c.message, ErrorCodes::CANNOT_PARSE_TEXT);
        e.addMessage(c.added);
        EXPECT_EQ(e.message(), c.result);
        EXPECT_STREQ(e.what(), c.result);
        EXPECT_EQ(e.code(), ErrorCodes::CANNOT_PARSE_TEXT);
    }

    // Trace: "Cannot load" plus "a.xml" gives "Cannot load: a.xml". The empty addition leaves that
    // as it is, and "b.xml" makes it "Cannot load: a.xml: b.xml".
    DB::Exception repeated("Cannot load", ErrorCodes::CANNOT_LOAD_CONFIG);
    repeated.addMessage("a.xml");
    repeated.addMessage("");
    repeated.addMessage("b.xml");
    EXPECT_EQ(repeated.message(), "Cannot load: a.xml: b.xml");
    EXPECT_EQ(repeated.displayText(), "DB::Exception: Cannot load: a.xml: b.xml");
}

TEST(Exception, NestedIsAnOwnedCopy)
{
    // The inner exception is an ErrnoException, so the test can check that the nested copy keeps
    // its class and errno.
    auto inner = std::make_unique<DB::ErrnoException>("Cannot open", ErrorCodes::CANNOT_OPEN_FILE, ENOENT);
    const DB::Exception outer("Cannot load", *inner, ErrorCodes::CANNOT_LOAD_CONFIG);
    // A different address shows that outer made its own copy. Freeing `inner` next means every
    // check below reads only that copy.
    EXPECT_NE(outer.nested(), inner.get());
    inner.reset();

    EXPECT_EQ(outer.message(), "Cannot load");
    EXPECT_EQ(outer.code(), ErrorCodes::CANNOT_LOAD_CONFIG);
    ASSERT_NE(outer.nested(), nullptr);
    EXPECT_EQ(outer.nested()->message(), "Cannot open");
    EXPECT_EQ(outer.nested()->code(), ErrorCodes::CANNOT_OPEN_FILE);
    // The copy is made through clone(), so it keeps its class.
    const auto * nested = dynamic_cast<const DB::ErrnoException *>(outer.nested());
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->getErrno(), ENOENT);
    EXPECT_EQ(nested->displayText(), "DB::ErrnoException: Cannot open");
}

TEST(Exception, NestedChainSurvivesTheOriginals)
{
    auto innermost = std::make_unique<DB::Exception>("disk", ErrorCodes::CANNOT_OPEN_FILE);
    auto middle = std::make_unique<DB::Exception>("file", *innermost, ErrorCodes::CANNOT_PARSE_TEXT);
    // Building outer copies middle together with middle's own nested exception, so the whole chain
    // must outlive both originals and end in a null nested().
    const DB::Exception outer("config", *middle, ErrorCodes::CANNOT_LOAD_CONFIG);
    innermost.reset();
    middle.reset();

    ASSERT_NE(outer.nested(), nullptr);
    EXPECT_EQ(outer.nested()->message(), "file");
    ASSERT_NE(outer.nested()->nested(), nullptr);
    EXPECT_EQ(outer.nested()->nested()->message(), "disk");
    EXPECT_EQ(outer.nested()->nested()->nested(), nullptr);
}

TEST(Exception, NestedExceptionGivesItsTrace)
{
    const DB::Exception inner("inner", ErrorCodes::LOGICAL_ERROR);
    const DB::Exception outer("outer", inner, ErrorCodes::LOGICAL_ERROR);
    // The outer exception takes the trace of the exception it wraps, compared by size and by
    // frames.
    EXPECT_EQ(outer.getStackTrace().getSize(), inner.getStackTrace().getSize());
    EXPECT_EQ(outer.getStackTrace().getFrames(), inner.getStackTrace().getFrames());
    expectEmptyTrace(outer);
}

TEST(Exception, CopyConstructionAndAssignmentCopyEveryPart)
{
    // The source is on the heap so it can be freed before the checks. Every copy below must then
    // stand on its own nested exception.
    auto source = std::make_unique<DB::Exception>("outer", DB::Exception("inner", ErrorCodes::BAD_ARGUMENTS), ErrorCodes::LOGICAL_ERROR);

    const DB::Exception copied(*source);
    DB::Exception assigned("old", DB::Exception("old inner", ErrorCodes::CANNOT_OPEN_FILE), ErrorCodes::NOT_IMPLEMENTED);
    assigned = *source;
    // moved_from is a fresh copy of source, so moving out of it tests the move constructor without
    // disturbing the other two copies.
    DB::Exception moved_from(*source);
    const DB::Exception moved(std::move(moved_from));
    // The source's nested pointer is kept only as an address, to show that no copy shares it after
    // `source` is freed.
    const Poco::Exception * source_nested = source->nested();
    source.reset();

    struct Case
    {
        const char * name;
        const DB::Exception & e;
    };
    const Case cases[] = {{"copy", copied}, {"assignment", assigned}, {"move", moved}};
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.e.message(), "outer");
        EXPECT_EQ(c.e.code(), ErrorCodes::LOGICAL_ERROR);
        ASSERT_NE(c.e.nested(), nullptr);
        EXPECT_NE(c.e.nested(), source_nested);
        EXPECT_EQ(c.e.nested()->message(), "inner");
        EXPECT_EQ(c.e.nested()->code(), ErrorCodes::BAD_ARGUMENTS);
        EXPECT_EQ(c.e.nested()->nested(), nullptr);
        expectEmptyTrace(c.e);
    }
    // Copy and assignment each own a separate nested copy.
    EXPECT_NE(copied.nested(), assigned.nested());
}

TEST(Exception, AssignmentDropsTheOldNested)
{
    DB::Exception target("old", DB::Exception("old inner", ErrorCodes::CANNOT_OPEN_FILE), ErrorCodes::NOT_IMPLEMENTED);
    // Assigning an exception with no nested exception must drop the old one, not keep "old inner".
    target = DB::Exception("plain", ErrorCodes::BAD_ARGUMENTS);
    EXPECT_EQ(target.displayText(), "DB::Exception: plain");
    EXPECT_EQ(target.code(), ErrorCodes::BAD_ARGUMENTS);
    EXPECT_EQ(target.nested(), nullptr);

    // Self-assignment must not release the nested exception before copying it.
    DB::Exception self("outer", DB::Exception("inner", ErrorCodes::BAD_ARGUMENTS), ErrorCodes::LOGICAL_ERROR);
    const DB::Exception & alias = self;
    self = alias;
    EXPECT_EQ(self.message(), "outer");
    ASSERT_NE(self.nested(), nullptr);
    EXPECT_EQ(self.nested()->message(), "inner");
}

/// Clones through the base interface, then rethrows through it and catches as `Expected`.
template <typename Expected>
void expectCloneAndRethrowKeepClass(const Poco::Exception & original, const char * name)
{
    // The clone goes through the Poco base, so typeid checks that clone() produced the dynamic
    // class and not a base-class slice.
    std::unique_ptr<Poco::Exception> clone(original.clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone.get(), &original);
    EXPECT_EQ(typeid(*clone), typeid(original));
    EXPECT_STREQ(clone->name(), name);
    EXPECT_STREQ(clone->className(), name);
    EXPECT_EQ(clone->message(), original.message());
    EXPECT_EQ(clone->code(), original.code());
    ASSERT_NE(clone->nested(), nullptr);
    EXPECT_NE(clone->nested(), original.nested());
    EXPECT_EQ(clone->nested()->message(), original.nested()->message());

    // rethrow() must throw the dynamic class, so a catch for `Expected` sees it with the same
    // message, code and nested text.
    try
    {
        clone->rethrow();
        ADD_FAILURE() << "rethrow() returned";
    }
    catch (const Expected & e)
    {
        // The thrown object is a copy, not the clone itself.
        EXPECT_NE(&e, clone.get());
        EXPECT_EQ(typeid(e), typeid(original));
        EXPECT_STREQ(e.name(), name);
        EXPECT_EQ(e.message(), original.message());
        EXPECT_EQ(e.code(), original.code());
        ASSERT_NE(e.nested(), nullptr);
        EXPECT_EQ(e.nested()->message(), original.nested()->message());
    }
    catch (...)
    {
        ADD_FAILURE() << "rethrow() lost the class " << name;
    }
}

/// Gives a subclass a nested exception by assigning through the base, since only
/// DB::Exception has a constructor that takes one.
template <typename T>
T withNested(T e)
{
    // Assigning through the DB::Exception base replaces message, code and nested exception while
    // leaving the subclass's own fields, such as errno, as they were. Message and code are read
    // back from `e`, so they stay unchanged.
    static_cast<DB::Exception &>(e) = DB::Exception(e.message(), DB::Exception("cause", ErrorCodes::LOGICAL_ERROR), e.code());
    return e;
}

TEST(Exception, CloneAndRethrowKeepTheClass)
{
    {
        SCOPED_TRACE("DB::Exception");
        const DB::Exception e("base", DB::Exception("cause", ErrorCodes::LOGICAL_ERROR), ErrorCodes::BAD_ARGUMENTS);
        expectCloneAndRethrowKeepClass<DB::Exception>(e, "DB::Exception");
    }
    {
        SCOPED_TRACE("DB::ErrnoException");
        const auto e = withNested(DB::ErrnoException("errno", ErrorCodes::CANNOT_OPEN_FILE, EACCES));
        expectCloneAndRethrowKeepClass<DB::ErrnoException>(e, "DB::ErrnoException");

        // The clone and its rethrow are checked again for errno, which the generic helper cannot
        // see.
        std::unique_ptr<DB::Exception> clone(e.clone());
        EXPECT_EQ(dynamic_cast<DB::ErrnoException &>(*clone).getErrno(), EACCES);
        try
        {
            clone->rethrow();
        }
        catch (const DB::ErrnoException & rethrown)
        {
            EXPECT_EQ(rethrown.getErrno(), EACCES);
        }
        catch (...)
        {
            ADD_FAILURE() << "rethrow() lost the class";
        }
    }
    {
        SCOPED_TRACE("DB::NetException");
        const auto e = withNested(DB::NetException("net", ErrorCodes::NETWORK_ERROR));
        expectCloneAndRethrowKeepClass<DB::NetException>(e, "DB::NetException");
        EXPECT_EQ(e.displayText(), "DB::NetException: net");
    }
}

TEST(Exception, SubclassDisplayText)
{
    const DB::ErrnoException errno_exception("Cannot read", ErrorCodes::CANNOT_OPEN_FILE, EIO);
    EXPECT_EQ(errno_exception.displayText(), "DB::ErrnoException: Cannot read");
    EXPECT_STREQ(errno_exception.what(), "Cannot read");
    EXPECT_EQ(errno_exception.getErrno(), EIO);
    // A subclass with an empty message shows its class name alone, just as DB::Exception does.
    EXPECT_EQ(DB::NetException("", ErrorCodes::NETWORK_ERROR).displayText(), "DB::NetException");
}

TEST(Exception, FromPocoException)
{
    const Poco::IOException poco("disk gone", 7);
    // The Poco exception is folded into a plain DB::Exception: its display text becomes the
    // message, its own code 7 is replaced by POCO_EXCEPTION, and no nested exception is kept.
    const DB::Exception e(DB::Exception::CreateFromPoco, poco);
    EXPECT_EQ(e.code(), ErrorCodes::POCO_EXCEPTION);
    EXPECT_EQ(e.message(), poco.displayText());
    EXPECT_EQ(e.nested(), nullptr);
}

TEST(ErrnoToString, Text)
{
    struct Case
    {
        int e;
        const char * text;
    };
    // Numbers with no system text, including negative ones, get "Unknown error N". Errno 0 gets
    // "Success".
    const Case cases[] = {
        {ENOENT, "errno: 2, strerror: No such file or directory"},
        {EINVAL, "errno: 22, strerror: Invalid argument"},
        {0, "errno: 0, strerror: Success"},
        {12345, "errno: 12345, strerror: Unknown error 12345"},
        {-1, "errno: -1, strerror: Unknown error -1"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.e);
        EXPECT_EQ(DB::errnoToString(ErrorCodes::CANNOT_OPEN_FILE, c.e), c.text);
        // The code never enters the text.
        EXPECT_EQ(DB::errnoToString(0, c.e), c.text);
    }
}

TEST(ThrowFromErrno, ThrowsErrnoExceptionWithTheDescription)
{
    struct Case
    {
        int e;
        const char * message;
    };
    // The message is the given text followed by ", " and the errnoToString text for that errno.
    const Case cases[] = {
        {EINVAL, "Cannot clock_gettime., errno: 22, strerror: Invalid argument"},
        {EFAULT, "Cannot clock_gettime., errno: 14, strerror: Bad address"},
        {EPERM, "Cannot clock_gettime., errno: 1, strerror: Operation not permitted"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.e);
        bool caught = false;
        try
        {
            // The message is a temporary: the exception must hold its own copy.
            DB::throwFromErrno(std::string("Cannot clock_gettime."), ErrorCodes::CANNOT_CLOCK_GETTIME, c.e);
        }
        catch (const DB::ErrnoException & e)
        {
            caught = true;
            EXPECT_EQ(e.message(), c.message);
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.displayText(), std::string("DB::ErrnoException: ") + c.message);
            EXPECT_EQ(e.code(), ErrorCodes::CANNOT_CLOCK_GETTIME);
            // This pins the numeric code as well, so the named constant and the thrown code can't
            // drift apart unnoticed.
            EXPECT_EQ(e.code(), 114);
            EXPECT_EQ(e.getErrno(), c.e);
            EXPECT_EQ(e.nested(), nullptr);
        }
        // A throw of any other type would escape the try, and a missing throw would leave `caught`
        // false.
        EXPECT_TRUE(caught) << "no DB::ErrnoException was thrown";
    }
}

TEST(ThrowFromErrno, RealFailedCall)
{
    timespec ts{};
    // The test asserts that clock_gettime fails for this clock id, so errno holds a real error
    // value.
    ASSERT_NE(clock_gettime(1000, &ts), 0);
    // errno is read at once, before any other call can overwrite it.
    const int saved_errno = errno;
    try
    {
        DB::throwFromErrno("Cannot clock_gettime.", ErrorCodes::CANNOT_CLOCK_GETTIME, saved_errno);
    }
    catch (const DB::Exception & e)
    {
        EXPECT_EQ(e.message(), "Cannot clock_gettime., errno: " + std::to_string(saved_errno) + ", strerror: " + std::strerror(saved_errno));
        // Inside the catch, getCurrentExceptionCode classifies the exception being handled and
        // returns its own code.
        EXPECT_EQ(DB::getCurrentExceptionCode(), ErrorCodes::CANNOT_CLOCK_GETTIME);
    }
}

TEST(GetCurrentExceptionCode, ClassifiesTheHandledException)
{
    struct Case
    {
        const char * name;
        std::function<void()> raise;
        int expected;
    };
    // DB::Exception and its subclasses yield their own code, even 0 or POCO_EXCEPTION. Other Poco
    // exceptions map to POCO_EXCEPTION whatever their code, std::exception descendants to
    // STD_EXCEPTION, and anything else to UNKNOWN_EXCEPTION.
    const Case cases[] = {
        {"DB::Exception", [] { throw DB::Exception("x", ErrorCodes::BAD_ARGUMENTS); }, ErrorCodes::BAD_ARGUMENTS},
        {"DB::Exception with code 0", [] { throw DB::Exception("x", 0); }, 0},
        {"DB::Exception with a Poco-like code", [] { throw DB::Exception("x", ErrorCodes::POCO_EXCEPTION); },
         ErrorCodes::POCO_EXCEPTION},
        {"DB::ErrnoException", [] { throw DB::ErrnoException("x", ErrorCodes::CANNOT_OPEN_FILE, EIO); },
         ErrorCodes::CANNOT_OPEN_FILE},
        {"DB::NetException", [] { throw DB::NetException("x", ErrorCodes::NETWORK_ERROR); }, ErrorCodes::NETWORK_ERROR},
        {"subclass of DB::Exception", [] { throw KeeperLikeException("x"); }, ErrorCodes::KEEPER_EXCEPTION},
        {"Poco::Exception", [] { throw Poco::Exception("x", 5); }, ErrorCodes::POCO_EXCEPTION},
        {"Poco::Exception with code 0", [] { throw Poco::IOException("x"); }, ErrorCodes::POCO_EXCEPTION},
        {"std::runtime_error", [] { throw std::runtime_error("x"); }, ErrorCodes::STD_EXCEPTION},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, ErrorCodes::STD_EXCEPTION},
        {"int", [] { throw 42; }, ErrorCodes::UNKNOWN_EXCEPTION},
        {"C string", [] { throw "x"; }, ErrorCodes::UNKNOWN_EXCEPTION},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        bool caught = false;
        try
        {
            c.raise();
        }
        catch (...)
        {
            caught = true;
            EXPECT_EQ(DB::getCurrentExceptionCode(), c.expected);
            // Classifying must leave the handled exception as it was.
            EXPECT_EQ(DB::getCurrentExceptionCode(), c.expected);
        }
        EXPECT_TRUE(caught);
    }
}

TEST(RethrowFirstException, RethrowsTheFirstNonNull)
{
    const auto e1 = std::make_exception_ptr(DB::Exception("first", ErrorCodes::BAD_ARGUMENTS));
    const auto e2 = std::make_exception_ptr(DB::Exception("second", ErrorCodes::LOGICAL_ERROR));
    const auto runtime = std::make_exception_ptr(std::runtime_error("standard"));

    struct Case
    {
        const char * name;
        std::vector<std::exception_ptr> exceptions;
        const char * expected;
    };
    // Null entries are skipped, and the first non-null one is rethrown whatever its type, even
    // when a later entry is a DB::Exception.
    const Case cases[] = {
        {"null first", {nullptr, e1, e2}, "first"},
        {"first of two", {e2, e1}, "second"},
        {"last after nulls", {nullptr, nullptr, e2}, "second"},
        {"another kind", {nullptr, runtime, e1}, "standard"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            DB::rethrowFirstException(c.exceptions);
            ADD_FAILURE() << "returned";
        }
        catch (const std::exception & e)
        {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }

    try
    {
        // Catching as DB::Exception shows that the rethrow keeps the class and code of the stored
        // exception.
        DB::rethrowFirstException({nullptr, e1, e2});
    }
    catch (const DB::Exception & e)
    {
        EXPECT_EQ(e.code(), ErrorCodes::BAD_ARGUMENTS);
    }
}

TEST(RethrowFirstException, ReturnsWhenThereIsNone)
{
    // With no entries, or only null ones, rethrowFirstException returns normally.
    EXPECT_NO_THROW(DB::rethrowFirstException({}));
    EXPECT_NO_THROW(DB::rethrowFirstException({nullptr}));
    EXPECT_NO_THROW(DB::rethrowFirstException({nullptr, nullptr}));
}

}
