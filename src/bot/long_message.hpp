#pragma once
// Long replies (reports, AI answers, backtest pages): cut into chunks that Telegram accepts, HTML
// reduced to the tags Telegram knows and kept valid across cuts, simpler forms for a refused chunk.
#include "platform/base/clock.hpp"
#include "platform/telegram/bot_api.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::long_message {

// Chunk limit in characters (code points), below Telegram's 4096.
inline constexpr std::size_t MAX_CHUNK = 3500;
// Resends of one chunk after a flood-control answer.
inline constexpr int MAX_FLOOD_RETRIES = 3;

enum class ParseMode { none, html, markdown, markdown_v2 };

// "html"/"htm", "markdownv2"/"markdown_v2"/"mdv2", "markdown"/"md" in any case after trimming;
// anything else (and nothing) gives nullopt: the mode is detected per page.
std::optional<ParseMode> normalize_parse_mode(const std::optional<std::string>& mode);
// True when the page holds an opening or closing tag of an allowed name.
bool page_has_html_tags(std::string_view page);

// Carriage returns and NULs removed, <br> to a line break, <hr> to a rule, dash entities to "—".
std::string _normalize_html(std::string_view html);
// Only Telegram's tags (a with a safe href), text escaped, every tag closed.
std::string _sanitize_html_telegram(std::string_view html);
// Cuts sanitised HTML into chunks of at most `limit` characters, closing the tags open at a cut
// and reopening them in the next chunk.
std::vector<std::string> _split_html_preserving_tags(std::string_view html, std::size_t limit = MAX_CHUNK);
// Plain and Markdown text: paragraphs packed into chunks (HTML-looking text is returned whole).
std::vector<std::string> _split_for_tg(const std::vector<std::string>& pages, std::size_t limit = MAX_CHUNK);
std::vector<std::string> _split_for_tg(std::string_view text, std::size_t limit = MAX_CHUNK);
// Hard line-based cutting.
std::vector<std::string> _chunk_text_for_tg(std::string_view text, std::size_t max_len = 3800);
// _split_for_tg, and a line packer when that leaves a chunk above the limit.
std::vector<std::string> _split_plain(std::string_view text, std::size_t limit = MAX_CHUNK);
// Every tag token removed.
std::string strip_tag_tokens(std::string_view text);
// Character entities (numeric and the common named ones) decoded.
std::string decode_html_entities(std::string_view text);

// Sends the pages in order (an empty list sends nothing). A flood-control answer is waited out on
// `clock` (retry_after + 1 s) and the same chunk resent, at most MAX_FLOOD_RETRIES times. A chunk
// refused as a bad request goes out again sanitised, then as plain text; pieces already delivered
// are not sent again. Any other failure reaches the caller.
boost::asio::awaitable<void> _send_long_report(telegram::Bot& bot, telegram::ChatId chat_id,
                                               std::vector<std::string> pages,
                                               std::optional<std::string> parse_mode = std::nullopt,
                                               std::optional<std::string> run_id = std::nullopt,
                                               Clock* clock = nullptr);
boost::asio::awaitable<void> _send_long_report(telegram::Bot& bot, telegram::ChatId chat_id, std::string text,
                                               std::optional<std::string> parse_mode = std::nullopt,
                                               std::optional<std::string> run_id = std::nullopt,
                                               Clock* clock = nullptr);

}  // namespace qb::long_message
