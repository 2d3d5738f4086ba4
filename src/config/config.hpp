#pragma once
// The configuration component: CONFIG and its shared containers, "config.yaml" loading with the
// secrets from ".env" and the environment, the savers and the AI recommendation overrides.
#include "platform/base/json.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// A failed load or a refused save.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- shared state (one per process; the objects never change, their content is refilled) ----
Json& CONFIG();
std::vector<std::string>& SELECTED_SYMBOLS();
Json& AUTO_SIDES_MAP();        // symbol -> side preference
Json& OPTIMAL_PARAMS_MAP();    // symbol cards
Json& FILTER_NAMES_DISPLAY();  // filter key -> display name

// Refills OPTIMAL_PARAMS_MAP in place and mirrors it into CONFIG's node "optimal_params_map".
// Writers of the symbol cards use this so both views stay the same.
void refill_optimal_params_map(const Json& cards);

// Paths, fixed at first use.
const std::filesystem::path& CONFIG_YAML_PATH();
const std::filesystem::path& CONFIG_JSON_PATH();
const std::filesystem::path& SELECTED_SYMBOLS_PATH();
const std::filesystem::path& AI_BT_OVERRIDES_PATH();

// "yaml" or "json" after a successful load, empty before.
const std::string& loaded_config_format();

// ---- quiet reloads ----
// The quiet scope is a value owned by the flow that opens it: a coroutine keeps it in its frame
// (so it survives co_await), passes it to load_config and copies it into the tasks it starts,
// which thereby keep the flag for their whole run. Flows that do not hold an open scope (a
// Telegram handler running at the same time) are not affected.
class QuietConfigLogs {
 public:
  QuietConfigLogs() = default;  // closed
  static QuietConfigLogs open() {
    QuietConfigLogs q;
    q.open_ = true;
    return q;
  }
  bool is_open() const { return open_; }
  void close() { open_ = false; }

 private:
  bool open_ = false;
};
inline QuietConfigLogs quiet_config_logs() { return QuietConfigLogs::open(); }

// ---- loading ----
// First use: prepares the runtime folders (without changing the working directory), fixes the
// paths and loads. Runs once per process; a failed first load throws and is retried on next call.
void init_config();

// Reloads CONFIG and the shared containers. Quiet when `called_by_reload_cmd` or the scope is open.
// The new content is built aside and swapped in only when the whole load succeeded, so a failure
// leaves CONFIG as it was. Throws ConfigError.
void load_config(bool called_by_reload_cmd = false, const QuietConfigLogs& quiet = {});

// Reads a YAML configuration file as the bot's load reads it (duplicate keys refused unless the
// bot allows them); throws with the reader's text (line and column) when the bot would refuse it.
void check_config_yaml_file(const std::filesystem::path& path);

// The in-memory node "env" of CONFIG, or an empty mapping when there is none.
Json& get_env_secrets();

// ---- saving ----
// Replaces CONFIG in place with a copy of `new_config`, writes the file, reloads quietly.
// Throws after putting the previous CONFIG back.
void save_full_config(const Json& new_config);
// Deep-merges `c` into a copy of CONFIG, writes that, reloads quietly and keeps symbol_info. Throws.
void update_and_save_config(const Json& c);
// Copy of `src_cfg` (CONFIG when null) without secrets, in-memory nodes and (unless told) ai_bt_overrides.
Json get_sanitized_config_snapshot(const Json* src_cfg = nullptr, bool strip_ai_bt_overrides = true);
// Optionally replaces SELECTED_SYMBOLS (upper-cased, order kept), then writes it. Never throws; false when
// the file was not written (the list in memory keeps its new content).
bool save_selected_symbols(const std::optional<std::vector<std::string>>& symbols = std::nullopt);
// Deep merge: mappings key by key, any other value replaced by a copy.
void _deep_update(Json& dst, const Json& src);
// Copy without, at any depth, the keys secrets/env/symbol_info/optimal_params_map and secret-like keys.
Json _sanitize_for_disk(const Json& cfg);
// True for names containing token, secret, api[_-]key or chat[_-]id (any case); a trailing
// "tokens" (token counts such as max_tokens) does not count.
bool is_secret_like_key(std::string_view name);

bool is_secret_entry(std::string_view name, const Json& value);

// ---- AI recommendation overrides ----
// The overrides file's object; {} for an empty JSON value; nullopt when missing, unreadable or not an object.
std::optional<Json> _load_ai_bt_overrides();
// Merges the overrides into `cfg` in place (mirrors symbols/per_symbol in `overrides` too).
// Percent values of the risk profile are stored as fractions. Never throws for bad shapes.
void apply_ai_overrides_to_config(Json& cfg, Json& overrides, bool silent = false);

// ---- test hooks ----
enum class YamlBackend { round_trip, plain, none };
void set_yaml_backend_for_tests(YamlBackend b);
// Forgets the fixed paths, the loaded format and document and empties the shared containers.
void reset_config_for_tests();

}  // namespace qb
