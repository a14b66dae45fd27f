#pragma once

#include <csignal>
#include <sys/resource.h>

namespace test_support
{

/// Limits the files this process, and every program it starts meanwhile, writes to `bytes` while
/// it lives, with SIGXFSZ ignored: a write past the limit then fails with EFBIG, as on a full
/// disk. The limit holds for the whole process: keep it around the calls that are to fail.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();

    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit & operator=(const FileSizeLimit &) = delete;

private:
    rlimit saved_limit = {};
    struct sigaction saved_action = {};
};

}
