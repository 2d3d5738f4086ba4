// AI recommendation overrides: reading "ai_bt_overrides.json" and merging it into a configuration.
#include "config/config_internal.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qb {
namespace {

using config_detail::log;
using config_detail::py_str;
using config_detail::py_type_name;

// A number, or a text with a decimal point or comma; nullopt otherwise.
std::optional<double> read_number(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string s = text::trim(v.get_ref<const std::string&>());
  for (char& c : s)
    if (c == ',') c = '.';
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return d;
}

// The AI gives percents; the risk sections hold fractions of the balance (0.01 is 1 %).
double percent_to_fraction(double pct) { return std::round(pct / 100.0 * 1e12) / 1e12; }

bool empty_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

}  // namespace

std::optional<Json> _load_ai_bt_overrides() {
  const std::filesystem::path& path = AI_BT_OVERRIDES_PATH();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  Json v;
  try {
    auto text = read_file(path);
    if (!text) throw std::runtime_error("cannot read the file");
    v = parse_json(*text);
  } catch (const std::exception& e) {
    log()->warn("[CONFIG][AI] Не удалось прочитать {}: {}", path.string(), e.what());
    return std::nullopt;
  }
  if (empty_json_value(v)) return Json::object();
  if (!v.is_object()) {
    log()->warn("[CONFIG][AI] {} содержит не JSON-объект (type={}) — игнорирую.", path.string(), py_type_name(v));
    return std::nullopt;
  }
  return v;
}

void apply_ai_overrides_to_config(Json& cfg, Json& overrides, bool silent) {
  if (!cfg.is_object()) return;
  if (!overrides.is_object()) {
    log()->warn("[AI][OVR] Некорректный формат overrides (ожидался dict), получено: <class '{}'>",
                py_type_name(overrides));
    return;
  }

  auto sym = overrides.find("symbols");
  auto per = overrides.find("per_symbol");
  if ((sym == overrides.end() || sym->is_null()) && per != overrides.end() && per->is_object()) {
    overrides["symbols"] = Json(*per);
  } else if (sym != overrides.end() && sym->is_object() && per == overrides.end()) {
    overrides["per_symbol"] = Json(*sym);
  }

  cfg["ai_bt_overrides"] = overrides;

  if (auto gr = overrides.find("global_risk"); gr != overrides.end() && gr->is_object() && !gr->empty()) {
    Json& risk = cfg["risk"];
    if (!risk.is_object()) risk = Json::object();
    std::vector<std::string> pairs;
    for (const char* k : {"risk_per_trade_pct", "max_open_positions", "max_risk_per_symbol_pct"}) {
      auto it = gr->find(k);
      if (it == gr->end() || it->is_null()) continue;
      risk[k] = *it;
      pairs.push_back(fmt::format("{}={}", k, py_str(*it)));
    }
    if (!silent && !pairs.empty())
      log()->info("[AI][OVR] Применены legacy global_risk overrides из AI: {}", fmt::join(pairs, ", "));
  }

  if (auto rp = overrides.find("risk_profile"); rp != overrides.end() && rp->is_object() && !rp->empty()) {
    Json& rm = cfg["risk_management"];
    if (!rm.is_object()) rm = Json::object();
    std::vector<std::string> pairs;
    if (auto it = rp->find("base_risk_pct"); it != rp->end()) {
      if (auto v = read_number(*it); v && std::isfinite(*v) && *v > 0) {
        double f = percent_to_fraction(*v);
        rm["risk_percent"] = f;
        if (!rm.contains("risk_per_trade_pct")) rm["risk_per_trade_pct"] = f;
        pairs.push_back("risk_percent=" + text::py_float(f));
      }
    }
    if (auto it = rp->find("max_positions"); it != rp->end()) {
      if (auto v = read_number(*it); v && std::isfinite(*v) && std::trunc(*v) > 0 && *v < 1e15) {
        long long n = static_cast<long long>(std::trunc(*v));
        rm["max_open_positions"] = n;
        pairs.push_back("max_open_positions=" + std::to_string(n));
      }
    }
    if (auto it = rp->find("max_total_risk_pct"); it != rp->end()) {
      if (auto v = read_number(*it); v && std::isfinite(*v) && *v > 0) {
        double f = percent_to_fraction(*v);
        rm["max_total_risk_exposure_percent"] = f;
        pairs.push_back("max_total_risk_exposure_percent=" + text::py_float(f));
      }
    }
    if (!silent && !pairs.empty())
      log()->info("[AI][OVR] Применен профиль риска от AI к risk_management: {}", fmt::join(pairs, ", "));
  }

  if (!silent) {
    std::size_t n = 0;
    auto s = overrides.find("symbols");
    auto p = overrides.find("per_symbol");
    if (s != overrides.end() && s->is_object() && !s->empty()) n = s->size();
    else if (p != overrides.end() && p->is_object()) n = p->size();
    log()->info("[AI][OVR] ai_bt_overrides подмешан в CONFIG: {} символ(ов).", n);
  }
}

}  // namespace qb
