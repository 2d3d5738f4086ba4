// Canonical JSON text and its SHA-256, used for every configuration hash.
#include "backtest/bt_effective_config.hpp"

#include "backtest/bt_config_detail.hpp"

#include "platform/base/text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qb {

namespace {

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;  // non-ASCII bytes go out as they are
    out.append(s, run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        out += buf;
      }
    }
  }
  out.append(s, run_start, std::string::npos);
  out.push_back('"');
}

// Reals: a whole number is written as that integer (1.0 from YAML and 1 from code are the same
// value and hash alike); any other finite real uses qb::text::py_float, the shortest round-trip
// text in the scripting style (0.6, 1e-05); non-finite reals as NaN / Infinity / -Infinity.
void write_real(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  if (v == std::trunc(v)) {
    constexpr double k2p63 = 9223372036854775808.0;
    constexpr double k2p64 = 18446744073709551616.0;
    if (v >= -k2p63 && v < k2p63) {
      out += std::to_string(static_cast<std::int64_t>(v));
      return;
    }
    if (v >= k2p63 && v < k2p64) {
      out += std::to_string(static_cast<std::uint64_t>(v));
      return;
    }
  }
  out += text::py_float(v);
}

void write_canonical(std::string& out, const Json& v) {
  static constexpr bt_detail::SortedJsonStyle kStyle{&write_real, &write_string};
  bt_detail::write_sorted_json(out, v, kStyle);
}

}  // namespace

std::string canonical_json(const Json& value) {
  std::string out;
  out.reserve(256);
  write_canonical(out, value);
  return out;
}


std::string stable_hash(const Json& value) { return bt_detail::digest_hex(canonical_json(value), bt_detail::Digest::sha256); }

namespace bt_detail {

std::string strategy_profile_hash(const Json& strategy_root, const Json& node, std::string_view tf) {
  static const Json kEmpty = Json::object();
  const Json* common = cfg_child_obj(strategy_root, "common");
  const Json* logging = cfg_child_obj(strategy_root, "filters_logging");
  // Keys in sorted order: active_tf, branch, common, filters_logging.
  std::string out = "{\"active_tf\":";
  write_string(out, normalize_tf_key(std::string(tf)));
  out += ",\"branch\":";
  write_canonical(out, node.is_object() ? node : kEmpty);
  out += ",\"common\":";
  write_canonical(out, common ? *common : kEmpty);
  out += ",\"filters_logging\":";
  write_canonical(out, logging ? *logging : kEmpty);
  out.push_back('}');
  return digest_hex(out, Digest::sha256);
}

}  // namespace bt_detail

}  // namespace qb
