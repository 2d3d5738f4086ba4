#include "trading/journal/client_order_id.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace qb {

namespace {

std::string cfg_text(const Json& config, std::string_view path) {
  const Json* v = cfg_find(config, path);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return json_to_string(*v).value_or("");
}

std::string cut(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

std::string symbol_part(std::string_view symbol) { return cut(text::to_upper(symbol), 10); }

std::optional<int64_t> whole_ms(const Json& v) {
  if (v.is_number()) return checked_int<int64_t>(v);
  if (v.is_string()) {
    const std::string s = text::trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i >= s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    try {
      return std::stoll(s);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string client_order_id_prefix(const Json& config) {
  std::string p = cfg_text(config, "mode.client_order_id_prefix");
  if (!p.empty()) return p;
  p = cfg_text(config, "mode.tag");
  if (!p.empty()) return p;
  return "QK";
}

std::string cid_price_part(double price) {
  if (!(price > 0) || !std::isfinite(price)) return "00000000";
  double scaled = std::trunc(std::fabs(price) * 10000.0);
  std::string digits;
  if (scaled < 9.0e18) {
    digits = std::to_string(static_cast<int64_t>(scaled));
  } else {
    digits = fmt::format("{:.0f}", scaled);
  }
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits;
}

std::string make_entry_client_id(std::string_view prefix, std::string_view symbol, std::string_view side,
                                 int64_t signal_time_ms, double entry_price) {
  std::string side_letter = side.empty() ? std::string() : text::to_upper(side.substr(0, 1));
  std::string full = fmt::format("{}_{}_{}_{}_{}", prefix, symbol_part(symbol), side_letter, signal_time_ms,
                                 cid_price_part(entry_price));
  return cut(std::move(full), CLIENT_ORDER_ID_MAX_LEN);
}

int64_t entry_signal_time_ms(const Json& signal, std::optional<int64_t> bar_time_sec, int64_t now_sec) {
  if (signal.is_object()) {
    for (const char* key : {"signal_ts", "timestamp_ms", "timestamp"}) {
      auto it = signal.find(key);
      if (it == signal.end() || it->is_null()) continue;
      if (auto ms = whole_ms(*it)) return *ms;
    }
  }
  if (bar_time_sec) return *bar_time_sec * 1000;
  return now_sec * 1000;
}

std::string _child_cid(std::string_view base, std::string_view suffix) {
  std::string b = text::trim(base);
  char s = suffix.empty() ? 'X' : suffix.front();
  if (b.empty()) return std::string(1, s);
  if (b.size() >= CLIENT_ORDER_ID_MAX_LEN) b.resize(CLIENT_ORDER_ID_MAX_LEN - 1);
  b.push_back(s);
  return b;
}

std::string make_stop_move_client_id(std::string_view prefix, std::string_view symbol, int64_t epoch_minute,
                                     double stop_price) {
  std::string full = fmt::format("{}_{}_SL_{}_{}", prefix, symbol_part(symbol), epoch_minute, cid_price_part(stop_price));
  return cut(std::move(full), CLIENT_ORDER_ID_MAX_LEN);
}

std::string make_replacement_client_id(std::string_view prefix, std::string_view symbol, std::string_view kind,
                                       int64_t seq_or_time) {
  const std::string k = kind.empty() ? std::string("X") : text::to_upper(kind);
  const std::string tail = fmt::format("_R{}_{}", seq_or_time < 0 ? -seq_or_time : seq_or_time, k);
  std::string head = std::string(prefix);
  std::string sym = symbol_part(symbol);
  const std::size_t room = CLIENT_ORDER_ID_MAX_LEN > head.size() + 1 + tail.size()
                               ? CLIENT_ORDER_ID_MAX_LEN - head.size() - 1 - tail.size()
                               : 0;
  if (sym.size() > room) sym.resize(room);
  if (!sym.empty()) head += "_" + sym;
  return cut(head + tail, CLIENT_ORDER_ID_MAX_LEN);
}

std::string normalize_client_id(std::string_view value) { return cut(text::trim(value), CLIENT_ORDER_ID_MAX_LEN); }

std::string normalize_client_id(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return normalize_client_id(std::string_view(value.get_ref<const std::string&>()));
  return normalize_client_id(std::string_view(json_to_string(value).value_or(value.dump())));
}

bool _cid_equiv(std::string_view a, std::string_view b) {
  std::string x = normalize_client_id(a), y = normalize_client_id(b);
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  return x.size() == CLIENT_ORDER_ID_MAX_LEN && y.size() == CLIENT_ORDER_ID_MAX_LEN &&
         x.compare(0, CLIENT_ORDER_ID_MAX_LEN - 1, y, 0, CLIENT_ORDER_ID_MAX_LEN - 1) == 0;
}

bool is_own_order(const Json& open_order, std::string_view prefix, const std::set<int64_t>& known_order_ids) {
  if (!open_order.is_object()) return false;
  for (const char* key : {"orderId", "algoId"}) {
    auto it = open_order.find(key);
    if (it == open_order.end()) continue;
    if (auto id = whole_ms(*it); id && known_order_ids.count(*id)) return true;
  }
  std::string cid;
  for (const char* key : {"clientOrderId", "clientAlgoId"}) {
    auto it = open_order.find(key);
    if (it != open_order.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      cid = it->get<std::string>();
      break;
    }
  }
  return has_own_client_id_prefix(cid, prefix);
}

bool has_own_client_id_prefix(std::string_view client_id, std::string_view prefix) {
  return !prefix.empty() && client_id.size() > prefix.size() && client_id.substr(0, prefix.size()) == prefix &&
         client_id[prefix.size()] == '_';
}

}  // namespace qb
