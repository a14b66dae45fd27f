#include <common/DateLUTImpl.h>

#include <cstdlib>

namespace
{

constexpr time_t seconds_per_day = 86400;

tm localTime(time_t t)
{
    tm result{};
    localtime_r(&t, &result);
    return result;
}

/// Whether the local date at `t` is `day` (as a UTC calendar date) or later.
bool reachedDay(time_t t, const tm & day)
{
    const tm local = localTime(t);
    return local.tm_year != day.tm_year ? local.tm_year > day.tm_year : local.tm_yday >= day.tm_yday;
}

/// The first second whose local date is the UTC calendar date at `utc_midnight`. Local midnight
/// is usually `utc_midnight` less the offset in force at that moment; when a clock change makes
/// that guess wrong (midnight skipped or repeated), the first second of the day is searched for.
time_t localStartOfDay(time_t utc_midnight)
{
    tm day{};
    gmtime_r(&utc_midnight, &day);

    const time_t guess = utc_midnight - localTime(utc_midnight - localTime(utc_midnight).tm_gmtoff).tm_gmtoff;
    if (reachedDay(guess, day) && !reachedDay(guess - 1, day))
        return guess;

    /// No zone is more than 26 hours from UTC.
    time_t low = utc_midnight - 26 * 3600;
    time_t high = utc_midnight + 26 * 3600;
    while (low < high)
    {
        const time_t middle = low + (high - low) / 2;
        if (reachedDay(middle, day))
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

/// The first second in (begin, end) whose offset differs from the one at `begin`.
time_t offsetChange(time_t begin, time_t end)
{
    const long offset = localTime(begin).tm_gmtoff;
    time_t low = begin + 1;
    time_t high = end;
    while (low < high)
    {
        const time_t middle = low + (high - low) / 2;
        if (localTime(middle).tm_gmtoff != offset)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

UInt8 daysInMonth(int year, int month)
{
    static constexpr UInt8 days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return static_cast<UInt8>(days[month - 1] + (month == 2 && isLeapYear(year)));
}

}

DateLUTImpl::DateLUTImpl() : lut(DATE_LUT_SIZE)
{
    tzset();
    const char * tz = std::getenv("TZ");
    time_zone = tz && *tz ? tz : "localtime";

    offset_at_start_of_epoch = localTime(0).tm_gmtoff;
    offset_is_whole_number_of_hours_everytime = true;

    time_t start = localStartOfDay(0);
    for (size_t day = 0; day < DATE_LUT_SIZE; ++day)
    {
        const time_t utc_midnight = static_cast<time_t>(day) * seconds_per_day;
        const time_t next_start = localStartOfDay(utc_midnight + seconds_per_day);

        tm date{};
        gmtime_r(&utc_midnight, &date);
        const int year = date.tm_year + 1900;
        const int month = date.tm_mon + 1;

        Values & values = lut[day];
        values.date = start;
        values.year = static_cast<UInt16>(year);
        values.month = static_cast<UInt8>(month);
        values.day_of_month = static_cast<UInt8>(date.tm_mday);
        values.day_of_week = static_cast<UInt8>(date.tm_wday == 0 ? 7 : date.tm_wday);
        values.days_in_month = daysInMonth(year, month);

        const tm first_second = localTime(start);
        const long offset_at_start = first_second.tm_gmtoff;
        const long offset_at_end = localTime(next_start - 1).tm_gmtoff;
        /// When the clocks skipped midnight the day's first second reads 01:00 (or 00:30) rather
        /// than 00:00; that lateness is the change by which every time of the day is counted.
        const long skipped = first_second.tm_hour * 3600 + first_second.tm_min * 60 + first_second.tm_sec;
        if (skipped != 0)
        {
            values.amount_of_offset_change = static_cast<Int16>(skipped);
            values.time_at_offset_change = 0;
        }
        else
        {
            values.amount_of_offset_change = static_cast<Int16>(offset_at_end - offset_at_start);
            values.time_at_offset_change
                = offset_at_end == offset_at_start ? 0 : static_cast<UInt32>(offsetChange(start, next_start) - start);
        }
        if (offset_at_start % 3600 != 0)
            offset_is_whole_number_of_hours_everytime = false;

        if (year <= DATE_LUT_MAX_YEAR && date.tm_mday == 1)
        {
            const size_t year_index = static_cast<size_t>(year - DATE_LUT_MIN_YEAR);
            years_months_lut[year_index * 12 + static_cast<size_t>(month - 1)] = static_cast<DayNum>(day);
            if (month == 1)
                years_lut[year_index] = static_cast<DayNum>(day);
        }
        start = next_start;
    }
}
