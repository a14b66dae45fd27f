#pragma once

#include <common/Types.h>

/// A calendar date as written, year, month and day; nothing checks that the month or the day
/// exists. A plain value.
class LocalDate
{
public:
    LocalDate(UInt16 year_, UInt8 month_, UInt8 day_) : m_year(year_), m_month(month_), m_day(day_) {}

    UInt16 year() const { return m_year; }
    UInt8 month() const { return m_month; }
    UInt8 day() const { return m_day; }

    bool operator==(const LocalDate &) const = default;

private:
    UInt16 m_year;
    UInt8 m_month;
    UInt8 m_day;
};
