#include <Common/Exception.h>
#include <IO/ReadBufferFromFileDescriptor.h>
#include <IO/WriteBufferFromFileDescriptor.h>
#include <IO/WriteBufferValidUTF8.h>
#include <IO/copyData.h>

#include <csignal>
#include <iostream>
#include <unistd.h>

/// Copies standard input to standard output, replacing each run of invalid UTF-8 by U+FFFD.
/// A failure to read or write is reported on standard error with exit status 1: output is
/// never lost silently.
int main(int, char **)
{
    /// A reader that went away is reported like any other failed write.
    signal(SIGPIPE, SIG_IGN);

    try
    {
        DB::ReadBufferFromFileDescriptor in(STDIN_FILENO);
        DB::WriteBufferFromFileDescriptor out(STDOUT_FILENO);
        DB::WriteBufferValidUTF8 utf8(out, true, "\xEF\xBF\xBD", DB::WriteBufferValidUTF8::DEFAULT_SIZE);

        DB::copyData(in, utf8);
        utf8.finalize();
        out.next();
    }
    catch (...)
    {
        std::cerr << "glyfix: " << DB::getCurrentExceptionMessage(false) << std::endl;
        return 1;
    }

    return 0;
}
