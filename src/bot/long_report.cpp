#include "bot/long_report.hpp"

#include "platform/base/async.hpp"

#include <exception>

namespace qb {

namespace {

// Byte offset of every code point start, plus the end offset.
std::vector<std::size_t> code_point_offsets(std::string_view s) {
  std::vector<std::size_t> out;
  out.reserve(s.size() + 1);
  std::size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    i += len;
  }
  out.push_back(s.size());
  return out;
}

}  // namespace

std::vector<std::string> _split_for_tg(std::string_view text, std::size_t max_len) {
  std::vector<std::string> parts;
  if (max_len == 0) max_len = 1;
  const auto offs = code_point_offsets(text);
  const std::size_t n = offs.size() - 1;  // code points
  std::size_t start = 0;                  // code point index of the rest
  while (n - start > max_len) {
    std::size_t cut = 0;
    for (std::size_t k = start + max_len; k-- > start + 1;) {
      if (text[offs[k]] == '\n') {
        cut = k;
        break;
      }
    }
    if (cut == 0) cut = start + max_len;
    parts.emplace_back(text.substr(offs[start], offs[cut] - offs[start]));
    start = cut;
  }
  if (start < n) parts.emplace_back(text.substr(offs[start]));
  return parts;
}

asio::awaitable<void> _safe_send_long_report(telegram::Bot& bot, telegram::ChatId chat_id, std::string text,
                                             std::optional<std::string> parse_mode) {
  for (auto& piece : _split_for_tg(text)) {
    bool sent = false;
    try {
      telegram::SendMessageOptions o;
      o.parse_mode = parse_mode;
      co_await bot.send_message(chat_id, piece, o);
      sent = true;
    } catch (...) {
      if (is_operation_aborted(std::current_exception())) throw;
    }
    if (!sent) co_await bot.send_message(chat_id, std::move(piece), telegram::SendMessageOptions{});
  }
}

}  // namespace qb
