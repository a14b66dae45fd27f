#pragma once

#include <common/Types.h>

#include <array>
#include <ctime>
#include <string>
#include <vector>

/// Days since 1970-01-01.
using DayNum = UInt16;

/// A day table for one time zone: for each of 65536 days from 1970-01-01, when the day starts
/// and how its clock offset changes, so that local calendar fields turn into seconds since the
/// epoch by lookups alone. Built once from the C library's zone data; read-only afterwards, so
/// any number of threads may share one. About 1 MiB.
class DateLUTImpl
{
public:
    /// The table of the process's time zone, the one localtime_r uses (the TZ environment
    /// variable, else the system's zone).
    DateLUTImpl();

    DateLUTImpl(const DateLUTImpl &) = delete;
    DateLUTImpl & operator=(const DateLUTImpl &) = delete;

    static constexpr size_t DATE_LUT_SIZE = 0x10000;
    static constexpr UInt16 DATE_LUT_MIN_YEAR = 1970;
    static constexpr UInt16 DATE_LUT_MAX_YEAR = 2105;
    static constexpr size_t DATE_LUT_YEARS = DATE_LUT_MAX_YEAR - DATE_LUT_MIN_YEAR + 1;

    struct Values
    {
        /// The first second of the day. Signed: east of Greenwich, 1970-01-01 begins before the epoch.
        time_t date;
        UInt16 year;
        UInt8 month;
        UInt8 day_of_month;
        /// 1 for Monday to 7 for Sunday.
        UInt8 day_of_week;
        UInt8 days_in_month;
        /// By how much the offset from UTC grows during the day (negative when clocks go back),
        /// and when, in seconds after the start of the day; both 0 on an ordinary day. A day that
        /// begins after 00:00, its midnight skipped, grows at its start by the time skipped.
        Int16 amount_of_offset_change;
        UInt32 time_at_offset_change;
    };

    /// The local time year-month-day hour:minute:second. A date outside 1970-2105, a month
    /// outside 1-12 or a day outside 1-31 stands for 1970-01-01; a day beyond the end of its month
    /// runs on into the next. On a day whose clock changes, a time at or after the change counts
    /// from the new offset.
    time_t makeDateTime(UInt16 year, UInt8 month, UInt8 day_of_month, UInt8 hour, UInt8 minute, UInt8 second) const
    {
        const Values & values = lut[makeDayNum(year, month, day_of_month)];
        time_t time_offset = hour * 3600 + minute * 60 + second;
        if (time_offset >= values.time_at_offset_change)
            time_offset -= values.amount_of_offset_change;
        return values.date + time_offset;
    }

    const Values & getValues(DayNum day) const { return lut[day]; }
    const std::string & getTimeZone() const { return time_zone; }

private:
    DayNum makeDayNum(UInt16 year, UInt8 month, UInt8 day_of_month) const
    {
        if (year < DATE_LUT_MIN_YEAR || year > DATE_LUT_MAX_YEAR || month < 1 || month > 12 || day_of_month < 1
            || day_of_month > 31)
            return DayNum(0);
        return DayNum(years_months_lut[(year - DATE_LUT_MIN_YEAR) * 12 + month - 1] + day_of_month - 1);
    }

    std::vector<Values> lut;
    /// The first day of each year, and of each month of each year.
    std::array<DayNum, DATE_LUT_YEARS> years_lut;
    std::array<DayNum, DATE_LUT_YEARS * 12> years_months_lut;

    time_t offset_at_start_of_epoch;
    bool offset_is_whole_number_of_hours_everytime;
    std::string time_zone;
};
