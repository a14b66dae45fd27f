#include <Common/Exception.h>
#include <IO/ReadBufferFromFileDescriptor.h>
#include <IO/WriteBufferFromFileDescriptor.h>
#include <IO/WriteBufferValidUTF8.h>
#include <IO/copyData.h>

#include <csignal>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace DB::ErrorCodes
{
extern const int BAD_ARGUMENTS;
}

namespace
{

/// Whether standard output is the regular file that standard input still has bytes to read in.
/// Output there may land on input not read yet, whatever its offset: at once in append mode or at
/// or past the input's offset, so that glyfix reads back what it wrote and the file grows without
/// bound; behind the input's offset as soon as replacements (three bytes for one) let it overtake
/// the input. Input already at its end is harmless: nothing is read, nothing is written.
bool inputIsOutput()
{
    struct stat in;
    struct stat out;
    if (fstat(STDIN_FILENO, &in) != 0 || fstat(STDOUT_FILENO, &out) != 0)
        return false;
    if (!S_ISREG(out.st_mode) || in.st_dev != out.st_dev || in.st_ino != out.st_ino)
        return false;
    const off_t unread_from = lseek(STDIN_FILENO, 0, SEEK_CUR);
    return unread_from >= 0 && unread_from < in.st_size;
}

}

/// Copies standard input to standard output, replacing each run of invalid UTF-8 by U+FFFD.
/// A failure to read or write is reported on standard error with exit status 1: output is
/// never lost silently. So is output into the file that input is still read from, before any of
/// it is written.
int main(int, char **)
{
    /// A reader that went away is reported like any other failed write.
    signal(SIGPIPE, SIG_IGN);

    try
    {
        if (inputIsOutput())
            throw DB::Exception("Input file is output file", DB::ErrorCodes::BAD_ARGUMENTS);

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
