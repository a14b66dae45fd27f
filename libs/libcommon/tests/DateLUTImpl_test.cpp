#include <common/DateLUTImpl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <tuple>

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

/// Without its file the C library would quietly use UTC for the zone.
bool hasZoneFile(const char * tz)
{
    return std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / tz);
}

tm localTime(time_t t)
{
    tm fields{};
    localtime_r(&t, &fields);
    return fields;
}

auto wallClock(const tm & fields)
{
    return std::tuple(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
}

std::string describe(time_t t)
{
    const tm fields = localTime(t);
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %z", &fields);
    return std::to_string(t) + " (" + text + ")";
}

/// Sao Paulo's clocks went from 00:00 to 01:00 on 2018-11-04: the day begins at 01:00, and its
/// times count from there at the new offset.
TEST(DateLUTImplTest, DayWhoseMidnightIsSkipped)
{
    if (!hasZoneFile("America/Sao_Paulo"))
        GTEST_SKIP() << "no zone file for America/Sao_Paulo";
    const auto table = tableOf("America/Sao_Paulo");

    EXPECT_EQ(table->getValues(17839).date, 1541300400);
    EXPECT_EQ(table->makeDateTime(2018, 11, 4, 1, 0, 0), 1541300400);
    EXPECT_EQ(table->makeDateTime(2018, 11, 4, 12, 0, 0), 1541340000);
    EXPECT_EQ(table->makeDateTime(2018, 11, 4, 23, 59, 59), 1541383199);
    EXPECT_EQ(table->makeDateTime(2018, 11, 5, 0, 0, 0), 1541383200);
}

struct ZoneCase
{
    const char * tz;
    /// Half an hour where the zone's clocks move by 30 minutes.
    time_t step;
};

const ZoneCase zone_cases[] = {
    /// Clocks moving at local midnight.
    {"America/Sao_Paulo", 3600},
    {"Africa/Cairo", 3600},
    {"Asia/Tehran", 1800},
    {"Australia/Lord_Howe", 1800},
    /// Clocks moving at night, or never.
    {"Europe/Berlin", 3600},
    {"America/New_York", 3600},
    {"UTC", 3600},
};

void PrintTo(const ZoneCase & zone, std::ostream * out)
{
    *out << zone.tz;
}

class DateLUTImplZoneTest : public testing::TestWithParam<ZoneCase>
{
};

INSTANTIATE_TEST_SUITE_P(Zones, DateLUTImplZoneTest, testing::ValuesIn(zone_cases),
                         [](const testing::TestParamInfo<ZoneCase> & param_info)
                         {
                             std::string name = param_info.param.tz;
                             std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                             return name;
                         });

/// Every local time on the hour (or half hour) from 1970 to 2037 that the zone's clocks show reads
/// back as an instant at which they show it; an ambiguous one may read as either of its instants.
TEST_P(DateLUTImplZoneTest, EveryLocalTimeReadsAsTheZonesInstant)
{
    const ZoneCase & zone = GetParam();
    if (!hasZoneFile(zone.tz))
        GTEST_SKIP() << "no zone file for " << zone.tz;
    const auto table = tableOf(zone.tz);

    constexpr time_t start_of_2038 = 2145916800;
    for (time_t t = 0; t < start_of_2038; t += zone.step)
    {
        const tm local = localTime(t);
        if (local.tm_year < 70)
            continue;
        const time_t read = table->makeDateTime(static_cast<UInt16>(local.tm_year + 1900), static_cast<UInt8>(local.tm_mon + 1),
                                                static_cast<UInt8>(local.tm_mday), static_cast<UInt8>(local.tm_hour),
                                                static_cast<UInt8>(local.tm_min), static_cast<UInt8>(local.tm_sec));
        if (read != t)
        {
            ASSERT_EQ(wallClock(localTime(read)), wallClock(local))
                << zone.tz << ": the local time of " << describe(t) << " reads as " << describe(read);
        }
    }
}

}
