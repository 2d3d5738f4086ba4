// The manager's store: folders and file names, model loading, thresholds, configured features.
#include "signals/ml_manager.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "signals/ml_booster.hpp"
#include "signals/ml_manager_detail.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace qb {

using ml_detail::first_number;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool alnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

std::string ml_norm_tf(std::string_view tf) {
  std::string s = text::to_lower(text::trim(tf));
  if (s.size() >= 2 && (s[0] == 'm' || s[0] == 'h') && all_digits(std::string_view(s).substr(1)))
    return s.substr(1) + s[0];
  return s;
}

std::optional<std::string> ml_tf_suffix(std::string_view tf) {
  if (tf.size() >= 2 && (tf.back() == 'm' || tf.back() == 'h') && all_digits(tf.substr(0, tf.size() - 1)))
    return std::string(1, tf.back()) + std::string(tf.substr(0, tf.size() - 1));
  return std::nullopt;
}

Json PredMeta::to_json() const {
  return Json{{"ts", ts},
              {"symbol", symbol},
              {"tf", tf},
              {"proba", proba},
              {"threshold", threshold},
              {"threshold_source", threshold_source},
              {"passed", passed},
              {"features_present", features_present},
              {"features_total", features_total},
              {"skipped", skipped},
              {"skip_reason", skip_reason ? Json(*skip_reason) : Json(nullptr)}};
}

MLManager::MLManager(Json* config, std::shared_ptr<spdlog::logger> logger_adapter, EffectiveContextHooks hooks,
                     Clock& clock)
    : logger(logger_adapter ? std::move(logger_adapter) : get_logger("ml_manager")),
      config_(config ? config : &own_config_),
      hooks_(std::move(hooks)),
      clock_(clock) {
  if (!config_->is_object()) *config_ = Json::object();
  model_dir_ = cfg_get<std::string>(*config_, "ml_params.models_dir", "models");
  if (model_dir_.empty()) model_dir_ = "models";
  std::error_code ec;
  std::filesystem::create_directories(model_dir_, ec);
  if (ec) QB_LOG_WARNING(logger, "[ML] Не удалось создать папку моделей {}: {}", model_dir_.string(), ec.message());
}

MLManager::~MLManager() = default;

void MLManager::set_config(Json* config) { config_ = config ? config : &own_config_; }

std::string MLManager::now_iso() const {
  return frame::format_utc(clock_.now_ms(), false).replace(10, 1, "T") + "+00:00";
}

std::optional<MLManager::ModelPaths> MLManager::_model_paths(const std::string& symbol, const std::string& tf) const {
  // Symbols come from outside: only letters and digits become file names.
  const std::string sym = text::to_upper(text::trim(symbol));
  const std::string t = ml_norm_tf(tf);
  if (!alnum(sym) || !alnum(t)) return std::nullopt;
  const std::string stem = sym + "_" + t;
  return ModelPaths{model_dir_ / (stem + ".json"), model_dir_ / (stem + ".meta.json")};
}

bool MLManager::check_model_exists(const std::string& symbol, const std::string& tf) const {
  const auto p = _model_paths(symbol, tf);
  if (!p) return false;
  std::error_code ec;
  if (!std::filesystem::exists(p->model, ec) || ec) return false;
  const auto size = std::filesystem::file_size(p->model, ec);
  return ec ? true : size > 0;
}

std::shared_ptr<ml::Booster> MLManager::_load_model_if_needed(const std::string& symbol, const std::string& tf) {
  const Key key{text::to_upper(symbol), ml_norm_tf(tf)};
  {
    std::lock_guard lk(mu_);
    if (auto it = models_.find(key); it != models_.end()) return it->second;
  }
  const auto paths = _model_paths(symbol, tf);
  std::error_code ec;
  if (!paths || !std::filesystem::exists(paths->model, ec)) {
    QB_LOG_DEBUG(logger, "[ML] Модель не найдена: {}/{}", key.first, key.second);
    return nullptr;
  }
  const std::string file = paths->model.filename().string();
  try {
    auto booster = ml::Booster::load(paths->model);
    Json meta = Json::object();
    bool meta_exists = false;
    if (std::filesystem::exists(paths->meta, ec)) {
      meta_exists = true;
      try {
        const auto text = read_file(paths->meta);
        if (!text) throw std::runtime_error("cannot read the file");
        Json m = parse_json(*text);
        if (m.is_object())
          for (auto it = m.begin(); it != m.end(); ++it)
            if (!it.value().is_null()) meta[it.key()] = it.value();
      } catch (const std::exception& e) {
        QB_LOG_WARNING(logger, "[ML] Не удалось прочитать {}: {}", paths->meta.filename().string(), e.what());
        meta = Json::object();
      }
    }
    std::vector<std::string> order;
    for (const char* k : {"features_used", "model_features"}) {
      const Json* f = cfg_child(&meta, k);
      if (f && f->is_array() && !f->empty()) {
        for (const auto& v : *f) order.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        break;
      }
    }
    if (order.empty()) order = booster->feature_names();
    const int trees = booster->num_trees();
    {
      std::lock_guard lk(mu_);
      models_[key] = booster;
      if (!order.empty()) model_features_[key] = order;
      if (!meta.empty()) model_meta_[key] = meta;
    }
    const Json* win = cfg_child(&meta, "trained_window");
    const Json* n = cfg_child(&meta, "train_signals");
    QB_LOG_DEBUG(logger, "[ML] Загружена модель {}: bundle=False trees={} features={} meta={} trained_window={} train_signals={}",
                 file, trees, order.size(), text::py_bool(meta_exists), win ? win->dump() : "None",
                 n ? n->dump() : "None");
    return booster;
  } catch (const std::exception& e) {
    QB_LOG_ERROR(logger, "[ML] Ошибка загрузки {}: {}", file, e.what());
    return nullptr;
  }
}

std::vector<std::string> MLManager::model_features(const std::string& symbol, const std::string& tf) const {
  std::lock_guard lk(mu_);
  auto it = model_features_.find({text::to_upper(symbol), ml_norm_tf(tf)});
  return it == model_features_.end() ? std::vector<std::string>{} : it->second;
}

Json MLManager::model_meta(const std::string& symbol, const std::string& tf) const {
  std::lock_guard lk(mu_);
  auto it = model_meta_.find({text::to_upper(symbol), ml_norm_tf(tf)});
  return it == model_meta_.end() ? Json::object() : it->second;
}

Json MLManager::get_last_pred_meta(const std::string& symbol, const std::string& tf) const {
  std::lock_guard lk(mu_);
  auto it = pred_meta_.find(text::to_upper(symbol) + "|" + ml_norm_tf(tf));
  return it == pred_meta_.end() ? Json::object() : it->second.to_json();
}

Json MLManager::get_last_train_meta(const std::string& symbol, const std::string& tf) const {
  std::lock_guard lk(mu_);
  auto it = train_meta_.find(symbol + "|" + ml_norm_tf(tf));
  return it == train_meta_.end() ? Json::object() : it->second;
}

Json MLManager::get_label_diag(const std::string& symbol, const std::string& tf) const {
  std::lock_guard lk(mu_);
  auto it = label_diag_.find(text::to_upper(symbol) + "|" + ml_norm_tf(tf));
  return it == label_diag_.end() ? Json::object() : it->second;
}

// ---- configuration ----

Json MLManager::_bt_effective_context(const Json& config) const {
  const Json* stored = cfg_child(cfg_child(&config, "report_meta"), "bt_effective_context");
  if (stored && stored->is_object() && !stored->empty()) return *stored;
  if (!hooks_.build_context) return Json::object();
  const Json* apply = cfg_child(cfg_child(&config, "report_meta"), "apply_symbol_cards");
  const bool apply_cards = apply ? json_to_bool(*apply).value_or(true) : true;
  try {
    Json ctx = hooks_.build_context(config, apply_cards);
    return ctx.is_object() ? ctx : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

namespace {

std::string active_tf_of(const Json& ctx, const Json& config) {
  if (const Json* t = cfg_child(&ctx, "active_tf"); t && t->is_string() && !t->get<std::string>().empty())
    return t->get<std::string>();
  const Json* pb = cfg_child(cfg_child(&config, "strategies_config"), "pivot_breakout");
  if (const Json* t = cfg_child(pb, "active_tf"); t && t->is_string() && !t->get<std::string>().empty())
    return t->get<std::string>();
  if (const Json* t = cfg_child(cfg_child(pb, "entry_logic"), "timeframe"); t && t->is_string() && !t->get<std::string>().empty())
    return t->get<std::string>();
  return "5m";
}

}  // namespace

std::string MLManager::_active_tf(const Json& config) const { return active_tf_of(_bt_effective_context(config), config); }

std::pair<double, std::string> MLManager::_get_pred_threshold_with_source(const Json& config,
                                                                          const std::optional<std::string>& tf) {
  const Json ctx = _bt_effective_context(config);
  std::string t = tf && !tf->empty() ? *tf : "";
  if (t.empty())
    if (const Json* a = cfg_child(&ctx, "active_tf"); a && a->is_string()) t = a->get<std::string>();
  if (t.empty()) t = active_tf_of(ctx, config);
  t = ml_norm_tf(t);

  if (auto v = first_number(&ctx, {"effective_ml_threshold"})) {
    const Json* s = cfg_child(&ctx, "effective_ml_threshold_source");
    std::string src = s && s->is_string() ? s->get<std::string>() : "";
    return {clamp01(*v), src.empty() ? "default" : src};
  }
  const Json* ml = cfg_child(&config, "ml_params");
  const Json* rm = cfg_child(cfg_child(cfg_child(cfg_child(&config, "report_meta"), "ml_runtime"), "by_tf"), t);
  if (auto v = first_number(rm, {"threshold_effective", "calibrated_threshold", "prediction_threshold", "threshold"}))
    return {clamp01(*v), "report_meta"};
  const Json* rt = cfg_child(cfg_child(cfg_child(cfg_child(ml, "runtime"), "pivot_breakout"), "by_tf"), t);
  if (auto v = first_number(rt, {"threshold_effective", "calibrated_threshold", "prediction_threshold", "threshold"}))
    return {clamp01(*v), "runtime"};
  const Json* tp = cfg_child(cfg_child(cfg_child(ml, "training_presets"), "pivot_breakout"), t);
  if (auto v = first_number(tp, {"calibrated_threshold", "prediction_threshold", "threshold"}))
    return {clamp01(*v), "training_presets"};
  const Json* fs = cfg_child(cfg_child(cfg_child(ml, "feature_sets"), "pivot_breakout"), t);
  if (auto v = first_number(fs, {"prediction_threshold", "threshold"})) return {clamp01(*v), "feature_sets"};
  if (auto v = first_number(ml, {"prediction_threshold"})) return {clamp01(*v), "global"};
  return {0.6, "default"};
}

double MLManager::_get_pred_threshold(const Json& config, const std::optional<std::string>& tf) {
  return _get_pred_threshold_with_source(config, tf).first;
}

std::pair<double, std::string> MLManager::_resolve_pred_threshold(const Json& config, const std::string& symbol,
                                                                  const std::string& tf_norm,
                                                                  const Json& threshold_override) {
  std::optional<double> value;
  std::string source;
  if (threshold_override.is_number() && !std::isfinite(threshold_override.get<double>())) return {0.6, "fallback"};
  if (threshold_override.is_string()) {
    std::string t = text::to_lower(text::trim(threshold_override.get<std::string>()));
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.erase(0, 1);
    if (t == "inf" || t == "infinity" || t == "nan") return {0.6, "fallback"};
  }
  if (!threshold_override.is_null() && !threshold_override.is_boolean())
    if (auto v = json_to_double(threshold_override)) {
      value = *v;
      source = "override";
    }
  if (!value) {
    // The symbol card: nested symbol / timeframe nodes, else the flat "SYMBOL|tf" keys.
    const Json* cards = cfg_child(&config, "optimal_params_map");
    const std::string up = text::to_upper(symbol), lo = text::to_lower(symbol), tl = text::to_lower(tf_norm);
    const Json* node = nullptr;
    const Json* sym_node = cfg_child(cards, up);
    if (!sym_node) sym_node = cfg_child(cards, lo);
    if (sym_node) {
      node = cfg_child(sym_node, tf_norm);
      if (!node) node = cfg_child(sym_node, tl);
    }
    if (!node) node = cfg_child(cards, up + "|" + tf_norm);
    if (!node) node = cfg_child(cards, lo + "|" + tf_norm);
    if (!node) node = cfg_child(cards, up + "|" + tl);
    if (node && node->is_object()) {
      const Json* mlp = cfg_child(node, "ml");
      if (!mlp) mlp = cfg_child(node, "ml_params");
      if (!mlp) mlp = node;
      const Json* uc = cfg_child(mlp, "use_calibrated");
      const bool use_cal = uc && uc->is_boolean() && uc->get<bool>();
      if (use_cal)
        if (auto v = first_number(mlp, {"calibrated_threshold"})) {
          value = *v;
          source = "optimal_params_calibrated";
        }
      if (!value)
        if (auto v = first_number(mlp, {"threshold"})) {
          value = *v;
          source = "optimal_params";
        }
    }
  }
  if (!value) {
    try {
      auto [v, s] = _get_pred_threshold_with_source(config, tf_norm);
      value = v;
      source = s.empty() ? "auto" : s;
    } catch (const std::exception&) {
      value = _get_pred_threshold(config, tf_norm);
      source = "auto";
    }
  }
  if (!value || !std::isfinite(*value)) return {0.6, "fallback"};
  return {clamp01(*value), source};
}

std::vector<std::string> MLManager::_get_enabled_features_for_tf(const std::string& tf,
                                                                 const Json* config_override) const {
  const Json& cfg = config_override ? *config_override : *config_;
  const Json* ml = cfg_child(&cfg, "ml_params");
  const Json* fs = cfg_child(cfg_child(cfg_child(ml, "feature_sets"), "pivot_breakout"), ml_norm_tf(tf));
  const Json* list = cfg_child(fs, "features");
  if (!list || !list->is_array() || list->empty()) list = cfg_child(ml, "features");
  const Json* flags = cfg_child(fs, "feature_flags");
  if (!flags || !flags->is_object() || flags->empty()) flags = cfg_child(ml, "feature_flags");
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& f : *list) {
    if (!f.is_string()) continue;
    const std::string name = f.get<std::string>();
    if (const Json* flag = cfg_child(flags, name); flag && json_to_bool(*flag) == false) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace qb
