#pragma once
// The bot's only way out to the AI service: settings of the "ai_service" section, the JSON state
// file with the usage counters, the bearer session from a token source, the JSON POST transport,
// the AI proxy chat call and the pre-start check.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qb {

// Hands out sessions for a Telegram user. Answers {"ok", "result", "message"} and, on success,
// "session_token" and optionally "session_expires_at" (ISO-8601 text or null).
class AITokenSource {
 public:
  virtual ~AITokenSource() = default;
  virtual boost::asio::awaitable<Json> fetch_session(int64_t tg_user_id) = 0;
};

// Reads the secret AI_SERVICE_TOKEN: from the in-memory secrets node (key "AI_SERVICE_TOKEN", or
// "ai_service" -> "token") when given, else from the process environment (".env" is loaded there).
class EnvAITokenSource : public AITokenSource {
 public:
  // `env_node` returns the secrets node to look in (may return null); empty: environment only.
  explicit EnvAITokenSource(std::function<const Json*()> env_node = {});
  boost::asio::awaitable<Json> fetch_session(int64_t tg_user_id) override;

 private:
  std::function<const Json*()> env_node_;
};

// Wraps a callable as a token source (handy in tests).
class FunctionAITokenSource : public AITokenSource {
 public:
  using Fn = std::function<boost::asio::awaitable<Json>(int64_t)>;
  explicit FunctionAITokenSource(Fn fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<Json> fetch_session(int64_t tg_user_id) override { return fn_(tg_user_id); }

 private:
  Fn fn_;
};

// An HTTP status of 400 or more from the service. what() is "http_<status>[: <body head>]".
class AIServiceHttpError : public std::runtime_error {
 public:
  AIServiceHttpError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Settings of the "ai_service" section, coerced and clamped.
struct AIServiceSettings {
  std::string api_base_url;
  std::string ai_proxy_chat_path = "/api/v1/ai/proxy/chat";
  std::string preflight_path = "/api/v1/client/prestart_check";
  double request_timeout_sec = 7.0;
  double ai_proxy_request_timeout_sec = 70.0;
  double preflight_request_timeout_sec = 30.0;
  int preflight_probe_retry_attempts = 2;
  int preflight_probe_gemini_retry_attempts = 4;
  double preflight_probe_retry_delay_sec = 0.6;
  double preflight_probe_gemini_retry_delay_sec = 1.2;
  std::string preflight_probe_gemini_model = "gemini-2.5-flash";
  int retry_attempts = 3;
  double retry_backoff_sec = 0.8;
  bool preflight_enabled = true;
  bool preflight_fallback_to_ai_proxy = true;
  std::string storage_file = "data/ai_service_state.json";

  // Reads the section (a missing or non-mapping section counts as empty). `env_base_url` is the
  // value of AI_SERVICE_BASE_URL (nullopt: read the environment).
  static AIServiceSettings from_section(const Json& section, std::optional<std::string> env_base_url = std::nullopt);
};

// Coercion rules of the settings and of the usage counters: booleans by their words (json_word_bool),
// numbers as json_to_double, text trimmed and none when blank (json_nonblank_text); integers below.
namespace ai_service_detail {
std::optional<long long> coerce_int(const Json& v);    // decimal text truncated toward zero; no booleans
bool non_empty(const Json& v);                          // truthiness of a reply value
std::string lower_text(const Json& v);                  // trimmed, lower-cased text; "" when none
// The six usage counters found in a reply (scopes and aliases), normalised; absent keys are none.
Json extract_usage_counters(const Json& reply);
// ISO-8601 UTC text ("2026-01-02T03:04:05.123456+00:00") and its parser (no zone counts as UTC).
std::string iso_utc(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parse_iso(const std::string& text);
// The counters of one day: they end at `ai_daily_reset_at`, or without a readable one at the UTC
// midnight after `ai_usage_synced_at` (nullopt: neither is known).
inline constexpr const char* DAILY_COUNTERS[] = {"ai_requests_today", "ai_daily_remaining", "ai_limit_blocked",
                                                 "ai_daily_reset_at"};
std::optional<std::chrono::system_clock::time_point> daily_counters_end(const Json& state);
}  // namespace ai_service_detail

// What ai_proxy_chat returns; it never raises.
struct AIProxyReply {
  bool ok = false;
  std::string result;
  std::optional<std::string> message;
  std::optional<Json> data;
  std::optional<int> status_code;
  Json to_json() const;
};

class AIServiceClient {
 public:
  // No network and no file access here. Without `root_dir` the writable code folder is the root;
  // without a token source AI_SERVICE_TOKEN is read from the environment.
  explicit AIServiceClient(const Json& config, std::shared_ptr<spdlog::logger> logger = nullptr,
                           std::optional<std::filesystem::path> root_dir = std::nullopt,
                           std::shared_ptr<AITokenSource> token_source = nullptr, Clock* clock = nullptr);
  ~AIServiceClient();
  AIServiceClient(const AIServiceClient&) = delete;
  AIServiceClient& operator=(const AIServiceClient&) = delete;

  void set_token_source(std::shared_ptr<AITokenSource> source);
  const AIServiceSettings& settings() const { return settings_; }
  const std::filesystem::path& storage_path() const { return storage_path_; }

  std::optional<int64_t> get_saved_tg_user_id() const;
  std::string get_session_token() const;
  bool has_valid_session() const;
  void clear_session();
  Json get_ai_usage_snapshot() const;

  // One chat request; it waits `wait_sec` for the answer (unset: ai_proxy_request_timeout_sec).
  boost::asio::awaitable<AIProxyReply> ai_proxy_chat(int64_t tg_user_id, Json payload, bool force_rebootstrap = false,
                                                     std::optional<double> wait_sec = std::nullopt);
  // Runs the pre-start check, saves the snapshot and returns it (a PreflightSnapshot mapping).
  boost::asio::awaitable<Json> client_preflight(int64_t tg_user_id, Json providers = Json::object(),
                                                bool force_bootstrap = false);

  // One JSON POST with retries; returns the reply object or throws the last failure
  // (AIServiceHttpError, net::NetError, std::runtime_error).
  struct PostOptions {
    std::optional<double> timeout_sec;
    std::optional<int> attempts;
    std::optional<double> backoff_sec;
    std::vector<std::pair<std::string, std::string>> headers;
    std::set<int> quiet_statuses;
  };
  boost::asio::awaitable<Json> _post_json(const std::string& path, const Json& body, PostOptions opts);

  // Normalises a reply of the service into a PreflightSnapshot.
  Json _normalize_preflight_response(int64_t tg_user_id, const Json& flags, const Json& reply,
                                     const std::string& source) const;

 private:
  Json load_state() const;
  void save_state(const Json& state) const;
  bool apply_usage_update(Json& state, int64_t tg_user_id, const Json& reply, const std::string& source) const;
  // Removes the daily counters once their day has ended; true when some were removed.
  bool drop_ended_daily_counters(Json& state) const;
  void update_usage(int64_t tg_user_id, const Json& reply, const std::string& source);
  boost::asio::awaitable<Json> bootstrap_session(int64_t tg_user_id);
  std::string mask(std::string text) const;
  std::string now_iso() const;
  const Json& config() const;  // CONFIG itself when the client was built from it, else the copy

  Json local_failure(const std::string& result, const std::string& message, const std::string& source) const;
  void save_preflight(int64_t tg_user_id, const Json& snapshot);
  Json probe_messages(bool single) const;
  boost::asio::awaitable<Json> _recover_preflight_provider_statuses(int64_t tg_user_id, const Json& flags, Json snapshot);
  boost::asio::awaitable<Json> _probe_single_provider_for_preflight(int64_t tg_user_id, const std::string& provider);
  boost::asio::awaitable<Json> _preflight_via_ai_proxy(int64_t tg_user_id, const Json& flags);

  Json config_;
  bool live_config_ = false;
  std::set<std::string> known_tokens_;  // every token seen, masked in error texts
  std::shared_ptr<spdlog::logger> logger_;
  std::filesystem::path root_dir_;
  std::filesystem::path storage_path_;
  std::shared_ptr<AITokenSource> token_source_;
  Clock* clock_;
  AIServiceSettings settings_;
  std::string session_token_;
  Json session_expires_at_;  // text or null
  bool preflight_endpoint_missing_ = false;
};

}  // namespace qb
