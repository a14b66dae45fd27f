#pragma once

#include <IO/ReadBuffer.h>

#include <string>

namespace DB
{

class Exception;

/// Reads an exception record - Int32 code, then the name, the message and the stack trace as
/// binary strings, then a flag byte that, when non-zero, is followed by the nested record - and
/// assigns to `e` a DB::Exception with the record's code and nested exceptions, whose message says
/// where it came from: "`additional_message`. name. message." (without the name when it is
/// "DB::Exception"), then " Stack trace:\n\n" and the trace when there is one. A chain of more
/// than 100 nested records throws TOO_DEEP_RECURSION. On failure `e` is unchanged and what was
/// consumed stays consumed.
void readException(Exception & e, ReadBuffer & buf, const std::string & additional_message);

/// Reads a record as above and throws it as a DB::Exception.
[[noreturn]] void readAndThrowException(ReadBuffer & buf, const std::string & additional_message);

}
