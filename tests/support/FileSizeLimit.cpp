/*
 * Lowers the soft RLIMIT_FSIZE and ignores SIGXFSZ, so a write past the limit fails with EFBIG
 * instead of killing the process. Both former settings are saved and the destructor restores them.
 */
#include <support/FileSizeLimit.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace test_support
{

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    if (::getrlimit(RLIMIT_FSIZE, &saved_limit) != 0)
        throw std::system_error(errno, std::generic_category(), "getrlimit");
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &saved_action) != 0)
        throw std::system_error(errno, std::generic_category(), "sigaction");
    rlimit limit = saved_limit;
    // Capped at the hard limit, since setting the soft limit above it fails.
    limit.rlim_cur = std::min(bytes, saved_limit.rlim_max);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
    {
        // errno is saved before sigaction can change it, and the old signal action is put back so
        // that a failure leaves nothing changed.
        const int saved_errno = errno;
        ::sigaction(SIGXFSZ, &saved_action, nullptr);
        throw std::system_error(saved_errno, std::generic_category(), "setrlimit");
    }
}

FileSizeLimit::~FileSizeLimit()
{
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    ::sigaction(SIGXFSZ, &saved_action, nullptr);
}

}
