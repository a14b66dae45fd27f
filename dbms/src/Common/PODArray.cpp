/*
 * Defines the block of zeros that arrays without storage point just past.
 */
#include <Common/PODArray.h>

namespace DB
{

alignas(64) const char EmptyPODArray[EmptyPODArraySize]{};

}
