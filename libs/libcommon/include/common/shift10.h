#pragma once

#include <common/Types.h>

/// Decimal scaling: x × 10^exponent, computed in the 80-bit extended type from a table of
/// correctly rounded powers of ten and rounded once to the result type. Exponents below -323
/// give a zero (x × 0), exponents above 308 give x × +∞. Integers convert to the extended type
/// exactly. Pure functions over a constant table; any thread may call them.

double shift10(double x, int exponent);
float shift10(float x, int exponent);

double shift10(UInt64 x, int exponent);
double shift10(Int64 x, int exponent);
