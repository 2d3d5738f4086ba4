#pragma once
// The AI text router: the plain text that answers one of the AI menu's four waits (days for the
// statistics or backtest analysis, a coin, a free question) starts that work; the free question
// itself is asked, checked and answered here.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

struct DialogAnswer;

// The text handler; it takes a text only while one of the four waits is set.
telegram::HandlerPtr ai_text_router_handler();
boost::asio::awaitable<telegram::HandlerResult> ai_free_question_handler(telegram::Update& u, telegram::Context& ctx);

// The free question's HTML reply from the dialog's result: a weak successful answer is replaced by
// the reason and the local report, a failure is shown escaped; the provider footer below.
std::string ai_free_question_reply(const DialogAnswer& result, const std::function<std::string()>& local_report,
                                   const std::string& lang);

// A typed number of days: a whole number with an optional sign, 1 or more (above 90 gives 90);
// nullopt for anything else.
std::optional<int> parse_ai_days(std::string_view text);
// The coin symbol form (the installed normaliser, else `_normalize_ai_symbol_input`); empty when
// the text is none.
std::string ai_symbol_form(const Json& value);

}  // namespace qb
