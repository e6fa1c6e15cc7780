// Month and week calendars, a date table from the clock or a page's text,
// and moving that date by years, months and days. Dates are local time of
// the server's zone, through mktime and localtime.

#include <climits>
#include <ctime>
#include <memory>
#include <string>

#include "driver/diagnose.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "tables/table.h"

namespace {

constexpr long long DAY = 86400;

bool is_leap(long long year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(int month, long long year) {
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && is_leap(year) ? 29 : DAYS[month];
}

// A record with every field 0 (daylight saving off) but these, converted
// with mktime, which also normalises it. False when the year does not fit
// the record or the conversion fails.
bool make_time(long long year, int month, int day, int hour, time_t& t, tm& record) {
    const long long tm_year = year - 1900;
    if (tm_year < INT_MIN || tm_year > INT_MAX) return false;
    record = tm{};
    record.tm_year = static_cast<int>(tm_year);
    record.tm_mon = month;
    record.tm_mday = day;
    record.tm_hour = hour;
    t = mktime(&record);
    return t != static_cast<time_t>(-1);
}

int clamped_month(std::string_view arg) {
    int m = str_to_int(arg);
    return (m < 1 ? 1 : m > 12 ? 12 : m) - 1;
}

// Weekday as a column: Monday first, or Sunday first.
int week_position(int wday, bool sunday_first) { return sunday_first ? wday : (wday + 6) % 7; }

/*
** ^calendar[month;year;month], ^calendar[montheng;...]: the current table
** becomes the month's weeks, seven cells a row, each the day as two digits
** or empty outside the month; weeks start on Monday, on Sunday with "eng".
** ^calendar[week;year;month;day], ^calendar[weekeng;...]: the current
** table becomes the seven days of that day's week, columns year, month,
** day, weekday (the position in the week). Another kind does nothing.
**
** Day 1 is placed at noon: in a zone whose daylight saving is negative
** (Europe/Dublin keeps winter time as its saving time) midnight with saving
** off falls on the day before and would shift the whole grid.
*/
void op_calendar(Args& a, std::string& out) {
    const std::string_view kind = a[0];
    const bool month_form = str_starts(kind, "month");
    if (!month_form && !str_starts(kind, "week")) return;
    const bool sunday_first = str_ends(kind, "eng");
    tables().drop_current();
    const long long year = str_to_int(a[1]);
    const int month = clamped_month(a[2]);
    time_t t;
    tm record, local;
    if (!make_time(year, month, month_form ? 1 : str_to_int(a[3]), month_form ? 12 : 18, t,
                   record) ||
        localtime_r(&t, &local) == nullptr) {
        page_error(out, "[calendar: bad input date]");
        return;
    }
    const int position = week_position(local.tm_wday, sunday_first);
    std::string text;
    if (month_form) {
        const int length = days_in_month(month, year);
        for (int day = 1 - position; day <= length;) {
            for (int cell = 0; cell < 7; ++cell, ++day) {
                if (day >= 1 && day <= length) text += str_format("%0*d", 2, day);
                text.push_back('\t');
            }
            text.push_back('\n');
        }
        tables().store(std::make_unique<table>(text));
        return;
    }
    text = "year\tmonth\tday\tweekday\n";
    t -= position * DAY;
    for (int i = 0; i < 7; ++i, t += DAY) {
        if (localtime_r(&t, &local) == nullptr) {
            page_error(out, "[calendar: bad input date]");
            return;
        }
        text += str_format("%04lld\t%02d\t%02d\t%02d\n", local.tm_year + 1900LL, local.tm_mon + 1,
                           local.tm_mday, i);
    }
    tables().store(std::make_unique<table_named>(text));
}

// The one-row date table of loadtimestamp and dateoffset.
void store_date(long long year, int month, int day, int hour, int minute) {
    std::string text = "year\tmonth\tday\thour\tmin\n" +
                       str_format("%04lld\t%02d\t%02d\t%02d\t%02d", year, month, day, hour, minute);
    tables().drop_current();
    tables().store(std::make_unique<table_named>(text));
}

/*
** ^loadtimestamp[], ^loadtimestamp[year.month.day hour:minute]: the current
** table becomes the date, columns year, month, day, hour, min: the clock's
** local time with the fields the text gives put in, as written. The text
** may stop after any field; the rest then stays the clock's. With more
** than one argument the text is not read.
*/
void op_loadtimestamp(Args& a, std::string& out) {
    time_t now = time(nullptr);
    tm local;
    if (localtime_r(&now, &local) == nullptr) {
        page_error(out, "[loadtimestamp: bad input date]");
        return;
    }
    long long year = local.tm_year + 1900LL;
    int field[4] = {local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
    if (a.argc == 1 && !a[0].empty()) {
        Cursor cur(a[0]);
        std::string_view piece;
        const char separators[5] = {'.', '.', ' ', ':', '\0'};
        for (int i = 0; i < 5 && str_take(cur, separators[i], piece); ++i) {
            if (i == 0) year = str_to_int(piece);
            else field[i - 1] = str_to_int(piece);
        }
    }
    store_date(year, field[0], field[1], field[2], field[3]);
}

/*
** ^dateoffset[years;months;days]: the date in the current table's current
** row (cells year, month, day) moved, into a new date table that keeps the
** row's hour and min cells. A month is a number of days: the length of the
** date's month, or of the month before it when going back. Nothing without
** a current table.
*/
void op_dateoffset(Args& a, std::string& out) {
    const table* current = tables().current_table();
    if (current == nullptr) return;
    const long long years = str_to_int(a[0]);
    const long long months = str_to_int(a[1]);
    const long long days = str_to_int(a[2]);
    const int hour = str_to_int(current->item("hour"));
    const int minute = str_to_int(current->item("min"));
    time_t t;
    tm record, local;
    const long long year = str_to_int(current->item("year")) + years;
    if (!make_time(year, str_to_int(current->item("month")) - 1, str_to_int(current->item("day")),
                   18, t, record)) {
        page_error(out, "[dateoffset: bad input date]");
        return;
    }
    const int month = months < 0 ? (record.tm_mon + 11) % 12 : record.tm_mon;
    t += (months * days_in_month(month, record.tm_year + 1900LL) + days) * DAY;
    if (localtime_r(&t, &local) == nullptr) {
        page_error(out, "[dateoffset: bad input date]");
        return;
    }
    store_date(local.tm_year + 1900LL, local.tm_mon + 1, local.tm_mday, hour, minute);
}

const OperatorEntry OPERATORS[] = {
    {"calendar", op_calendar, 0, EXPANDED},
    {"loadtimestamp", op_loadtimestamp, 0, EXPANDED},
    {"dateoffset", op_dateoffset, 3, EXPANDED},
};

}  // namespace

void register_calendar() { register_operators(OPERATORS); }
