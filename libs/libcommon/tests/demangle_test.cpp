#include <common/demangle.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(Demangle, MangledNamesBecomeReadable)
{
    struct Case
    {
        const char * mangled;
        const char * readable;
    };
    const Case cases[] = {
        {"_ZSt9terminatev", "std::terminate()"},
        {"_Z3fooi", "foo(int)"},
        {"_ZN2DB9ExceptionD2Ev", "DB::Exception::~Exception()"},
        {"_ZNKSt6vectorIiSaIiEE4sizeEv", "std::vector<int, std::allocator<int> >::size() const"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.mangled);
        // A stale status from an earlier call must not survive a success.
        int status = -7;
        EXPECT_EQ(demangle(c.mangled, status), c.readable);
        EXPECT_EQ(status, 0);
    }
}

TEST(Demangle, NamesThatDoNotDemangleComeBackUnchanged)
{
    // C symbols as backtrace_symbols reports them, a truncated mangled prefix, and nothing at all.
    for (const char * name : {"abort", "__getpid", "main", "_Z", "_ZN2DB", ""})
    {
        SCOPED_TRACE(name);
        int status = 0;
        EXPECT_EQ(demangle(name, status), name);
        EXPECT_NE(status, 0);
    }
}

}
