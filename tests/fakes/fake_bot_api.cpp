/*
 * Plays the server side of the Telegram Bot API on a loopback HTTP server, with the refusals and
 * delays a test asks for. handle() splits a request into token, method and parameters, takes a
 * matching queued failure if there is one, and otherwise checks the call and builds a result. The
 * push methods queue updates that getUpdates hands out until the client confirms them by offset.
 * Sent and edited messages are remembered so that an edit that changes nothing can be refused.
 * Tests and server threads share this state under mu_, and each recorded call wakes
 * wait_for_calls().
 */
#include "fakes/fake_bot_api.hpp"

#include "platform/base/text.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace qb::fakes {

namespace {

Json error_body(int code, const std::string& description) {
  return Json{{"ok", false}, {"error_code", code}, {"description", description}};
}

net::ServerResponse json_response(int status, const Json& body) {
  net::ServerResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Counts code points by skipping continuation bytes (10xxxxxx): six Cyrillic letters take 12 bytes
// and count as 6.
std::size_t utf8_length(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Telegram's HTML rules, as far as the bot relies on them: known tags only, balanced, no bare
// "<" or "&". Returns the refusal text, empty when the text parses.
std::string html_parse_error(const std::string& s) {
  static const std::vector<std::string> known = {"b", "strong", "i", "em", "u", "ins", "s", "strike", "del",
                                                 "code", "pre", "a", "span", "tg-spoiler", "tg-emoji", "blockquote"};
  const std::string head = "Bad Request: can't parse entities: ";
  std::vector<std::string> stack;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '&') {
      std::size_t j = s.find(';', i);
      // An "&" with no later ";" leaves the name empty, which fails every test below and returns,
      // so j is a real position by the time i jumps to it.
      const std::string name = j == std::string::npos ? std::string() : s.substr(i + 1, j - i - 1);
      bool ok = name == "lt" || name == "gt" || name == "amp" || name == "quot";
      // Numeric entities need at least one digit after the prefix: "&#x41;" gives the name "#x41",
      // checked as hex from index 2, while "&#;" and "&#x;" are refused.
      if (!ok && name.size() > 1 && name[0] == '#') {
        ok = true;
        const bool hex = name[1] == 'x' || name[1] == 'X';
        for (std::size_t k = hex ? 2 : 1; k < name.size(); ++k)
          ok = ok && (hex ? std::isxdigit(static_cast<unsigned char>(name[k])) : std::isdigit(static_cast<unsigned char>(name[k])));
        ok = ok && name.size() > (hex ? 2u : 1u);
      }
      if (!ok) return head + "Character entity expected at byte offset " + std::to_string(i);
      i = j;
      continue;
    }
    if (c != '<') continue;
    const std::size_t end = s.find('>', i);
    if (end == std::string::npos) return head + "Unclosed start tag at byte offset " + std::to_string(i);
    const bool closing = i + 1 < end && s[i + 1] == '/';
    std::size_t k = i + (closing ? 2 : 1);
    // The name is the run of letters, digits and hyphens after "<" or "</"; the rest up to ">" is
    // not checked, so an "a" tag passes with or without attributes.
    const std::size_t b = k;
    while (k < end && (std::isalnum(static_cast<unsigned char>(s[k])) || s[k] == '-')) ++k;
    std::string name = s.substr(b, k - b);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (closing) {
      // A closing tag must match the innermost open one: in "<b><i></b>" the top of the stack is
      // "i", so "</b>" is refused.
      if (stack.empty() || stack.back() != name)
        return head + "Unexpected end tag at byte offset " + std::to_string(i);
      stack.pop_back();
    } else {
      // A space right after "<" leaves the name empty, so a bare "<" in running text is refused
      // here if a ">" follows, and as an unclosed tag above if none does.
      if (name.empty() || std::find(known.begin(), known.end(), name) == known.end())
        return head + "Unsupported start tag \"" + name + "\" at byte offset " + std::to_string(i);
      stack.push_back(name);
    }
    i = end;
  }
  if (!stack.empty()) return head + "Can't find end tag corresponding to start tag \"" + stack.back() + "\"";
  return {};
}

}  // namespace

// Gives strings without quotes and other values as JSON text, so a chat_id sent as the number 5
// and one sent as "5" both read "5". A missing parameter reads as an empty string.
std::string FakeBotCall::param(const std::string& name) const {
  if (!params.contains(name)) return {};
  const Json& v = params[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Without seconds the 429 reply omits "parameters", and its description says "retry after 0".
FakeBotFailure FakeBotFailure::flood(std::optional<int> seconds) {
  FakeBotFailure f;
  f.kind = Kind::retry_after;
  f.retry_after = seconds;
  return f;
}
FakeBotFailure FakeBotFailure::bad_request(std::string description) {
  FakeBotFailure f;
  f.kind = Kind::bad_request;
  f.description = std::move(description);
  return f;
}
FakeBotFailure FakeBotFailure::query_too_old() {
  return bad_request("Bad Request: query is too old and response timeout expired or query ID is invalid");
}
FakeBotFailure FakeBotFailure::unauthorized() {
  FakeBotFailure f;
  f.kind = Kind::unauthorized;
  return f;
}
FakeBotFailure FakeBotFailure::forbidden(std::string description) {
  FakeBotFailure f;
  f.kind = Kind::forbidden;
  f.description = std::move(description);
  return f;
}
// Not a refusal: handle() answers the call as usual and adds this delay to the response.
FakeBotFailure FakeBotFailure::slow(std::chrono::milliseconds delay) {
  FakeBotFailure f;
  f.kind = Kind::slow;
  f.delay = delay;
  return f;
}
FakeBotFailure FakeBotFailure::dropped() {
  FakeBotFailure f;
  f.kind = Kind::dropped;
  return f;
}
FakeBotFailure FakeBotFailure::server_error(int status) {
  FakeBotFailure f;
  f.kind = Kind::server_error;
  f.status = status;
  return f;
}

FakeBotApi::FakeBotApi() {
  server_.on_http([this](const net::ServerRequest& req) { return handle(req); });
  server_.start();
}

// Ends serving before the state that handle() works on is destroyed.
FakeBotApi::~FakeBotApi() { server_.stop(); }

std::string FakeBotApi::base_url() const { return server_.http_base(); }

void FakeBotApi::set_valid_token(std::string token) {
  std::lock_guard lk(mu_);
  valid_token_ = std::move(token);
}

// A standing switch, not a queue: answerCallbackQuery is refused as too old until it is turned
// off. A failure queued with fail_next() goes first.
void FakeBotApi::fail_callback_answers(bool on) {
  std::lock_guard lk(mu_);
  fail_callback_answers_ = on;
}

// The method "*" stands for any method; handle() turns to that queue when the method's own queue
// has no failure that fits the call.
void FakeBotApi::fail_next(const std::string& method, FakeBotFailure failure, int times) {
  std::lock_guard lk(mu_);
  for (int i = 0; i < times; ++i) failures_[method].push_back(failure);
}

// Shortens the wait of an empty getUpdates: with a cap of 50 ms, a client asking for 30 s gets its
// empty answer after 50 ms.
void FakeBotApi::set_long_poll_cap(std::chrono::milliseconds cap) {
  std::lock_guard lk(mu_);
  poll_cap_ = cap;
}

int64_t FakeBotApi::push_update(Json update) {
  std::lock_guard lk(mu_);
  // Overwrites any update_id the caller set. Ids grow in queue order, which lets getUpdates drop
  // confirmed updates from the front and stop at the first newer one.
  const int64_t id = next_update_id_++;
  update["update_id"] = id;
  updates_.push_back(std::move(update));
  return id;
}

int64_t FakeBotApi::push_message(int64_t chat_id, int64_t user_id, const std::string& text) {
  Json msg = {{"message_id", 0},
              {"from", {{"id", user_id}, {"is_bot", false}, {"first_name", "Tester"}}},
              {"chat", {{"id", chat_id}, {"type", chat_id < 0 ? "group" : "private"}}},
              {"date", static_cast<int64_t>(std::time(nullptr))},
              {"text", text}};
  {
    // The lock covers only the id and ends with this block, because push_update() locks mu_ again.
    std::lock_guard lk(mu_);
    msg["message_id"] = next_message_id_++;
  }
  if (!text.empty() && text[0] == '/') {
    const auto end = text.find(' ');
    // The command entity runs to the first space or the end of the text: "/start abc" gets offset
    // 0 and length 6.
    msg["entities"] = Json::array(
        {Json{{"type", "bot_command"}, {"offset", 0}, {"length", end == std::string::npos ? text.size() : end}}});
  }
  return push_update(Json{{"message", std::move(msg)}});
}

// The message id comes from the caller rather than the counter, so the button press can point at a
// message the bot sent earlier.
int64_t FakeBotApi::push_callback_query(int64_t chat_id, int64_t user_id, const std::string& data, int64_t message_id) {
  Json q = {{"id", "cbq" + std::to_string(next_update_id_)},
            {"from", {{"id", user_id}, {"is_bot", false}, {"first_name", "Tester"}}},
            {"chat_instance", "ci" + std::to_string(chat_id)},
            {"data", data},
            {"message",
             {{"message_id", message_id},
              {"chat", {{"id", chat_id}, {"type", chat_id < 0 ? "group" : "private"}}},
              {"date", static_cast<int64_t>(std::time(nullptr))},
              {"text", "menu"}}}};
  return push_update(Json{{"callback_query", std::move(q)}});
}

std::vector<FakeBotCall> FakeBotApi::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<FakeBotCall> FakeBotApi::calls(const std::string& method) const {
  std::lock_guard lk(mu_);
  std::vector<FakeBotCall> out;
  for (const auto& c : calls_)
    if (c.method == method) out.push_back(c);
  return out;
}

std::size_t FakeBotApi::call_count(const std::string& method) const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.method == method; }));
}

// Counts calls since the last clear_calls(), refused ones included, so it returns at once when
// enough are already logged. The wait releases mu_ so that handle() can record more; false means
// the timeout passed with too few.
bool FakeBotApi::wait_for_calls(const std::string& method, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [&](const auto& c) { return c.method == method; })) >= count;
  });
}

// Queued updates, queued failures and remembered messages are kept.
void FakeBotApi::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

namespace {
// A keyboard may arrive as an object or as JSON in a string; parsing the string makes both forms
// compare equal. Text that does not parse is compared as it is, and a missing keyboard is null.
Json markup_of(const FakeBotCall& call) {
  if (!call.params.contains("reply_markup")) return nullptr;
  const Json& m = call.params["reply_markup"];
  if (!m.is_string()) return m;
  try {
    return Json::parse(m.get<std::string>());
  } catch (...) {
    return m;
  }
}
std::pair<std::string, int64_t> message_key(const FakeBotCall& call, int64_t message_id) {
  return {call.param("chat_id"), message_id};
}
// std::stoll throws on a value that is not a number or is out of range; both count as having no
// id.
std::optional<int64_t> edited_message_id(const FakeBotCall& call) {
  if (!call.params.contains("message_id")) return std::nullopt;
  try {
    return std::stoll(call.param("message_id"));
  } catch (...) {
    return std::nullopt;
  }
}
}  // namespace

// Reads messages_ without locking, so the caller must hold mu_. An edit of a message that was
// never remembered is not a repeat and goes through.
bool FakeBotApi::is_unmodified_edit(const FakeBotCall& call) const {
  if (call.method != "editMessageText" && call.method != "editMessageReplyMarkup") return false;
  const auto id = edited_message_id(call);
  if (!id) return false;
  auto it = messages_.find(message_key(call, *id));
  if (it == messages_.end()) return false;
  if (call.method == "editMessageText" && it->second.first != call.param("text")) return false;
  // Two missing keyboards are equal, so the same text without a keyboard is a repeat if the
  // message had none, but a change if it had one.
  return it->second.second == markup_of(call);
}

void FakeBotApi::remember_message(const FakeBotCall& call, const Json& result) {
  if (call.method == "sendMessage") {
    // A new message is filed under the id in the result, since the request carries none.
    if (result.contains("message_id"))
      messages_[message_key(call, result["message_id"].get<int64_t>())] = {call.param("text"), markup_of(call)};
  } else if (call.method == "editMessageText" || call.method == "editMessageReplyMarkup") {
    const auto id = edited_message_id(call);
    if (!id) return;
    auto& m = messages_[message_key(call, *id)];
    if (call.method == "editMessageText") m.first = call.param("text");
    // Set for text edits too: an edit without reply_markup removes the remembered keyboard, and
    // sending the same edit again is then refused.
    m.second = markup_of(call);
  }
}

Json FakeBotApi::result_for(const std::string& method, const Json& params, const std::vector<FakeBotFile>& files) {
  const Json chat_id = params.contains("chat_id") ? params["chat_id"] : Json(0);
  auto message = [&](Json extra) {
    Json m = {{"message_id", next_message_id_++},
              {"date", static_cast<int64_t>(std::time(nullptr))},
              {"chat", {{"id", chat_id}, {"type", "private"}}}};
    // Fields in extra replace the basic ones. With the counter at 7, an edit of message 3 first
    // gets id 7 and then 3; the counter still moves to 8, so ids can have gaps but do not repeat.
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    return m;
  };
  if (method == "getMe")
    return Json{{"id", 777000}, {"is_bot", true}, {"first_name", "Quorvel Test"}, {"username", "quorvel_test_bot"}};
  if (method == "sendMessage" || method == "editMessageText") {
    Json extra = {{"text", params.value("text", "")}};
    if (method == "editMessageText" && params.contains("message_id")) extra["message_id"] = params["message_id"];
    return message(extra);
  }
  if (method == "editMessageReplyMarkup") {
    Json extra = Json::object();
    if (params.contains("message_id")) extra["message_id"] = params["message_id"];
    return message(extra);
  }
  if (method == "sendPhoto") {
    Json extra = {{"photo", Json::array({Json{{"file_id", "photo1"}, {"width", 800}, {"height", 450}}})}};
    if (params.contains("caption")) extra["caption"] = params["caption"];
    return message(extra);
  }
  if (method == "sendDocument") {
    Json extra = {{"document", {{"file_id", "doc1"}, {"file_name", files.empty() ? "" : files[0].filename}}}};
    if (params.contains("caption")) extra["caption"] = params["caption"];
    return message(extra);
  }
  return Json(true);  // deleteWebhook, answerCallbackQuery, ...
}

net::ServerResponse FakeBotApi::handle(const net::ServerRequest& req) {
  FakeBotCall call;
  call.at = std::chrono::steady_clock::now();
  // "/bot<token>/<method>"
  const std::string& path = req.path;
  if (!starts_with(path, "/bot")) return json_response(404, error_body(404, "Not Found"));
  // The search starts after "/bot": in "/botT/getMe" the slash is at 5, giving the token "T" and
  // the method "getMe". A path of another form gets 404 and is not recorded.
  const auto slash = path.find('/', 4);
  if (slash == std::string::npos) return json_response(404, error_body(404, "Not Found"));
  call.token = path.substr(4, slash - 4);
  call.method = path.substr(slash + 1);

  const auto ctype = req.header("Content-Type").value_or("");
  if (ctype.find("application/json") != std::string::npos) {
    try {
      // An empty body counts as {}, and JSON that is not an object leaves the parameters empty. A
      // body that does not parse returns 400 at once, without being recorded or using up a queued
      // failure.
      Json body = Json::parse(req.body.empty() ? "{}" : req.body);
      if (body.is_object()) call.params = std::move(body);
    } catch (const std::exception&) {
      return json_response(400, error_body(400, "Bad Request: can't parse JSON"));
    }
  } else if (ctype.find("multipart/form-data") != std::string::npos) {
    for (const auto& part : req.multipart()) {
      // A part with a file name is an upload; the others become ordinary string parameters.
      if (part.filename)
        call.files.push_back(FakeBotFile{part.name, *part.filename, part.content_type, part.value});
      else
        call.params[part.name] = part.value;
    }
  } else {
    for (const auto& [k, v] : req.params()) call.params[k] = v;
  }

  // Held from the choice of failure until the call is recorded, so parallel requests see and
  // change the state one at a time.
  std::unique_lock lk(mu_);
  std::optional<FakeBotFailure> failure;
  for (const std::string& key : {call.method, std::string("*")}) {
    auto it = failures_.find(key);
    if (it != failures_.end() && !it->second.empty()) {
      const auto& cond = it->second.front().when_param;
      // Only the front entry is looked at. If its condition does not fit this call, it stays
      // queued, holds back those behind it, and the "*" queue is tried next.
      if (cond && call.param(cond->first) != cond->second) continue;
      failure = it->second.front();
      it->second.pop_front();
      break;
    }
  }
  if (!failure && fail_callback_answers_ && call.method == "answerCallbackQuery") failure = FakeBotFailure::query_too_old();

  net::ServerResponse resp;
  // The failure has already left its queue, so a call refused for its token still uses one up.
  if (!valid_token_.empty() && call.token != valid_token_) {
    resp = json_response(401, error_body(401, "Unauthorized"));
  } else if (failure && failure->kind != FakeBotFailure::Kind::slow) {
    using K = FakeBotFailure::Kind;
    switch (failure->kind) {
      case K::retry_after: {
        Json b = error_body(429, "Too Many Requests: retry after " +
                                     std::to_string(failure->retry_after.value_or(0)));
        if (failure->retry_after) b["parameters"] = Json{{"retry_after", *failure->retry_after}};
        resp = json_response(429, b);
        break;
      }
      case K::bad_request:
        resp = json_response(400, error_body(400, failure->description));
        break;
      case K::unauthorized:
        resp = json_response(401, error_body(401, "Unauthorized"));
        break;
      case K::forbidden:
        resp = json_response(403, error_body(403, failure->description));
        break;
      case K::dropped:
        resp.drop_connection = true;
        resp.status = 0;
        break;
      case K::server_error:
        resp.status = failure->status;
        resp.content_type = "text/html";
        resp.body = "<html>error</html>";
        break;
      case K::slow:
        break;
    }
  } else if (call.method == "getUpdates") {
    const int64_t offset = call.params.contains("offset") ? std::stoll(call.param("offset")) : 0;
    while (!updates_.empty() && updates_.front()["update_id"].get<int64_t>() < offset) updates_.pop_front();
    std::size_t limit = 100;
    if (call.params.contains("limit")) limit = static_cast<std::size_t>(std::max(1LL, std::stoll(call.param("limit"))));
    Json result = Json::array();
    for (const auto& u : updates_) {
      if (result.size() >= limit) break;
      result.push_back(u);
    }
    resp = json_response(200, Json{{"ok", true}, {"result", result}});
    if (result.empty()) {
      const long long timeout_s = call.params.contains("timeout") ? std::stoll(call.param("timeout")) : 0;
      // The empty result is fixed now and only sent late, so an update pushed during the delay is
      // delivered by the next poll.
      resp.delay = std::min<std::chrono::milliseconds>(std::chrono::seconds(std::max(0LL, timeout_s)), poll_cap_);
    }
  } else if (call.method == "getMe" || call.method == "sendMessage" || call.method == "editMessageText" ||
             call.method == "editMessageReplyMarkup" || call.method == "answerCallbackQuery" ||
             call.method == "deleteWebhook" || call.method == "sendPhoto" || call.method == "sendDocument" ||
             call.method == "setMyCommands" || call.method == "deleteMessage") {
    if ((call.method == "sendMessage" || call.method == "editMessageText") && call.param("text").empty()) {
      resp = json_response(400, error_body(400, "Bad Request: message text is empty"));
    } else if ((call.method == "sendMessage" || call.method == "editMessageText") &&
               utf8_length(call.param("text")) > 4096) {
      resp = json_response(400, error_body(400, "Bad Request: message is too long"));
    } else if ((call.method == "sendPhoto" || call.method == "sendDocument") && call.files.empty()) {
      resp = json_response(400, error_body(400, "Bad Request: there is no file in the request"));
    } else if ((call.method == "sendMessage" || call.method == "editMessageText") &&
               text::to_lower(call.param("parse_mode")) == "html" && !html_parse_error(call.param("text")).empty()) {
      resp = json_response(400, error_body(400, html_parse_error(call.param("text"))));
    } else if (is_unmodified_edit(call)) {
      resp = json_response(400, error_body(400, "Bad Request: message is not modified: specified new message content and "
                                                "reply markup are exactly the same as a current content and reply "
                                                "markup of the message"));
    } else {
      // result_for() draws the message id that remember_message() files the text under, so it has
      // to come first. Refused calls reach neither and leave the remembered messages as they were.
      Json result = result_for(call.method, call.params, call.files);
      remember_message(call, result);
      resp = json_response(200, Json{{"ok", true}, {"result", result}});
    }
  } else {
    resp = json_response(404, error_body(404, "Not Found"));
  }
  // Added to the delay already set, so a slowed empty getUpdates waits for both its poll time and
  // this.
  if (failure && failure->kind == FakeBotFailure::Kind::slow) resp.delay += failure->delay;

  call.status = resp.drop_connection ? 0 : resp.status;
  calls_.push_back(std::move(call));
  // Unlocked first so that a woken waiter can take mu_ straight away. The waiter may run before
  // the client has its answer, because the response is returned only after this.
  lk.unlock();
  cv_.notify_all();
  return resp;
}

}  // namespace qb::fakes
