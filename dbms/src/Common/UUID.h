#pragma once

#include <Common/UInt128.h>

#include <common/StrongTypedef.h>

namespace DB
{

struct UUIDTag
{
};

/// The first 8 bytes of the text form, read big-endian, in `low`; the last 8 in `high`.
using UUID = StrongTypedef<UInt128, UUIDTag>;

}
