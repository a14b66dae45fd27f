#pragma once

#include <common/Types.h>

namespace DB
{

/// A 128-bit unsigned value as two halves; no arithmetic.
struct UInt128
{
    UInt64 low = 0;
    UInt64 high = 0;

    bool operator==(const UInt128 &) const = default;
};

}
