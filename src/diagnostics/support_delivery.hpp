#pragma once
// Upload of a diagnostics bundle to the support chat: target resolution from the environment and
// the optional support-bot settings file, the caption, and one multipart sendDocument. Blocking
// and without shared state: callers on an event loop run it on a worker thread.
#include "diagnostics/diagnostics_bundle.hpp"
#include "platform/base/json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb::diagnostics {

// Target resolution and upload failures. The text never holds the bot token.
class SupportDeliveryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "startup" (startup, launch, launch_error), "backtest" (backtest, bt), else "other".
std::string normalize_support_case_type(std::optional<std::string_view> case_type);

struct SupportTarget {
  std::string bot_token;
  std::string chat_id;
  std::string case_type;  // the category
  std::optional<int64_t> message_thread_id;
  // True when the chat came from the support settings (SUPPORT_CHAT_ID or the support-bot file);
  // false when it fell back to the user's own log or control chat.
  bool support_chat = false;
};

// Throws SupportDeliveryError without a token or a chat, or for a topic id that is not an integer.
SupportTarget resolve_support_target(std::optional<std::string_view> case_type = std::nullopt);

// The caption lines (not shortened here).
std::string build_support_caption(const std::string& report_id, const std::string& case_type,
                                  const std::string& source, const Json& user_context = Json::object(),
                                  const std::string& comment = {});

struct SupportSendOptions {
  std::string case_type;
  std::string source;
  Json user_context = Json::object();
  std::string comment;
  std::string api_base;  // empty: QUORVEL_TELEGRAM_API_URL, else the public Bot API
  std::chrono::milliseconds timeout{60'000};
};

struct SupportDeliveryResult {
  SupportTarget target;
  Json response = Json::object();
  std::optional<int64_t> message_id;
  bool caption_cut = false;  // the caption was cut to Telegram's limit; the comment is in the zip
};

// Uploads the bundle's zip. A caption over Telegram's limit is cut and the whole comment goes
// into the zip first. Throws SupportDeliveryError; connection failures as the HTTP client's error.
SupportDeliveryResult send_support_bundle(const SupportBundle& bundle, const SupportSendOptions& opts);

}  // namespace qb::diagnostics
