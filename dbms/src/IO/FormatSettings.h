#pragma once

namespace DB
{

/// How text formats are read; callers fill it, readers take it as it is.
struct FormatSettings
{
    struct CSV
    {
        char delimiter = ',';
        bool allow_single_quotes = true;
        bool allow_double_quotes = true;
        bool empty_as_default = false;
    };

    CSV csv;
};

}
