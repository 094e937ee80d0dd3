/*
 * Converts a mail date to seconds since the Unix epoch. tokens() cuts the text into words and
 * commas, and parse_rfc5322_date walks them with one index, k, in a fixed order: optional weekday,
 * day, month, year, time, optional zone. Day and time are range-checked before days_from_civil
 * turns the date into a day count, and the zone offset is subtracted last. The weekday is not
 * compared with the date, and tokens after the zone are ignored.
 */
#include "mime/date.h"

#include <array>
#include <cctype>
#include <vector>

#include "common/text.h"

namespace halm::mime {

namespace {

using Err = std::unexpected<std::string>;

// Counts years from March, so that the leap day comes last, in eras of 400 years or 146097 days.
// For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
// 719468, and subtracting that constant gives day 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too, where plain division would round toward zero and make yoe
  // negative.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps as an unsigned value, but the sum wraps back: March gives month 0 and January
  // gives 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks nothing. Callers pass at most four characters that all_digits has accepted, so it cannot
// overflow.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Splits at blanks and commas, dropping comments.
std::vector<std::string_view> tokens(std::string_view s) {
  // The views point into s, or to a literal for a comma, so s must outlive them. "Mon, 1 Jan"
  // gives Mon, a comma, 1 and Jan.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  int depth = 0;
  std::size_t start = std::string_view::npos;
  // start is npos while no word is open, so a run of blanks adds no empty tokens.
  auto flush = [&](std::size_t end) {
    if (start != std::string_view::npos) out.push_back(s.substr(start, end - start));
    start = std::string_view::npos;
  };
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '(') {
      flush(i);
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (depth > 0) {
      continue;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      flush(i);
    } else if (c == ',') {
      flush(i);
      out.push_back(",");
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  flush(s.size());
  return out;
}

}  // namespace

std::expected<std::int64_t, std::string> parse_rfc5322_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  auto t = tokens(text);
  std::size_t k = 0;
  if (k < t.size()) {
    for (auto d : kDays)
      if (text::iequals_ascii(t[k], d)) {
        ++k;
        if (k < t.size() && t[k] == ",") ++k;
        break;
      }
  }
  // Day, month, year and time must all be there, which is why the reads of t[k] up to the time
  // need no check of their own.
  if (k + 4 > t.size()) return Err(std::string("incomplete date"));
  if (!all_digits(t[k]) || t[k].size() > 2) return Err(std::string("bad day"));
  int day = to_int(t[k++]);
  int month = 0;
  for (std::size_t m = 0; m < 12; ++m)
    if (text::iequals_ascii(t[k], kMonths[m])) month = static_cast<int>(m) + 1;
  if (month == 0) return Err(std::string("bad month"));
  ++k;
  if (!all_digits(t[k]) || t[k].size() < 2 || t[k].size() > 4) return Err(std::string("bad year"));
  int year = to_int(t[k]);
  // 49 becomes 2049, 50 becomes 1950, and the three-digit 124 becomes 2024.
  if (t[k].size() == 2) year += year < 50 ? 2000 : 1900;
  else if (t[k].size() == 3) year += 1900;
  ++k;
  std::string_view tm = t[k++];
  int hh, mm, ss = 0;
  // Each field needs two digits, so 9:05 is refused.
  if (tm.size() == 5 && tm[2] == ':' && all_digits(tm.substr(0, 2)) && all_digits(tm.substr(3, 2))) {
    hh = to_int(tm.substr(0, 2));
    mm = to_int(tm.substr(3, 2));
  } else if (tm.size() == 8 && tm[2] == ':' && tm[5] == ':' && all_digits(tm.substr(0, 2)) &&
             all_digits(tm.substr(3, 2)) && all_digits(tm.substr(6, 2))) {
    hh = to_int(tm.substr(0, 2));
    mm = to_int(tm.substr(3, 2));
    ss = to_int(tm.substr(6, 2));
  } else {
    return Err(std::string("bad time"));
  }
  // February has 29 days here, so the leap test matters for that one day alone.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap))
    return Err(std::string("bad day"));
  // Second 60 is let in for leap seconds; 23:59:60 gives the same result as the next midnight.
  if (hh > 23 || mm > 59 || ss > 60) return Err(std::string("bad time"));
  int offset = 0;  // minutes east of UTC
  // A date without a zone is read as UTC.
  if (k < t.size()) {
    std::string_view z = t[k];
    if ((z[0] == '+' || z[0] == '-') && z.size() == 5 && all_digits(z.substr(1))) {
      // +0530 gives 5 * 60 + 30 = 330, and -0800 gives -480. Reading z[0] is fine because tokens()
      // makes no empty words.
      int v = to_int(z.substr(1, 2)) * 60 + to_int(z.substr(3, 2));
      offset = z[0] == '-' ? -v : v;
    } else {
      std::string zl = text::ascii_lower(z);
      struct Zone {
        const char* name;
        int hours;
      };
      static constexpr Zone kZones[] = {{"ut", 0},   {"gmt", 0},  {"utc", 0},  {"z", 0},
                                        {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                        {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
      bool found = false;
      for (const auto& zone : kZones)
        if (zl == zone.name) {
          offset = zone.hours * 60;
          found = true;
        }
      // Other military zones are unreliable and read as UTC, as RFC 5322 advises.
      if (!found && !(zl.size() == 1 && std::isalpha(static_cast<unsigned char>(zl[0]))))
        return Err(std::string("bad zone"));
    }
  }
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hh * 3600 + mm * 60 + ss;
  // The offset is east of UTC, so it is taken away: 01:00 +0100 is 00:00 UTC.
  return secs - static_cast<std::int64_t>(offset) * 60;
}

}  // namespace halm::mime
