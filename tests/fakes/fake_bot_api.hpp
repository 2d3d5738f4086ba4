#pragma once
// A fake Telegram Bot API on 127.0.0.1: records every call, serves getUpdates from an injectable
// update queue and answers scripted failures (429 with retry_after, 400, 401, 403, slow, dropped).
#include "platform/base/json.hpp"
#include "platform/net/loopback_server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::fakes {

struct FakeBotFile {
  std::string field;  // "photo", "document"
  std::string filename;
  std::string content_type;
  std::string bytes;
};

struct FakeBotCall {
  std::string method;
  std::string token;
  Json params = Json::object();  // JSON body as sent; form and multipart fields as text
  std::vector<FakeBotFile> files;
  int status = 200;  // what the fake answered (0: dropped)
  std::chrono::steady_clock::time_point at;

  // A parameter as text (strings as they are, other values as JSON); empty when absent.
  std::string param(const std::string& name) const;
  bool has(const std::string& name) const { return params.contains(name); }
};

// A scripted answer for the next call(s) of a method.
struct FakeBotFailure {
  enum class Kind { retry_after, bad_request, unauthorized, forbidden, slow, dropped, server_error };
  Kind kind = Kind::bad_request;
  std::optional<int> retry_after;  // for retry_after; nullopt: a 429 without parameters
  std::string description;
  std::chrono::milliseconds delay{0};

  static FakeBotFailure flood(std::optional<int> seconds);
  static FakeBotFailure bad_request(std::string description);
  static FakeBotFailure unauthorized();
  static FakeBotFailure forbidden(std::string description = "Forbidden: bot was blocked by the user");
  static FakeBotFailure slow(std::chrono::milliseconds delay);  // answers normally, late
  static FakeBotFailure dropped();                              // closes the connection unanswered
  static FakeBotFailure server_error(int status = 500);
  // Telegram's answer to a callback query answered too late (or with a stale id).
  static FakeBotFailure query_too_old();
  int status = 0;  // for server_error
  // When set, the failure waits for a call whose parameter `first` reads `second` (other calls pass).
  std::optional<std::pair<std::string, std::string>> when_param;
  FakeBotFailure when(std::string name, std::string value) const {
    FakeBotFailure f = *this;
    f.when_param = std::make_pair(std::move(name), std::move(value));
    return f;
  }
};

class FakeBotApi {
 public:
  FakeBotApi();
  ~FakeBotApi();
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  // "http://127.0.0.1:<port>" — the Bot's base_url or QUORVEL_TELEGRAM_API_URL.
  std::string base_url() const;

  // Only this token is accepted (others get 401); empty accepts every token.
  void set_valid_token(std::string token);
  // Scripts the next `times` calls of `method` ("*" for any method).
  void fail_next(const std::string& method, FakeBotFailure failure, int times = 1);
  // While on, every answerCallbackQuery is refused as too old (the button's action still runs).
  void fail_callback_answers(bool on = true);
  // Longest time an empty getUpdates waits before answering [] (keeps tests fast).
  void set_long_poll_cap(std::chrono::milliseconds cap);

  // Update queue for getUpdates. Returns the update_id.
  int64_t push_update(Json update_without_id);
  int64_t push_message(int64_t chat_id, int64_t user_id, const std::string& text);
  int64_t push_callback_query(int64_t chat_id, int64_t user_id, const std::string& data, int64_t message_id = 1);

  std::vector<FakeBotCall> calls() const;
  std::vector<FakeBotCall> calls(const std::string& method) const;
  std::size_t call_count(const std::string& method) const;
  // Blocks until `method` has been called `count` times or the time-out passes.
  bool wait_for_calls(const std::string& method, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds{5000}) const;
  void clear_calls();

 private:
  net::ServerResponse handle(const net::ServerRequest& req);
  Json result_for(const std::string& method, const Json& params, const std::vector<FakeBotFile>& files);
  bool is_unmodified_edit(const FakeBotCall& call) const;
  void remember_message(const FakeBotCall& call, const Json& result);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string valid_token_;
  std::map<std::string, std::deque<FakeBotFailure>> failures_;
  bool fail_callback_answers_ = false;
  std::deque<Json> updates_;
  int64_t next_update_id_ = 1000;
  int64_t next_message_id_ = 1;
  std::chrono::milliseconds poll_cap_{20};
  std::vector<FakeBotCall> calls_;
  // Text and keyboard of each message by (chat id text, message id); identical edits are refused.
  std::map<std::pair<std::string, int64_t>, std::pair<std::string, Json>> messages_;
  net::LoopbackServer server_;
};

}  // namespace qb::fakes
