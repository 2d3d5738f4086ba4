#pragma once
// The paged symbol picker ("addsymv2:") that opens the trading start and add dialogs.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qb {

int _clamp_picker_page(int count, int page, int per_page = 12);

// The picker state kept in the user's dialog data under "addsymv2".
struct SymbolPickerState {
  std::string flow = "add";
  std::vector<std::string> candidates;
  std::vector<std::string> selected;
  std::vector<std::string> active_now;
  std::string entry_tf = "1m";
  int page = 0;
  bool cards_only = false;
  bool apply_symbol_cards = true;
  std::string confirm_label;
  Json to_json() const;
  static SymbolPickerState from_json(const Json& j);
};

struct PickerInit {
  std::string flow;
  std::vector<std::string> candidates;
  std::vector<std::string> selected;
  std::vector<std::string> active_now;
  std::string entry_tf;
  std::optional<std::string> confirm_label;
  bool cards_only = false;
  bool apply_symbol_cards = true;
};
SymbolPickerState _init_symbol_picker_state(telegram::Context& ctx, const PickerInit& init);

std::string _build_add_symbols_text(const std::vector<std::string>& candidates, const std::vector<std::string>& selected,
                                    const std::vector<std::string>& active_now, const std::string& entry_tf,
                                    bool cards_only = false, const std::string& flow = "add",
                                    bool apply_symbol_cards = true);
Json _build_add_symbols_keyboard(const std::vector<std::string>& candidates, const std::set<std::string>& selected,
                                 const std::vector<std::string>& active_now, int page, const std::string& entry_tf,
                                 bool cards_only = false, const std::string& confirm_label = "✅ Добавить выбранные",
                                 bool apply_symbol_cards = true);
// Sends the picker of `state` as a new message (text and keyboard).
boost::asio::awaitable<void> reply_with_picker(telegram::Context& ctx, const telegram::Update& u,
                                               const SymbolPickerState& state);

// The confirm step of a flow: the sorted selection, the entry timeframe and the cards flag.
using PickerConfirmStep = std::function<boost::asio::awaitable<telegram::HandlerResult>(
    telegram::Update&, telegram::Context&, std::vector<std::string>, std::string, bool)>;
// Installed by the start ("start") and add ("add") dialogs.
void set_picker_confirm_step(const std::string& flow, PickerConfirmStep step);

boost::asio::awaitable<telegram::HandlerResult> add_symbols_callback(telegram::Update& u, telegram::Context& ctx);

}  // namespace qb
