/*
 * Sends AI chat requests to an HTTP service on behalf of a user and keeps the session token and
 * usage counters that go with them. ai_proxy_chat bootstraps a session when no token is held,
 * posts the payload through _post_json, sorts failures into a few result codes and feeds the
 * reply's counters into a JSON state file. The token stays in memory: save_state strips it, and
 * mask blanks it out of error texts. State is read from disk afresh for each operation, changed as
 * a Json object and written back. The helpers at the top turn loosely typed JSON, field aliases
 * and ISO timestamps into uniform values.
 */
#include "ai/ai_service_client.hpp"

#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http_client.hpp"
#include "runtime/runtime_paths.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <typeinfo>

namespace qb {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Coercion
// ---------------------------------------------------------------------------------------------
namespace ai_service_detail {

// Gives nullopt where a value is no usable integer, so callers can tell "absent or unreadable"
// from a real 0.
std::optional<long long> coerce_int(const Json& v) {
  if (v.is_boolean()) return std::nullopt;  // "True" is no decimal number
  // A string with a comma, such as "1,000", is refused here instead of being left to json_to_int
  // to interpret.
  if (v.is_string() && v.get_ref<const std::string&>().find(',') != std::string::npos) return std::nullopt;
  return json_to_int(v);
}

// Truth test for loosely typed JSON: null, false, 0, blank text and empty containers are false.
// The text "0" is true, because strings are judged by their characters and not by their number.
bool non_empty(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !text::trim(v.get_ref<const std::string&>()).empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_number()) return v.get<double>() != 0.0;
  return true;
}

// Gives "" when the value has no usable text, so result codes can be compared without a separate
// null check.
std::string lower_text(const Json& v) { return text::to_lower(json_nonblank_text(v).value_or("")); }

namespace {

// Maps each stored counter name to the field names a reply may use for it. The order within a list
// is the order of preference, since extract_usage_counters stops at the first usable match.
const std::vector<std::pair<std::string, std::vector<std::string>>>& counter_names() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> names = {
      {"ai_requests_total", {"ai_requests_total", "ai_requests_count", "ai_requests", "requests_total", "total_requests"}},
      {"ai_requests_today", {"ai_requests_today", "daily_requests", "requests_today", "ai_daily_used", "used_today"}},
      {"ai_daily_limit",
       {"ai_daily_limit", "daily_limit", "requests_daily_limit", "ai_limit_per_day", "max_requests_per_day"}},
      {"ai_daily_remaining", {"ai_daily_remaining", "daily_remaining", "requests_remaining", "remaining_today"}},
      {"ai_daily_reset_at", {"ai_daily_reset_at", "daily_reset_at", "daily_resets_at", "reset_at", "resets_at"}},
      {"ai_limit_blocked",
       {"ai_limit_blocked", "limit_blocked", "daily_limit_blocked", "ai_blocked", "blocked", "limit_reached"}},
  };
  return names;
}

// Converts a raw reply value to the type its counter is stored as: text for the reset time,
// boolean for the blocked flag, integer for the others. A value that doesn't convert becomes null,
// which apply_usage_update later skips. The reset time isn't parsed here; daily_counters_end does
// that when it is needed.
Json coerce_counter(const std::string& counter, const Json& v) {
  if (counter == "ai_daily_reset_at") {
    auto t = json_nonblank_text(v);
    return t ? Json(*t) : Json(nullptr);
  }
  if (counter == "ai_limit_blocked") {
    auto b = json_word_bool(v);
    return b ? Json(*b) : Json(nullptr);
  }
  if (v.is_string() && text::trim(v.get_ref<const std::string&>()).empty()) return nullptr;
  auto n = coerce_int(v);
  return n ? Json(*n) : Json(nullptr);
}

// Limit of 0 or less is none (and then the remaining count unless blocked); a missing remaining
// count is limit minus today's count, not below 0.
void normalise_counters(Json& c) {
  // A flag that is null or not boolean counts as not blocked.
  bool blocked = c["ai_limit_blocked"].is_boolean() && c["ai_limit_blocked"].get<bool>();
  if (c["ai_daily_limit"].is_number_integer() && c["ai_daily_limit"].get<long long>() <= 0) {
    c["ai_daily_limit"] = nullptr;
    // With limit 0, remaining 0 and no block, both become null, so "no limit" isn't read as
    // "nothing left". When blocked, the remaining count is kept.
    if (!blocked) c["ai_daily_remaining"] = nullptr;
  }
  if (c["ai_daily_remaining"].is_null() && c["ai_daily_limit"].is_number_integer() &&
      c["ai_requests_today"].is_number_integer()) {
    long long left = 0;
    // The checked subtraction leaves the remaining count null on overflow. Limit 100 with 30 used
    // gives 30 short of 100, that is 70; with 120 used the difference of -20 is raised to 0.
    if (!__builtin_sub_overflow(c["ai_daily_limit"].get<long long>(), c["ai_requests_today"].get<long long>(), &left))
      c["ai_daily_remaining"] = std::max<long long>(0, left);
  }
}

}  // namespace

// Collects the usage counters from a reply, whether they sit at its top level or inside a known
// nested object. The result has a key for each counter in counter_names, null where nothing usable
// was found; a reply that is not an object gives nulls throughout.
Json extract_usage_counters(const Json& reply) {
  Json out = Json::object();
  std::vector<const Json*> scopes;
  if (reply.is_object()) {
    scopes.push_back(&reply);
    // The order here is the order of search after the top level. Just one level of nesting is
    // followed.
    for (const char* k : {"data", "ai_usage", "usage", "quota", "limits", "meta"}) {
      auto it = reply.find(k);
      if (it != reply.end() && it->is_object()) scopes.push_back(&*it);
    }
  }
  for (const auto& [counter, names] : counter_names()) {
    Json value = nullptr;
    bool found = false;
    // Scopes are the outer loop, so a less preferred alias at the top level wins over a preferred
    // name inside "data".
    for (const Json* scope : scopes) {
      for (const auto& name : names) {
        auto it = scope->find(name);
        // Null and blank values don't count as a match; the search goes on to the next alias or
        // scope.
        if (it == scope->end() || it->is_null()) continue;
        if (it->is_string() && text::trim(it->get_ref<const std::string&>()).empty()) continue;
        value = coerce_counter(counter, *it);
        // The first non-blank match ends the search even if coerce_counter turned it into null. An
        // "ai_requests_total" of "abc" therefore gives null, even with a numeric "requests_total"
        // beside it.
        found = true;
        break;
      }
      if (found) break;
    }
    out[counter] = value;
  }
  // Has to run after the loop, because it relates the limit, today's count, the remaining count
  // and the blocked flag to each other.
  normalise_counters(out);
  return out;
}

// Formats a time as UTC with six fractional digits and an explicit +00:00, a form that parse_iso
// reads back.
std::string iso_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Rounds down instead of towards zero, so that the fraction stays within 0 to 999999 for times
  // before 1970 too. For us = -1 this gives secs = -1 and frac = 999999.
  long long secs = us >= 0 ? us / 1'000'000 : (us - 999'999) / 1'000'000;
  long long frac = us - secs * 1'000'000;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// Reads a date with optional time, seconds, fraction and zone; without a zone the time is taken as
// UTC. Trailing characters that fit none of these parts end up in the zone check and give nullopt.
std::optional<std::chrono::system_clock::time_point> parse_iso(const std::string& raw) {
  std::string s = text::trim(raw);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  int n = 0;
  // %n stores how many characters were consumed, and asking for 10 enforces full-width fields:
  // "2024-1-5" stops at 8 and is refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return std::nullopt;
  std::size_t pos = 10;
  double frac = 0;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == 't' || s[pos] == ' ')) {
    int m = 0;
    // The same width check for the time: "9:05" consumes four characters instead of five and is
    // refused.
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d%n", &h, &mi, &m) != 2 || m != 5) return std::nullopt;
    // Skips the separator and the five characters of HH:MM.
    pos += 1 + 5;
    if (pos < s.size() && s[pos] == ':') {
      if (std::sscanf(s.c_str() + pos + 1, "%2d%n", &sec, &m) != 1 || m != 2) return std::nullopt;
      pos += 3;
      // A comma is accepted as the decimal mark as well as a point, as ISO 8601 allows.
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        std::size_t e = pos + 1;
        while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
        // A decimal mark with no digit after it makes the whole timestamp invalid.
        if (e == pos + 1) return std::nullopt;
        frac = std::stod("0." + s.substr(pos + 1, e - pos - 1));
        pos = e;
      }
    }
  }
  long offset_sec = 0;
  std::string zone = s.substr(pos);
  if (zone.empty() || zone == "Z" || zone == "z") {
    offset_sec = 0;
  } else if (zone[0] == '+' || zone[0] == '-') {
    int zh = 0, zm = 0;
    std::string z = zone.substr(1);
    // Dropping colons lets "+02:00" and "+0200" share one path. A bare "+02" leaves two digits and
    // is refused by the length check below.
    z.erase(std::remove(z.begin(), z.end(), ':'), z.end());
    if (z.size() != 4 || !std::all_of(z.begin(), z.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    zh = std::stoi(z.substr(0, 2));
    zm = std::stoi(z.substr(2, 2));
    // Seconds east of UTC: "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05:30" gives -19800.
    offset_sec = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC. mktime would apply the machine's local zone and shift the
  // result.
  std::time_t tt = timegm(&tm);
  // The offset is subtracted to get UTC, so 12:00 at +05:30 becomes 06:30.
  auto tp = std::chrono::system_clock::from_time_t(tt) - std::chrono::seconds(offset_sec);
  return tp + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(frac));
}

}  // namespace ai_service_detail

using namespace ai_service_detail;

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------
namespace {

// Settings integers refuse booleans and anything beyond a billion either way.
std::optional<int> setting_int(const Json& v) {
  auto n = coerce_int(v);
  if (!n || *n > 1'000'000'000 || *n < -1'000'000'000) return std::nullopt;
  // The bound above fits a 32-bit int, so the narrowing loses nothing.
  return static_cast<int>(*n);
}

}  // namespace

// Builds the settings from the config section, falling back to defaults. The base URL comes from
// the argument if given, else from the environment; if that is blank, api_base_url from the
// section is used. Passing an empty string as env_base_url therefore bypasses the environment
// variable but not the section.
AIServiceSettings AIServiceSettings::from_section(const Json& section_in, std::optional<std::string> env_base_url) {
  static const Json empty = Json::object();
  // A section that is not an object is treated as an empty one, which leaves the defaults in
  // force.
  const Json& sec = section_in.is_object() ? section_in : empty;
  AIServiceSettings s;
  if (!env_base_url) {
    const char* e = std::getenv("AI_SERVICE_BASE_URL");
    env_base_url = e ? std::string(e) : std::string();
  }
  std::string base = text::trim(*env_base_url);
  if (base.empty()) base = cfg_get_nonblank(sec, "api_base_url", "");
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Stored without trailing slashes, because _post_json adds the slash between base and path
  // itself.
  s.api_base_url = base;

  s.ai_proxy_chat_path = cfg_get_nonblank(sec, "ai_proxy_chat_path", s.ai_proxy_chat_path);
  s.preflight_path = cfg_get_nonblank(sec, "preflight_path", s.preflight_path);
  static const std::string legacy = "/api/v1/client/preflight";
  std::string lp = text::to_lower(s.preflight_path);
  // Compares just the end of the path, ignoring case, so a prefixed legacy path matches too. The
  // whole configured path is then replaced, prefix included.
  if (lp.size() >= legacy.size() && lp.compare(lp.size() - legacy.size(), legacy.size(), legacy) == 0)
    s.preflight_path = "/api/v1/client/prestart_check";

  // http_timeout_sec is read only when request_timeout_sec is absent from the section.
  const char* timeout_key = sec.contains("request_timeout_sec") ? "request_timeout_sec" : "http_timeout_sec";
  s.request_timeout_sec = cfg_get<double>(sec, timeout_key, 7.0);
  // The proxy timeout can't fall below the general one: with request_timeout_sec at 90 and no
  // proxy value, max(70, 90) gives 90. The preflight timeout follows the same rule.
  s.ai_proxy_request_timeout_sec =
      std::max(cfg_get<double>(sec, "ai_proxy_request_timeout_sec", 70.0), s.request_timeout_sec);
  s.preflight_request_timeout_sec =
      std::max(cfg_get<double>(sec, "preflight_request_timeout_sec", 30.0), s.request_timeout_sec);
  s.preflight_probe_retry_attempts = std::max(1, cfg_get_as(sec, "preflight_probe_retry_attempts", 2, setting_int));
  // Gemini probes get at least as many attempts as ordinary ones: 6 ordinary attempts raise the
  // default of 4 to 6.
  s.preflight_probe_gemini_retry_attempts =
      std::max(cfg_get_as(sec, "preflight_probe_gemini_retry_attempts", 4, setting_int),
               s.preflight_probe_retry_attempts);
  // The lower bounds on delays and attempts keep a zero or negative setting from causing a tight
  // retry loop or no attempt at all.
  s.preflight_probe_retry_delay_sec = std::max(0.2, cfg_get<double>(sec, "preflight_probe_retry_delay_sec", 0.6));
  s.preflight_probe_gemini_retry_delay_sec =
      std::max(0.2, cfg_get<double>(sec, "preflight_probe_gemini_retry_delay_sec", 1.2));
  s.preflight_probe_gemini_model =
      cfg_get_nonblank(sec, "preflight_probe_gemini_model", s.preflight_probe_gemini_model);
  s.retry_attempts = std::max(1, cfg_get_as(sec, "retry_attempts", 3, setting_int));
  s.retry_backoff_sec = std::max(0.1, cfg_get<double>(sec, "retry_backoff_sec", 0.8));
  s.preflight_enabled = cfg_get_as(sec, "preflight_enabled", true, json_word_bool);
  s.preflight_fallback_to_ai_proxy = cfg_get_as(sec, "preflight_fallback_to_ai_proxy", true, json_word_bool);
  std::string storage = cfg_get_nonblank(sec, "storage_file", "");
  // storage_path is a second name for the same setting, read when storage_file is blank. With both
  // blank the built-in default stays.
  if (storage.empty()) storage = cfg_get_nonblank(sec, "storage_path", "");
  if (!storage.empty()) s.storage_file = storage;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Token sources and reply record
// ---------------------------------------------------------------------------------------------
EnvAITokenSource::EnvAITokenSource(std::function<const Json*()> env_node) : env_node_(std::move(env_node)) {}

// Ignores the user id: the same configured token serves whichever user asks. The values from
// env_node_ are tried first, then the process environment. A missing token is reported as an
// ordinary {"ok": false} answer, not as an exception.
asio::awaitable<Json> EnvAITokenSource::fetch_session(int64_t) {
  std::string token;
  if (env_node_) {
    if (const Json* env = env_node_(); env && env->is_object()) {
      token = cfg_get_nonblank(*env, "AI_SERVICE_TOKEN", "");
      if (token.empty()) token = cfg_get_nonblank(*env, "ai_service.token", "");
    }
  }
  if (token.empty()) {
    const char* e = std::getenv("AI_SERVICE_TOKEN");
    if (e) token = text::trim(e);
  }
  if (token.empty()) {
    co_return Json{{"ok", false},
                   {"result", "token_missing"},
                   {"message", "AI_SERVICE_TOKEN is not set (.env or environment)."}};
  }
  // A null expiry makes has_valid_session treat the token as not expiring.
  co_return Json{{"ok", true}, {"result", "ok"}, {"message", ""}, {"session_token", token},
                 {"session_expires_at", nullptr}};
}

// Optional fields that are unset are left out of the object instead of being written as null.
Json AIProxyReply::to_json() const {
  Json j = {{"ok", ok}, {"result", result}};
  if (message) j["message"] = *message;
  if (data) j["data"] = *data;
  if (status_code) j["status_code"] = *status_code;
  return j;
}

// ---------------------------------------------------------------------------------------------
// Client: construction, session, state
// ---------------------------------------------------------------------------------------------
AIServiceClient::AIServiceClient(const Json& config, std::shared_ptr<spdlog::logger> logger,
                                 std::optional<fs::path> root_dir, std::shared_ptr<AITokenSource> token_source,
                                 Clock* clock)
    : logger_(logger ? std::move(logger) : get_logger("core.ai_service_client")),
      token_source_(std::move(token_source)),
      clock_(clock ? clock : &system_clock()),
      session_expires_at_(nullptr) {
  // Compared by address: when handed the global configuration itself, the client keeps no copy and
  // config() returns the live object. Any other Json is copied, so the caller's object need not
  // outlive the client.
  live_config_ = &config == &CONFIG();
  if (!live_config_) config_ = config.is_object() ? config : Json::object();
  const Json& cfg = live_config_ ? config : config_;
  static const Json empty = Json::object();
  const Json* sec = cfg_child(cfg, "ai_service");
  // settings_ is a snapshot taken here, in the live case too; later changes to the configuration
  // don't reach it by themselves.
  settings_ = AIServiceSettings::from_section(sec ? *sec : empty);
  root_dir_ = root_dir ? *root_dir : get_writable_code_dir();
  fs::path storage = settings_.storage_file;
  // A relative storage path is placed under root_dir_, so it doesn't depend on the current working
  // directory.
  storage_path_ = storage.is_absolute() ? storage : root_dir_ / storage;
  if (!token_source_) {
    // The lambda asks for the secrets at each fetch instead of holding a pointer taken at
    // construction.
    token_source_ = std::make_shared<EnvAITokenSource>([]() -> const Json* { return &get_env_secrets(); });
  }
}

AIServiceClient::~AIServiceClient() = default;

// Replaces the source alone. A session token already held stays in use until a bootstrap replaces
// it or clear_session drops it.
void AIServiceClient::set_token_source(std::shared_ptr<AITokenSource> source) { token_source_ = std::move(source); }

const Json& AIServiceClient::config() const { return live_config_ ? CONFIG() : config_; }

std::string AIServiceClient::now_iso() const { return iso_utc(clock_->now()); }

// Replaces each occurrence of each token obtained by this client with "***". Tokens stay in
// known_tokens_ after clear_session, so late error texts that quote an old token are masked as
// well.
std::string AIServiceClient::mask(std::string s) const {
  for (const std::string& tok : known_tokens_) {
    // An empty token would match at each position and the loop below would never end.
    if (tok.empty()) continue;
    std::size_t pos = 0;
    while ((pos = s.find(tok, pos)) != std::string::npos) {
      s.replace(pos, tok.size(), "***");
      // Continues after the inserted stars, so a token that itself consists of asterisks can't
      // match its own replacement again and again.
      pos += 3;
    }
  }
  return s;
}

// Gives an object in each case: a missing, unreadable, blank, malformed or non-object file yields
// an empty one. Callers can thus index and erase without checks.
Json AIServiceClient::load_state() const {
  std::error_code ec;
  if (!fs::exists(storage_path_, ec)) return Json::object();
  auto raw = read_file(storage_path_);
  if (!raw) {
    QB_LOG_WARNING(logger_, "[AI_SERVICE] Failed to read state file {}", storage_path_.string());
    return Json::object();
  }
  if (text::trim(*raw).empty()) return Json::object();
  try {
    Json j = parse_json(*raw);
    if (!j.is_object()) return Json::object();
    return j;
  } catch (const std::exception& e) {
    QB_LOG_WARNING(logger_, "[AI_SERVICE] Failed to read state file {}: {}", storage_path_.string(), e.what());
    return Json::object();
  }
}

// Works on a copy, so the caller's state keeps its keys. A failed write is logged and not thrown,
// so a disk problem doesn't fail the request that led to it.
void AIServiceClient::save_state(const Json& state) const {
  Json clean = state;
  // The session token and its expiry are kept out of the file, even if the loaded state contained
  // them.
  clean.erase("session_token");
  clean.erase("session_expires_at");
  try {
    // The replace handler substitutes invalid UTF-8 from stored texts, where the default handler
    // would throw and lose the whole write.
    atomic_write_file(storage_path_, clean.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger_, "[AI_SERVICE] Failed to write state file {}: {}", storage_path_.string(), mask(e.what()));
  }
}

// Zero, negative and unreadable ids count as none saved.
std::optional<int64_t> AIServiceClient::get_saved_tg_user_id() const {
  Json st = load_state();
  if (!st.contains("tg_user_id")) return std::nullopt;
  auto n = coerce_int(st["tg_user_id"]);
  if (!n || *n <= 0) return std::nullopt;
  return static_cast<int64_t>(*n);
}

std::string AIServiceClient::get_session_token() const { return text::trim(session_token_); }

// A token with no expiry, or with one parse_iso can't read, counts as valid; the server then has
// the last word through a 401 or 403.
bool AIServiceClient::has_valid_session() const {
  if (get_session_token().empty()) return false;
  if (!session_expires_at_.is_string()) return true;
  auto exp = parse_iso(session_expires_at_.get<std::string>());
  if (!exp) return true;
  // The 15 second margin keeps a token from running out while a request is on its way: one that
  // expires at 12:00:00 stops being valid at 11:59:45.
  return clock_->now() < *exp - std::chrono::seconds(15);
}

// Forgets the token and its expiry, so the next ai_proxy_chat has to bootstrap. The usage counters
// in the state file are kept; just the bootstrap time is removed.
void AIServiceClient::clear_session() {
  session_token_.clear();
  session_expires_at_ = nullptr;
  Json st = load_state();
  st.erase("last_bootstrap_at");
  save_state(st);
}

// Finds when the stored daily counters stop applying. A readable reset time from the server wins;
// otherwise it is the first UTC midnight after the last sync, so counters synced at 23:50 UTC end
// ten minutes later. With neither timestamp the result is nullopt and the counters are kept.
std::optional<std::chrono::system_clock::time_point> ai_service_detail::daily_counters_end(const Json& st) {
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!st.is_object() || !st.contains(key) || !st[key].is_string()) return std::nullopt;
    return st[key].get<std::string>();
  };
  if (auto reset = text_of("ai_daily_reset_at"))
    if (auto t = parse_iso(*reset)) return *t;
  if (auto synced = text_of("ai_usage_synced_at"))
    if (auto t = parse_iso(*synced)) return std::chrono::floor<std::chrono::days>(*t) + std::chrono::days{1};
  return std::nullopt;
}

// Erases the daily counters from the given object once their day is over, and tells whether
// anything was removed. Reaching the end time exactly already counts as over. Saving is left to
// the caller.
bool AIServiceClient::drop_ended_daily_counters(Json& st) const {
  const auto end = daily_counters_end(st);
  if (!end || clock_->now() < *end) return false;
  bool dropped = false;
  // erase stands before the || so that it runs for each key; the other way round, the first
  // success would short-circuit the rest.
  for (const char* k : DAILY_COUNTERS) dropped = st.erase(k) > 0 || dropped;
  return dropped;
}

// Gives the stored usage in a fixed shape, with null for what is unknown. Ended counters are
// dropped from the local copy alone; the file is left as it is.
Json AIServiceClient::get_ai_usage_snapshot() const {
  Json st = load_state();
  drop_ended_daily_counters(st);
  Json out = Json::object();
  for (const char* k : {"ai_requests_total", "ai_requests_today", "ai_daily_limit", "ai_daily_remaining",
                        "ai_daily_reset_at", "ai_limit_blocked", "ai_usage_source", "ai_usage_server_time",
                        "ai_usage_synced_at"}) {
    out[k] = st.contains(k) ? st[k] : Json(nullptr);
  }
  auto blocked = json_word_bool(out["ai_limit_blocked"]);
  out["ai_limit_blocked"] = blocked ? Json(*blocked) : Json(nullptr);
  auto limit = coerce_int(out["ai_daily_limit"]);
  auto today = coerce_int(out["ai_requests_today"]);
  // Null counts as readable. If a stored limit or today's count is present but no integer, nothing
  // can be derived from it, so the function returns before touching the remaining count.
  bool counts_parse = (out["ai_daily_limit"].is_null() || limit) && (out["ai_requests_today"].is_null() || today);
  if (!counts_parse) return out;  // remaining as stored
  const bool has_limit = limit && *limit > 0;
  if (limit && !has_limit) {
    out["ai_daily_limit"] = nullptr;
    // While blocked, the remaining count is kept even though the limit is treated as none.
    if (!(blocked && *blocked)) out["ai_daily_remaining"] = nullptr;
  }
  if (out["ai_daily_remaining"].is_null() && has_limit && today)
    out["ai_daily_remaining"] = std::max<long long>(0, *limit - *today);
  return out;
}

// Merges a reply's counters into st in place and returns whether st needs saving. It writes
// nothing itself, so the caller decides when to save.
bool AIServiceClient::apply_usage_update(Json& st, int64_t tg_user_id, const Json& reply,
                                         const std::string& source) const {
  bool changed = false;
  if (tg_user_id > 0) {
    auto stored = st.contains("tg_user_id") ? coerce_int(st["tg_user_id"]) : std::nullopt;
    // An unreadable stored id is replaced as well as a different one. Ids of 0 or less never
    // overwrite the stored id.
    if (!stored || *stored != tg_user_id) {
      st["tg_user_id"] = tg_user_id;
      changed = true;
    }
  }
  Json c = extract_usage_counters(reply);
  // Counters of a day that has ended are gone before the new ones are taken.
  bool usage_changed = drop_ended_daily_counters(st);
  bool any = false;
  for (auto& [k, v] : c.items()) {
    // Null means the reply said nothing usable about this counter, so the stored value stays.
    if (v.is_null()) continue;
    any = true;
    if (!st.contains(k) || st[k] != v) {
      st[k] = v;
      usage_changed = true;
    }
  }
  // Source, server time and sync time describe the counters, so a reply without any counter leaves
  // them alone.
  if (any) {
    if (!st.contains("ai_usage_source") || st["ai_usage_source"] != source) {
      st["ai_usage_source"] = source;
      usage_changed = true;
    }
    if (reply.is_object() && reply.contains("server_time") && !reply["server_time"].is_null()) {
      const Json& stv = reply["server_time"];
      // A server time that is no string is stored as text, so the comparison below is between like
      // types on the next call.
      std::string t = stv.is_string() ? text::trim(stv.get<std::string>()) : json_to_string(stv).value_or(stv.dump());
      if (!st.contains("ai_usage_server_time") || st["ai_usage_server_time"] != t) {
        st["ai_usage_server_time"] = t;
        usage_changed = true;
      }
    }
    // The sync time moves only when something changed, so a repeated identical reply causes no
    // write. Counters dropped at the end of a day also set usage_changed, so equal figures for the
    // new day still get a fresh stamp.
    if (usage_changed) st["ai_usage_synced_at"] = now_iso();
  }
  return changed || usage_changed;
}

void AIServiceClient::update_usage(int64_t tg_user_id, const Json& reply, const std::string& source) {
  Json st = load_state();
  if (apply_usage_update(st, tg_user_id, reply, source)) save_state(st);
}

// Fetches a session from the token source and keeps the token in memory. The returned answer
// carries the outcome without the token; failures, including exceptions from the source, come back
// as {"ok": false}.
asio::awaitable<Json> AIServiceClient::bootstrap_session(int64_t tg_user_id) {
  if (!token_source_) {
    co_return Json{{"ok", false}, {"result", "bootstrap_failed"}, {"message", "No token source is configured."}};
  }
  Json ans;
  std::string err;
  try {
    ans = co_await token_source_->fetch_session(tg_user_id);
  } catch (const std::exception& e) {
    err = e.what();
  }
  // An exception with an empty text leaves err blank, but ans is then still null and fails the
  // object check.
  if (!err.empty() || !ans.is_object()) {
    co_return Json{{"ok", false}, {"result", "bootstrap_failed"}, {"message", mask(err.empty() ? "Token source failed." : err)}};
  }
  bool ok = ans.contains("ok") && json_word_bool(ans["ok"]).value_or(false);
  std::string result = ans.contains("result") ? lower_text(ans["result"]) : "";
  // Both the flag and the result code have to agree. A blank result is accepted, while ok = true
  // with another code falls to the else branch and is turned into ok = false.
  if (ok && (result.empty() || result == "ok" || result == "success")) {
    std::string tok = ans.contains("session_token") ? json_nonblank_text(ans["session_token"]).value_or("") : "";
    // A successful answer without a token leaves the earlier session untouched, which is why
    // ai_proxy_chat checks for the token again after calling this.
    if (!tok.empty()) {
      session_token_ = tok;
      // Registered as soon as the token is taken over, so that mask covers it in the messages that
      // follow.
      known_tokens_.insert(tok);
      // An expiry that is no string is stored as null, which has_valid_session reads as no expiry.
      session_expires_at_ = ans.contains("session_expires_at") && ans["session_expires_at"].is_string()
                                ? ans["session_expires_at"]
                                : Json(nullptr);
      Json st = load_state();
      st["last_bootstrap_at"] = now_iso();
      save_state(st);
    }
    ans["ok"] = true;
    ans["result"] = "ok";
  } else {
    ans["ok"] = false;
  }
  // The answer goes back to callers that may log or pass it on, so the token is taken out first.
  ans.erase("session_token");
  if (ans.contains("message")) ans["message"] = mask(json_nonblank_text(ans["message"]).value_or(""));
  co_return ans;
}

// ---------------------------------------------------------------------------------------------
// Transport
// ---------------------------------------------------------------------------------------------
asio::awaitable<Json> AIServiceClient::_post_json(const std::string& path, const Json& body, PostOptions opts) {
  if (settings_.api_base_url.empty()) {
    throw std::runtime_error("AI service base URL is empty: set AI_SERVICE_BASE_URL or ai_service.api_base_url.");
  }
  // The session token goes in the Authorization header: never in clear text to another host.
  net::check_base_url(settings_.api_base_url, "AI service base URL (AI_SERVICE_BASE_URL or ai_service.api_base_url)");
  std::string url = settings_.api_base_url + (!path.empty() && path[0] == '/' ? "" : "/") + path;
  // At least one attempt is made, whatever the options say.
  int attempts = std::max(1, opts.attempts.value_or(settings_.retry_attempts));
  double backoff = std::max(0.1, opts.backoff_sec.value_or(settings_.retry_backoff_sec));
  double timeout = opts.timeout_sec.value_or(settings_.request_timeout_sec);
  bool has_auth = false;
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  for (const auto& h : opts.headers) {
    if (text::to_lower(h.first) == "authorization") has_auth = true;
    headers.push_back(h);
  }
  // Used for the log alone; "-" stands for a body without a user id.
  std::string uid = body.is_object() && body.contains("tg_user_id") ? body["tg_user_id"].dump() : "-";
  auto ex = co_await asio::this_coro::executor;
  auto ms = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout) * 1000.0));
  net::Timeouts to{ms, ms, ms, ms};
  // Serialised once before the loop, so each attempt sends the same bytes.
  std::string payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);

  std::exception_ptr last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    QB_LOG_INFO(logger_, "[AI_SERVICE] POST path={} attempt={}/{} tg_user_id={} auth={} timeout={}s", path, attempt,
                attempts, uid, has_auth, text::py_float(timeout));
    auto started = std::chrono::steady_clock::now();
    // A coroutine can't co_await inside a catch handler, so the handlers just set this flag and
    // the delay runs after the try block.
    bool wait = false;
    try {
      net::HttpClientOptions o;
      o.timeouts = to;
      net::HttpClient http(ex, o);
      net::HttpRequest req;
      req.method = "POST";
      req.url = url;
      req.headers = headers;
      req.body = payload;
      req.timeouts = to;
      net::HttpResponse resp = co_await http.request(std::move(req));
      http.close();
      if (resp.status >= 400) {
        std::string b = text::trim(resp.body);
        std::string etext = "http_" + std::to_string(resp.status);
        // Just the first 200 bytes of the body go into the error text, which keeps log lines and
        // messages short.
        if (!b.empty()) etext += ": " + b.substr(0, 200);
        etext = mask(etext);
        AIServiceHttpError err(resp.status, etext);
        // Statuses the caller expects are logged at info level and thrown at once, without using
        // up the remaining attempts.
        if (opts.quiet_statuses.count(resp.status)) {
          QB_LOG_INFO(logger_, "[AI_SERVICE] HTTP status path={} status={} (quiet)", path, resp.status);
          throw err;
        }
        bool retryable = resp.status == 429 || resp.status == 502 || resp.status == 503 || resp.status == 504;
        if (retryable && attempt < attempts) {
          QB_LOG_WARNING(logger_, "[AI_SERVICE] HTTP retry path={} status={} attempt={}/{}", path, resp.status,
                         attempt, attempts);
          last = std::make_exception_ptr(err);
          wait = true;
        } else {
          QB_LOG_WARNING(logger_, "[AI_SERVICE] HTTP error path={} status={} error={}", path, resp.status, etext);
          last = std::make_exception_ptr(err);
          if (attempt >= attempts) std::rethrow_exception(last);
          wait = true;
        }
      } else {
        Json reply = try_parse_json(resp.body).value_or(nullptr);
        // Thrown inside the try block, so a malformed success reply lands in the general handler
        // below and is retried like a network failure.
        if (!reply.is_object()) throw std::runtime_error("AI service sent an unexpected JSON payload (not an object).");
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        std::string res = reply.contains("result") ? lower_text(reply["result"]) : "";
        QB_LOG_INFO(logger_, "[AI_SERVICE] POST ok path={} status={} attempt={} elapsed_ms={} result={}", path,
                    resp.status, attempt, elapsed, res.empty() ? "<empty>" : res);
        co_return reply;
      }
    } catch (const AIServiceHttpError&) {
      // HTTP errors were logged and decided on above. Without this handler the general one would
      // log them a second time and could retry a quiet status.
      throw;
    } catch (const std::exception& e) {
      std::string what = e.what();
      if (what.empty()) what = typeid(e).name();
      QB_LOG_WARNING(logger_, "[AI_SERVICE] POST failed path={} attempt={}/{} error={}", path, attempt, attempts,
                     mask(what));
      last = std::current_exception();
      // The bare throw keeps the exception's own type, which ai_proxy_chat needs to tell
      // net::NetError from the rest.
      if (attempt >= attempts) throw;
      wait = true;
    }
    // The delay grows linearly with the attempt number: a backoff of 0.8 gives 0.8 s after the
    // first failure and 1.6 s after the second.
    if (wait) co_await clock_->sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(backoff * attempt)));
  }
  if (last) std::rethrow_exception(last);
  throw std::runtime_error("AI service request failed.");
}

// ---------------------------------------------------------------------------------------------
// AI proxy chat
// ---------------------------------------------------------------------------------------------
asio::awaitable<AIProxyReply> AIServiceClient::ai_proxy_chat(int64_t tg_user_id, Json payload, bool force_rebootstrap,
                                                             std::optional<double> wait_sec) {
  if (!payload.is_object()) payload = Json::object();
  {
    // Both branches yield a temporary here, and the const reference extends its life to the end of
    // the block. The block serves the log line, which gives the number of messages and the key
    // names, not their contents.
    const Json& provs = payload.contains("providers") && payload["providers"].is_object() ? payload["providers"] : Json::object();
    auto flag = [&](const char* k) { return provs.contains(k) && json_word_bool(provs[k]).value_or(false); };
    bool consensus = (payload.contains("require_provider_consensus") &&
                      json_word_bool(payload["require_provider_consensus"]).value_or(false)) ||
                     flag("consensus_required");
    std::vector<std::string> keys;
    for (auto& [k, v] : payload.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    std::string key_list;
    for (const auto& k : keys) key_list += (key_list.empty() ? "" : ",") + k;
    std::size_t n_messages = payload.contains("messages") && payload["messages"].is_array() ? payload["messages"].size() : 0;
    QB_LOG_INFO(logger_,
                "[AI_SERVICE] AI proxy chat tg_user_id={} force={} task_type={} symbol={} messages={} openai={} "
                "gemini={} cryptoquant={} consensus={} keys=[{}]",
                tg_user_id, force_rebootstrap,
                payload.contains("task_type") ? json_nonblank_text(payload["task_type"]).value_or("-") : "-",
                payload.contains("symbol") ? json_nonblank_text(payload["symbol"]).value_or("-") : "-", n_messages,
                flag("openai_enabled"), flag("gemini_enabled"), flag("cryptoquant_enabled"), consensus, key_list);
  }

  AIProxyReply out;
  // A held token is reused without looking at its expiry, so force_rebootstrap is the way to
  // replace one before the server rejects it.
  if (get_session_token().empty() || force_rebootstrap) {
    Json boot = co_await bootstrap_session(tg_user_id);
    if (!json_word_bool(boot.value("ok", Json(false))).value_or(false)) {
      std::string res = boot.contains("result") ? lower_text(boot["result"]) : "";
      std::string msg = boot.contains("message") ? json_nonblank_text(boot["message"]).value_or("") : "";
      out.result = res.empty() ? "bootstrap_failed" : res;
      out.message = msg.empty() ? "Bootstrap failed for AI proxy." : msg;
      QB_LOG_WARNING(logger_, "[AI_SERVICE] AI proxy bootstrap failed tg_user_id={} result={} message={}", tg_user_id,
                     out.result, *out.message);
      co_return out;
    }
    // Bootstrap can succeed without delivering a token, so its ok flag alone isn't enough to go
    // on.
    if (get_session_token().empty()) {
      out.result = "session_missing";
      out.message = "Session token is missing after bootstrap.";
      QB_LOG_WARNING(logger_, "[AI_SERVICE] AI proxy session missing after bootstrap tg_user_id={}", tg_user_id);
      co_return out;
    }
  }
  std::string token = get_session_token();
  // A caller may pass the request bare or wrapped in "payload". When wrapped, the inner object
  // alone is sent, and keys beside it are left out.
  Json inner = payload.contains("payload") && payload["payload"].is_object() ? payload["payload"] : payload;
  Json request = {{"session_token", token}, {"payload", inner}};
  if (tg_user_id > 0) request["tg_user_id"] = tg_user_id;
  PostOptions po;
  // A wait of zero or less is ignored and the configured proxy timeout applies.
  po.timeout_sec = wait_sec && *wait_sec > 0 ? *wait_sec : settings_.ai_proxy_request_timeout_sec;
  // One attempt overrides retry_attempts, so a failed chat comes straight back and the caller
  // decides whether to ask again.
  po.attempts = 1;
  po.headers = {{"Authorization", "Bearer " + token}};

  Json reply;
  // Stays empty when no HTTP error status arrived, which lets the caller tell a refusal by the
  // server from a network failure.
  std::optional<int> http_status;
  std::string fail_result;
  std::string fail_message;
  try {
    reply = co_await _post_json(settings_.ai_proxy_chat_path, request, po);
  } catch (const AIServiceHttpError& e) {
    http_status = e.status();
    int st = e.status();
    // Statuses are folded into a few codes: 401 and 403 mean a bad session, 408 and 504 a timeout,
    // 502 and 503 an unreachable upstream. Others become "error" with the server's text.
    if (st == 401 || st == 403) {
      fail_result = "session_invalid";
      fail_message = e.what();
    } else if (st == 408 || st == 504) {
      fail_result = "timeout";
      fail_message = "upstream_timeout";
    } else if (st == 502 || st == 503) {
      fail_result = "unreachable";
      fail_message = "upstream_unreachable";
    } else {
      fail_result = "error";
      fail_message = e.what();
    }
  } catch (const net::NetError& e) {
    if (e.is_timeout()) {
      fail_result = "timeout";
      fail_message = "upstream_timeout";
    } else if (e.kind() == net::NetErrorKind::protocol) {
      // A protocol error means something did answer, so it is reported as an error with its text
      // and not as unreachable.
      fail_result = "error";
      fail_message = e.what();
    } else {
      fail_result = "unreachable";
      fail_message = "upstream_unreachable";
    }
  } catch (const std::exception& e) {
    fail_result = "error";
    // Falls back to the type name so that the message is not blank.
    fail_message = *e.what() ? e.what() : typeid(e).name();
  }
  if (!fail_result.empty()) {
    // Drops the rejected token; otherwise the next call would find it and send it again.
    if (fail_result == "session_invalid") clear_session();
    out.result = fail_result;
    out.message = mask(fail_message);
    out.status_code = http_status;
    if (http_status) {
      QB_LOG_WARNING(logger_, "[AI_SERVICE] AI proxy failed tg_user_id={} status={} result={} message={}", tg_user_id,
                     *http_status, out.result, *out.message);
    } else {
      QB_LOG_WARNING(logger_, "[AI_SERVICE] AI proxy failed tg_user_id={} result={} message={}", tg_user_id, out.result,
                     *out.message);
    }
    co_return out;
  }

  std::string res = reply.contains("result") ? lower_text(reply["result"]) : "";
  // Done before the result is judged, because a refusal, for instance over a daily limit, can
  // carry the latest counters too.
  update_usage(tg_user_id, reply, "ai_proxy");
  // A reply without a result code counts as success.
  if (!res.empty() && res != "ok" && res != "success") {
    static const std::set<std::string> session_codes = {"expired",         "forbidden",       "unauthorized",
                                                        "invalid_session", "session_expired", "session_invalid"};
    std::string msg;
    if (reply.contains("message")) msg = json_nonblank_text(reply["message"]).value_or("");
    if (msg.empty() && reply.contains("detail")) msg = json_nonblank_text(reply["detail"]).value_or("");
    // Prefers "message", then "detail", and finally the code itself, so a rejection has some text.
    if (msg.empty()) msg = res;
    // The server's various session codes are merged into "session_invalid", the same code a 401
    // gives, so callers need to handle just one.
    if (session_codes.count(res)) {
      clear_session();
      out.result = "session_invalid";
    } else {
      out.result = res;
    }
    out.message = mask(msg);
    // The full reply goes along with the rejection, so the caller can read further fields such as
    // the counters.
    out.data = reply;
    QB_LOG_WARNING(logger_, "[AI_SERVICE] AI proxy rejected tg_user_id={} result={} message={}", tg_user_id, out.result,
                   *out.message);
    co_return out;
  }
  QB_LOG_INFO(logger_, "[AI_SERVICE] AI proxy ok tg_user_id={}", tg_user_id);
  out.ok = true;
  out.result = "ok";
  out.data = std::move(reply);
  co_return out;
}

}  // namespace qb
