#include "platform/frame/frame.hpp"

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
  if (s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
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
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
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
    if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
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
        offset_min = sign * (oh * 60 + om);
      } else {
        return std::nullopt;
      }
    }
    if (p != s.size()) return std::nullopt;
  }
  const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return days * DAY_MS + (hh * 3600LL + mm * 60LL + ss) * 1000 + frac_ms - offset_min * MINUTE_MS;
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
  out += opt.index_label;
  for (const auto& c : f.columns()) {
    out += ',';
    out += c;
  }
  out += '\n';
  char buf[32];
  for (std::size_t i = 0; i < f.size(); ++i) {
    out += format_utc(f.time_at(i));
    for (std::size_t k = 0; k < f.num_columns(); ++k) {
      out += ',';
      const double v = f.at(k)[i];
      if (std::isnan(v)) continue;
      if (as_int[k] && std::isfinite(v)) {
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
  split(lines[0], fields);
  std::vector<std::string> header;
  std::ptrdiff_t idx_pos = -1;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    std::string h(trim(fields[k]));
    if (h.size() >= 2 && h.front() == '"' && h.back() == '"') h = h.substr(1, h.size() - 2);
    if (h == opt.index_col && idx_pos < 0) idx_pos = static_cast<std::ptrdiff_t>(k);
    header.push_back(std::move(h));
  }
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
  Frame f(std::move(index));
  for (std::size_t k = 0; k < ncol; ++k)
    if (static_cast<std::ptrdiff_t>(k) != idx_pos) f.set(header[k], std::move(cols[k]));
  if (opt.sort) f.sort_index_keep_last();
  return f;
}

}  // namespace qb::frame
