#include "market/market_types.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace qb {

namespace {

[[noreturn]] void bad_field(const Json& v, const char* key, const char* what) {
  std::string text = v.dump();
  if (text.size() > 100) text = text.substr(0, 100) + "...";
  throw std::invalid_argument(std::string("field '") + key + "' is " + what + ": " + text);
}

// A finite number, given as a number or as decimal text; null reads as 0.
double num(const Json& v, const char* key) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return d;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    double out = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (b != e && *b == '+') ++b;
    auto r = std::from_chars(b, e, out);
    if (r.ec == std::errc() && r.ptr == e && std::isfinite(out)) return out;
  } else if (v.is_null()) {
    return 0.0;
  }
  bad_field(v, key, "not a finite number");
}

int64_t inum(const Json& v, const char* key) {
  if (v.is_null()) return 0;
  if (auto i = checked_int<int64_t>(v)) return *i;
  bad_field(v, key, "not an integer in range");
}

}  // namespace

KlineEvent KlineEvent::from_json(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("kline is not a mapping");
  const Json& k = (j.contains("k") && j["k"].is_object()) ? j["k"] : j;
  KlineEvent e;
  auto get = [&](const char* key) -> const Json* {
    auto it = k.find(key);
    return it == k.end() ? nullptr : &*it;
  };
  if (auto p = get("s"); p && p->is_string()) e.s = p->get<std::string>();
  else if (&k != &j && j.contains("s") && j["s"].is_string()) e.s = j["s"].get<std::string>();
  if (auto p = get("t")) e.t = inum(*p, "t");
  else if (&k != &j && j.contains("E")) e.t = inum(j["E"], "E");
  if (auto p = get("T")) e.T = inum(*p, "T");
  if (auto p = get("i"); p && p->is_string()) e.i = p->get<std::string>();
  if (auto p = get("f")) e.f = inum(*p, "f");
  if (auto p = get("L")) e.L = inum(*p, "L");
  if (auto p = get("o")) e.o = num(*p, "o");
  if (auto p = get("h")) e.h = num(*p, "h");
  if (auto p = get("l")) e.l = num(*p, "l");
  if (auto p = get("c")) e.c = num(*p, "c");
  if (auto p = get("v")) e.v = num(*p, "v");
  if (auto p = get("n")) e.n = inum(*p, "n");
  if (auto p = get("x")) e.x = p->is_boolean() ? p->get<bool>() : (p->is_number() && p->get<double>() != 0);
  if (auto p = get("q")) e.q = num(*p, "q");
  if (auto p = get("V")) e.V = num(*p, "V");
  if (auto p = get("Q")) e.Q = num(*p, "Q");
  return e;
}

Json KlineEvent::to_json() const {
  auto text = [](double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  };
  Json j = Json::object();
  j["t"] = t;
  j["T"] = T;
  j["s"] = s;
  j["i"] = i;
  j["f"] = f;
  j["L"] = L;
  j["o"] = text(o);
  j["c"] = text(c);
  j["h"] = text(h);
  j["l"] = text(l);
  j["v"] = text(v);
  j["n"] = n;
  j["x"] = x;
  j["q"] = text(q);
  j["V"] = text(V);
  j["Q"] = text(Q);
  j["B"] = "0";
  return j;
}

const Json& unwrap_answer(const Json& answer, std::initializer_list<const char*> keys) {
  if (!answer.is_object()) return answer;
  for (const char* k : keys) {
    auto it = answer.find(k);
    if (it != answer.end() && (it->is_array() || it->is_object())) return *it;
  }
  return answer;
}

}  // namespace qb
