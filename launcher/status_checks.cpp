#include "launcher/status_checks.hpp"

#include "launcher/process_control.hpp"
#include "launcher/ui_text.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <QCryptographicHash>
#include <QString>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace qb::launcher {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string s = v && *v ? v : fallback;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string masked(std::string text, const std::string& secret) {
  if (!secret.empty())
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  return net::mask_url(text);
}

std::string get_me_status(const EnvValues& values, const char* token_key, const char* chat_key,
                          std::string_view lang, double timeout) {
  auto it = values.find(token_key);
  auto ic = values.find(chat_key);
  const std::string token = it == values.end() ? "" : text::trim(it->second);
  const std::string chat = ic == values.end() ? "" : text::trim(ic->second);
  if (token.empty() || chat.empty()) return pick_text(lang, "Токен или chat_id не заполнены", "Token or chat_id missing");
  const FetchResult r = fetch_json(bot_api_base() + "/bot" + token + "/getMe", timeout, token);
  if (!r.ok) return pick_text(lang, "Ошибка связи: ", "Connection error: ") + r.error;
  std::string name;
  if (auto res = r.object.find("result"); res != r.object.end() && res->is_object())
    if (auto u = res->find("username"); u != res->end() && u->is_string()) name = text::trim(u->get<std::string>());
  return name.empty() ? "OK" : "OK @" + name;
}

bool level_contains_any(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

// The log channel is optional: neither of its two values set is no fault.
bool log_channel_unset(const EnvValues& values) {
  for (const char* k : {"LOG_BOT_TOKEN", "LOG_CHAT_ID"}) {
    auto it = values.find(k);
    if (it != values.end() && !text::trim(it->second).empty()) return false;
  }
  return true;
}

std::string log_channel_unset_text(std::string_view lang) {
  return pick_text(lang, "Не задан (необязательно)", "Not set (optional)");
}

}  // namespace

std::string spot_rest_base() { return env_or("QUORVEL_SPOT_REST_URL", "https://api.binance.com"); }
std::string bot_api_base() { return env_or("QUORVEL_TELEGRAM_API_URL", "https://api.telegram.org"); }

FetchResult fetch_json(const std::string& url, double timeout_sec, const std::string& secret) {
  FetchResult out;
  try {
    const net::Url parsed = net::Url::parse(url);
    net::check_base_url(parsed.origin(), "the connection check address");
    const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_sec * 1000));
    net::HttpClientOptions opts;
    opts.user_agent = "NimbrelLauncher/1.0";
    opts.timeouts = net::Timeouts{limit, limit, limit, limit};
    boost::asio::io_context io;
    net::HttpClient client(io.get_executor(), opts);
    std::optional<net::HttpResponse> resp;
    std::exception_ptr failure;
    net::HttpRequest req;
    req.url = url;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { resp = co_await client.request(req); },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    client.close();
    if (failure) std::rethrow_exception(failure);
    if (!resp) throw std::runtime_error("no answer");
    if (resp->status >= 400) {
      out.error = "HTTP " + std::to_string(resp->status);
      return out;
    }
    Json j = parse_json(drop_invalid_utf8(resp->body));
    if (!j.is_object()) {
      out.error = "invalid payload";
      return out;
    }
    out.ok = true;
    out.object = std::move(j);
  } catch (const std::exception& e) {
    out.error = masked(e.what(), secret);
    if (out.error.empty()) out.error = "request failed";
  }
  return out;
}

ConnectionStatuses run_connection_checks(const EnvValues& values, std::string_view lang, double timeout) {
  ConnectionStatuses s;
  auto value = [&](const char* k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : text::trim(it->second);
  };
  if (value("BINANCE_API_KEY").empty() || value("BINANCE_API_SECRET").empty()) {
    s.binance = pick_text(lang, "Нет ключей API", "API keys missing");
  } else {
    // A public ping: the keys are neither sent nor verified, and the text says so.
    const FetchResult r = fetch_json(spot_rest_base() + "/api/v3/ping", timeout);
    s.binance = r.ok ? pick_text(lang, "OK · доступен; ключи не проверены", "OK · reachable; keys not verified")
                     : pick_text(lang, "Ошибка связи: ", "Connection error: ") + r.error;
  }
  s.tg_bot = get_me_status(values, "TELEGRAM_TOKEN", "TELEGRAM_CHAT_ID", lang, timeout);
  s.tg_logger = log_channel_unset(values) ? log_channel_unset_text(lang)
                                          : get_me_status(values, "LOG_BOT_TOKEN", "LOG_CHAT_ID", lang, timeout);
  return s;
}

ConnectionStatuses local_connection_statuses(const EnvValues& values, std::string_view lang) {
  auto empty = [&](const char* k) {
    auto it = values.find(k);
    return it == values.end() || text::trim(it->second).empty();
  };
  ConnectionStatuses s;
  if (empty("BINANCE_API_KEY") || empty("BINANCE_API_SECRET")) s.binance = pick_text(lang, "Нет ключей API", "API keys missing");
  const std::string tg_missing = pick_text(lang, "Токен или chat_id не заполнены", "Token or chat_id missing");
  if (empty("TELEGRAM_TOKEN") || empty("TELEGRAM_CHAT_ID")) s.tg_bot = tg_missing;
  if (log_channel_unset(values)) s.tg_logger = log_channel_unset_text(lang);
  else if (empty("LOG_BOT_TOKEN") || empty("LOG_CHAT_ID")) s.tg_logger = tg_missing;
  return s;
}

std::string hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  QCryptographicHash h(QCryptographicHash::Sha256);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    if (in.gcount() > 0) h.addData(QByteArrayView(buf.data(), static_cast<qsizetype>(in.gcount())));
  }
  return h.result().toHex().toStdString();
}

ManifestResult verify_manifest(const fs::path& app_dir) {
  const fs::path list = app_dir / "SHA256SUMS.txt";
  std::error_code ec;
  if (!fs::exists(list, ec)) return {true, "checksum file not found"};
  std::ifstream in(list, std::ios::binary);
  if (!in) return {false, "SHA256SUMS.txt: unreadable"};
  std::stringstream ss;
  ss << in.rdbuf();
  std::istringstream lines(drop_invalid_utf8(ss.str()));
  std::vector<std::string> problems;
  int checked = 0;
  for (std::string raw; std::getline(lines, raw);) {
    const std::string line = text::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string::npos) continue;
    const auto rest_at = line.find_first_not_of(" \t", gap);
    if (rest_at == std::string::npos) continue;
    const std::string digest = text::to_lower(line.substr(0, gap));
    std::string rel = text::trim(line.substr(rest_at));
    while (!rel.empty() && rel[0] == '*') rel.erase(0, 1);
    rel = text::trim(rel);
    if (rel == ".env" || rel == "config.yaml") continue;
    const fs::path file = app_dir / fs::u8path(rel);
    if (!fs::exists(file, ec)) {
      problems.push_back(rel + ": missing");
      continue;
    }
    try {
      const std::string actual = hash_file(file);
      ++checked;
      if (actual != digest) problems.push_back(rel);
    } catch (const std::exception&) {
      problems.push_back(rel + ": unreadable");
    }
  }
  if (!problems.empty()) {
    std::string msg;
    for (std::size_t i = 0; i < problems.size() && i < 8; ++i) msg += (i ? ", " : "") + problems[i];
    return {false, msg};
  }
  return {true, "checked " + std::to_string(checked) + " files"};
}

std::string status_level(std::string_view raw) {
  const std::string t =
      QString::fromStdString(repair_ru_text(raw)).toLower().toStdString();
  if (text::trim(t).empty()) return "info";
  std::string level = "info";
  if (level_contains_any(t, {"error", "ошибка", "failed", "failure", "invalid", "connection error"})) level = "error";
  else if (level_contains_any(t, {"checking", "проверка"})) level = "info";
  else if (level_contains_any(t, {"warning", "внимание", "missing", "отсутств", "incomplete", "stopped", "останов",
                            "not saved", "not created", "не заполн", "нет ключ", "не сохран"}))
    level = "warning";
  else if (level_contains_any(t, {"ok", "running", "запущен", "configured", "verified", "готово"})) level = "ok";
  if (level != "info") return level;
  const std::string tl = text::trim(t);
  if (level_contains_any(tl, {"invalid field", "invalid fields", "невалидн"})) return "error";
  if (level_contains_any(tl, {"config warning", "config warnings", "предупрежден"})) return "warning";
  const std::string ru_ok = QString::fromUtf8("Критичных замечаний по текущим полям нет").toLower().toStdString();
  if (level_contains_any(tl, {"no critical issues"}) || tl.find(ru_ok) != std::string::npos) return "ok";
  return "info";
}

}  // namespace qb::launcher
