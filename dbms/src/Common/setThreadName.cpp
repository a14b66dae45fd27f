/*
 * Sets and reads the calling thread's kernel name through prctl, turning a refusal into an errno
 * exception.
 */
#include <Common/setThreadName.h>

#include <Common/Exception.h>

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace DB::ErrorCodes
{
    extern const int PTHREAD_ERROR;
}

void setThreadName(const char * name)
{
    if (0 != prctl(PR_SET_NAME, name, 0, 0, 0))
        DB::throwFromErrno("Cannot set thread name with prctl(PR_SET_NAME, ...)", DB::ErrorCodes::PTHREAD_ERROR, errno);
}

std::string getThreadName()
{
    // The kernel writes at most 16 bytes, the last one a zero byte.
    std::string name(16, '\0');
    if (0 != prctl(PR_GET_NAME, name.data(), 0, 0, 0))
        DB::throwFromErrno("Cannot get thread name with prctl(PR_GET_NAME)", DB::ErrorCodes::PTHREAD_ERROR, errno);
    // Cuts the string at the first zero byte, so it holds the name rather than the rest of the
    // 16-byte zero-filled buffer.
    name.resize(std::strlen(name.data()));
    return name;
}
