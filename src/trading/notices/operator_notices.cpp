// Operator notices: routing by level (queued log channel or a direct, paged HTML send to the log
// chat), token and chat resolution, and the notice-to-HTML conversion.
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "platform/telegram/bot_api.hpp"
#include "runtime/telegram_logger.hpp"
#include "trading/notices/operator_notices.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <exception>

namespace qb {

namespace {

// Matches upper case only, so the caller upper-cases the level first. Anything not listed, such as
// "ERROR", takes the direct send.
bool queued_level(const std::string& lvl) {
  return lvl == "LOG" || lvl == "INFO" || lvl == "WARN" || lvl == "DEBUG" || lvl == "WARNING";
}

// A non-empty value: "telegram.x" from the telegram section, lower case from the top level,
// upper case from the environment.
std::string lookup(const Json& cfg, const std::string& name) {
  if (!name.empty() && std::isupper(static_cast<unsigned char>(name[0]))) {
    const char* v = std::getenv(name.c_str());
    // An unset variable and a blank one both come back as an empty string, which the callers read
    // as "try the next name".
    return v ? text::trim(v) : std::string();
  }
  const Json* v = cfg_find(cfg, name);
  if (!v || v->is_null()) return {};
  // A numeric zero counts as unset, so a chat id left at 0 lets the search move on to the next
  // name.
  if (v->is_number() && v->get<double>() == 0.0) return {};
  return text::trim(json_to_string(*v).value_or(""));
}

// Gives one element per code point, so that the length limits count characters and a page cut
// can't fall inside a multi-byte one.
std::u32string to_u32(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length: 0xD0 >> 5 is 6, so two bytes. A byte
    // that fits no pattern is taken alone, which keeps the loop moving on malformed text.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // The mask strips the length bits, then each following byte adds six more. For D0 9F: 0xD0 &
    // 0x1F is 0x10, and (0x10 << 6) | 0x1F is 0x41F. The size check in the loop stops a sequence
    // cut off at the end of the text from reading past it.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The inverse of to_u32: the ranges choose one to four bytes. 0x41F is below 0x800, so it becomes
// 0xC0 | 0x10 and 0x80 | 0x1F, which is D0 9F again.
std::string to_u8(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace

OperatorNotices::OperatorNotices(Deps deps) : deps_(std::move(deps)), logger(deps_.logger) {}
OperatorNotices::~OperatorNotices() = default;

// Works byte by byte, which is sound for UTF-8 because these three ASCII characters can't occur
// inside a multi-byte sequence. Quotes are left alone, so the result suits element text, not
// attribute values.
std::string OperatorNotices::_html_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

std::string OperatorNotices::_to_html(const std::string& raw) {
  if (raw.empty()) return {};
  // Escaping comes before the tags are added. In the other order the <code> tags made below would
  // be escaped too and show up as text.
  const std::u32string s = to_u32(_html_escape(raw));
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == U'`') {
      const std::size_t close = s.find(U'`', i + 1);
      const std::size_t len = close == std::u32string::npos ? 0 : close - i - 1;
      // A span needs a closing backtick and 1 to 200 characters between, counted after escaping,
      // so "<" counts as four. `a<b` becomes <code>a&lt;b</code>; a backtick that opens no such
      // span is copied unchanged.
      if (close != std::u32string::npos && len >= 1 && len <= 200) {
        out += U"<code>";
        out += s.substr(i + 1, len);
        out += U"</code>";
        i = close + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return to_u8(out);
}

// Empty input gives no pages, so the sender's loop then sends nothing.
std::vector<std::string> OperatorNotices::_html_pages(const std::string& html) {
  std::vector<std::string> pages;
  const std::u32string s = to_u32(html);
  constexpr std::size_t PAGE = 3900;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (s.size() - pos <= PAGE) {
      pages.push_back(to_u8(s.substr(pos)));
      break;
    }
    const std::u32string win = s.substr(pos, PAGE);
    const std::size_t nl = win.rfind(U'\n');
    // The last line break in the window is preferred, unless it sits so early that the page would
    // be very short.
    if (nl != std::u32string::npos && nl > 200) {
      pages.push_back(to_u8(win.substr(0, nl)));
      // The line break itself is dropped between pages: with one at 3000, the page holds positions
      // 0 to 2999 and the next starts at 3001.
      pos += nl + 1;
    } else {
      pages.push_back(to_u8(win));
      pos += PAGE;
    }
  }
  return pages;
}

std::pair<std::optional<std::string>, std::optional<int64_t>> OperatorNotices::_resolve_tg_params(
    const std::string& kind) const {
  // Only "main", in any letter case, selects the main lists; every other kind uses the log lists.
  // Names are tried in order, and the log lists fall back to main names, so a setup with a single
  // bot and chat still gets its log messages.
  const bool main = text::to_lower(kind) == "main";
  const std::vector<std::string> tokens =
      main ? std::vector<std::string>{"telegram.token", "telegram_token", "TELEGRAM_TOKEN", "BOT_TOKEN"}
           : std::vector<std::string>{"telegram.log_bot_token", "log_bot_token", "telegram.token",
                                      "telegram_token",         "LOG_BOT_TOKEN", "TELEGRAM_TOKEN"};
  const std::vector<std::string> chats =
      main ? std::vector<std::string>{"telegram.main_chat_id", "telegram_chat_id", "telegram.chat_ids.main",
                                      "telegram.chat_id", "TELEGRAM_CHAT_ID"}
           : std::vector<std::string>{"telegram.log_chat_id",  "log_chat_id",      "telegram.chat_ids.log",
                                      "telegram.main_chat_id", "telegram_chat_id", "telegram.chat_ids.main",
                                      "LOG_CHAT_ID",           "TELEGRAM_CHAT_ID"};
  std::optional<std::string> token;
  for (const auto& n : tokens)
    if (auto v = lookup(cfg(), n); !v.empty()) {
      token = v;
      break;
    }
  std::optional<int64_t> chat;
  for (const auto& n : chats)
    if (auto v = lookup(cfg(), n); !v.empty()) {
      char* end = nullptr;
      errno = 0;
      const long long id = std::strtoll(v.c_str(), &end, 10);
      // The whole value must be an integer in range: "-1001" is accepted, "12a" is not. The first
      // non-empty name decides either way, so a malformed id leaves the chat unset instead of
      // trying later names.
      if (end == v.c_str() + v.size() && errno == 0) chat = id;
      break;
    }
  return {token, chat};
}

boost::asio::awaitable<std::pair<std::shared_ptr<telegram::Bot>, std::optional<int64_t>>> OperatorNotices::_get_tg_bot(
    std::string kind) {
  auto [token, chat] = _resolve_tg_params(kind);
  if (!token || !chat) {
    logger->warn("[TG] Не заданы токен/чат для kind='{}'.", kind);
    co_return std::pair<std::shared_ptr<telegram::Bot>, std::optional<int64_t>>{nullptr, std::nullopt};
  }
  // Keyed by kind and token, so a token changed in the configuration gets a new bot. The chat is
  // not cached and is resolved on each call.
  auto& bot = _tg_bots[{kind, *token}];
  if (!bot) bot = std::make_shared<telegram::Bot>(co_await boost::asio::this_coro::executor, *token);
  co_return std::pair<std::shared_ptr<telegram::Bot>, std::optional<int64_t>>{bot, chat};
}

boost::asio::awaitable<void> OperatorNotices::_tg_send_text(std::string text_in, std::string level_in) {
  std::string level = text::to_upper(level_in);
  if (level.empty()) level = "INFO";
  if (queued_level(level)) {
    try {
      send_telegram_log(text_in, level);
      co_return;
    } catch (const std::exception& e) {
      // No return here: when queueing fails, a routine message goes on to the direct send below.
      logger->debug("[TG/{}] send_telegram_log failed: {}", level, e.what());
    }
  }
  auto [bot, chat] = co_await _get_tg_bot("log");
  // With no token or chat even an urgent message goes to the queued channel, and the local log
  // takes it only if that throws as well.
  if (!bot || !chat) {
    try {
      send_telegram_log(text_in, level);
    } catch (const std::exception&) {
      logger->warn("[TG/{}] нет bot/chat_id → {}", level, text_in);
    }
    co_return;
  }
  for (const auto& page : _html_pages(_to_html(text_in))) {
    bool sent = false;
    for (int attempt = 1; attempt <= 3 && !sent; ++attempt) {
      // The handlers only record a wait, because C++ does not allow co_await inside a catch block.
      // The sleep or resend happens after the try.
      std::chrono::duration<double> wait{0};
      try {
        telegram::SendMessageOptions o;
        o.parse_mode = "HTML";
        co_await bot->send_message(*chat, page, o);
        sent = true;
      } catch (const telegram::RetryAfter& e) {
        // One second beyond what the server asked for: a reply of 5 waits 6 seconds, and a reply
        // without a number waits 1.
        wait = std::chrono::duration<double>(e.retry_after().value_or(0) + 1);
      } catch (const telegram::BadRequest&) {
        wait = std::chrono::duration<double>(-1);  // plain resend below
      } catch (const telegram::NetworkError&) {
        // Grows with the attempt: 1.5 seconds after the first failure, 3 after the second.
        wait = std::chrono::duration<double>(1.5 * attempt);
      } catch (const std::exception& e) {
        logger->warn("[TG/{}] send failed (try {}): {}", level, attempt, e.what());
        wait = std::chrono::duration<double>(1.0 * attempt);
      }
      if (sent) break;
      // A negative wait marks a rejected request. Sleeping would not change the answer, so the
      // same page is sent at once without a parse mode; if that fails too, the next attempt begins
      // with HTML again.
      if (wait.count() < 0) {
        try {
          telegram::SendMessageOptions plain;
          plain.disable_web_page_preview = false;
          co_await bot->send_message(*chat, page, plain);
          sent = true;
        } catch (const std::exception&) {
        }
        continue;
      }
      co_await clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    }
    // A page that could not be delivered is logged, and the loop still goes on to the pages after
    // it.
    if (!sent) logger->warn("[TG/{}] send failed after retries: {}", level, page);
  }
}

// A missing or blank level becomes INFO and so takes the queued route; a missing message is sent
// as an empty body.
boost::asio::awaitable<void> OperatorNotices::_notify(std::optional<std::string> msg, std::optional<std::string> level) {
  std::string lvl;
  if (level) lvl = text::to_upper(text::trim(*level));
  if (lvl.empty()) lvl = "INFO";
  std::string body;
  if (msg) body = *msg;
  std::string failure;
  try {
    co_await _tg_send_text(std::move(body), std::move(lvl));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Delivery errors end here as a log line, so a failed notice does not interrupt the caller's own
  // work.
  if (!failure.empty()) logger->warn("[TG SEND FAIL] {}", failure);
}

}  // namespace qb
