// Configuration state: the shared objects, the paths and small helpers.
#include "config/config_internal.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/i18n.hpp"
#include "runtime/runtime_paths.hpp"

#include <cstdlib>

namespace qb {
namespace config_detail {

State& state() {
  static State s;
  // The UI language readers below this layer read CONFIG through this hook.
  [[maybe_unused]] static const bool ui_source_installed =
      (set_ui_config_source([]() -> const Json& { return CONFIG(); }), true);
  return s;
}

std::shared_ptr<spdlog::logger> log() { return get_logger("config"); }

std::string env_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool env_flag(const char* name, bool trim) {
  std::string v = env_str(name);
  if (trim) v = text::trim(v);
  v = text::to_lower(v);
  return v == "1" || v == "true" || v == "yes";
}

bool json_allowed() { return env_flag("ALLOW_JSON_CONFIG", true); }

std::string py_repr(const Json& v) {
  if (v.is_string()) return text::py_repr(v.get_ref<const std::string&>());
  return py_str(v);
}

std::string py_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return text::py_bool(v.get<bool>());
    case Json::value_t::number_integer: return std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
    case Json::value_t::number_float: return text::py_float(v.get<double>());
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += text::py_repr(it.key()) + ": " + py_repr(it.value());
      }
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(x);
      }
      return out + "]";
    }
    default: return "None";
  }
}

std::string py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::object: return "dict";
    case Json::value_t::array: return "list";
    default: return "object";
  }
}

std::string mask_secret(const std::string& s) {
  if (s.size() >= 8) return s.substr(0, 4) + "..." + s.substr(s.size() - 4);
  return "****";
}

void resolve_paths() {
  State& st = state();
  if (st.paths_resolved) return;
  namespace fs = std::filesystem;
  const fs::path user_dir = get_user_data_dir();
  const fs::path app_dir = get_app_dir();

  std::string chosen;
  for (const char* name : {"BOT_CONFIG", "CONFIG_PATH", "CONFIG_FILE"}) {
    std::string v = text::trim(env_str(name));
    if (!v.empty()) {
      chosen = v;
      break;
    }
  }
  if (!chosen.empty()) {
    fs::path p(chosen);
    if (p.is_absolute()) {
      st.yaml_path = p;
    } else {
      std::error_code ec;
      fs::path under_user = user_dir / p, under_app = app_dir / p;
      if (fs::exists(under_user, ec)) st.yaml_path = under_user;
      else if (fs::exists(under_app, ec)) st.yaml_path = under_app;
      else st.yaml_path = under_user;
    }
  } else {
    st.yaml_path = user_dir / "config.yaml";
  }
  std::string ext = text::to_lower(st.yaml_path.extension().string());
  if (ext == ".yaml" || ext == ".yml") {
    st.json_path = st.yaml_path;
    st.json_path.replace_extension(".json");
  } else {
    st.json_path = user_dir / "config.json";
  }
  st.selected_path = user_dir / "selected_symbols.json";
  st.ai_path = user_dir / "bot_logs" / "ai_bt_overrides.json";
  st.paths_resolved = true;
}

}  // namespace config_detail

using config_detail::state;

Json& CONFIG() { return state().config; }
std::vector<std::string>& SELECTED_SYMBOLS() { return state().selected_symbols; }
Json& AUTO_SIDES_MAP() { return state().auto_sides; }
Json& OPTIMAL_PARAMS_MAP() { return state().optimal; }
Json& FILTER_NAMES_DISPLAY() { return state().filter_names; }

void refill_optimal_params_map(const Json& cards) {
  Json copy = cards.is_object() ? cards : Json::object();
  state().optimal = copy;
  if (state().config.is_object()) state().config["optimal_params_map"] = std::move(copy);
}

const std::filesystem::path& CONFIG_YAML_PATH() {
  config_detail::resolve_paths();
  return state().yaml_path;
}
const std::filesystem::path& CONFIG_JSON_PATH() {
  config_detail::resolve_paths();
  return state().json_path;
}
const std::filesystem::path& SELECTED_SYMBOLS_PATH() {
  config_detail::resolve_paths();
  return state().selected_path;
}
const std::filesystem::path& AI_BT_OVERRIDES_PATH() {
  config_detail::resolve_paths();
  return state().ai_path;
}

const std::string& loaded_config_format() { return state().loaded_format; }

Json& get_env_secrets() {
  Json& cfg = state().config;
  if (cfg.is_object()) {
    auto it = cfg.find("env");
    if (it != cfg.end() && it->is_object()) return *it;
  }
  static Json empty;
  empty = Json::object();
  return empty;
}

void init_config() {
  config_detail::State& st = state();
  if (st.initialized) return;
  prepare_runtime_environment(false, std::nullopt, std::nullopt);
  config_detail::resolve_paths();
  load_config();
  st.initialized = true;
}

void set_yaml_backend_for_tests(YamlBackend b) { state().backend = b; }

void reset_config_for_tests() {
  config_detail::State& st = state();
  st.paths_resolved = false;
  st.loaded_format.clear();
  st.doc.reset();
  st.initialized = false;
  st.backend = YamlBackend::round_trip;
  st.config = Json::object();
  st.selected_symbols.clear();
  st.auto_sides = Json::object();
  st.optimal = Json::object();
  st.filter_names = Json::object();
}

}  // namespace qb
