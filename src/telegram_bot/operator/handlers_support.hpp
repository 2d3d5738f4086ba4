#pragma once
// The support diagnostics flow: build a bundle (on the worker pool), send it to the user for
// review, then deliver it to support with a reason and an optional one-message comment. Progress
// is kept in two keys of the user's dialog data.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qb {

Json _build_support_user_context(const telegram::Update& u);
Json _build_support_runtime_config_snapshot();
Json support_review_keyboard(const std::string& lang);
Json support_reason_keyboard(const std::string& lang);
Json support_comment_keyboard(const std::string& lang);

boost::asio::awaitable<telegram::HandlerResult> send_diagnostics_cmd(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> send_to_support_cmd(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> status_send_diagnostics_callback(telegram::Update& u,
                                                                                  telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> status_send_support_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> prepared_support_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> support_reason_callback(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> support_comment_callback(telegram::Update& u, telegram::Context& ctx);
// True when a comment step is pending for the sender (the text router then hands the text here).
bool has_pending_support_comment(const telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> support_comment_message(telegram::Update& u, telegram::Context& ctx);
// The text router's first branch: takes a plain text only while the sender's comment step is
// pending, so other texts reach the registrations after it (the AI text router).
telegram::HandlerPtr support_comment_text_handler();

// Test hooks: bundle root (and only search root) instead of the code folder; Bot API base of the upload.
struct SupportTestHooks {
  std::optional<std::filesystem::path> bundle_root;
  std::string api_base;
};
void set_support_hooks_for_tests(SupportTestHooks hooks);

}  // namespace qb
