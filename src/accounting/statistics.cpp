#include "accounting/statistics.hpp"

#include "platform/base/async.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/runtime_paths.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>
#include <stdexcept>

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
// blank lines are skipped. Each row is handed to `on_row` as it is read.
template <class F>
void for_each_csv_row(const std::string& s, F&& on_row) {
  std::vector<std::string> row;
  std::string field;
  bool in_quotes = false;
  bool touched = false;  // the current field has begun (a character or an opening quote)
  bool pending = false;  // a separator promised one more field on this row
  auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
    touched = false;
  };
  auto end_row = [&] {
    if (touched || pending) end_field();
    pending = false;
    if (!row.empty()) on_row(std::move(row));
    row.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field += c;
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
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      end_row();
    } else {
      field += c;
      touched = true;
    }
  }
  end_row();
}

std::vector<std::vector<std::string>> parse_csv(const std::string& s) {
  std::vector<std::vector<std::string>> rows;
  for_each_csv_row(s, [&rows](std::vector<std::string>&& r) { rows.push_back(std::move(r)); });
  return rows;
}

// UTF-8 with every undecodable byte replaced by U+FFFD; a leading byte-order mark is skipped.
std::string decode_utf8_lenient(const std::string& in) {
  const bool bom = in.size() >= 3 && static_cast<unsigned char>(in[0]) == 0xEF &&
                   static_cast<unsigned char>(in[1]) == 0xBB && static_cast<unsigned char>(in[2]) == 0xBF;
  return text::utf8_replace_invalid(std::string_view(in).substr(bom ? 3 : 0));
}

std::string decode_cp1251(const std::string& in) {
  icu::UnicodeString us(in.data(), static_cast<int32_t>(in.size()), "windows-1251");
  std::string out;
  us.toUTF8String(out);
  return out;
}

bool blank_row(const std::vector<std::string>& r) {
  return std::all_of(r.begin(), r.end(), [](const std::string& v) { return text::trim(v).empty(); });
}

// CSV rows from the first row that is not all blanks (lines of blanks before the header are not
// the header).
std::vector<std::vector<std::string>> rows_from_header(const std::string& text) {
  auto rows = parse_csv(text);
  std::size_t lead = 0;
  while (lead < rows.size() && blank_row(rows[lead])) ++lead;
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(lead));
  return rows;
}

// One pass of the lenient read over decoded text: the header (names trimmed) to `on_header`, then
// each data row, padded or cut to the header's length, to `on_row`. Returns the data rows seen.
template <class H, class R>
std::size_t read_csv_table(const std::string& text, H& on_header, R& on_row) {
  std::size_t width = 0, n = 0;
  bool have_header = false;
  for_each_csv_row(text, [&](std::vector<std::string>&& row) {
    if (!have_header) {
      if (blank_row(row)) return;
      for (auto& name : row) name = text::trim(name);
      width = row.size();
      have_header = true;
      on_header(row);
      return;
    }
    row.resize(width);
    ++n;
    on_row(row);
  });
  return n;
}

// The whole file as text rows: UTF-8 first (a byte-order mark skipped, undecodable bytes
// replaced), read again as Windows-1251 when that gives no data rows.
template <class H, class R>
void lenient_read_csv(const std::string& bytes, H on_header, R on_row) {
  if (read_csv_table(decode_utf8_lenient(bytes), on_header, on_row) == 0)
    read_csv_table(decode_cp1251(bytes), on_header, on_row);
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

std::optional<double> to_number(const std::string& s) {
  std::string t = text::trim(s);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || std::isnan(v)) return std::nullopt;
  return v;
}

bool looks_like_iso(const std::string& s) {
  return (s.find('T') != std::string::npos && s.find(':') != std::string::npos) || (!s.empty() && s.back() == 'Z');
}

std::string number_text(double v) { return text::py_float(v); }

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

// Appends one row given by standard column; a file with another header gets the row in its own
// column order, by name (its columns without a standard counterpart stay empty).
void append_line(const fs::path& path, const std::array<std::string, CSV_FIELDS_STD.size()>& cells) {
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  std::error_code ec;
  bool need_header = !fs::exists(path, ec) || fs::file_size(path, ec) == 0;
  std::string prefix;
  std::vector<std::string> line(cells.begin(), cells.end());
  if (!need_header) {
    const std::vector<std::string> header = read_header(path);
    if (header.empty()) {
      need_header = true;  // only blank lines: nothing the reader would lose
    } else if (!std::any_of(header.begin(), header.end(), known_column)) {
      // The reader would see none of the rows appended under this header: keep the file aside.
      auto moved = quarantine_file(path);
      if (!moved) throw std::runtime_error("trade history file " + path.string() + " is unreadable and could not be moved aside");
      stats_log()->error("Trade history {} has an unknown header; moved aside to {}", path.string(), moved->string());
      need_header = true;
    } else {
      line.assign(header.size(), std::string());
      for (std::size_t i = 0; i < header.size(); ++i) {
        auto it = alias_table().find(text::to_lower(header[i]));
        if (it == alias_table().end()) continue;
        const std::string& col = it->second == "pnl_usd" ? std::string("pnl_net") : it->second;
        for (std::size_t k = 0; k < CSV_FIELDS_STD.size(); ++k)
          if (col == CSV_FIELDS_STD[k]) line[i] = cells[k];
      }
    }
    if (fs::exists(path, ec)) {
      // A last line cut short (no line feed) must not swallow the new row.
      std::ifstream tail(path, std::ios::binary | std::ios::ate);
      auto size = static_cast<std::streamoff>(tail.tellg());
      if (size > 0) {
        tail.seekg(size - 1);
        char last = 0;
        tail.get(last);
        if (last != '\n') prefix = "\n";
      }
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) throw std::runtime_error("cannot open trade history file " + path.string());
  out << prefix;
  if (need_header) {
    out << csv_line(std::vector<std::string>(CSV_FIELDS_STD.begin(), CSV_FIELDS_STD.end()));
    line.assign(cells.begin(), cells.end());
  }
  out << csv_line(line);
  out.flush();
  if (!out) throw std::runtime_error("cannot write trade history file " + path.string());
}

}  // namespace

void append_trade_stat(const Json& row, const std::optional<fs::path>& path) {
  std::array<std::string, CSV_FIELDS_STD.size()> cells;
  for (std::size_t k = 0; k < CSV_FIELDS_STD.size(); ++k) {
    const std::string c = CSV_FIELDS_STD[k];
    const bool is_time = c == "entry_time" || c == "exit_time";
    if (row.is_object() && row.contains(c)) cells[k] = json_cell(row.at(c), is_time);
  }
  append_line(path ? *path : history_file(), cells);
}

void append_trade_stat(const TradeHistoryRow& r, const std::optional<fs::path>& path) {
  auto s = [](const std::optional<std::string>& v) { return v.value_or(std::string()); };
  auto n = [](const std::optional<double>& v) { return v ? number_text(*v) : std::string(); };
  auto t = [](const std::optional<UtcTime>& v) { return v ? format_iso_utc(*v) : std::string(); };
  std::array<std::string, CSV_FIELDS_STD.size()> cells = {s(r.symbol), s(r.side),   t(r.entry_time), n(r.entry_price),
                                    t(r.exit_time), n(r.exit_price), n(r.pnl_net), s(r.reason),
                                    s(r.order_id), s(r.entry_tf), s(r.exit_kind), n(r.quantity)};
  append_line(path ? *path : history_file(), cells);
}

namespace {

template <class T>
void hash_into(std::size_t& h, const std::optional<T>& v) {
  std::size_t x = 0x9e3779b97f4a7c15ULL;
  if (v) {
    if constexpr (std::is_same_v<T, UtcTime>) x = std::hash<long long>{}(v->time_since_epoch().count());
    else x = std::hash<T>{}(*v);
  }
  h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}

std::size_t hash_row(const TradeHistoryRow& r) {
  std::size_t h = 0;
  hash_into(h, r.symbol);
  hash_into(h, r.side);
  hash_into(h, r.entry_time);
  hash_into(h, r.entry_price);
  hash_into(h, r.exit_time);
  hash_into(h, r.exit_price);
  hash_into(h, r.pnl_net);
  hash_into(h, r.reason);
  hash_into(h, r.order_id);
  hash_into(h, r.entry_tf);
  hash_into(h, r.exit_kind);
  hash_into(h, r.quantity);
  return h;
}

}  // namespace

std::vector<TradeHistoryRow> _robust_read_history(const fs::path& path) {
  std::vector<TradeHistoryRow> out;
  auto bytes = read_file(path);
  if (!bytes || bytes->empty()) return out;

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
  auto cell = [&](const std::vector<std::string>& row, Col c) -> const std::string* {
    for (std::size_t i : cols[c]) {
      if (row[i].find_first_not_of(" \t\r\n\f\v") != std::string::npos) return &row[i];
    }
    return nullptr;
  };
  auto text_of = [](const std::string* v) { return v ? std::optional<std::string>(*v) : std::nullopt; };

  // Only rows identical in every field are duplicates: several positions of one symbol closed by
  // one order share symbol, side, time and price and are still separate trades.
  auto row_hash = [&out](std::size_t i) { return hash_row(out[i]); };
  auto row_eq = [&out](std::size_t a, std::size_t b) { return out[a] == out[b]; };
  std::unordered_set<std::size_t, decltype(row_hash), decltype(row_eq)> seen(bytes->size() / 64 + 16, row_hash,
                                                                               row_eq);

  auto on_row = [&](const std::vector<std::string>& row) {
    const std::string* pnl_net = cell(row, PNL_NET);
    if (!pnl_net) pnl_net = cell(row, PNL_USD);
    const std::string* entry_time = cell(row, ENTRY_TIME);
    const std::string* quantity = cell(row, QUANTITY);
    if (quantity && looks_like_iso(*quantity) && !entry_time) {
      entry_time = quantity;
      quantity = nullptr;
    }
    TradeHistoryRow h;
    if (const std::string* v = cell(row, SYMBOL)) h.symbol = text::trim(*v);
    if (const std::string* v = cell(row, SIDE)) {
      std::string sd = text::to_upper(text::trim(*v));
      if (sd == "LONG") sd = "BUY";
      if (sd == "SHORT") sd = "SELL";
      h.side = std::move(sd);
    }
    if (entry_time) h.entry_time = parse_utc_time(*entry_time);
    if (const std::string* v = cell(row, ENTRY_PRICE)) h.entry_price = to_number(*v);
    if (const std::string* v = cell(row, EXIT_TIME)) h.exit_time = parse_utc_time(*v);
    if (const std::string* v = cell(row, EXIT_PRICE)) h.exit_price = to_number(*v);
    if (pnl_net) h.pnl_net = to_number(*pnl_net);
    h.reason = text_of(cell(row, REASON));
    h.order_id = text_of(cell(row, ORDER_ID));
    h.entry_tf = text_of(cell(row, ENTRY_TF));
    h.exit_kind = text_of(cell(row, EXIT_KIND));
    if (quantity) h.quantity = to_number(*quantity);
    if (h == TradeHistoryRow{}) return;
    out.push_back(std::move(h));
    if (!seen.insert(out.size() - 1).second) out.pop_back();
  };
  out.reserve(bytes->size() / 100 + 16);
  lenient_read_csv(*bytes, on_header, on_row);

  auto less_opt = [](const std::optional<UtcTime>& a, const std::optional<UtcTime>& b) {
    if (a && b) return *a < *b;
    return a.has_value() && !b.has_value();
  };
  auto less_row = [&](const TradeHistoryRow& a, const TradeHistoryRow& b) {
    if (less_opt(a.exit_time, b.exit_time)) return true;
    if (less_opt(b.exit_time, a.exit_time)) return false;
    return less_opt(a.entry_time, b.entry_time);
  };
  // Rows are appended as positions close, so the file is mostly in order already. Otherwise sort
  // indexes and move the (large) rows into place along the permutation's cycles.
  if (std::is_sorted(out.begin(), out.end(), less_row)) return out;
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less_row(out[a], out[b]); });
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    TradeHistoryRow held = std::move(out[i]);
    std::size_t j = i;
    while (order[j] != i) {
      out[j] = std::move(out[order[j]]);
      const std::size_t next = order[j];
      order[j] = j;
      j = next;
    }
    out[j] = std::move(held);
    order[j] = j;
  }
  return out;
}

std::vector<StatViewRow> _to_stat_view(const std::vector<TradeHistoryRow>& table) {
  std::vector<StatViewRow> out;
  out.reserve(table.size());
  for (const auto& r : table) {
    StatViewRow v;
    v.timestamp_utc = r.exit_time;
    v.entry_time_utc = r.entry_time;
    v.symbol = text::to_upper(text::trim(r.symbol.value_or("")));
    v.side = text::to_upper(text::trim(r.side.value_or("")));
    v.quantity = r.quantity;
    v.entry_price = r.entry_price;
    v.exit_price = r.exit_price;
    v.pnl_usd = r.pnl_net;
    v.commission_usd = 0.0;
    v.exit_reason = r.reason.value_or("");
    out.push_back(std::move(v));
  }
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
  const auto view = _to_stat_view(_robust_read_history(path));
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

  std::vector<const StatViewRow*> rows;
  for (const auto& r : view) {
    if (r.timestamp_utc && *r.timestamp_utc >= start && *r.timestamp_utc <= now) rows.push_back(&r);
  }

  if (rows.empty()) {
    std::optional<UtcTime> first, last;
    for (const auto& r : view) {
      if (!r.timestamp_utc) continue;
      if (!first || *r.timestamp_utc < *first) first = r.timestamp_utc;
      if (!last || *r.timestamp_utc > *last) last = r.timestamp_utc;
    }
    std::string s_start = local_iso(cal, start), s_now = local_iso(cal, now);
    std::string s_first = first ? local_iso(cal, *first) : "NaT";
    std::string s_last = last ? local_iso(cal, *last) : "NaT";
    return fmt::format("Не найдено сделок {}.\n(файл: {}, строк всего: {}, окно: {} → {}, диапазон CSV(лок): {} → {})",
                       words, path.string(), view.size(), s_start, s_now, s_first, s_last);
  }

  std::map<std::string, SymbolFigures> by_symbol;
  double total = 0.0;
  int total_wins = 0;
  for (const StatViewRow* r : rows) {
    SymbolFigures& f = by_symbol[r->symbol];
    f.symbol = r->symbol;
    ++f.trades;
    if (r->pnl_usd) {
      const double p = *r->pnl_usd;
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
      if (r->side == "BUY") f.buy_pnl += p;
      if (r->side == "SELL") f.sell_pnl += p;
    }
    if (r->timestamp_utc && r->entry_time_utc) {
      f.dur_sum += duration<double>(*r->timestamp_utc - *r->entry_time_utc).count() / 60.0;
      ++f.dur_n;
    }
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
  lines.push_back(fmt::format("ИТОГО: PnL={:.2f} USD, Сделок={}, Win%={:.1f}%", total, rows.size(),
                              100.0 * total_wins / static_cast<double>(rows.size())));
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
