// One symbol's backtest inside a run.
#include "backtest/engine/run_single_backtest.hpp"

#include "platform/base/text.hpp"

#include <spdlog/spdlog.h>

#include <exception>

namespace qb {

Json BacktestErrorDoc::to_json() const {
  Json j = {{"symbol", symbol}, {"error", error}};
  if (!error_reason.empty()) j["error_reason"] = error_reason;
  if (!message.empty()) j["message"] = message;
  if (!ml_model_diag.is_null()) j["ml_model_diag"] = ml_model_diag;
  return j;
}

void _deep_update(Json& dst, const Json& src) {
  if (!src.is_object()) return;
  if (!dst.is_object()) dst = Json::object();
  for (const auto& [k, v] : src.items()) {
    if (v.is_object() && dst.contains(k) && dst[k].is_object()) _deep_update(dst[k], v);
    else dst[k] = v;
  }
}

Json& _get_pb_root(Json& run_config) {
  if (!run_config.is_object()) run_config = Json::object();
  Json& sc = run_config["strategies_config"];
  if (!sc.is_object()) sc = Json::object();
  Json& root = sc["pivot_breakout"];
  if (!root.is_object()) root = Json::object();
  return root;
}

Json& _get_pb_tf_node(Json& root, const std::string& tf) {
  for (const std::string& key : {tf, text::to_lower(tf), text::to_upper(tf)}) {
    auto it = root.find(key);
    if (it != root.end() && it->is_object()) return *it;
  }
  return root;
}

namespace {

const Json* find_mapping(const Json& m, const std::string& a, const std::string& b, const std::string& c) {
  for (const std::string& key : {a, b, c}) {
    auto it = m.find(key);
    if (it != m.end() && it->is_object()) return &*it;
  }
  return nullptr;
}

}  // namespace

void _apply_optimal_params_for_symbol(const std::string& symbol, const std::string& tf, Json& run_config) {
  if (!run_config.is_object()) return;
  auto map_it = run_config.find("optimal_params_map");
  if (map_it == run_config.end() || !map_it->is_object() || map_it->empty()) return;
  const Json* by_tf = find_mapping(*map_it, symbol, text::to_upper(symbol), text::to_lower(symbol));
  if (!by_tf) return;
  const Json* card = find_mapping(*by_tf, text::to_lower(tf), text::to_upper(tf), tf);
  if (!card) return;
  const Json card_copy = *card;  // the map lives in run_config, which is changed below
  try {
    const Json* pb = find_mapping(card_copy, "pb", "pb", "pivot_breakout");
    if (pb) _deep_update(_get_pb_root(run_config), *pb);
    auto ml_it = card_copy.find("ml");
    if (ml_it == card_copy.end() || !ml_it->is_object()) return;
    const Json& ml = *ml_it;
    Json& params = run_config["ml_params"];
    if (!params.is_object()) params = Json::object();
    auto node_for_tf = [&]() -> Json& {
      Json* n = &params;
      for (const char* k : {"runtime", "pivot_breakout", "by_tf"}) {
        Json& next = (*n)[k];
        if (!next.is_object()) next = Json::object();
        n = &next;
      }
      Json& t = (*n)[text::to_lower(tf)];
      if (!t.is_object()) t = Json::object();
      return t;
    };
    if (auto it = ml.find("threshold"); it != ml.end() && it->is_number()) {
      node_for_tf()["threshold"] = *it;
      if (!params.contains("prediction_threshold") || params["prediction_threshold"].is_null())
        params["prediction_threshold"] = *it;
    }
    if (auto it = ml.find("calibrated_threshold"); it != ml.end() && it->is_number())
      node_for_tf()["calibrated_threshold"] = *it;
    if (auto it = ml.find("use_calibrated"); it != ml.end()) {
      const Json& v = *it;
      bool b = v.is_boolean() ? v.get<bool>()
               : v.is_number() ? v.get<double>() != 0.0
               : v.is_string() ? !v.get<std::string>().empty()
                               : !(v.is_null() || v.empty());
      node_for_tf()["use_calibrated"] = b;
    }
  } catch (const std::exception& e) {
    spdlog::debug("[{}] Ошибка применения optimal_params_map: {}", symbol, e.what());
  }
}

}  // namespace qb
