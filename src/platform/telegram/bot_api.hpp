#pragma once
// Client of the Telegram Bot API: JSON calls to {base}/bot<token>/<method>, multipart uploads,
// long polling, and typed errors. The token never appears in a log line or an error text.
#include "platform/base/json.hpp"
#include "platform/net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qb::telegram {

inline constexpr const char* DEFAULT_BOT_API_URL = "https://api.telegram.org";

// Error hierarchy: TimedOut is a NetworkError; every class is a TelegramError.
class TelegramError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Transport failure, a broken reply or a server error without a usable answer.
class NetworkError : public TelegramError {
 public:
  using TelegramError::TelegramError;
};
class TimedOut : public NetworkError {
 public:
  explicit TimedOut(const std::string& what = "Timed out") : NetworkError(what) {}
};
// 400: the description as Telegram gave it ("Bad Request: message is not modified").
class BadRequest : public TelegramError {
 public:
  using TelegramError::TelegramError;
};
// 403: the bot may not write to that chat.
class Forbidden : public TelegramError {
 public:
  using TelegramError::TelegramError;
};
// 401 / 404: the token was refused.
class InvalidToken : public TelegramError {
 public:
  using TelegramError::TelegramError;
};
// 409: another getUpdates poller or a webhook is active.
class Conflict : public TelegramError {
 public:
  using TelegramError::TelegramError;
};
// 429 flood control; retry_after is the number of seconds Telegram named (nullopt: none).
class RetryAfter : public TelegramError {
 public:
  RetryAfter(std::optional<int> retry_after, const std::string& what)
      : TelegramError(what), retry_after_(retry_after) {}
  std::optional<int> retry_after() const { return retry_after_; }

 private:
  std::optional<int> retry_after_;
};

// A chat: numeric id or "@channelname".
struct ChatId {
  std::variant<int64_t, std::string> value;
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  ChatId(I v) : value(static_cast<int64_t>(v)) {}  // NOLINT: implicit on purpose
  ChatId(std::string v) : value(std::move(v)) {}
  ChatId(const char* v) : value(std::string(v)) {}
  Json to_json() const;
  std::string to_string() const;
};

// Reply markups.
Json inline_keyboard_button(const std::string& text, const std::string& callback_data);
Json inline_keyboard_url_button(const std::string& text, const std::string& url);
Json inline_keyboard_markup(const std::vector<std::vector<Json>>& rows);
Json reply_keyboard_remove();

struct SendMessageOptions {
  std::optional<std::string> parse_mode;  // "HTML", "Markdown", "MarkdownV2"; nullopt: plain text
  std::optional<Json> reply_markup;
  bool disable_web_page_preview = true;
  bool disable_notification = false;
  std::optional<int64_t> reply_to_message_id;
  std::optional<int64_t> message_thread_id;
};

struct EditMessageOptions {
  std::optional<std::string> parse_mode;
  std::optional<Json> reply_markup;
  bool disable_web_page_preview = true;
};

// A file to upload.
struct InputFile {
  std::string bytes;
  std::string filename;
  std::string content_type = "application/octet-stream";
  // Reads the file; throws std::runtime_error when it cannot be read.
  static InputFile from_path(const std::filesystem::path& path, std::string content_type = {});
};

struct SendFileOptions {
  std::optional<std::string> caption;
  std::optional<std::string> parse_mode;
  std::optional<Json> reply_markup;
  bool disable_notification = false;
  std::optional<int64_t> reply_to_message_id;
  std::optional<int64_t> message_thread_id;
};

struct GetUpdatesParams {
  std::optional<int64_t> offset;
  std::optional<int> limit;
  int timeout = 0;  // long-polling seconds
  std::optional<std::vector<std::string>> allowed_updates;
};

struct BotOptions {
  std::string base_url;  // empty: QUORVEL_TELEGRAM_API_URL, else the public Bot API
  net::Timeouts timeouts{std::chrono::milliseconds{5'000}, std::chrono::milliseconds{5'000},
                         std::chrono::milliseconds{5'000}, std::chrono::milliseconds{1'000}};
  // Upload calls (sendPhoto, sendDocument) get at least this write time-out.
  std::chrono::milliseconds media_write_timeout{20'000};
  std::size_t max_connections = 8;
  std::optional<std::string> proxy_url;
};

// The base address from QUORVEL_TELEGRAM_API_URL, else the public Bot API (no trailing slash).
std::string default_bot_api_base();
// `text` with every occurrence of `token` replaced by a mask, and "/bot<token>" URL parts masked.
std::string mask_token(const std::string& text, const std::string& token);

// The "result" of a Bot API answer (HTTP status and body); throws the error class the answer
// names, NetworkError for a body that is no answer. `token` is masked in error texts.
Json read_answer(int http_status, std::string_view body, const std::string& token);

class Bot {
 public:
  Bot(boost::asio::any_io_executor ex, std::string token, BotOptions opts = {});
  ~Bot();
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  const std::string& token() const { return token_; }
  const std::string& base_url() const { return base_; }
  boost::asio::any_io_executor get_executor() const;

  // One call; returns the reply's "result". Files go as multipart parts beside the fields.
  boost::asio::awaitable<Json> call(const std::string& method, Json params = Json::object(),
                                    std::vector<net::MultipartPart> files = {},
                                    std::optional<net::Timeouts> timeouts = std::nullopt);

  boost::asio::awaitable<Json> get_me();
  boost::asio::awaitable<Json> get_updates(GetUpdatesParams p = {});
  boost::asio::awaitable<bool> delete_webhook(bool drop_pending_updates = false);
  boost::asio::awaitable<Json> send_message(ChatId chat_id, std::string text, SendMessageOptions o = {});
  boost::asio::awaitable<Json> edit_message_text(ChatId chat_id, int64_t message_id, std::string text,
                                                 EditMessageOptions o = {});
  boost::asio::awaitable<Json> edit_message_reply_markup(ChatId chat_id, int64_t message_id,
                                                         std::optional<Json> reply_markup = std::nullopt);
  boost::asio::awaitable<bool> answer_callback_query(std::string callback_query_id,
                                                     std::optional<std::string> text = std::nullopt,
                                                     bool show_alert = false);
  boost::asio::awaitable<Json> send_photo(ChatId chat_id, InputFile photo, SendFileOptions o = {});
  boost::asio::awaitable<Json> send_document(ChatId chat_id, InputFile document, SendFileOptions o = {});

  // Drops pooled connections (pending calls fail).
  void close();

 private:
  boost::asio::any_io_executor ex_;
  std::string token_;
  std::string base_;
  BotOptions opts_;
  std::unique_ptr<net::HttpClient> http_;
};

}  // namespace qb::telegram
