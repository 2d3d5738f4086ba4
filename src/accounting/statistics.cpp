#include "accounting/statistics.hpp"

#include "platform/base/async.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/helpers.hpp"
#include "runtime/runtime_paths.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <span>
#include <stdexcept>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace qb {
namespace {

std::shared_ptr<spdlog::logger> stats_log() { return get_logger("statistics_generator"); }

// ---- time text helpers ----------------------------------------------------------------------

bool read_digits(std::string_view s, std::size_t& i, int n, int& out) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  i += n;
  return true;
}

}  // namespace

double to_epoch_seconds(UtcTime t) {
  return static_cast<double>(duration_cast<microseconds>(t.time_since_epoch()).count()) / 1e6;
}

UtcTime from_epoch_seconds(double s) {
  return UtcTime(duration_cast<system_clock::duration>(microseconds(std::llround(s * 1e6))));
}

std::optional<UtcTime> parse_utc_time(std::string_view in) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!in.empty() && space(in.front())) in.remove_prefix(1);
  while (!in.empty() && space(in.back())) in.remove_suffix(1);
  std::string_view v = in;
  std::size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  long long us = 0;
  if (!read_digits(v, i, 4, y) || i >= v.size() || v[i++] != '-' || !read_digits(v, i, 2, mo) || i >= v.size() ||
      v[i++] != '-' || !read_digits(v, i, 2, d))
    return std::nullopt;
  int offset_sec = 0;
  if (i < v.size()) {
    if (v[i] != 'T' && v[i] != 't' && v[i] != ' ') return std::nullopt;
    ++i;
    if (!read_digits(v, i, 2, h) || i >= v.size() || v[i++] != ':' || !read_digits(v, i, 2, mi)) return std::nullopt;
    if (i < v.size() && v[i] == ':') {
      ++i;
      if (!read_digits(v, i, 2, sec)) return std::nullopt;
      if (i < v.size() && (v[i] == '.' || v[i] == ',')) {
        ++i;
        int ndig = 0;
        long long frac = 0;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
          if (ndig < 6) {
            frac = frac * 10 + (v[i] - '0');
            ++ndig;
          }
          ++i;
        }
        if (ndig == 0) return std::nullopt;
        for (int k = ndig; k < 6; ++k) frac *= 10;
        us = frac;
      }
    }
    while (i < v.size() && v[i] == ' ') ++i;
    if (i < v.size()) {
      if (v[i] == 'Z' || v[i] == 'z') {
        ++i;
      } else if (v.substr(i) == "UTC") {
        i = v.size();
      } else if (v[i] == '+' || v[i] == '-') {
        int sign = v[i] == '-' ? -1 : 1;
        ++i;
        int oh = 0, om = 0;
        if (!read_digits(v, i, 2, oh)) return std::nullopt;
        if (i < v.size() && v[i] == ':') ++i;
        if (i < v.size() && !read_digits(v, i, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_sec = sign * (oh * 3600 + om * 60);
      }
      if (i != v.size()) return std::nullopt;
    }
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + microseconds(us) - seconds(offset_sec);
  return UtcTime(duration_cast<system_clock::duration>(tp.time_since_epoch()));
}

std::optional<UtcTime> json_to_utc_time(const Json& v) {
  if (v.is_number()) {
    double s = v.get<double>();
    if (!std::isfinite(s)) return std::nullopt;
    return from_epoch_seconds(s);
  }
  if (v.is_string()) return parse_utc_time(v.get<std::string>());
  return std::nullopt;
}

namespace {

struct Parts {
  int y, mo, d, h, mi, s;
  long long us;
};

Parts utc_parts(UtcTime t) {
  auto us_total = duration_cast<microseconds>(t.time_since_epoch());
  auto dp = floor<days>(us_total);
  year_month_day ymd{sys_days(dp)};
  auto rest = us_total - dp;
  long long r = rest.count();
  Parts p{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(r / 3'600'000'000LL),
          int(r / 60'000'000LL % 60), int(r / 1'000'000LL % 60), r % 1'000'000LL};
  return p;
}

std::string format_iso(const Parts& p, int offset_sec) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.y, p.mo, p.d, p.h, p.mi, p.s);
  if (p.us != 0) out += fmt::format(".{:06d}", p.us);
  int a = std::abs(offset_sec);
  out += fmt::format("{}{:02d}:{:02d}", offset_sec < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  if (a % 60) out += fmt::format(":{:02d}", a % 60);
  return out;
}

}  // namespace

std::string format_iso_utc(UtcTime t) { return format_iso(utc_parts(t), 0); }

// ---- local time zone ------------------------------------------------------------------------

namespace {

std::string env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  return text::trim(v);
}

std::string config_text(const Json* config, const char* section, const char* key) {
  if (!config || !config->is_object()) return {};
  auto s = config->find(section);
  if (s == config->end() || !s->is_object()) return {};
  auto k = s->find(key);
  if (k == s->end() || !k->is_string()) return {};
  return text::trim(k->get<std::string>());
}

std::unique_ptr<icu::TimeZone> make_zone(const std::string& name) {
  std::string n = name;
  if (!n.empty() && n.front() == ':') n.erase(0, 1);  // TZ=":Europe/Berlin"
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(n)));
  if (!tz || *tz == icu::TimeZone::getUnknown()) {
    stats_log()->warn("Unknown time zone '{}', using UTC", name);
    tz.reset(icu::TimeZone::createTimeZone("UTC"));
  }
  return tz;
}

// A calendar in the zone, for local field arithmetic.
class LocalCalendar {
 public:
  explicit LocalCalendar(const std::string& zone) {
    UErrorCode st = U_ZERO_ERROR;
    cal_ = std::make_unique<icu::GregorianCalendar>(make_zone(zone).release(), st);
    if (U_FAILURE(st)) throw std::runtime_error(std::string("ICU calendar: ") + u_errorName(st));
  }
  void set_time(UtcTime t) {
    UErrorCode st = U_ZERO_ERROR;
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    cal_->setTime(static_cast<UDate>(ms), st);
    check(st);
    us_ = duration_cast<microseconds>(t.time_since_epoch()).count() % 1000;
    if (us_ < 0) us_ += 1000;
  }
  UtcTime time() const {
    UErrorCode st = U_ZERO_ERROR;
    UDate d = cal_->getTime(st);
    check(st);
    return UtcTime(duration_cast<system_clock::duration>(milliseconds(static_cast<long long>(d)) + microseconds(us_)));
  }
  int get(UCalendarDateFields f) const {
    UErrorCode st = U_ZERO_ERROR;
    int v = cal_->get(f, st);
    check(st);
    return v;
  }
  void add_days(int n) {
    UErrorCode st = U_ZERO_ERROR;
    cal_->add(UCAL_DATE, n, st);
    check(st);
  }
  void to_midnight() {
    int y = get(UCAL_EXTENDED_YEAR), m = get(UCAL_MONTH), d = get(UCAL_DATE);
    cal_->clear();
    cal_->set(UCAL_EXTENDED_YEAR, y);
    cal_->set(UCAL_MONTH, m);
    cal_->set(UCAL_DATE, d);
    cal_->set(UCAL_HOUR_OF_DAY, 0);
    us_ = 0;
  }
  Parts parts() const {
    Parts p{get(UCAL_EXTENDED_YEAR), get(UCAL_MONTH) + 1, get(UCAL_DATE), get(UCAL_HOUR_OF_DAY), get(UCAL_MINUTE),
            get(UCAL_SECOND), get(UCAL_MILLISECOND) * 1000LL + us_};
    return p;
  }
  int offset_sec() const { return (get(UCAL_ZONE_OFFSET) + get(UCAL_DST_OFFSET)) / 1000; }

 private:
  static void check(UErrorCode st) {
    if (U_FAILURE(st)) throw std::runtime_error(std::string("ICU calendar: ") + u_errorName(st));
  }
  std::unique_ptr<icu::GregorianCalendar> cal_;
  long long us_ = 0;
};

std::string local_iso(LocalCalendar& cal, UtcTime t) {
  cal.set_time(t);
  return format_iso(cal.parts(), cal.offset_sec());
}

std::string local_minutes(LocalCalendar& cal, UtcTime t) {
  cal.set_time(t);
  Parts p = cal.parts();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", p.y, p.mo, p.d, p.h, p.mi);
}

std::mutex& tz_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& tz_slot() {
  static std::optional<std::string> v;
  return v;
}

}  // namespace

std::string resolve_local_tz(const Json* config) {
  for (const char* var : {"BOT_TZ", "LOCAL_TZ", "TZ"}) {
    std::string v = env_nonempty(var);
    if (!v.empty()) return v;
  }
  for (const char* section : {"app", "runtime"}) {
    for (const char* key : {"timezone", "local_timezone"}) {
      std::string v = config_text(config, section, key);
      if (!v.empty()) return v;
    }
  }
  std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
  if (host && *host != icu::TimeZone::getUnknown()) {
    icu::UnicodeString id;
    host->getID(id);
    std::string out;
    id.toUTF8String(out);
    if (!out.empty()) return out;
  }
  return "UTC";
}

const std::string& init_local_tz(const Json& config) {
  std::lock_guard lk(tz_mutex());
  if (!tz_slot()) tz_slot() = resolve_local_tz(&config);
  return *tz_slot();
}

const std::string& local_tz() {
  std::lock_guard lk(tz_mutex());
  if (!tz_slot()) tz_slot() = resolve_local_tz(nullptr);
  return *tz_slot();
}

// ---- history file ---------------------------------------------------------------------------

const fs::path& history_file() {
  static const fs::path p = [] {
    fs::path dir = get_user_data_dir() / "trade_history";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir / "trade_history.csv";
  }();
  return p;
}

namespace {

std::string csv_field(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_line(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    line += csv_field(fields[i]);
  }
  line += '\n';
  return line;
}

// CSV rows with the default dialect: comma, double quote, doubled quotes inside quotes;
// blank lines are skipped. Each row is handed to `on_row` as it is read, as views: a field that is
// one stretch of `s` points into it, any other (doubled quotes, text after a closing quote) into
// a buffer of the row. The views live until `on_row` returns. Unless `final`, the text may end
// inside a row: that row is left unread. Returns where the rows read end.
template <class F>
std::size_t for_each_csv_row(std::string_view s, F&& on_row, bool final = true) {
  struct Cell {
    std::size_t begin, len;
    bool own;
  };
  std::vector<Cell> cells;
  std::vector<std::string_view> row;
  std::string own;  // fields of the current row that are not one stretch of `s`
  bool in_quotes = false;
  bool touched = false;  // the current field has begun (a character or an opening quote)
  bool pending = false;  // a separator promised one more field on this row
  // The current field: the stretch [fb, fe) of `s`, or own[own_begin..] once fown.
  std::size_t fb = 0, fe = 0, own_begin = 0;
  bool fown = false;
  auto append = [&](std::size_t b, std::size_t e) {
    if (fown) {
      own.append(s.data() + b, e - b);
    } else if (fb == fe) {
      fb = b;
      fe = e;
    } else if (fe == b) {
      fe = e;
    } else {
      own_begin = own.size();
      own.append(s.data() + fb, fe - fb);
      own.append(s.data() + b, e - b);
      fown = true;
    }
  };
  auto end_field = [&] {
    cells.push_back(fown ? Cell{own_begin, own.size() - own_begin, true} : Cell{fb, fe - fb, false});
    fb = fe = 0;
    fown = false;
    touched = false;
  };
  auto end_row = [&] {
    if (touched || pending) end_field();
    pending = false;
    if (!cells.empty()) {
      row.clear();
      for (const Cell& c : cells)
        row.push_back(c.own ? std::string_view(own).substr(c.begin, c.len) : s.substr(c.begin, c.len));
      on_row(std::span<const std::string_view>(row));
    }
    cells.clear();
    own.clear();
  };
  const std::size_t n = s.size();
  std::size_t rows_end = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (in_quotes) {
      const std::size_t q = s.find('"', i);
      if (q == std::string_view::npos) {
        append(i, n);
        break;
      }
      if (q > i) append(i, q);
      if (q + 1 < n && s[q + 1] == '"') {
        append(q, q + 1);
        i = q + 1;
      } else {
        in_quotes = false;
        i = q;
      }
      continue;
    }
    if (c == '"' && !touched) {
      in_quotes = true;
      touched = true;
    } else if (c == ',') {
      end_field();
      pending = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < n && s[i + 1] == '\n') ++i;
      end_row();
      rows_end = i + 1;
    } else {
      std::size_t j = i + 1;
      while (j < n && s[j] != ',' && s[j] != '\n' && s[j] != '\r') ++j;
      append(i, j);
      touched = true;
      i = j - 1;
    }
  }
  if (!final) return rows_end;
  end_row();
  return n;
}

std::vector<std::vector<std::string>> parse_csv(std::string_view s) {
  std::vector<std::vector<std::string>> rows;
  for_each_csv_row(s, [&rows](std::span<const std::string_view> r) { rows.emplace_back(r.begin(), r.end()); });
  return rows;
}

// UTF-8 with every undecodable byte replaced by U+FFFD; a leading byte-order mark is skipped.
std::string_view skip_bom(std::string_view in) {
  const bool bom = in.size() >= 3 && static_cast<unsigned char>(in[0]) == 0xEF &&
                   static_cast<unsigned char>(in[1]) == 0xBB && static_cast<unsigned char>(in[2]) == 0xBF;
  return bom ? in.substr(3) : in;
}

std::string decode_utf8_lenient(const std::string& in) { return text::utf8_replace_invalid(skip_bom(in)); }

bool all_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  return true;
}

std::string decode_cp1251(const std::string& in) {
  icu::UnicodeString us(in.data(), static_cast<int32_t>(in.size()), "windows-1251");
  std::string out;
  us.toUTF8String(out);
  return out;
}

bool blank_text(std::string_view v) { return v.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

bool blank_row(const std::vector<std::string>& r) { return std::all_of(r.begin(), r.end(), blank_text); }

// CSV rows from the first row that is not all blanks (lines of blanks before the header are not
// the header).
std::vector<std::vector<std::string>> rows_from_header(const std::string& text) {
  auto rows = parse_csv(text);
  std::size_t lead = 0;
  while (lead < rows.size() && blank_row(rows[lead])) ++lead;
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(lead));
  return rows;
}

// The lenient read over decoded text, fed in one piece or in pieces that end at row ends: the
// header (names trimmed) to `on_header`, then each data row, padded or cut to the header's length,
// to `on_row`. `rows` counts the data rows seen.
struct CsvTableReader {
  std::size_t width = 0, rows = 0;
  bool have_header = false;
  std::vector<std::string_view> fitted;

  // Returns where the rows read end (all of `text` when `final`).
  template <class H, class R>
  std::size_t feed(std::string_view piece, H& on_header, R& on_row, bool final = true) {
    return for_each_csv_row(
        piece,
        [&](std::span<const std::string_view> row) {
          if (!have_header) {
            if (std::all_of(row.begin(), row.end(), blank_text)) return;
            std::vector<std::string> names;
            for (std::string_view name : row) names.push_back(text::trim(name));
            width = names.size();
            have_header = true;
            on_header(names);
            return;
          }
          fitted.assign(width, std::string_view());
          std::copy_n(row.begin(), std::min(width, row.size()), fitted.begin());
          ++rows;
          on_row(std::span<const std::string_view>(fitted));
        },
        final);
  }
};

// The file as text rows: UTF-8 first (a byte-order mark skipped, undecodable bytes replaced),
// read again as Windows-1251 when that gives no data rows. Plain ASCII is read in pieces of
// 256 KiB as it stands; from the first piece with other bytes on, the rest of the file is decoded
// whole into `decoded`. The views handed to `on_row` live until it returns, except those that
// point into `decoded`. False when the file cannot be read.
template <class H, class R>
bool lenient_read_csv(const fs::path& path, std::string& decoded, H on_header, R on_row) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Pieces small against the table built from them, so that the allocator keeps reusing the
  // same memory from one read to the next.
  constexpr std::size_t PIECE = std::size_t{1} << 18;
  CsvTableReader reader;
  std::string buf;  // the unread end of the last piece, then the next piece
  buf.reserve(2 * PIECE);
  std::size_t total = 0;
  for (bool first = true;; first = false) {
    const std::size_t kept = buf.size();
    buf.resize(kept + PIECE);
    in.read(buf.data() + kept, static_cast<std::streamsize>(PIECE));
    const auto got = static_cast<std::size_t>(in.gcount());
    buf.resize(kept + got);
    if (in.bad()) return false;
    total += got;
    const bool last = got < PIECE;
    if (first) buf.erase(0, buf.size() - skip_bom(buf).size());
    if (!all_ascii(buf)) {
      std::ostringstream rest;
      if (!last) rest << in.rdbuf();
      if (in.bad()) return false;
      decoded = text::utf8_replace_invalid(buf + std::move(rest).str());
      reader.feed(decoded, on_header, on_row);
      break;
    }
    const std::size_t used = reader.feed(buf, on_header, on_row, last);
    if (last) break;
    buf.erase(0, used);
  }
  if (reader.rows == 0 && total > 0) {
    auto bytes = read_file(path);
    if (!bytes) return false;
    decoded = decode_cp1251(*bytes);
    CsvTableReader again;
    again.feed(decoded, on_header, on_row);
  }
  return true;
}

const std::map<std::string, std::string>& alias_table() {
  static const std::map<std::string, std::string> t = [] {
    std::map<std::string, std::string> m;
    auto add = [&](const char* std_col, std::initializer_list<const char*> names) {
      for (const char* n : names) m.emplace(n, std_col);
    };
    add("symbol", {"symbol", "pair"});
    add("side", {"side", "position_side", "pos_side"});
    add("exit_time", {"exit_time", "timestamp_utc", "time", "exit_time_utc", "close_time", "end_time"});
    add("entry_time", {"entry_time", "entry_time_utc", "open_time", "start_time"});
    add("entry_price", {"entry_price", "price_in", "open_price", "avg_entry_price"});
    add("exit_price", {"exit_price", "price_out", "close_price", "fill_price", "avg_exit_price"});
    add("pnl_net", {"pnl_net", "pnl", "profit"});
    add("pnl_usd", {"pnl_usd"});
    add("reason", {"reason", "exit_reason", "comment"});
    add("order_id", {"order_id", "orderid", "id"});
    add("entry_tf", {"entry_tf", "tf", "timeframe", "frame"});
    add("exit_kind", {"exit_kind", "exit_type"});
    add("quantity", {"quantity", "qty", "size", "amount"});
    return m;
  }();
  return t;
}

std::string_view trim_view(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// The whole trimmed text as a number (strtod's forms; NaN is not a number).
std::optional<double> to_number(std::string_view s) {
  const std::string_view t = trim_view(s);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) {
    // Forms from_chars leaves to strtod: a leading '+', hexadecimal, out of range.
    const std::string z(t);
    char* zend = nullptr;
    v = std::strtod(z.c_str(), &zend);
    if (zend != z.c_str() + z.size()) return std::nullopt;
  }
  if (std::isnan(v)) return std::nullopt;
  return v;
}

bool looks_like_iso(std::string_view s) {
  return (s.find('T') != std::string_view::npos && s.find(':') != std::string_view::npos) ||
         (!s.empty() && s.back() == 'Z');
}

std::string number_text(double v) { return text::py_float(v); }

// Money (USDT) to a fixed 8 decimals, so that float noise of fee and PnL sums never reaches the
// file (0.4087898879997347 is written 0.40878989).
constexpr double MONEY_UNIT = 1e-8;
std::string money_text(double v) { return number_text(at_tick_precision(v, MONEY_UNIT)); }

std::string json_cell(const Json& v, bool is_time) {
  if (v.is_null()) return {};
  if (is_time) {
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      if (s.empty()) return s;
      auto t = parse_utc_time(s);
      return t ? format_iso_utc(*t) : s;
    }
    if (auto t = json_to_utc_time(v)) return format_iso_utc(*t);
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return number_text(v.get<double>());
  return v.dump();
}

bool known_column(const std::string& name) { return alias_table().count(text::to_lower(text::trim(name))) != 0; }

// The header row as the reader sees it: the first line that is not all blanks. Empty when the
// file holds only blank lines.
std::vector<std::string> read_header(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read trade history file " + path.string());
  std::string line;
  while (std::getline(in, line)) {
    auto rows = rows_from_header(decode_utf8_lenient(line));
    if (rows.empty()) continue;
    for (auto& n : rows[0]) n = text::trim(n);
    return rows[0];
  }
  if (in.bad()) throw std::runtime_error("cannot read trade history file " + path.string());
  return {};
}

// How the file ends for the next append: inside a quoted field (a row torn by a crash or a full
// disk) and whether its last byte is a line feed. Quotes follow the reader's dialect.
struct HistoryTail {
  bool open_quote = false;
  bool line_end = true;
};

HistoryTail history_tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read trade history file " + path.string());
  enum class Q { out, in, quote_seen } q = Q::out;
  bool touched = false;  // the current field has begun
  bool first = true;
  char last = '\n';
  std::string buf(std::size_t{1} << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    std::string_view piece(buf.data(), got);
    if (first) piece = skip_bom(piece);
    first = false;
    for (char c : piece) {
      if (q == Q::in) {
        if (c == '"') q = Q::quote_seen;
        continue;
      }
      if (q == Q::quote_seen) {
        if (c == '"') {  // a doubled quote inside the field
          q = Q::in;
          continue;
        }
        q = Q::out;
      }
      if (c == '"' && !touched) {
        q = Q::in;
        touched = true;
      } else {
        touched = !(c == ',' || c == '\n' || c == '\r');
      }
    }
    last = got ? buf[got - 1] : last;
  }
  if (in.bad()) throw std::runtime_error("cannot read trade history file " + path.string());
  return HistoryTail{q == Q::in, last == '\n'};
}

// Appends `data` and flushes it to the disk. A write that fails (a full disk) leaves the file as
// it was: what reached it is cut off again, so a later retry adds no torn or doubled row.
void append_durably(const fs::path& path, const std::string& data) {
  std::error_code ec;
  const bool created = !fs::exists(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open trade history file " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  const off_t size_before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  auto fail = [&](int err, bool open_fd) {
    if (size_before >= 0) {
      if (open_fd) (void)!::ftruncate(fd, size_before);
      else (void)!::truncate(path.c_str(), size_before);
    }
    if (open_fd) ::close(fd);
    throw std::runtime_error("cannot write trade history file " + path.string() + ": " + std::strerror(err));
  };
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : ENOSPC, true);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno, true);
  if (::close(fd) != 0) fail(errno, false);
  if (created) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
}

using HistoryCells = std::array<std::string, CSV_FIELDS_STD.size()>;

// Appends rows given by standard column; a file with another header gets each row in its own
// column order, by name (its columns without a standard counterpart stay empty).
void append_lines(const fs::path& path, const std::vector<HistoryCells>& rows) {
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  std::error_code ec;
  bool need_header = !fs::exists(path, ec) || fs::file_size(path, ec) == 0;
  std::string prefix;
  std::vector<std::string> header;
  if (!need_header) {
    header = read_header(path);
    if (header.empty()) {
      need_header = true;  // only blank lines: nothing the reader would lose
    } else if (!std::any_of(header.begin(), header.end(), known_column)) {
      // The reader would see none of the rows appended under this header: keep the file aside.
      auto moved = quarantine_file(path);
      if (!moved) throw std::runtime_error("trade history file " + path.string() + " is unreadable and could not be moved aside");
      stats_log()->error("Trade history {} has an unknown header; moved aside to {}", path.string(), moved->string());
      need_header = true;
    }
    if (fs::exists(path, ec)) {
      // A last row cut short (inside a quoted field, or without its line feed) must not swallow
      // the new row: the quote is closed and the line ended.
      const HistoryTail tail = history_tail(path);
      if (tail.open_quote) prefix = "\"\n";
      else if (!tail.line_end) prefix = "\n";
    }
  }
  std::string data = prefix;
  if (need_header) {
    data += csv_line(std::vector<std::string>(CSV_FIELDS_STD.begin(), CSV_FIELDS_STD.end()));
    header.clear();
  }
  for (const HistoryCells& cells : rows) {
    std::vector<std::string> line(cells.begin(), cells.end());
    if (!header.empty()) {
      line.assign(header.size(), std::string());
      for (std::size_t i = 0; i < header.size(); ++i) {
        auto it = alias_table().find(text::to_lower(header[i]));
        if (it == alias_table().end()) continue;
        const std::string& col = it->second == "pnl_usd" ? std::string("pnl_net") : it->second;
        for (std::size_t k = 0; k < CSV_FIELDS_STD.size(); ++k)
          if (col == CSV_FIELDS_STD[k]) line[i] = cells[k];
      }
    }
    data += csv_line(line);
  }
  append_durably(path, data);
}

// Rows whose write failed, per file: they go first with the next row of that file, so that a
// full disk loses no closed trade while the process runs.
struct UnwrittenRows {
  std::mutex mu;
  std::map<std::string, std::vector<HistoryCells>> by_file;
};
UnwrittenRows& unwritten_rows() {
  static UnwrittenRows k;
  return k;
}
constexpr std::size_t MAX_KEPT_ROWS = 10000;

void append_line(const fs::path& path, const HistoryCells& cells) {
  UnwrittenRows& k = unwritten_rows();
  std::lock_guard lk(k.mu);
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  const std::string name = (ec ? path : abs).lexically_normal().string();
  std::vector<HistoryCells>& rows = k.by_file[name];
  rows.push_back(cells);
  try {
    append_lines(path, rows);
  } catch (const std::exception& e) {
    if (rows.size() > MAX_KEPT_ROWS) rows.erase(rows.begin());
    throw TradeHistoryWriteError(e.what(), rows.size());
  }
  k.by_file.erase(name);
}

}  // namespace

void append_trade_stat(const Json& row, const std::optional<fs::path>& path) {
  std::array<std::string, CSV_FIELDS_STD.size()> cells;
  for (std::size_t k = 0; k < CSV_FIELDS_STD.size(); ++k) {
    const std::string c = CSV_FIELDS_STD[k];
    const bool is_time = c == "entry_time" || c == "exit_time";
    if (!row.is_object() || !row.contains(c)) continue;
    const Json& v = row.at(c);
    cells[k] = c == "pnl_net" && v.is_number_float() ? money_text(v.get<double>()) : json_cell(v, is_time);
  }
  append_line(path ? *path : history_file(), cells);
}

void append_trade_stat(const TradeHistoryRow& r, const std::optional<fs::path>& path) {
  auto s = [](const std::optional<std::string>& v) { return v.value_or(std::string()); };
  auto n = [](const std::optional<double>& v) { return v ? number_text(*v) : std::string(); };
  auto t = [](const std::optional<UtcTime>& v) { return v ? format_iso_utc(*v) : std::string(); };
  std::array<std::string, CSV_FIELDS_STD.size()> cells = {s(r.symbol), s(r.side),   t(r.entry_time), n(r.entry_price),
                                    t(r.exit_time), n(r.exit_price), r.pnl_net ? money_text(*r.pnl_net) : "", s(r.reason),
                                    s(r.order_id), s(r.entry_tf), s(r.exit_kind), n(r.quantity)};
  append_line(path ? *path : history_file(), cells);
}

namespace {

// A history row while the file is read: text fields as views into the read text (empty:
// missing; a value the reader keeps is never empty), numbers and times with presence bits.
struct ReadRow {
  enum : uint8_t { ENTRY_TIME = 1, EXIT_TIME = 2, ENTRY_PRICE = 4, EXIT_PRICE = 8, PNL_NET = 16, QUANTITY = 32 };
  std::string_view symbol, reason, order_id, entry_tf, exit_kind;
  uint32_t side = 0;  // 1 + index into the table's side names; 0: missing
  uint8_t has = 0;
  int64_t entry_time = 0, exit_time = 0;  // system_clock ticks
  double entry_price = 0, exit_price = 0, pnl_net = 0, quantity = 0;

  void set_time(uint8_t bit, int64_t& slot, std::optional<UtcTime> t) {
    if (!t) return;
    has |= bit;
    slot = t->time_since_epoch().count();
  }
  void set_number(uint8_t bit, double& slot, std::optional<double> v) {
    if (!v) return;
    has |= bit;
    slot = *v;
  }
  bool empty() const {
    return has == 0 && side == 0 && symbol.empty() && reason.empty() && order_id.empty() && entry_tf.empty() &&
           exit_kind.empty();
  }
  bool operator==(const ReadRow&) const = default;
  std::size_t hash() const {
    std::size_t h = 0;
    auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    auto bits = [](double v) {
      if (v == 0) v = 0;  // -0 equals 0
      uint64_t u;
      std::memcpy(&u, &v, sizeof u);
      return static_cast<std::size_t>(u);
    };
    const std::hash<std::string_view> hs;
    mix(hs(symbol));
    mix(side);
    mix(has);
    mix(static_cast<std::size_t>(entry_time));
    mix(static_cast<std::size_t>(exit_time));
    mix(bits(entry_price));
    mix(bits(exit_price));
    mix(bits(pnl_net));
    mix(bits(quantity));
    mix(hs(reason));
    mix(hs(order_id));
    mix(hs(entry_tf));
    mix(hs(exit_kind));
    // Final avalanche: the table probes by the low bits.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }
  std::optional<UtcTime> time(uint8_t bit, int64_t slot) const {
    if (!(has & bit)) return std::nullopt;
    return UtcTime(UtcTime::duration(slot));
  }
  std::optional<double> number(uint8_t bit, double slot) const {
    if (!(has & bit)) return std::nullopt;
    return slot;
  }
};

// The rows kept so far, by content: open addressing over row indexes, so that a file of many rows
// costs no allocation per row.
class KeptRows {
 public:
  KeptRows(const std::vector<ReadRow>& rows, std::size_t expected) : rows_(rows) {
    std::size_t cap = 64;
    while (cap < expected * 2) cap *= 2;
    slots_.assign(cap, EMPTY);
    hashes_.reserve(expected);
  }
  // Adds the last row; false when an equal row is kept already.
  bool add_last() {
    const std::size_t i = rows_.size() - 1;
    const std::size_t h = rows_[i].hash();
    for (std::size_t s = h & (slots_.size() - 1);; s = (s + 1) & (slots_.size() - 1)) {
      const std::size_t j = slots_[s];
      if (j == EMPTY) {
        slots_[s] = i;
        break;
      }
      if (hashes_[j] == h && rows_[j] == rows_[i]) return false;
    }
    hashes_.push_back(h);
    if (hashes_.size() * 2 > slots_.size()) grow();
    return true;
  }

 private:
  static constexpr std::size_t EMPTY = static_cast<std::size_t>(-1);
  void grow() {
    slots_.assign(slots_.size() * 2, EMPTY);
    for (std::size_t i = 0; i < hashes_.size(); ++i) {
      std::size_t s = hashes_[i] & (slots_.size() - 1);
      while (slots_[s] != EMPTY) s = (s + 1) & (slots_.size() - 1);
      slots_[s] = i;
    }
  }
  const std::vector<ReadRow>& rows_;
  std::vector<std::size_t> slots_;
  std::vector<std::size_t> hashes_;  // per kept row
};

// The history file read: its distinct rows in time order (`order`), whose views point into the
// texts held here.
struct HistoryTable {
  std::string decoded;
  std::deque<std::string> arena;  // blocks holding the fields read from pieces of the file
  std::vector<std::string> sides;
  std::vector<ReadRow> rows;
  std::vector<std::size_t> order;

  // `v` itself when it lies in the decoded text, else a copy that lives as long as the table.
  std::string_view keep(std::string_view v) {
    const std::less_equal<const char*> le;
    if (v.empty() || (le(decoded.data(), v.data()) && le(v.data() + v.size(), decoded.data() + decoded.size())))
      return v;
    if (arena.empty() || arena.back().capacity() - arena.back().size() < v.size()) {
      arena.emplace_back().reserve(std::max<std::size_t>(64 * 1024, v.size()));
    }
    std::string& block = arena.back();  // appends within the capacity never move the block's text
    const std::size_t at = block.size();
    block.append(v);
    return std::string_view(block).substr(at, v.size());
  }
  std::string_view side(const ReadRow& r) const { return r.side ? std::string_view(sides[r.side - 1]) : std::string_view(); }
};

std::optional<std::string> text_field(std::string_view v) {
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

HistoryTable read_history_table(const fs::path& path) {
  HistoryTable t;

  // Column indexes per standard name; the first column that carries a value wins.
  enum Col { SYMBOL, SIDE, ENTRY_TIME, ENTRY_PRICE, EXIT_TIME, EXIT_PRICE, PNL_NET, REASON, ORDER_ID, ENTRY_TF,
             EXIT_KIND, QUANTITY, PNL_USD, N_COLS };
  std::array<std::vector<std::size_t>, N_COLS> cols;
  auto on_header = [&](const std::vector<std::string>& header) {
    for (auto& c : cols) c.clear();
    for (std::size_t i = 0; i < header.size(); ++i) {
      auto it = alias_table().find(text::to_lower(header[i]));
      if (it == alias_table().end()) continue;
      for (int k = 0; k < N_COLS; ++k) {
        if (it->second == (k == PNL_USD ? "pnl_usd" : CSV_FIELDS_STD[k])) cols[k].push_back(i);
      }
    }
  };
  using Row = std::span<const std::string_view>;
  auto cell = [&](Row row, Col c) -> const std::string_view* {
    for (std::size_t i : cols[c]) {
      if (!blank_text(row[i])) return &row[i];
    }
    return nullptr;
  };
  auto side_index = [&t](std::string_view v) -> uint32_t {
    std::string sd = text::to_upper(trim_view(v));
    if (sd == "LONG") sd = "BUY";
    if (sd == "SHORT") sd = "SELL";
    auto it = std::find(t.sides.begin(), t.sides.end(), sd);
    if (it == t.sides.end()) it = t.sides.insert(t.sides.end(), std::move(sd));
    return static_cast<uint32_t>(it - t.sides.begin()) + 1;
  };

  // Only rows identical in every field are duplicates: several positions of one symbol closed by
  // one order share symbol, side, time and price and are still separate trades.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const std::size_t expected = (ec ? 0 : static_cast<std::size_t>(size)) / 100 + 16;
  t.rows.reserve(expected);
  KeptRows kept(t.rows, expected);

  // Each row is built in place at the end of the table and taken back when it is empty or kept
  // already.
  auto on_row = [&](Row row) {
    const std::string_view* pnl_net = cell(row, PNL_NET);
    if (!pnl_net) pnl_net = cell(row, PNL_USD);
    const std::string_view* entry_time = cell(row, ENTRY_TIME);
    const std::string_view* quantity = cell(row, QUANTITY);
    if (quantity && looks_like_iso(*quantity) && !entry_time) {
      entry_time = quantity;
      quantity = nullptr;
    }
    ReadRow& h = t.rows.emplace_back();
    auto text_of = [&t](const std::string_view* v) { return v ? t.keep(*v) : std::string_view(); };
    h.symbol = cell(row, SYMBOL) ? t.keep(trim_view(*cell(row, SYMBOL))) : std::string_view();
    if (const std::string_view* v = cell(row, SIDE)) h.side = side_index(*v);
    if (entry_time) h.set_time(ReadRow::ENTRY_TIME, h.entry_time, parse_utc_time(*entry_time));
    if (const std::string_view* v = cell(row, ENTRY_PRICE)) h.set_number(ReadRow::ENTRY_PRICE, h.entry_price, to_number(*v));
    if (const std::string_view* v = cell(row, EXIT_TIME)) h.set_time(ReadRow::EXIT_TIME, h.exit_time, parse_utc_time(*v));
    if (const std::string_view* v = cell(row, EXIT_PRICE)) h.set_number(ReadRow::EXIT_PRICE, h.exit_price, to_number(*v));
    if (pnl_net) h.set_number(ReadRow::PNL_NET, h.pnl_net, to_number(*pnl_net));
    h.reason = text_of(cell(row, REASON));
    h.order_id = text_of(cell(row, ORDER_ID));
    h.entry_tf = text_of(cell(row, ENTRY_TF));
    h.exit_kind = text_of(cell(row, EXIT_KIND));
    if (quantity) h.set_number(ReadRow::QUANTITY, h.quantity, to_number(*quantity));
    if (h.empty() || !kept.add_last()) t.rows.pop_back();
  };
  lenient_read_csv(path, t.decoded, on_header, on_row);

  // By exit time, then entry time, a missing time after every present one; stable, and the file
  // is mostly in order already (rows are appended as positions close).
  auto earlier = [&t](std::size_t a, std::size_t b) {
    const ReadRow &x = t.rows[a], &y = t.rows[b];
    const bool x_exit = x.has & ReadRow::EXIT_TIME, y_exit = y.has & ReadRow::EXIT_TIME;
    if (x_exit != y_exit) return x_exit;
    if (x_exit && x.exit_time != y.exit_time) return x.exit_time < y.exit_time;
    const bool x_entry = x.has & ReadRow::ENTRY_TIME, y_entry = y.has & ReadRow::ENTRY_TIME;
    if (x_entry != y_entry) return x_entry;
    return x_entry && x.entry_time < y.entry_time;
  };
  t.order.resize(t.rows.size());
  for (std::size_t i = 0; i < t.order.size(); ++i) t.order[i] = i;
  if (!std::is_sorted(t.order.begin(), t.order.end(), earlier)) std::stable_sort(t.order.begin(), t.order.end(), earlier);
  return t;
}

StatViewRow stat_view_row(std::string_view symbol, std::string_view side, std::optional<UtcTime> exit_time,
                          std::optional<UtcTime> entry_time, std::optional<double> quantity,
                          std::optional<double> entry_price, std::optional<double> exit_price,
                          std::optional<double> pnl, std::string_view reason) {
  StatViewRow v;
  v.timestamp_utc = exit_time;
  v.entry_time_utc = entry_time;
  v.symbol = text::to_upper(trim_view(symbol));
  v.side = text::to_upper(trim_view(side));
  v.quantity = quantity;
  v.entry_price = entry_price;
  v.exit_price = exit_price;
  v.pnl_usd = pnl;
  v.commission_usd = 0.0;
  v.exit_reason = reason;
  return v;
}

}  // namespace

std::vector<TradeHistoryRow> _robust_read_history(const fs::path& path) {
  const HistoryTable t = read_history_table(path);
  std::vector<TradeHistoryRow> out;
  out.reserve(t.order.size());
  for (std::size_t i : t.order) {
    const ReadRow& r = t.rows[i];
    TradeHistoryRow& h = out.emplace_back();
    h.symbol = text_field(r.symbol);
    h.side = text_field(t.side(r));
    h.entry_time = r.time(ReadRow::ENTRY_TIME, r.entry_time);
    h.entry_price = r.number(ReadRow::ENTRY_PRICE, r.entry_price);
    h.exit_time = r.time(ReadRow::EXIT_TIME, r.exit_time);
    h.exit_price = r.number(ReadRow::EXIT_PRICE, r.exit_price);
    h.pnl_net = r.number(ReadRow::PNL_NET, r.pnl_net);
    h.reason = text_field(r.reason);
    h.order_id = text_field(r.order_id);
    h.entry_tf = text_field(r.entry_tf);
    h.exit_kind = text_field(r.exit_kind);
    h.quantity = r.number(ReadRow::QUANTITY, r.quantity);
  }
  return out;
}

std::optional<std::vector<std::vector<std::string>>> read_csv_rows(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  const std::string_view body = skip_bom(*bytes);
  if (all_ascii(body) || text::utf8_replace_invalid(body) == body) return parse_csv(body);
  return parse_csv(decode_cp1251(*bytes));
}

std::vector<StatViewRow> _to_stat_view(const std::vector<TradeHistoryRow>& table) {
  std::vector<StatViewRow> out;
  out.reserve(table.size());
  auto text = [](const std::optional<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); };
  for (const auto& r : table)
    out.push_back(stat_view_row(text(r.symbol), text(r.side), r.exit_time, r.entry_time, r.quantity, r.entry_price,
                                r.exit_price, r.pnl_net, text(r.reason)));
  return out;
}

// ---- period report --------------------------------------------------------------------------

namespace {

std::string pad_left(const std::string& s, std::size_t width) {
  std::size_t len = text::utf8_length(s);
  return len >= width ? s : std::string(width - len, ' ') + s;
}

struct SymbolFigures {
  std::string symbol;
  double pnl = 0.0;
  int trades = 0, wins = 0, losses = 0;
  double gross_profit = 0.0, gross_loss = 0.0;
  double buy_pnl = 0.0, sell_pnl = 0.0;
  double dur_sum = 0.0;
  int dur_n = 0;
};

std::string build_report(const std::string& period, std::optional<double> days, const fs::path& path,
                         const Clock& clock, const std::string& zone) {
  if (!fs::exists(path)) return "❌ История сделок ещё не найдена. Бот должен совершить хотя бы одну сделку.";
  const HistoryTable table = read_history_table(path);
  LocalCalendar cal(zone);
  const UtcTime now = clock.now();

  cal.set_time(now);
  std::string words;
  long long n_days = days ? static_cast<long long>(*days) : 0;
  if (period == "day") {
    words = "за сегодня";
  } else if (period == "week") {
    int dow = cal.get(UCAL_DAY_OF_WEEK);  // Sunday = 1
    cal.add_days(-((dow + 5) % 7));
    words = "за текущую неделю";
  } else if (period == "custom" && n_days > 0) {
    cal.add_days(static_cast<int>(-std::min<long long>(n_days, 1'000'000)));
    words = fmt::format("за последние {} дн.", n_days);
  } else {
    cal.add_days(1 - cal.get(UCAL_DATE));
    words = "за текущий месяц";
  }
  cal.to_midnight();
  const UtcTime start = cal.time();

  // The rows of the window, read as the statistics view reads them, in the table's order.
  std::map<std::string, SymbolFigures> by_symbol;
  std::size_t n_rows = 0;
  double total = 0.0;
  int total_wins = 0;
  std::optional<UtcTime> first, last;
  for (std::size_t i : table.order) {
    const ReadRow& r = table.rows[i];
    const std::optional<UtcTime> exit_time = r.time(ReadRow::EXIT_TIME, r.exit_time);
    if (!exit_time) continue;
    if (!first || *exit_time < *first) first = exit_time;
    if (!last || *exit_time > *last) last = exit_time;
    if (*exit_time < start || *exit_time > now) continue;
    ++n_rows;
    const std::string symbol = text::to_upper(trim_view(r.symbol));
    SymbolFigures& f = by_symbol[symbol];
    f.symbol = symbol;
    ++f.trades;
    if (r.has & ReadRow::PNL_NET) {
      const double p = r.pnl_net;
      f.pnl += p;
      total += p;
      if (p > 0) {
        ++f.wins;
        ++total_wins;
        f.gross_profit += p;
      } else if (p < 0) {
        ++f.losses;
        f.gross_loss -= p;
      }
      const std::string side = text::to_upper(trim_view(table.side(r)));
      if (side == "BUY") f.buy_pnl += p;
      if (side == "SELL") f.sell_pnl += p;
    }
    if (const auto entry_time = r.time(ReadRow::ENTRY_TIME, r.entry_time)) {
      f.dur_sum += duration<double>(*exit_time - *entry_time).count() / 60.0;
      ++f.dur_n;
    }
  }

  if (n_rows == 0) {
    std::string s_start = local_iso(cal, start), s_now = local_iso(cal, now);
    std::string s_first = first ? local_iso(cal, *first) : "NaT";
    std::string s_last = last ? local_iso(cal, *last) : "NaT";
    return fmt::format("Не найдено сделок {}.\n(файл: {}, строк всего: {}, окно: {} → {}, диапазон CSV(лок): {} → {})",
                       words, path.string(), table.order.size(), s_start, s_now, s_first, s_last);
  }

  std::vector<SymbolFigures> figs;
  for (auto& [sym, f] : by_symbol) figs.push_back(f);
  std::stable_sort(figs.begin(), figs.end(), [](const SymbolFigures& a, const SymbolFigures& b) { return a.pnl > b.pnl; });

  std::vector<std::string> lines;
  lines.push_back(fmt::format("--- 📊 Итоги {} ---", words));
  lines.push_back(fmt::format("Период (лок): {} → {}", local_minutes(cal, start), local_minutes(cal, now)));
  lines.emplace_back();
  lines.emplace_back("Символ | PnL (USD) | Сделок | Win% | PF | BUY PnL | SELL PnL | Ср. длит.");
  lines.emplace_back(72, '-');
  for (const auto& f : figs) {
    const double win = (f.wins + f.losses) > 0 ? 100.0 * f.wins / (f.wins + f.losses) : 0.0;
    std::string pf;
    if (f.gross_loss > 0) pf = fmt::format("{:.2f}", f.gross_profit / f.gross_loss);
    else if (f.gross_profit > 0) pf = "∞";
    else pf = "0.00";
    std::string dur = f.dur_n > 0 ? fmt::format("{:.1f} мин", f.dur_sum / f.dur_n) : "—";
    lines.push_back(fmt::format("{} | {:>10.2f} | {:>6} | {:>5.1f}% | {} | {:>9.2f} | {:>9.2f} | {}", pad_left(f.symbol, 10),
                                f.pnl, f.trades, win, pad_left(pf, 4), f.buy_pnl, f.sell_pnl, dur));
  }
  lines.emplace_back();
  lines.push_back(fmt::format("ИТОГО: PnL={:.2f} USD, Сделок={}, Win%={:.1f}%", total, n_rows,
                              100.0 * total_wins / static_cast<double>(n_rows)));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string generate_statistics_report(const std::string& period, std::optional<double> days,
                                       const std::optional<fs::path>& path, const Clock& clock,
                                       const std::optional<std::string>& tz) {
  try {
    const fs::path p = path ? *path : history_file();
    return build_report(period, days, p, clock, tz ? *tz : local_tz());
  } catch (const std::exception& e) {
    stats_log()->error("Statistics report failed: {}", e.what());
    return std::string("Ошибка при генерации отчёта по статистике: ") + e.what();
  }
}

boost::asio::awaitable<std::vector<TradeHistoryRow>> robust_read_history_async(fs::path path) {
  auto read = [path = std::move(path)] { return _robust_read_history(path); };
  co_return co_await run_blocking(std::move(read));
}

boost::asio::awaitable<std::string> generate_statistics_report_async(std::string period, std::optional<double> days,
                                                                     std::optional<fs::path> path, const Clock& clock,
                                                                     std::optional<std::string> tz) {
  auto report = [&] { return generate_statistics_report(period, days, path, clock, tz); };
  co_return co_await run_blocking(std::move(report));
}

}  // namespace qb
