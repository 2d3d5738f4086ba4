// Configuration loading: "config.yaml" (or legacy JSON), secrets from ".env" and the environment,
// AI overrides, branch normalisation and the side files.
#include "config/config_internal.hpp"
#include "config/config_limits.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "runtime/runtime_paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <tuple>

namespace qb {
namespace config_detail {
namespace {

namespace fs = std::filesystem;

const Json* get(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Json& ensure_object(Json& parent, const char* key) {
  Json& n = parent[key];
  if (!n.is_object()) n = Json::object();
  return n;
}

// Logging that follows the quiet mode of one load.
struct LoadLog {
  bool quiet;
  // Lines skipped on quiet reloads.
  template <class... A>
  void info_nq(fmt::format_string<A...> f, A&&... a) {
    if (!quiet) log()->info("{}", fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void warn_nq(fmt::format_string<A...> f, A&&... a) {
    if (!quiet) log()->warn("{}", fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void debug_nq(fmt::format_string<A...> f, A&&... a) {
    if (!quiet) log()->debug("{}", fmt::format(f, std::forward<A>(a)...));
  }
  // Branch normalisation lines: debug on quiet reloads.
  void branch_info(const std::string& s) {
    if (quiet) log()->debug("{}", s);
    else log()->info("{}", s);
  }
  void branch_warn(const std::string& s) {
    if (quiet) log()->debug("{}", s);
    else log()->warn("{}", s);
  }
};

// Integer reading of the normalisation: a decimal number truncated toward zero, else the default.
long long read_int(const Json* v, long long def) {
  if (!v || v->is_null()) return def;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<long long>();
  double d;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    std::string s = text::trim(v->get_ref<const std::string&>());
    if (s.empty()) return def;
    char* end = nullptr;
    errno = 0;
    d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return def;
  } else {
    return def;
  }
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return def;
  return static_cast<long long>(std::trunc(d));
}

void merge_legacy(Json& canon, const Json& legacy, const char* canon_name, const char* legacy_name, LoadLog& lg) {
  for (auto it = legacy.begin(); it != legacy.end(); ++it) {
    auto c = canon.find(it.key());
    if (c == canon.end()) {
      canon[it.key()] = it.value();
    } else if (*c != it.value()) {
      lg.branch_warn(fmt::format("[CONFIG][BRANCH] Conflict for '{}.{}' (legacy '{}'): keeping canonical value.",
                                 canon_name, it.key(), legacy_name));
    }
  }
}

void ensure_section(Json& cfg, const char* key) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) {
    cfg[key] = Json::object();
    return;
  }
  if (!it->is_object())
    throw std::runtime_error(fmt::format("[CONFIG] '{}' must be a mapping/dict, got {}", key, py_type_name(*it)));
}

void normalize_branches(Json& cfg, LoadLog& lg) {
  if (!cfg.is_object()) throw std::runtime_error("[CONFIG] root must be dict, got " + py_type_name(cfg));
  for (const char* k : {"runtime", "risk_management", "orders", "strategies_config", "ai_assistant"}) ensure_section(cfg, k);

  if (cfg.contains("websocket")) {
    const Json ws = cfg["websocket"];
    if (ws.is_object()) {
      if (!cfg.contains("websocket_settings")) {
        cfg["websocket_settings"] = ws;
        lg.branch_warn("[CONFIG][BRANCH] Using legacy 'websocket' -> canonical 'websocket_settings' (copied).");
      }
      ensure_section(cfg, "websocket_settings");
      merge_legacy(cfg["websocket_settings"], ws, "websocket_settings", "websocket", lg);
    } else {
      lg.branch_warn("[CONFIG][BRANCH] Legacy 'websocket' exists but is not a dict; ignoring.");
    }
  }
  ensure_section(cfg, "websocket_settings");

  if (const Json* os = get(cfg, "order_settings"); os && os->is_object()) {
    const Json legacy = *os;
    merge_legacy(cfg["orders"], legacy, "orders", "order_settings", lg);
  }

  if (const Json* ai = get(cfg, "ai"); ai && ai->is_object() && cfg["ai_assistant"].empty()) {
    cfg["ai_assistant"] = *ai;
    lg.branch_warn("[CONFIG][BRANCH] Using legacy 'ai' -> canonical 'ai_assistant' (copied).");
  }

  Json& rm = cfg["risk_management"];
  if (const Json* v = get(rm, "trade_cooldown_minutes")) {
    rm["trade_cooldown_minutes"] = std::max(0LL, read_int(v, 0));
  } else {
    const Json* sc = get(cfg, "signal_cooldown");
    const Json* cm = sc && sc->is_object() ? get(*sc, "cooldown_minutes") : nullptr;
    if (cm && !cm->is_null()) {
      Json value = *cm;
      rm["trade_cooldown_minutes"] = std::max(0LL, read_int(&value, 0));
      lg.branch_warn(fmt::format(
          "[CONFIG][BRANCH] Missing 'risk_management.trade_cooldown_minutes'; using fallback from "
          "'signal_cooldown.cooldown_minutes'={}.",
          py_str(value)));
    } else {
      rm["trade_cooldown_minutes"] = 2;
      lg.branch_info("[CONFIG][BRANCH] 'risk_management.trade_cooldown_minutes' not set; defaulting to 2.");
    }
  }

  Json& rt = cfg["runtime"];
  rt["keep_symbol_info_on_reload"] = cfg_get_as(rt, "keep_symbol_info_on_reload", true, json_word_bool);

  for (const char* s : {"risk_management", "orders", "websocket_settings", "ai_assistant"}) {
    const Json* n = get(cfg, s);
    if (!n || !n->is_object())
      throw std::runtime_error(fmt::format("[CONFIG] '{}' must exist and be dict after normalization.", s));
  }
}

Json read_yaml_file(const fs::path& path, std::optional<yaml::RoundTripDocument>& doc) {
  State& st = state();
  if (st.backend == YamlBackend::none)
    throw std::runtime_error("Нет доступного YAML-бэкенда. Установите библиотеку YAML (yaml-cpp) и перезапустите бота.");
  auto text = read_file(path);
  if (!text) throw std::runtime_error("Не удалось прочитать " + path.string());
  yaml::ReadOptions opts = yaml_read_options(path.filename().string());
  if (st.backend == YamlBackend::round_trip && opts.allow_duplicate_keys)
    log()->warn("[CONFIG][YAML] ALLOW_DUPLICATE_YAML_KEYS: включён мягкий режим, дубликаты ключей разрешены.");
  doc.reset();
  return parse_config_yaml(std::move(*text), opts, &doc);
}

void load_env_file() {
  const std::optional<fs::path> chosen = dotenv_file();
  if (!chosen) {
    log()->debug("[CONFIG] .env не найден.");
    return;
  }
  if (dotenv::load_dotenv(*chosen)) log()->debug("[CONFIG] .env загружен: {}", chosen->string());
  else log()->debug("[CONFIG] .env не удалось прочитать: {}", chosen->string());
}

// A non-empty value already in the node wins; else a non-empty environment variable.
void fill_from_env(Json& node, const char* key, const char* var) {
  if (const Json* v = get(node, key); v && py_truthy(*v)) return;
  std::string value = env_str(var);
  if (!value.empty()) node[key] = value;
}

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : py_str(v); }

void merge_env(Json& cfg) {
  // Ordered mappings move their entries when a sibling is added, so nodes are looked up afresh.
  ensure_object(ensure_object(cfg, "env"), "binance");
  ensure_object(ensure_object(cfg["env"], "telegram"), "chat_ids");
  auto b = [&]() -> Json& { return cfg["env"]["binance"]; };
  auto t = [&]() -> Json& { return cfg["env"]["telegram"]; };
  auto ids = [&]() -> Json& { return cfg["env"]["telegram"]["chat_ids"]; };

  fill_from_env(b(), "api_key", "BINANCE_API_KEY");
  fill_from_env(b(), "api_secret", "BINANCE_API_SECRET");
  if (!b().contains("testnet")) b()["testnet"] = env_flag("BINANCE_TESTNET", false);
  fill_from_env(t(), "token", "TELEGRAM_TOKEN");
  fill_from_env(t(), "log_bot_token", "LOG_BOT_TOKEN");
  for (auto [id_key, var, cfg_key] : {std::tuple{"main", "TELEGRAM_CHAT_ID", "telegram_main_chat_id"},
                                      std::tuple{"logs", "LOG_CHAT_ID", "telegram_logs_chat_id"}}) {
    fill_from_env(ids(), id_key, var);
    const Json* have = get(ids(), id_key);
    const Json* top = get(cfg, cfg_key);
    if ((!have || !py_truthy(*have)) && top && py_truthy(*top)) {
      Json value = *top;
      ids()[id_key] = std::move(value);
    }
  }

  const Json* key = get(b(), "api_key");
  std::string key_text = key && py_truthy(*key) ? mask_secret(as_text(*key)) : std::string("None");
  log()->debug("[CONFIG] Binance key: {} | testnet={}", key_text, py_str(b()["testnet"]));
  Json masked = Json::object();
  for (auto it = ids().begin(); it != ids().end(); ++it)
    masked[it.key()] = it.value().is_null() ? Json(nullptr) : Json(mask_secret(as_text(it.value())));
  log()->debug("[CONFIG] Telegram chat_ids (env-merge): {}", py_str(masked));

  Json sec = Json::object();
  if (const Json* s = get(cfg, "secrets"); s && s->is_object()) sec = *s;
  auto mirror = [&](const char* name, const Json& node, const char* k, bool text) {
    const Json* v = get(node, k);
    if (!v || !py_truthy(*v)) return;
    sec[name] = text ? Json(as_text(*v)) : *v;
  };
  mirror("TELEGRAM_TOKEN", t(), "token", false);
  mirror("LOG_BOT_TOKEN", t(), "log_bot_token", false);
  mirror("TELEGRAM_CHAT_ID", ids(), "main", true);
  mirror("LOG_CHAT_ID", ids(), "logs", true);
  mirror("BINANCE_API_KEY", b(), "api_key", false);
  mirror("BINANCE_API_SECRET", b(), "api_secret", false);
  cfg["secrets"] = std::move(sec);
}

fs::path side_path(const Json& cfg, const char* section, const char* key, const char* default_name) {
  const fs::path app = get_app_dir();
  if (const Json* s = get(cfg, section); s && s->is_object())
    if (const Json* v = get(*s, key); v && v->is_string() && !text::trim(v->get<std::string>()).empty()) {
      fs::path p(v->get<std::string>());
      return p.is_absolute() ? p : app / p;
    }
  return app / default_name;
}

std::optional<Json> read_json_file(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return std::nullopt;
  try {
    return parse_json(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::filesystem::path> dotenv_file() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const fs::path& p : {get_user_data_dir() / ".env", get_app_dir() / ".env"})
    if (fs::is_regular_file(p, ec)) return p;
  return dotenv::find_dotenv_upward(is_frozen_runtime() ? fs::current_path(ec) : get_code_dir());
}

yaml::ReadOptions yaml_read_options(const std::string& source_name) {
  yaml::ReadOptions opts;
  opts.source_name = source_name;
  opts.allow_duplicate_keys =
      state().backend == YamlBackend::round_trip ? env_flag("ALLOW_DUPLICATE_YAML_KEYS", false) : true;
  return opts;
}

Json parse_config_yaml(std::string text, const yaml::ReadOptions& opts, std::optional<yaml::RoundTripDocument>* doc) {
  Json data;
  if (state().backend == YamlBackend::round_trip && doc) {
    *doc = yaml::RoundTripDocument::parse(std::move(text), opts);
    data = (*doc)->data();
  } else {
    data = yaml::parse_yaml(text, opts);
  }
  if (data.is_null()) data = Json::object();
  if (!data.is_object()) throw std::runtime_error("config.yaml должен содержать объект верхнего уровня (mapping).");
  return data;
}

}  // namespace config_detail

void check_config_yaml_file(const std::filesystem::path& path) {
  using namespace config_detail;
  auto text = read_file(path);
  if (!text) throw ConfigError("Не удалось прочитать " + path.string());
  parse_config_yaml(std::move(*text), yaml_read_options(path.filename().string()), nullptr);
}

void load_config(bool called_by_reload_cmd, const QuietConfigLogs& quiet_scope) {
  using namespace config_detail;
  namespace fs = std::filesystem;
  State& st = state();
  resolve_paths();
  LoadLog lg{called_by_reload_cmd || quiet_scope.is_open()};
  const bool quiet = lg.quiet;

  std::optional<Json> prev_symbol_info;
  if (const Json* si = get(st.config, "symbol_info"); si && si->is_object() && !si->empty()) prev_symbol_info = *si;

  const fs::path& yaml_path = st.yaml_path;
  const fs::path& json_path = st.json_path;
  const std::string yaml_name = yaml_path.filename().string();
  const std::string json_name = json_path.filename().string();
  std::error_code ec;
  const bool allow_json = json_allowed();
  const bool yaml_available = st.backend != YamlBackend::none;
  const bool yaml_exists = fs::exists(yaml_path, ec);
  const bool json_exists = fs::exists(json_path, ec);

  if (json_exists) {
    if (!allow_json && (!yaml_exists || !yaml_available)) {
      log()->critical(
          "[CONFIG] JSON-конфиг обнаружен, но загрузка из JSON запрещена. Создайте {} и перенесите настройки "
          "(или установите ALLOW_JSON_CONFIG=1 для временной разблокировки).",
          yaml_name);
      throw ConfigError("Загрузка config.json запрещена политикой. Требуется config.yaml.");
    }
    if (yaml_exists && yaml_available)
      lg.warn_nq("[CONFIG] Обнаружен устаревший файл {} - он будет проигнорирован. Перенесите настройки в {}.", json_name,
                 yaml_name);
  }

  // Everything is built aside and swapped in at the end, so a failed reload leaves CONFIG intact.
  Json fresh = Json::object();
  std::optional<yaml::RoundTripDocument> doc;
  std::string format;
  try {
    if (yaml_exists && yaml_available) {
      fresh = read_yaml_file(yaml_path, doc);
      format = "yaml";
      lg.info_nq("Загружен конфиг из {}", yaml_name);
    } else if (allow_json && json_exists) {
      log()->warn("[CONFIG] Временное разрешение: загружаю {} (ALLOW_JSON_CONFIG=1). Рекомендуется мигрировать в {}.",
                  json_name, yaml_name);
      auto text = read_file(json_path);
      if (!text) throw std::runtime_error("Не удалось прочитать " + json_path.string());
      fresh = parse_json(*text);
      format = "json";
      doc.reset();
    } else {
      throw std::runtime_error(fmt::format(
          "Файл конфигурации {} не найден или YAML-библиотека недоступна. Мигрируйте c JSON в YAML.", yaml_name));
    }

    if (fresh.is_object() && fresh.contains("secrets")) {
      fresh.erase("secrets");
      log()->warn(
          "[SECURITY] В файле конфигурации обнаружена секция 'secrets' - удаляю из памяти. Секреты должны приходить "
          "только из ENV.");
    }

    if (const Json* ml = get(fresh, "ml_params")) {
      Json keys = Json::array();
      if (ml->is_object())
        for (auto it = ml->begin(); it != ml->end(); ++it) keys.push_back(it.key());
      log()->debug("[CONFIG_TRACE] 'ml_params' присутствует, ключи: {}", py_str(keys));
    } else {
      log()->warn("[CONFIG_TRACE] 'ml_params' отсутствует в конфиге.");
    }

    if (fresh.is_object() && prev_symbol_info) {
      const Json* rt = get(fresh, "runtime");
      bool keep = rt ? cfg_get_as(*rt, "keep_symbol_info_on_reload", true, json_word_bool) : true;
      const Json* si = get(fresh, "symbol_info");
      bool file_gave = si && si->is_object() && !si->empty();
      if (keep || !file_gave) fresh["symbol_info"] = *prev_symbol_info;
    }
  } catch (const std::exception& e) {
    log()->critical("Не удалось загрузить конфиг: {}", e.what());
    throw ConfigError(std::string("Остановка бота: невозможно загрузить config: ") + e.what());
  }

  if (fresh.is_object()) {
    load_env_file();
    merge_env(fresh);

    try {
      std::optional<Json> ovr = _load_ai_bt_overrides();
      if (ovr && ovr->is_object() && !ovr->empty()) {
        apply_ai_overrides_to_config(fresh, *ovr, quiet);
        std::size_t n = 0;
        const Json* ps = get(*ovr, "per_symbol");
        const Json* sy = get(*ovr, "symbols");
        if (ps && ps->is_object() && !ps->empty()) n = ps->size();
        else if (sy && sy->is_object()) n = sy->size();
        lg.info_nq("[CONFIG][AI] Загружены AI-оверайды из {} (per_symbol={}).", st.ai_path.filename().string(), n);
      } else {
        lg.debug_nq("[CONFIG][AI] Файл AI-оверайдов отсутствует или пуст - пропускаю.");
      }
    } catch (const std::exception& e) {
      log()->warn("[CONFIG][AI] Ошибка при применении AI-оверайдов: {}", e.what());
    }
  }

  try {
    normalize_branches(fresh, lg);
  } catch (const std::exception& e) {
    log()->critical("[CONFIG] Ошибка нормализации/валидации веток: {}", e.what());
    throw ConfigError(std::string("Остановка бота: некорректный config: ") + e.what());
  }

  // Risk and limit settings: a value outside its range refuses the load, so CONFIG keeps what it had.
  {
    SettingsCheck check = check_setting_ranges(fresh);
    for (const std::string& w : check.warnings) log()->warn("{}", w);
    if (!check.errors.empty()) {
      std::string joined;
      for (const std::string& e : check.errors) joined += (joined.empty() ? "" : "; ") + e;
      log()->critical("[CONFIG] Ошибка нормализации/валидации веток: {}", joined);
      throw ConfigError("Остановка бота: некорректный config: " + joined);
    }
  }

  std::vector<std::string> selected;
  if (auto arr = read_json_file(st.selected_path); arr && arr->is_array()) {
    for (const Json& s : *arr) selected.push_back(s.is_string() ? s.get<std::string>() : s.dump());
    lg.info_nq("Список выбранных символов загружен: {} шт.", selected.size());
  } else {
    lg.warn_nq("Файл selected_symbols.json не найден.");
  }

  Json sides = Json::object();
  if (auto obj = read_json_file(side_path(fresh, "ml_params", "auto_sides_map_path", "auto_sides_map.json"));
      obj && obj->is_object()) {
    sides = std::move(*obj);
    lg.info_nq("Карта авто-выбора направлений загружена: {} записей.", sides.size());
  } else {
    lg.info_nq("Файл auto_sides_map.json не найден.");
  }

  Json cards = Json::object();
  if (auto obj = read_json_file(side_path(fresh, "optimizer_params", "map_path", "optimal_params.json"));
      obj && obj->is_object()) {
    cards = std::move(*obj);
    lg.info_nq("Карта оптимальных параметров загружена: {} записей.", cards.size());
  } else {
    lg.info_nq("Файл optimal_params.json не найден.");
  }
  fresh["optimal_params_map"] = cards;

  Json names = Json::object();
  if (const Json* fnd = get(fresh, "filter_names_display"); fnd && py_truthy(*fnd)) {
    if (fnd->is_object()) {
      names = *fnd;
      lg.debug_nq("FILTER_NAMES_DISPLAY загружен: {} ключ(ей).", names.size());
    } else {
      log()->debug("FILTER_NAMES_DISPLAY не задан в конфиге: '{}' object is not a mapping", py_type_name(*fnd));
    }
  } else {
    lg.debug_nq("FILTER_NAMES_DISPLAY загружен: {} ключ(ей).", 0);
  }

  // Commit: the shared objects keep their identity, only their content changes.
  st.config.swap(fresh);
  st.selected_symbols = std::move(selected);
  st.auto_sides = std::move(sides);
  st.optimal = std::move(cards);
  st.filter_names = std::move(names);
  st.loaded_format = format;
  st.doc = std::move(doc);
}

}  // namespace qb
