#pragma once
// /params: the settings menu (toggles kept as a patch of the user's dialog data), the presets and
// snapshots sub-menu, and saving through the configuration saver.
#include "platform/base/json.hpp"
#include "platform/telegram/application.hpp"
#include "runtime/runtime_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// Dialog-data keys: the toggles as a merge patch over the live configuration, and the snapshot
// names the last list showed.
inline constexpr const char* PARAMS_PATCH_KEY = "staging_patch";
inline constexpr const char* PARAMS_LISTED_SNAPSHOTS_KEY = "params_listed_snapshots";
inline constexpr const char* MODELS_STALE_FLAG = "models_are_stale.flag";

// Hands the saved configuration to the running strategy and ML manager. The main routine installs
// it (those components sit above this layer's knowledge); none installed does nothing.
using ParamsConfigHook = std::function<void(RuntimeStore& store, const Json& config)>;
void set_params_config_hook(ParamsConfigHook hook);

// Alias keys folded into canonical ones (true when any of them was true), values as booleans,
// no "epsilon" key left.
Json _normalize_filters(const Json& flags);
// The next step of 1m -> 5m -> 15m -> 1m (other values give "1m").
std::string _next_active_tf(const std::string& current);

// The live configuration with the patch applied (what the menu shows and save writes).
Json params_view(const Json& live, const Json& patch);
// The merge patch that turns `before` into `after` (removed keys as null).
Json params_diff(const Json& before, const Json& after);
// `first` followed by `second`, as one merge patch.
void params_compose(Json& first, const Json& second);

Json build_params_keyboard(const Json& view);
Json build_presets_keyboard(const std::string& lang);
Json _build_snapshot_list_keyboard(std::vector<std::string> names, const std::string& lang);

boost::asio::awaitable<telegram::HandlerResult> params_cmd(telegram::Update& u, telegram::Context& ctx);
boost::asio::awaitable<telegram::HandlerResult> params_callback(telegram::Update& u, telegram::Context& ctx);
// The dialog: /params, then PARAMS_MENU takes the menu's own callback data ("params_..." and "noop").
std::shared_ptr<telegram::ConversationHandler> build_params_conversation();

// Test hook: presets folder instead of the code folder's.
void set_presets_folder_for_tests(std::optional<std::filesystem::path> folder);

}  // namespace qb
