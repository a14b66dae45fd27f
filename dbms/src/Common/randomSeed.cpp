/*
 * Mixes the calling thread's processor time, the process id and the address of a local variable
 * through SipHash into 64 bits. Threads or processes started together still differ in at least one
 * of these inputs.
 */
#include <Common/randomSeed.h>

#include <Common/Exception.h>
#include <Common/SipHash.h>

#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace DB::ErrorCodes
{
    extern const int CANNOT_CLOCK_GETTIME;
}

UInt64 randomSeed()
{
    struct timespec times;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &times))
        DB::throwFromErrno("Cannot clock_gettime.", DB::ErrorCodes::CANNOT_CLOCK_GETTIME, errno);

    // 28 bytes: nanoseconds and seconds (8 each), the process id (4), the address (8).
    SipHash hash;
    hash.update(static_cast<UInt64>(times.tv_nsec));
    hash.update(static_cast<UInt64>(times.tv_sec));
    hash.update(static_cast<Int32>(getpid()));
    hash.update(reinterpret_cast<UInt64>(&times));
    return hash.get64();
}
