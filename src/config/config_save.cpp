// Configuration saving: the full replacement, the deep patch, sanitised snapshots and the symbol list.
#include "config/config_internal.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

#include <array>
#include <string_view>

namespace qb {
namespace config_detail {
namespace {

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
      if (in_memory_node(text::to_lower(it.key())) || is_secret_like_key(it.key())) continue;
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

void plain_write(const Json& sanitized) {
  log()->debug("[CONFIG][YAML] Запись обычным YAML-писателем: комментарии не сохраняются.");
  atomic_write_file(state().yaml_path, yaml::dump_yaml(sanitized));
}

}  // namespace

void write_yaml_file(const Json& sanitized) {
  State& st = state();
  if (st.backend == YamlBackend::round_trip && st.doc) {
    try {
      // The sanitised mapping lacks every secret-like key, so the merge drops them from the document too.
      atomic_write_file(st.yaml_path, st.doc->render(sanitized));
      return;
    } catch (const std::exception& e) {
      log()->error("[CONFIG][YAML] Ошибка записи с сохранением комментариев: {} - использую обычную запись.", e.what());
    }
  }
  plain_write(sanitized);
}

void write_json_file(const std::filesystem::path& path, const Json& data) {
  atomic_write_file(path, data.dump(2, ' ', false, Json::error_handler_t::replace));
}

}  // namespace config_detail

using namespace config_detail;

bool is_secret_like_key(std::string_view name) {
  std::string l = text::to_lower(name);
  static constexpr std::string_view counts = "tokens";
  if (l.size() >= counts.size() && l.compare(l.size() - counts.size(), counts.size(), counts) == 0)
    l.erase(l.size() - counts.size());  // token limits are settings, not secrets
  static constexpr std::array<std::string_view, 8> parts = {"token",   "secret",  "apikey",  "api_key",
                                                            "api-key", "chatid",  "chat_id", "chat-id"};
  for (auto p : parts)
    if (l.find(p) != std::string::npos) return true;
  return false;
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
      write_yaml_file(san);
      format = "yaml";
    } else if (json_allowed()) {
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
      write_yaml_file(san);
      format = "yaml";
    } else if (!json_allowed()) {
      throw ConfigError(kRefusal);
    } else {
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

void save_selected_symbols(const std::optional<std::vector<std::string>>& symbols) {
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
  } catch (const std::exception& e) {
    log()->error("Ошибка сохранения списка символов: {}", e.what());
  }
}

}  // namespace qb
