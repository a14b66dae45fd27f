#pragma once

#include <IO/FormatSettings.h>
#include <IO/ReadBuffer.h>

#include <string>

namespace DB
{

/// One field of comma-separated values: quoted (a doubled quote stands for one, no escapes) or
/// unquoted up to the delimiter or a line end, without its trailing spaces and tabs. The
/// delimiter or line end after the field stays unread. An unterminated quoted field ends at the end
/// of the input without error; only an input that is already at its end throws
/// ATTEMPT_TO_READ_AFTER_EOF. Sinks: String and PaddedPODArray<UInt8>.
template <typename Vector>
void readCSVStringInto(Vector & s, ReadBuffer & buf, const FormatSettings::CSV & settings);

void readCSVString(std::string & s, ReadBuffer & buf, const FormatSettings::CSV & settings);

}
