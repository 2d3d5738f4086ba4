// Configuration saving: the full replacement, the deep patch, sanitised snapshots and the symbol list.
#include "config/config_internal.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "runtime/runtime_paths.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace qb {
namespace config_detail {
namespace {

namespace fs = std::filesystem;

const char* const kRefusal =
    "YAML недоступен/отсутствует, а запись JSON запрещена. Создай config.yaml или установи ALLOW_JSON_CONFIG=1 "
    "(временно).";

bool in_memory_node(std::string_view lower) {
  return lower == "secrets" || lower == "env" || lower == "symbol_info" || lower == "optimal_params_map";
}

Json sanitize(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (in_memory_node(text::to_lower(it.key())) || is_secret_entry(it.key(), it.value())) continue;
      out[it.key()] = sanitize(it.value());
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& x : v) out.push_back(sanitize(x));
    return out;
  }
  return v;
}

// The file a write lands in: a symbolic link is followed to its target, so the link stays.
fs::path write_target(const fs::path& path) {
  fs::path p = path;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    fs::path to = fs::read_symlink(p, ec);
    if (ec) break;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

// Dotted path of the first place where two read documents differ ("" for the top).
std::string first_difference(const Json& a, const Json& b, const std::string& at = {}) {
  if (a.is_object() && b.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto o = b.find(it.key());
      const std::string here = at.empty() ? it.key() : at + "." + it.key();
      if (o == b.end()) return here;
      if (!yaml::same_data(it.value(), *o)) return first_difference(it.value(), *o, here);
    }
    for (auto it = b.begin(); it != b.end(); ++it)
      if (!a.contains(it.key())) return at.empty() ? it.key() : at + "." + it.key();
  }
  return at;
}

// Writes `text` over "config.yaml" only when it reads back as `sanitized`, so a writer's fault
// never leaves a file that the next load refuses or reads differently.
void write_checked_yaml(const std::string& text, const Json& sanitized) {
  State& st = state();
  const std::string name = st.yaml_path.filename().string();
  Json back;
  try {
    back = parse_config_yaml(text, yaml_read_options(name), nullptr);
  } catch (const std::exception& e) {
    throw ConfigError("Запись " + name + " отменена: новый текст не читается (" + e.what() + "); файл не изменён.");
  }
  if (!yaml::same_data(back, sanitized))
    throw ConfigError("Запись " + name + " отменена: новый текст читается иначе, чем записываемый конфиг (ключ '" +
                      first_difference(sanitized, back) + "'); файл не изменён.");
  atomic_write_file(write_target(st.yaml_path), text);
}

// Secrets that readers take from the configuration file, each with the ".env" variable that the
// loader reads for it. For one variable the first place holding a value counts.
struct FileSecret {
  const char* path;
  const char* var;
};
constexpr FileSecret kFileSecrets[] = {
    {"telegram.token", "TELEGRAM_TOKEN"},
    {"telegram_token", "TELEGRAM_TOKEN"},
    {"env.telegram.token", "TELEGRAM_TOKEN"},
    {"telegram.log_bot_token", "LOG_BOT_TOKEN"},
    {"log_bot_token", "LOG_BOT_TOKEN"},
    {"env.telegram.log_bot_token", "LOG_BOT_TOKEN"},
    {"env.telegram.chat_ids.main", "TELEGRAM_CHAT_ID"},
    {"telegram.chat_id", "TELEGRAM_CHAT_ID"},
    {"telegram.main_chat_id", "TELEGRAM_CHAT_ID"},
    {"telegram.chat_ids.main", "TELEGRAM_CHAT_ID"},
    {"telegram_chat_id", "TELEGRAM_CHAT_ID"},
    {"telegram_main_chat_id", "TELEGRAM_CHAT_ID"},
    {"env.telegram.chat_ids.logs", "LOG_CHAT_ID"},
    {"telegram.log_chat_id", "LOG_CHAT_ID"},
    {"telegram.logs_chat_id", "LOG_CHAT_ID"},
    {"telegram.chat_ids.logs", "LOG_CHAT_ID"},
    {"telegram.chat_ids.log", "LOG_CHAT_ID"},
    {"log_chat_id", "LOG_CHAT_ID"},
    {"telegram_logs_chat_id", "LOG_CHAT_ID"},
    {"env.binance.api_key", "BINANCE_API_KEY"},
    {"binance.api_key", "BINANCE_API_KEY"},
    {"api_key", "BINANCE_API_KEY"},
    {"env.binance.api_secret", "BINANCE_API_SECRET"},
    {"binance.api_secret", "BINANCE_API_SECRET"},
    {"api_secret", "BINANCE_API_SECRET"},
    {"env.AI_SERVICE_TOKEN", "AI_SERVICE_TOKEN"},
    {"env.ai_service.token", "AI_SERVICE_TOKEN"},
};

const Json* at_path(const Json& root, std::string_view dotted) {
  const Json* node = &root;
  while (true) {
    const std::size_t dot = dotted.find('.');
    const std::string key(dotted.substr(0, dot));
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    dotted.remove_prefix(dot + 1);
  }
}

// A secret's text as ".env" holds it; nullopt for values no variable can hold.
std::optional<std::string> secret_text(const Json& v) {
  std::string t;
  if (v.is_string()) t = v.get<std::string>();
  else if (v.is_number_integer() || v.is_number_unsigned()) t = v.dump();
  else return std::nullopt;
  if (text::trim(t).empty()) return std::nullopt;
  return t;
}

// The file about to be replaced, read as a load reads it (null when it is missing). A file that
// does not read refuses the save: the edits the user made in it are never overwritten.
Json read_target_on_disk(const fs::path& path, bool yaml) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json();
  const std::string name = path.filename().string();
  try {
    auto text = read_file(path);
    if (!text) throw std::runtime_error("не удалось прочитать файл");
    if (yaml) return parse_config_yaml(std::move(*text), yaml_read_options(name), nullptr);
    return parse_json(*text);
  } catch (const std::exception& e) {
    throw ConfigError("Сохранение отменено: " + name + " на диске не читается (" + e.what() +
                      "). Исправьте файл: он не перезаписан.");
  }
}

// Secrets that the file on disk holds and the sanitised mapping drops go to ".env" first, under
// the variable the loader reads; a value ".env" already has wins. The reload then finds them there.
void move_dropped_secrets(const Json& on_disk, const Json& sanitized, const std::string& file_name) {
  if (!on_disk.is_object()) return;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> paths;
  for (const FileSecret& s : kFileSecrets) {
    const Json* v = at_path(on_disk, s.path);
    if (!v) continue;
    const std::optional<std::string> t = secret_text(*v);
    if (!t) continue;
    if (const Json* kept = at_path(sanitized, s.path); kept && *kept == *v) continue;
    bool taken = false;
    for (const auto& [var, _] : values) taken = taken || var == s.var;
    if (taken) continue;
    values.emplace_back(s.var, *t);
    paths.emplace_back(s.path);
  }
  if (values.empty()) return;
  const fs::path env_path = dotenv_file().value_or(get_user_data_dir() / ".env");
  std::vector<std::string> written;
  try {
    written = dotenv::fill_dotenv_values(env_path, values);
  } catch (const std::exception& e) {
    throw ConfigError("Сохранение отменено: секреты из " + file_name + " не удалось перенести в .env (" + e.what() +
                      "); файл не изменён.");
  }
  for (std::size_t i = 0; i < values.size(); ++i)
    if (std::find(written.begin(), written.end(), values[i].first) != written.end()) {
      // The reload reads ".env" without replacing set variables: an empty one (an empty ".env"
      // entry loaded before) would hide the value.
      const std::string& var = values[i].first;
      if (const char* now = std::getenv(var.c_str()); !now || !*now) ::setenv(var.c_str(), values[i].second.c_str(), 1);
      log()->warn("[CONFIG][SECURITY] Секрет '{}' из {} перенесён в {} ({}); в {} секреты не записываются.", paths[i],
                  file_name, env_path.string(), values[i].first, file_name);
    }
}

void plain_write(const Json& sanitized) {
  log()->debug("[CONFIG][YAML] Запись обычным YAML-писателем: комментарии не сохраняются.");
  write_checked_yaml(yaml::dump_yaml(sanitized), sanitized);
}

}  // namespace

void write_yaml_file(const Json& sanitized) {
  State& st = state();
  if (st.backend == YamlBackend::round_trip && st.doc) {
    try {
      // The sanitised mapping lacks every secret-like key, so the merge drops them from the document too.
      write_checked_yaml(st.doc->render(sanitized), sanitized);
      return;
    } catch (const std::exception& e) {
      log()->error("[CONFIG][YAML] Ошибка записи с сохранением комментариев: {} - использую обычную запись.", e.what());
    }
  }
  plain_write(sanitized);
}

void prepare_overwrite(const std::filesystem::path& path, bool yaml, const Json& sanitized) {
  move_dropped_secrets(read_target_on_disk(path, yaml), sanitized, path.filename().string());
}

void write_json_file(const std::filesystem::path& path, const Json& data) {
  atomic_write_file(write_target(path), data.dump(2, ' ', false, Json::error_handler_t::replace));
}

}  // namespace config_detail

using namespace config_detail;

namespace {
constexpr std::array<std::string_view, 7> kSecretWords = {"secret", "apikey", "api_key", "api-key",
                                                          "chatid", "chat_id", "chat-id"};
bool has_secret_word(const std::string& lower) {
  for (auto w : kSecretWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}
}  // namespace

bool is_secret_like_key(std::string_view name) {
  const std::string l = text::to_lower(name);
  return has_secret_word(l) || l.find("token") != std::string::npos;
}

bool is_secret_entry(std::string_view name, const Json& value) {
  const std::string l = text::to_lower(name);
  if (has_secret_word(l)) return true;
  // A name that is secret-like only through "token(s)" holds a token count when its value is a number.
  return l.find("token") != std::string::npos && !value.is_number();
}

Json _sanitize_for_disk(const Json& cfg) { return sanitize(cfg); }

void _deep_update(Json& dst, const Json& src) {
  if (!src.is_object() || src.empty()) return;
  if (!dst.is_object()) dst = Json::object();
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto d = dst.find(it.key());
    if (it.value().is_object() && d != dst.end() && d->is_object()) _deep_update(*d, it.value());
    else dst[it.key()] = it.value();
  }
}

Json get_sanitized_config_snapshot(const Json* src_cfg, bool strip_ai_bt_overrides) {
  Json out = sanitize(src_cfg ? *src_cfg : CONFIG());
  if (out.is_object()) {
    out.erase("symbol_info");
    out.erase("optimal_params_map");
    if (strip_ai_bt_overrides) out.erase("ai_bt_overrides");
  }
  return out;
}

void save_full_config(const Json& new_config) {
  State& st = state();
  resolve_paths();
  Json kept = st.config;
  Json copy = new_config;  // taken first: the argument may be CONFIG itself
  try {
    st.config = std::move(copy);
    Json san = sanitize(st.config);
    if (san.is_object()) san.erase("ai_bt_overrides");
    std::error_code ec;
    std::string format;
    if (st.loaded_format == "yaml" && std::filesystem::exists(st.yaml_path, ec) && st.backend != YamlBackend::none) {
      prepare_overwrite(st.yaml_path, true, san);
      write_yaml_file(san);
      format = "yaml";
    } else if (json_allowed()) {
      prepare_overwrite(st.json_path, false, san);
      write_json_file(st.json_path, san);
      format = "json";
    } else {
      throw ConfigError(kRefusal);
    }
    load_config(true);
    log()->info("CONFIG полностью заменен и сохранен ({}). Секреты не записывались на диск.", format);
  } catch (const std::exception& e) {
    st.config = std::move(kept);
    log()->error("Ошибка save_full_config: {}", e.what());
    throw;
  }
}

void update_and_save_config(const Json& c) {
  State& st = state();
  resolve_paths();
  try {
    Json kept_symbol_info = Json::object();
    if (auto it = st.config.find("symbol_info"); it != st.config.end() && it->is_object()) kept_symbol_info = *it;
    Json merged = st.config;
    _deep_update(merged, c);
    Json san = sanitize(merged);
    if (san.is_object()) {
      san.erase("symbol_info");
      san.erase("ai_bt_overrides");
    }
    std::error_code ec;
    std::string format;
    if (std::filesystem::exists(st.yaml_path, ec) && st.backend != YamlBackend::none) {
      prepare_overwrite(st.yaml_path, true, san);
      write_yaml_file(san);
      format = "yaml";
    } else if (!json_allowed()) {
      throw ConfigError(kRefusal);
    } else {
      prepare_overwrite(st.json_path, false, san);
      write_json_file(st.json_path, san);
      format = "json";
    }
    load_config(true);
    if (!kept_symbol_info.empty()) st.config["symbol_info"] = std::move(kept_symbol_info);
    st.loaded_format = format;
    log()->info("CONFIG обновлен и сохранен ({}). Секреты и symbol_info не записывались на диск.", format);
  } catch (const std::exception& e) {
    log()->error("Ошибка update_and_save_config: {}", e.what());
    throw;
  }
}

bool save_selected_symbols(const std::optional<std::vector<std::string>>& symbols) {
  State& st = state();
  if (symbols) {
    std::vector<std::string> upper;
    upper.reserve(symbols->size());
    for (const auto& s : *symbols) upper.push_back(text::to_upper(s));
    st.selected_symbols = std::move(upper);
  }
  try {
    resolve_paths();
    Json arr = Json::array();
    for (const auto& s : st.selected_symbols) arr.push_back(s);
    write_json_file(st.selected_path, arr);
    log()->info("Список выбранных символов сохранен: {} шт.", st.selected_symbols.size());
    return true;
  } catch (const std::exception& e) {
    log()->error("Ошибка сохранения списка символов: {}", e.what());
    return false;
  }
}

}  // namespace qb
