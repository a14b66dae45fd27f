#include <common/DateLUTImpl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>

namespace
{

/// A table of the zone `tz`, which becomes the process's zone.
std::unique_ptr<DateLUTImpl> tableOf(const char * tz)
{
    setenv("TZ", tz, 1);
    return std::make_unique<DateLUTImpl>();
}

TEST(DateLUTImplTest, UtcMatchesTimegm)
{
    const auto table = tableOf("UTC");
    EXPECT_EQ(table->getTimeZone(), "UTC");

    std::mt19937 rng(7);
    for (int i = 0; i < 100000; ++i)
    {
        tm fields{};
        fields.tm_year = static_cast<int>(70 + rng() % 136);
        fields.tm_mon = static_cast<int>(rng() % 12);
        fields.tm_mday = static_cast<int>(1 + rng() % 28);
        fields.tm_hour = static_cast<int>(rng() % 24);
        fields.tm_min = static_cast<int>(rng() % 60);
        fields.tm_sec = static_cast<int>(rng() % 60);
        tm copy = fields;
        EXPECT_EQ(table->makeDateTime(static_cast<UInt16>(fields.tm_year + 1900), static_cast<UInt8>(fields.tm_mon + 1),
                                      static_cast<UInt8>(fields.tm_mday), static_cast<UInt8>(fields.tm_hour),
                                      static_cast<UInt8>(fields.tm_min), static_cast<UInt8>(fields.tm_sec)),
                  timegm(&copy));
    }

    const DateLUTImpl::Values & leap_day = table->getValues(19782);
    EXPECT_EQ(leap_day.date, 19782 * 86400);
    EXPECT_EQ(leap_day.year, 2024);
    EXPECT_EQ(leap_day.month, 2);
    EXPECT_EQ(leap_day.day_of_month, 29);
    EXPECT_EQ(leap_day.day_of_week, 4);
    EXPECT_EQ(leap_day.days_in_month, 29);
    EXPECT_EQ(leap_day.amount_of_offset_change, 0);

    /// Past the end of a month the day runs on; outside the table, or with a month or day that
    /// cannot be, it is 1970-01-01.
    EXPECT_EQ(table->makeDateTime(2015, 2, 30, 0, 0, 0), 1425254400);
    EXPECT_EQ(table->makeDateTime(2015, 4, 31, 0, 0, 0), table->makeDateTime(2015, 5, 1, 0, 0, 0));
    EXPECT_EQ(table->makeDateTime(1969, 12, 31, 1, 0, 0), 3600);
    EXPECT_EQ(table->makeDateTime(2106, 1, 1, 0, 0, 1), 1);
    EXPECT_EQ(table->makeDateTime(2015, 13, 1, 0, 0, 0), 0);
    EXPECT_EQ(table->makeDateTime(2015, 1, 32, 0, 0, 0), 0);
    EXPECT_EQ(table->makeDateTime(2015, 1, 0, 0, 0, 0), 0);
}

/// A zone with clock changes: the days of the changes know when and by how much, and local times
/// on either side of a change count from the offset then in force.
TEST(DateLUTImplTest, DaysWithClockChanges)
{
    const auto table = tableOf("Europe/Berlin");

    /// 2021-03-28: 02:00 CET becomes 03:00 CEST.
    const DateLUTImpl::Values & spring = table->getValues(18714);
    EXPECT_EQ(spring.date, 1616886000);
    EXPECT_EQ(spring.amount_of_offset_change, 3600);
    EXPECT_EQ(spring.time_at_offset_change, 7200u);
    EXPECT_EQ(table->makeDateTime(2021, 3, 28, 1, 30, 0), 1616891400);
    EXPECT_EQ(table->makeDateTime(2021, 3, 28, 3, 0, 0), 1616893200);
    /// A time the clocks skip counts from the new offset.
    EXPECT_EQ(table->makeDateTime(2021, 3, 28, 2, 30, 0), 1616891400);

    /// 2021-10-31: 03:00 CEST becomes 02:00 CET; a repeated time is its first occurrence.
    const DateLUTImpl::Values & autumn = table->getValues(18931);
    EXPECT_EQ(autumn.date, 1635631200);
    EXPECT_EQ(autumn.amount_of_offset_change, -3600);
    EXPECT_EQ(autumn.time_at_offset_change, 10800u);
    EXPECT_EQ(table->makeDateTime(2021, 10, 31, 2, 30, 0), 1635640200);
    EXPECT_EQ(table->makeDateTime(2021, 10, 31, 3, 30, 0), 1635647400);

    /// Away from the changes, every hour of a year agrees with mktime.
    for (int day = 0; day < 365; ++day)
        for (int hour = 0; hour < 24; ++hour)
        {
            tm fields{};
            fields.tm_year = 121;
            fields.tm_mday = 1 + day;
            fields.tm_hour = hour;
            fields.tm_isdst = -1;
            const time_t expected = mktime(&fields);
            tm before{};
            tm after{};
            const time_t hour_before = expected - 3600;
            const time_t hour_after = expected + 3600;
            localtime_r(&hour_before, &before);
            localtime_r(&hour_after, &after);
            if (before.tm_gmtoff != after.tm_gmtoff)
                continue;
            EXPECT_EQ(table->makeDateTime(2021, static_cast<UInt8>(fields.tm_mon + 1), static_cast<UInt8>(fields.tm_mday),
                                          static_cast<UInt8>(hour), 0, 0),
                      expected)
                << "2021 day " << day << " hour " << hour;
        }

    setenv("TZ", "UTC", 1);
    tzset();
}

}
