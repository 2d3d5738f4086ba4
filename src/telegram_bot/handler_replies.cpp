#include "telegram_bot/handler_replies.hpp"

#include "platform/base/text.hpp"

namespace qb {

namespace asio = boost::asio;

bool is_message_not_modified(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const telegram::BadRequest& b) {
    return text::to_lower(b.what()).find("message is not modified") != std::string::npos;
  } catch (...) {
  }
  return false;
}

asio::awaitable<Json> reply_with_plain_retry(telegram::Context& ctx, const telegram::Update& u, std::string text,
                                             telegram::SendMessageOptions o, std::optional<std::string> plain) {
  if (!o.parse_mode) co_return co_await ctx.reply_text(u, std::move(text), std::move(o));
  try {
    co_return co_await ctx.reply_text(u, text, o);
  } catch (const telegram::BadRequest&) {
  }
  o.parse_mode.reset();
  co_return co_await ctx.reply_text(u, plain ? std::move(*plain) : std::move(text), std::move(o));
}

asio::awaitable<void> edit_with_plain_retry(telegram::Context& ctx, const telegram::Update& u, std::string text,
                                            telegram::EditMessageOptions o, std::optional<std::string> plain) {
  std::exception_ptr first;
  try {
    co_await ctx.edit_message_text(u, text, o);
    co_return;
  } catch (const telegram::BadRequest&) {
    first = std::current_exception();
  }
  if (is_message_not_modified(first)) co_return;
  if (!o.parse_mode) std::rethrow_exception(first);
  o.parse_mode.reset();
  try {
    co_await ctx.edit_message_text(u, plain ? std::move(*plain) : std::move(text), std::move(o));
  } catch (const telegram::BadRequest&) {
    if (!is_message_not_modified(std::current_exception())) throw;
  }
}

}  // namespace qb
