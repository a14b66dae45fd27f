#pragma once

#include <IO/ReadBuffer.h>

#include <common/StringRef.h>

#include <string>

namespace DB
{

/// A JSON string literal, both quotes consumed, its escape sequences decoded to UTF-8; other bytes
/// are copied unchanged (no UTF-8 validation). With ReturnType void a failure throws
/// CANNOT_PARSE_QUOTED_STRING or CANNOT_PARSE_ESCAPE_SEQUENCE; with bool it returns false and
/// throws nothing of its own. Either way what was consumed and appended stays.
/// Sinks: String, PaddedPODArray<UInt8> (both forms) and NullSink (throwing form).
template <typename Vector, typename ReturnType = void>
ReturnType readJSONStringInto(Vector & s, ReadBuffer & buf);

void readJSONString(std::string & s, ReadBuffer & buf);

/// Consumes one JSON value of any kind starting at the position (no whitespace before it) and
/// stores nothing. Failures of its own throw INCORRECT_DATA with a message that names
/// `name_of_field`; arrays and objects nested deeper than 1000 levels are refused that way too.
void skipJSONField(ReadBuffer & buf, const StringRef & name_of_field);

}
