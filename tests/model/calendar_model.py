#!/usr/bin/env python3
"""calendar, dateoffset and loadtimestamp against Python's calendar and
datetime, in three zones: UTC, Europe/Dublin (negative daylight saving in
current zone data) and America/Sao_Paulo (saving that began at midnight)."""
import calendar
import datetime
import random
import sys
import tempfile
import time

from run_vestra import report, run_page

ZONES = ["UTC", "Europe/Dublin", "America/Sao_Paulo"]
MONTH_ROW = "^menu[" + "|".join("^item[%d]" % i for i in range(7)) + ";/]"
WEEK_ROWS = "^menu[^item[year]-^item[month]-^item[day]:^item[weekday];/]"
DATE_ROW = "^menu[^item[year]-^item[month]-^item[day] ^item[hour]:^item[min]]"

# Worked examples, written out by hand.
EXAMPLES = [
    ("^calendar[month;2001;2]" + MONTH_ROW,
     "|||01|02|03|04/05|06|07|08|09|10|11/12|13|14|15|16|17|18/19|20|21|22|23|24|25/26|27|28||||"),
    ("^calendar[montheng;2001;2]" + MONTH_ROW,
     "||||01|02|03/04|05|06|07|08|09|10/11|12|13|14|15|16|17/18|19|20|21|22|23|24/25|26|27|28|||"),
    ("^calendar[month;2010;2]" + MONTH_ROW,
     "01|02|03|04|05|06|07/08|09|10|11|12|13|14/15|16|17|18|19|20|21/22|23|24|25|26|27|28"),
    ("^calendar[month;2000;2]^item[count]:^shift[-1]^item[1]", "5:29"),
    ("^calendar[month;2100;2]^item[count]:^shift[-1]^item[6]^item[0]", "4:2822"),
    ("^calendar[weekeng;2001;5;17]" + WEEK_ROWS,
     "/".join("2001-05-%02d:%02d" % (13 + i, i) for i in range(7))),
    ("^calendar[week;2001;5;17]" + WEEK_ROWS,
     "/".join("2001-05-%02d:%02d" % (14 + i, i) for i in range(7))),
    ("^loadtimestamp[2001.05.17 09:05]" + DATE_ROW, "2001-05-17 09:05"),
    ("^loadtimestamp[2001.01.31 10:20]^dateoffset[0;1;0]" + DATE_ROW, "2001-03-03 10:20"),
    ("^loadtimestamp[2001.03.15 00:00]^dateoffset[0;-1;0]" + DATE_ROW, "2001-02-15 00:00"),
    ("^loadtimestamp[2000.02.29 23:59]^dateoffset[1;0;0]" + DATE_ROW, "2001-03-01 23:59"),
]


def month_rows(year, month, sunday_first):
    weeks = calendar.Calendar(6 if sunday_first else 0).monthdayscalendar(year, month)
    return "/".join("|".join("%02d" % d if d else "" for d in w) for w in weeks)


def week_rows(year, month, day, sunday_first):
    month = min(max(month, 1), 12)
    d = datetime.date(year, month, 1) + datetime.timedelta(days=day - 1)
    position = (d.weekday() + 1) % 7 if sunday_first else d.weekday()
    start = d - datetime.timedelta(days=position)
    days = (start + datetime.timedelta(days=i) for i in range(7))
    return "/".join("%04d-%02d-%02d:%02d" % (x.year, x.month, x.day, i) for i, x in enumerate(days))


def moved(y, m, d, years, months, days):
    base = datetime.date(y + years, m, 1) + datetime.timedelta(days=d - 1)
    if months < 0:
        month = base.month - 1 or 12
    else:
        month = base.month
    length = calendar.monthrange(base.year, month)[1]
    r = base + datetime.timedelta(days=months * length + days)
    return "%04d-%02d-%02d" % (r.year, r.month, r.day)


def cases(rng):
    out = list(EXAMPLES)
    years = list(range(1900, 2101)) + [1, 2, 100, 400, 1000, 1582, 1752, 1800, 2400, 3000, 9999]
    for y in years:
        for m in range(1, 13):
            for kind, sunday in (("month", False), ("montheng", True)):
                out.append(("^calendar[%s;%d;%d]" % (kind, y, m) + MONTH_ROW,
                            month_rows(y, m, sunday)))
    for y, m, want in ((2001, 0, 1), (2001, 13, 12), (2001, -5, 1), (2001, 99, 12)):
        out.append(("^calendar[month;%d;%d]" % (y, m) + MONTH_ROW, month_rows(y, want, False)))
    # days around zone changes: Sao Paulo skipped midnight, Dublin's clocks
    for y, m, d in ((2018, 11, 4), (2019, 2, 17), (2024, 3, 31), (2024, 10, 27), (1916, 5, 21)):
        for day in range(d - 8, d + 9):
            for kind, sunday in (("week", False), ("weekeng", True)):
                out.append(("^calendar[%s;%d;%d;%d]" % (kind, y, m, day) + WEEK_ROWS,
                            week_rows(y, m, day, sunday)))
            out.append(("^loadtimestamp[%d.%d.%d 0:0]^dateoffset[0;0;1]" % (y, m, day) + DATE_ROW,
                        moved(y, m, day, 0, 0, 1) + " 00:00"))
    for _ in range(3000):
        y = rng.choice([rng.randint(1850, 2150), rng.randint(2, 9998)])
        m, day = rng.randint(0, 13), rng.randint(-40, 70)
        kind, sunday = rng.choice((("week", False), ("weekeng", True)))
        out.append(("^calendar[%s;%d;%d;%d]" % (kind, y, m, day) + WEEK_ROWS,
                    week_rows(y, m, day, sunday)))
    for _ in range(3000):
        y, m, d = rng.randint(1901, 2099), rng.randint(1, 12), rng.randint(1, 31)
        years, months, days = rng.randint(-50, 50), rng.randint(-40, 40), rng.randint(-500, 500)
        if rng.random() < 0.3:
            years, months, days = 0, rng.randint(-3, 3), 0
        hour, minute = rng.randint(0, 23), rng.randint(0, 59)
        out.append(("^loadtimestamp[%d.%d.%d %d:%d]^dateoffset[%d;%d;%d]" % (
            y, m, d, hour, minute, years, months, days) + DATE_ROW,
            "%s %02d:%02d" % (moved(y, m, d, years, months, days), hour, minute)))
    return out


def clock_cases(binary, directory, zone):
    """loadtimestamp with the clock's fields: the run lies between two
    readings of the clock, and the result must equal one of them."""
    texts = ["", "2001", "2001.", "2001.05", "2001.05.17", "2001.05.17 09"]
    page = "^optimize[no]" + "\n".join("^loadtimestamp[%s]" % t + DATE_ROW for t in texts)
    page += "\n^loadtimestamp[2001.05.17;x]" + DATE_ROW
    texts.append(None)
    failures = []
    for _ in range(3):
        before = time.time()
        got = run_page(binary, directory, page, {"TZ": zone}).split("\n")
        after = time.time()
        failures = []
        for text, line in zip(texts, got + [""] * len(texts)):
            wants = set()
            for t in (before, after):
                now = datetime.datetime.fromtimestamp(int(t), datetime.timezone.utc)
                now = now.astimezone(ZoneInfo(zone))
                fields = ["%04d" % now.year, "%02d" % now.month, "%02d" % now.day,
                          "%02d" % now.hour, "%02d" % now.minute]
                if text:
                    given = [int(x or 0) for x in text.replace(" ", ".").split(".")]
                    fields[:len(given)] = ["%04d" % given[0]] + ["%02d" % x for x in given[1:]]
                wants.add("%s-%s-%s %s:%s" % tuple(fields))
            if line not in wants:
                failures.append("%s loadtimestamp[%s]: expected one of %s, got %r" % (
                    zone, text, sorted(wants), line))
        if not failures:
            break  # a minute that turned between the readings is retried
    return failures, len(texts)


def main():
    binary = sys.argv[1]
    all_cases = cases(random.Random(6.5))
    failures, total = [], 0
    with tempfile.TemporaryDirectory(prefix="vestra-cal-") as d:
        page = "^optimize[no]" + "\n".join(c[0] for c in all_cases)
        for zone in ZONES:
            got = run_page(binary, d, page, {"TZ": zone}).split("\n")
            for (call, want), line in zip(all_cases, got + [""] * len(all_cases)):
                total += 1
                if line != want:
                    failures.append("%s %s: expected %r, got %r" % (zone, call, want, line))
            f, n = clock_cases(binary, d, zone)
            failures += f
            total += n
    return report(failures, total)


if __name__ == "__main__":
    from zoneinfo import ZoneInfo
    sys.exit(main())
