#pragma once

#include <common/Types.h>

/// A seed for random generators that differs between threads, processes and calls: any thread may
/// call it.

/// Returns SipHash-2-4 (zero key) of the calling thread's processor time, the process id and a
/// stack address. Throws DB::ErrnoException (CANNOT_CLOCK_GETTIME) when the clock cannot be read.
UInt64 randomSeed();
