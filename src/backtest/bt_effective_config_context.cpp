// Effective backtest configuration: the composed context, the model fingerprint and the
// compatibility check of a stored model.
#include "backtest/bt_config_detail.hpp"
#include "backtest/bt_effective_config.hpp"
#include "backtest/bt_stop_fill.hpp"
#include "platform/base/text.hpp"

namespace qb {

using namespace bt_detail;

namespace {

// Hands back a reference, either to the argument or to the shared empty object, so nothing is
// copied and the argument must outlive the result. Null counts as an empty mapping; any other kind
// throws, with "what" naming the side at fault.
const Json& as_config(const Json& cfg, const char* what) {
  if (cfg.is_null()) return empty_object();
  if (!cfg.is_object()) throw BtEffectiveConfigError(std::string(what) + " must be a mapping, got " + cfg.type_name());
  return cfg;
}

// Risk amount for the shared-account overlay: a number above 0 at the first of the places given.
std::optional<double> positive_number(const Json& cfg, std::initializer_list<std::string_view> path) {
  // A missing path, a value that is not a number, zero and a negative number all give nullopt,
  // which lets the caller move on to its next source.
  const Json* v = find_path(cfg, path);
  if (!v) return std::nullopt;
  auto d = number_only(*v);
  if (d && *d > 0.0) return d;
  return std::nullopt;
}

}  // namespace

// Works in a fixed order: strategy, TF, strategy merge, the sections of run, then the hashes. The
// resolvers up to the training weeks get base and overrides apart rather than the merged run,
// because they report which side a value came from. run collects the settled values, and ctx
// records them together with their sources.
Json build_bt_effective_context(const Json& base_in, const Json& overrides_in, bool apply_symbol_cards) {
  const Json& base = as_config(base_in, "configuration");
  const Json& overrides = as_config(overrides_in, "overrides");

  // 1. prior context left by an earlier composition
  const Json* prior = find_path(base, {"report_meta", "bt_effective_context"});
  // A prior context of the wrong kind is treated as if there were none, so it cannot supply the
  // overrides hash further down.
  if (prior && !prior->is_object()) prior = nullptr;

  // 2. strategy, TF and the strategy merge
  const std::string strategy = resolve_bt_active_strategy(base, overrides);
  // The strategy has to be settled first because the TF lookup takes it as an argument.
  Json tf_rec = resolve_bt_active_tf(base, overrides, strategy, "5m");
  const std::string tf = tf_rec["active_tf"].get<std::string>();
  Json merge = merge_bt_strategy_overrides(base, overrides, strategy, tf);
  // Both names refer into merge and are used until the training step. merge must not be changed or
  // moved from before the last use of them and of retest_cfg, which is why the moves stand at the
  // very end.
  const Json& eff_root = merge["effective_strategy_root"];
  const Json& eff_node = merge["effective_strategy_node"];

  // 3. run configuration: base with the overrides over it, the active strategy only through the merge
  Json run = copy_with_room(base, 8 + overrides.size());
  {
    const Json* ov_sc = cfg_child(overrides, "strategies_config");
    if (ov_sc && ov_sc->is_object() && ov_sc->contains(strategy)) {
      // The active strategy's raw overrides are taken out of a copy, since its whole entry is
      // replaced by the merge result below. Overrides for other strategies still reach run through
      // deep_merge.
      Json ov = overrides;
      ov["strategies_config"].erase(strategy);
      deep_merge(run, ov);
    } else {
      deep_merge(run, overrides);
    }
  }
  run["active_strategy"] = strategy;
  // Replaces the entry instead of merging into it, so the strategy merge alone decides what the
  // active strategy runs with. This is a copy: the threshold written into run later does not show
  // up in eff_root.
  ensure_object(run, "strategies_config")[strategy] = eff_root;

  // 4. filters
  Json filters = resolve_effective_bt_filters(base, overrides, eff_node, eff_root);
  // Replaces the merged section as a whole, so run holds plain booleans under the resolved keys
  // instead of the raw spellings and values of the two inputs.
  run["filters_enabled"] = filters["filters"];

  // 5. execution and equity output
  std::string execution_mode, equity_mode;
  {
    Json& bs = ensure_object(run, "backtest_settings");
    // Read from run, where the overrides already lie over base. An unknown execution mode becomes
    // "independent" before the equity mode is looked at, because the allowed equity modes depend
    // on it.
    execution_mode = text::to_lower(cfg_get_nonblank(bs, "execution_mode", "independent"));
    if (execution_mode != "independent" && execution_mode != "portfolio_overlay_fixed") execution_mode = "independent";
    equity_mode = text::to_lower(cfg_get_nonblank(bs, "equity_output_mode", "off"));
    if (execution_mode == "portfolio_overlay_fixed") {
      // A shared account has one equity curve, so "on" and "per_symbol" turn into "portfolio"
      // here, and an unknown word turns the output off.
      if (equity_mode != "off" && equity_mode != "portfolio")
        equity_mode = (equity_mode == "on" || equity_mode == "per_symbol") ? "portfolio" : "off";
    } else if (equity_mode != "off" && equity_mode != "per_symbol") {
      // The mirror case for independent runs: "portfolio" becomes "per_symbol", while anything
      // else unknown, "on" included, becomes "off".
      equity_mode = equity_mode == "portfolio" ? "per_symbol" : "off";
    }
    // Written back after normalizing, so that a reader of run sees the same modes as a reader of
    // ctx.
    bs["execution_mode"] = execution_mode;
    bs["equity_output_mode"] = equity_mode;
  }

  // 6. risk
  Json risk = resolve_effective_bt_risk(base, overrides);
  // The chosen node replaces the deep-merged section. When the overrides supply the risk section,
  // keys found only in base are therefore absent from run.
  run["risk_management"] = risk["risk_management_node"];

  // 7. the overlay sizes every symbol with one fixed amount
  if (execution_mode == "portfolio_overlay_fixed") {
    Json& rm = run["risk_management"];
    // A node already in amount mode is left alone, and a blank mode counts as amount. For example,
    // with mode "percent", no amount in the overrides and 25 in base, the run gets risk_mode
    // "amount" and risk_amount 25.
    if (text::to_lower(cfg_get_nonblank(rm, "risk_mode", "amount")) != "amount") {
      double amount = 10.0;
      // Overrides win over base, and base wins over the amount nested in its backtest settings. If
      // none of them gives a usable amount, 10.0 stays.
      if (auto a = positive_number(overrides, {"risk_management", "risk_amount"})) {
        amount = *a;
      } else if (auto b = positive_number(base, {"risk_management", "risk_amount"})) {
        amount = *b;
      } else if (const Json* v = find_path(base, {"backtest_settings", "risk_management", "risk_amount"});
                 v && !v->is_null()) {
        // This last source is stricter than the two before it: a value that cannot be read as a
        // number stops the composition instead of being passed over. Zero keeps the 10.0.
        auto d = lenient_real(*v);
        if (!d) throw BtEffectiveConfigError("backtest_settings.risk_management.risk_amount is not a number: " + v->dump());
        if (*d != 0.0) amount = *d;
      }
      rm["risk_mode"] = "amount";
      rm["risk_amount"] = amount;
      // The percent goes away with the mode switch, so the node does not carry two competing
      // sizes.
      rm.erase("risk_percent");
    }
  }

  // 8. ML threshold
  Json thr = resolve_effective_bt_ml_threshold(base, overrides, strategy, tf, eff_node);
  const double threshold = thr["threshold"].get<double>();
  const bool use_calibrated = thr["use_calibrated"].get<bool>();

  // 9. write TF, threshold and training weeks back where the strategy and the ML manager read them
  {
    Json& root = run["strategies_config"][strategy];
    root["active_tf"] = tf;
    Json* branch = &root;
    // The branch may be keyed by another spelling, so a root holding "M5" is updated there when
    // the TF is "5m", and no second branch appears. If no variant holds a mapping, the root is
    // flat and the values go into the root itself.
    for (const auto& key : tf_key_variants(tf)) {
      auto it = root.find(key);
      if (it != root.end() && it->is_object()) {
        branch = &*it;
        break;
      }
    }
    ensure_object(*branch, "entry_logic")["timeframe"] = tf;
    Json& ml = ensure_object(*branch, "ml_infer");
    ml["threshold"] = threshold;
    ml["use_calibrated"] = use_calibrated;
  }
  Json weeks = resolve_effective_bt_training_weeks(base, overrides, strategy, tf);
  const Json& weeks_value = weeks["training_weeks"];
  {
    // Creates the missing levels down to strategy and TF. The same threshold and flag go into the
    // strategy, the feature set, the training preset and the runtime meta, so these places cannot
    // disagree within one run.
    Json& fs = ensure_object(ensure_object(ensure_object(ensure_object(run, "ml_params"), "feature_sets"), strategy), tf);
    fs["prediction_threshold"] = threshold;
    fs["use_calibrated"] = use_calibrated;
    // Null means that no training length was resolved; the key is then left as it was rather than
    // overwritten with null.
    if (!weeks_value.is_null()) fs["training_data_weeks"] = weeks_value;
  }
  if (!weeks_value.is_null()) run["ml_params"]["training_data_weeks"] = weeks_value;
  {
    Json& tp =
        ensure_object(ensure_object(ensure_object(ensure_object(run, "ml_params"), "training_presets"), strategy), tf);
    tp["prediction_threshold"] = threshold;
    tp["use_calibrated"] = use_calibrated;
    if (!weeks_value.is_null()) tp["training_data_weeks"] = weeks_value;
  }
  {
    Json& rt = ensure_object(ensure_object(ensure_object(ensure_object(run, "report_meta"), "ml_runtime"), "by_tf"), tf);
    // Both names are filled because the threshold lookup reads this node as "threshold_effective"
    // first and "threshold" second.
    rt["threshold_effective"] = threshold;
    rt["threshold"] = threshold;
    rt["use_calibrated"] = use_calibrated;
  }

  // 10. further backtest settings
  std::string guard_mode, intrabar, sizing_basis;
  bool busy_gate = false;
  {
    Json& bs = ensure_object(run, "backtest_settings");
    // Guard mode and intrabar model are lowered but not checked against a list, so an unknown word
    // passes through. The sizing basis below is checked and falls back to "trigger_sl".
    guard_mode = text::to_lower(cfg_get_nonblank(bs, "trade_guard_mode", "off"));
    bs["trade_guard_mode"] = guard_mode;
    intrabar = text::to_lower(cfg_get_nonblank(bs, "intrabar_fill_model", "ohlc_path"));
    bs["intrabar_fill_model"] = intrabar;
    // Read by truthiness, with a missing key meaning false. The result goes into ctx alone; run
    // keeps the value as it was given.
    if (const Json* v = cfg_child(bs, "mirror_live_symbol_busy_gate")) busy_gate = py_truthy(*v);
    sizing_basis = text::to_lower(cfg_get_nonblank(bs, "risk_sizing_basis", "trigger_sl"));
    if (sizing_basis != "trigger_sl" && sizing_basis != "modeled_stop_fill") sizing_basis = "trigger_sl";
    bs["risk_sizing_basis"] = sizing_basis;
  }

  // 11. stop fill
  double stop_slippage = 0.0, slippage_mult = 1.0;
  Json stop_fill_json;
  {
    const Json* tc_p = cfg_child_obj(run, "transaction_costs");
    const Json& tc = tc_p ? *tc_p : empty_object();
    const Json* slip = cfg_child(tc, "stop_slippage_pct");
    // The default slippage stands in when the stop's own key is absent. A key that is present but
    // unreadable does not lead here; it gives 0.0 on the next line.
    if (!slip) slip = find_path(tc, {"defaults", "slippage_pct"});
    if (slip) stop_slippage = lenient_finite(*slip).value_or(0.0);
    if (const Json* m = cfg_child(tc, "backtest_slippage_multiplier")) slippage_mult = lenient_finite(*m).value_or(1.0);
    // A multiplier of zero is treated like a missing one, so it cannot cancel the slippage.
    if (slippage_mult == 0.0) slippage_mult = 1.0;
    stop_fill_json = normalize_stop_fill_model(tc, stop_slippage, slippage_mult).to_json();
    // tc may refer to this very section of run, so the write comes after the last read through tc.
    ensure_object(run, "transaction_costs")["stop_fill_model"] = stop_fill_json;
  }

  // 12.-14. training configuration and hashes
  Json training = resolve_effective_bt_training_config(run, strategy, tf, eff_root, eff_node);
  const std::string feature_set_hash = stable_hash(run["ml_params"]["feature_sets"][strategy][tf]);
  std::string overrides_hash = stable_hash(overrides);
  // Composing an already composed configuration again without overrides keeps the hash of the
  // overrides that shaped it. Otherwise the hash of an empty mapping would take its place, and a
  // model trained on the first composition would fail with launcher_overrides_hash_changed.
  if (overrides.empty() && prior) {
    if (const Json* h = cfg_child(*prior, "launcher_overrides_hash"); h && h->is_string() && !h->get<std::string>().empty())
      overrides_hash = h->get<std::string>();
  }

  // 15. diagnostic fields
  const Json* retest_cfg = cfg_child_obj(eff_node, "retest");
  std::string retest_source = merge["effective_retest_source"].get<std::string>();
  if (retest_source.empty()) retest_source = "default_true";

  Json ctx = object_with_room(58);
  ctx["active_strategy"] = strategy;
  ctx["active_tf"] = tf;
  ctx["active_tf_source"] = tf_rec["source"];
  ctx["active_tf_conflict_keys"] = tf_rec["conflict_keys"];
  ctx["strategy_override_applied_keys"] = merge["applied_keys"];
  ctx["strategy_override_skipped_keys"] = merge["skipped_keys"];
  ctx["strategy_override_conflict_keys"] = merge["conflict_keys"];
  ctx["effective_strategy_hash"] = merge["effective_strategy_hash"];
  ctx["effective_filters"] = filters["filters"];
  ctx["effective_filters_sources"] = filters["sources"];
  ctx["effective_filters_hash"] = filters["filters_hash"];
  ctx["effective_retest_enabled"] = merge["effective_retest_enabled"];
  ctx["effective_retest_source"] = retest_source;
  // Copied out of eff_node while it is still intact; without a retest section the field is an
  // empty mapping rather than null.
  ctx["effective_retest_config"] = retest_cfg ? *retest_cfg : Json::object();
  ctx["effective_ml_threshold"] = threshold;
  ctx["effective_ml_threshold_source"] = thr["source"];
  ctx["effective_use_calibrated"] = use_calibrated;
  ctx["canonical_threshold_path"] = thr["canonical_path"];
  ctx["runtime_strategy_hash"] = training["runtime_strategy_hash"];
  ctx["training_strategy_hash"] = training["training_strategy_hash"];
  ctx["synced_sections_hash"] = training["synced_sections_hash"];
  ctx["training_runtime_hash_match"] = training["training_runtime_hash_match"];
  ctx["effective_feature_set_hash"] = feature_set_hash;
  ctx["effective_training_weeks"] = weeks_value;
  ctx["effective_training_weeks_source"] = weeks["source"];
  ctx["bt_risk_source"] = risk["source"];
  ctx["bt_risk_conflict_keys"] = risk["conflict_keys"];
  for (const char* key :
       {"effective_risk_mode", "effective_risk_amount", "effective_risk_percent", "risk_source_reported",
        "risk_source_used_for_qty", "risk_amount_reported", "risk_amount_used_for_qty", "risk_percent_reported",
        "risk_percent_used_for_qty", "conflict_detected_between_launcher_and_backtest_settings",
        "chosen_risk_priority_reason", "risk_materialized_locked"})
    ctx[key] = risk[key];
  ctx["risk_sizing_basis"] = sizing_basis;
  ctx["execution_mode"] = execution_mode;
  ctx["equity_output_mode"] = equity_mode;
  ctx["ai_trade_guard_bt_mode"] = guard_mode;
  ctx["intrabar_fill_model"] = intrabar;
  ctx["mirror_live_symbol_busy_gate"] = busy_gate;
  ctx["stop_slippage_pct"] = stop_slippage;
  ctx["backtest_slippage_multiplier"] = slippage_mult;
  ctx["stop_fill_model"] = stop_fill_json;
  {
    const Json* mode = cfg_child(stop_fill_json, "mode");
    ctx["stop_fill_model_mode"] = mode && mode->is_string() ? *mode : Json("legacy_fixed");
  }
  ctx["apply_symbol_cards"] = apply_symbol_cards;
  ctx["launcher_overrides_hash"] = overrides_hash;
  ctx["expert_launcher_overrides_fully_applied"] = merge["skipped_keys"].empty();

  // 16. hash of the settings that decide a run's outcome
  {
    // Of the sources, only the one used for risk sizing counts here, so two contexts that differ
    // just in active_tf_source share the hash. A new setting affects the hash only once its key is
    // added to this list, and it must be in ctx by this point.
    Json decisive = Json::object();
    for (const char* key :
         {"active_strategy", "active_tf", "effective_strategy_hash", "effective_filters_hash", "effective_ml_threshold",
          "effective_use_calibrated", "runtime_strategy_hash", "training_strategy_hash", "effective_feature_set_hash",
          "risk_source_used_for_qty", "risk_amount_used_for_qty", "risk_percent_used_for_qty", "risk_sizing_basis",
          "execution_mode", "equity_output_mode", "stop_fill_model", "launcher_overrides_hash"})
      decisive[key] = ctx[key];
    ctx["effective_config_hash"] = stable_hash(decisive);
  }
  // 17. hash of the symbol-less fingerprint
  ctx["model_fingerprint_hash"] = stable_hash(build_bt_model_fingerprint(ctx));

  // 18. both configurations carry the diagnostic copy
  Json training_config = std::move(training["training_config"]);
  // The copies are made while ctx still lacks the strategy and the two configurations. Done later,
  // each configuration would carry both configurations nested inside its own report.
  ensure_object(run, "report_meta")["bt_effective_context"] = ctx;
  ensure_object(training_config, "report_meta")["bt_effective_context"] = ctx;

  // 19. diagnostic fields, then the merged strategy and both configurations
  ctx["effective_strategy_root"] = std::move(merge["effective_strategy_root"]);
  ctx["effective_strategy_node"] = std::move(merge["effective_strategy_node"]);
  ctx["run_config"] = std::move(run);
  ctx["training_config"] = std::move(training_config);
  return ctx;
}

Json build_bt_model_fingerprint(const Json& context, std::string_view symbol) {
  // Gives null for an absent field, so the fingerprint has the same set of keys for every context.
  auto field = [&context](std::string_view key) -> Json {
    const Json* v = cfg_child(context, key);
    return v ? *v : Json(nullptr);
  };
  Json fp = Json::object();
  fp["fingerprint_schema_version"] = 1;
  // Empty by default, which is how the context builder calls it: model_fingerprint_hash therefore
  // does not depend on a symbol.
  fp["symbol"] = std::string(symbol);
  fp["active_strategy"] = field("active_strategy");
  fp["tf"] = field("active_tf");
  fp["effective_runtime_strategy_hash"] = field("runtime_strategy_hash");
  fp["effective_training_strategy_hash"] = field("training_strategy_hash");
  fp["effective_feature_set_hash"] = field("effective_feature_set_hash");
  fp["effective_threshold"] = field("effective_ml_threshold");
  fp["threshold_source"] = field("effective_ml_threshold_source");
  fp["use_calibrated"] = field("effective_use_calibrated");
  fp["effective_filters_hash"] = field("effective_filters_hash");
  fp["launcher_overrides_hash"] = field("launcher_overrides_hash");
  Json schema = field("config_schema_version");
  // The context builder above does not set this field, so its contexts get version 1.
  fp["config_schema_version"] = schema.is_null() ? Json(1) : schema;
  return fp;
}

std::pair<bool, std::string> is_model_fingerprint_compatible(const Json& model_meta, const Json& context,
                                                             bool legacy_window_only) {
  // A missing, non-mapping or empty fingerprint marks a model stored without one.
  // legacy_window_only accepts such a model, but does not soften the checks for a model that has a
  // fingerprint.
  const Json* stored = cfg_child_obj(model_meta, "model_fingerprint");
  if (!stored || stored->empty()) {
    if (legacy_window_only) return {true, "legacy_window_only_mode"};
    return {false, "legacy_model_no_fingerprint"};
  }
  const Json* symbol = cfg_child(model_meta, "symbol");
  // The expected side is rebuilt from the context with the model's own symbol. Neither the symbol
  // nor the schema versions appear in the checks below, so they do not affect the verdict.
  const Json expected = build_bt_model_fingerprint(context, symbol ? json_scalar_text(*symbol) : std::string());
  // The order decides the reason, since the first difference ends the loop. A model trained on 5m
  // and checked against 15m reports tf_changed, even if its hashes differ as well.
  static constexpr std::pair<std::string_view, std::string_view> kChecks[] = {
      {"active_strategy", "active_strategy_changed"},
      {"tf", "tf_changed"},
      {"effective_runtime_strategy_hash", "runtime_strategy_hash_changed"},
      {"effective_training_strategy_hash", "training_strategy_hash_changed"},
      {"effective_feature_set_hash", "feature_set_hash_changed"},
      {"effective_threshold", "threshold_changed"},
      {"threshold_source", "threshold_source_changed"},
      {"use_calibrated", "use_calibrated_changed"},
      {"effective_filters_hash", "filters_hash_changed"},
      {"launcher_overrides_hash", "launcher_overrides_hash_changed"},
  };
  static const Json kNull = nullptr;
  for (const auto& [key, reason] : kChecks) {
    const Json* have = cfg_child(*stored, key);
    const Json* want = cfg_child(expected, key);
    // A key absent on one side counts as null, so it matches null or another absent key and
    // differs from any real value. The threshold is compared without a tolerance: 0.6 against 0.61
    // is a change.
    if ((have ? *have : kNull) != (want ? *want : kNull)) return {false, std::string(reason)};
  }
  return {true, "compatible_fingerprint"};
}

}  // namespace qb
