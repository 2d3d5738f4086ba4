#include "platform/frame/frame.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace qb::frame {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, int m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Times the reader accepts and the writer can write: years 0000 to 9999.
constexpr int64_t kFirstMs = -62167219200000LL;  // 0000-01-01 00:00:00
constexpr int64_t kEndMs = 253402300800000LL;    // 10000-01-01 00:00:00

bool read_int(std::string_view s, std::size_t& p, std::size_t digits, int& out) {
  if (p + digits > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    char c = s[p + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  p += digits;
  out = v;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool parse_double(std::string_view s, double& out) {
  s = trim(s);
  if (s.empty()) {
    out = NaN;
    return true;
  }
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A time of the CSV index: to the second, with milliseconds when there are any.
std::string csv_time(int64_t ms) {
  std::string out = format_utc(ms, false);
  const int64_t frac = ((ms % SECOND_MS) + SECOND_MS) % SECOND_MS;
  if (frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(frac));
    out += buf;
  }
  out += "+00:00";
  return out;
}

// A column name as a CSV field: quoted (quotes doubled) when it holds a comma or a quote, or
// starts or ends with a blank. A line break cannot be held.
std::string csv_name(const std::string& name) {
  if (name.find_first_of("\r\n") != std::string::npos)
    throw CsvError("column name with a line break cannot be written");
  const bool quote = name.find_first_of(",\"") != std::string::npos ||
                     (!name.empty() && (trim(name).size() != name.size()));
  if (!quote) return name;
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Header fields: separated by commas outside quotes; a quoted field loses its quotes and reads
// a doubled quote as one.
std::vector<std::string> split_header(std::string_view line) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (true) {
    std::size_t q = p;
    while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) ++q;
    std::string field;
    if (q < line.size() && line[q] == '"') {
      std::size_t k = q + 1;
      bool closed = false;
      for (; k < line.size(); ++k) {
        if (line[k] == '"') {
          if (k + 1 < line.size() && line[k + 1] == '"') {
            field += '"';
            ++k;
            continue;
          }
          closed = true;
          break;
        }
        field += line[k];
      }
      if (!closed) throw CsvError("line 1: unclosed quote in the header");
      std::size_t e = k + 1;
      while (e < line.size() && (line[e] == ' ' || line[e] == '\t' || line[e] == '\r')) ++e;
      if (e < line.size() && line[e] != ',') throw CsvError("line 1: text after a quoted column name");
      out.push_back(std::move(field));
      if (e >= line.size()) break;
      p = e + 1;
      continue;
    }
    std::size_t e = line.find(',', p);
    if (e == std::string_view::npos) {
      out.emplace_back(trim(line.substr(p)));
      break;
    }
    out.emplace_back(trim(line.substr(p, e - p)));
    p = e + 1;
  }
  return out;
}

}  // namespace

std::string format_utc(int64_t ms, bool with_offset) {
  int64_t days = ms / DAY_MS;
  int64_t rem = ms % DAY_MS;
  if (rem < 0) {
    rem += DAY_MS;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  const int64_t secs = rem / 1000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld%s", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60), with_offset ? "+00:00" : "");
  return buf;
}

std::optional<int64_t> parse_utc(std::string_view s) {
  s = trim(s);
  std::size_t p = 0;
  int y = 0, mo = 0, d = 0;
  if (!read_int(s, p, 4, y) || p >= s.size() || s[p++] != '-' || !read_int(s, p, 2, mo) || p >= s.size() ||
      s[p++] != '-' || !read_int(s, p, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo)) return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  int64_t frac_ms = 0;
  int64_t offset_min = 0;
  if (p < s.size()) {
    if (s[p] != ' ' && s[p] != 'T') return std::nullopt;
    ++p;
    if (!read_int(s, p, 2, hh) || p >= s.size() || s[p++] != ':' || !read_int(s, p, 2, mm)) return std::nullopt;
    if (p < s.size() && s[p] == ':') {
      ++p;
      if (!read_int(s, p, 2, ss)) return std::nullopt;
      if (p < s.size() && s[p] == '.') {
        ++p;
        int64_t scale = 100;
        std::size_t start = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
          frac_ms += (s[p] - '0') * scale;
          scale /= 10;
          ++p;
        }
        if (p == start) return std::nullopt;
      }
    }
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    if (p < s.size()) {
      if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
      } else if (s[p] == '+' || s[p] == '-') {
        const int sign = s[p] == '-' ? -1 : 1;
        ++p;
        int oh = 0, om = 0;
        if (!read_int(s, p, 2, oh)) return std::nullopt;
        if (p < s.size() && s[p] == ':') ++p;
        if (p < s.size() && !read_int(s, p, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_min = sign * (oh * 60 + om);
      } else {
        return std::nullopt;
      }
    }
    if (p != s.size()) return std::nullopt;
  }
  const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t t = days * DAY_MS + (hh * 3600LL + mm * 60LL + ss) * 1000 + frac_ms - offset_min * MINUTE_MS;
  if (t < kFirstMs || t >= kEndMs) return std::nullopt;
  return t;
}

std::string format_number(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // [-]d[.ddd]e[+-]XX
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp >= -5 + 1 && exp < 16) {
    if (exp >= 0) {
      const auto ip = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= ip) {
        out += digits;
        out.append(ip - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, ip);
        out += '.';
        out += digits.substr(ip);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char eb[16];
  std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += eb;
  return out;
}

std::string to_csv(const Frame& f, const CsvWriteOptions& opt) {
  std::vector<bool> as_int(f.num_columns(), false);
  for (std::size_t k = 0; k < f.num_columns(); ++k)
    for (const auto& c : opt.int_columns)
      if (c == f.columns()[k]) as_int[k] = true;
  std::string out;
  out.reserve(f.size() * (26 + 12 * f.num_columns()) + 64);
  out += csv_name(opt.index_label);
  for (const auto& c : f.columns()) {
    out += ',';
    out += csv_name(c);
  }
  out += '\n';
  char buf[32];
  for (std::size_t i = 0; i < f.size(); ++i) {
    out += csv_time(f.time_at(i));
    for (std::size_t k = 0; k < f.num_columns(); ++k) {
      out += ',';
      const double v = f.at(k)[i];
      if (std::isnan(v)) continue;
      // Whole numbers within long long's range; anything else as a number text.
      if (as_int[k] && v > -9.2e18 && v < 9.2e18) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        out.append(buf, r.ptr);
      } else {
        out += format_number(v);
      }
    }
    out += '\n';
  }
  return out;
}

Frame from_csv(std::string_view text, const CsvReadOptions& opt) {
  std::vector<std::string_view> lines;
  {
    std::size_t p = 0;
    while (p < text.size()) {
      std::size_t e = text.find('\n', p);
      if (e == std::string_view::npos) e = text.size();
      std::string_view line = text.substr(p, e - p);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      p = e + 1;
    }
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  if (lines.empty()) throw CsvError("empty file");
  auto split = [](std::string_view line, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t p = 0;
    while (true) {
      std::size_t e = line.find(',', p);
      if (e == std::string_view::npos) {
        out.push_back(line.substr(p));
        break;
      }
      out.push_back(line.substr(p, e - p));
      p = e + 1;
    }
  };
  std::vector<std::string_view> fields;
  std::vector<std::string> header = split_header(lines[0]);
  std::ptrdiff_t idx_pos = -1;
  for (std::size_t k = 0; k < header.size(); ++k)
    if (header[k] == opt.index_col && idx_pos < 0) idx_pos = static_cast<std::ptrdiff_t>(k);
  if (idx_pos < 0) throw CsvError("no '" + opt.index_col + "' column");
  const std::size_t ncol = header.size();
  std::vector<int64_t> index;
  index.reserve(lines.size() - 1);
  std::vector<Column> cols(ncol);
  for (auto& c : cols) c.reserve(lines.size() - 1);
  for (std::size_t li = 1; li < lines.size(); ++li) {
    split(lines[li], fields);
    if (fields.size() != ncol)
      throw CsvError("line " + std::to_string(li + 1) + ": " + std::to_string(fields.size()) + " fields, expected " +
                     std::to_string(ncol));
    for (std::size_t k = 0; k < ncol; ++k) {
      if (static_cast<std::ptrdiff_t>(k) == idx_pos) {
        auto t = parse_utc(fields[k]);
        if (!t) throw CsvError("line " + std::to_string(li + 1) + ": bad time '" + std::string(fields[k]) + "'");
        index.push_back(*t);
      } else {
        double v;
        if (!parse_double(fields[k], v))
          throw CsvError("line " + std::to_string(li + 1) + ": bad number '" + std::string(fields[k]) + "'");
        cols[k].push_back(v);
      }
    }
  }
  if (opt.unique_index) {
    std::vector<std::pair<int64_t, std::size_t>> at(index.size());
    for (std::size_t i = 0; i < index.size(); ++i) at[i] = {index[i], i};
    std::sort(at.begin(), at.end());
    for (std::size_t i = 1; i < at.size(); ++i)
      if (at[i].first == at[i - 1].first)
        throw CsvError("line " + std::to_string(at[i].second + 2) + ": time " + csv_time(at[i].first) +
                       " repeats line " + std::to_string(at[i - 1].second + 2));
  }
  Frame f(std::move(index));
  for (std::size_t k = 0; k < ncol; ++k)
    if (static_cast<std::ptrdiff_t>(k) != idx_pos) f.set(header[k], std::move(cols[k]));
  if (opt.sort) f.sort_index_keep_last();
  return f;
}

}  // namespace qb::frame
