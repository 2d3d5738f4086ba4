#include "diagnostics/support_delivery.hpp"

#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http_client.hpp"
#include "platform/telegram/bot_api.hpp"
#include "runtime/app_version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace qb::diagnostics {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  std::string s = text::trim(v);
  if (s.empty()) return std::nullopt;
  return s;
}

// The support-bot settings file named by SUPPORT_BOT_ENV_FILE; empty when unset or missing.
std::map<std::string, std::string> load_support_bot_env() {
  std::map<std::string, std::string> out;
  const auto path = env_value("SUPPORT_BOT_ENV_FILE");
  if (!path) return out;
  std::error_code ec;
  if (!fs::exists(*path, ec)) return out;
  const auto bytes = read_file(*path);
  if (!bytes) throw SupportDeliveryError("Cannot read " + *path);
  std::size_t start = 0;
  while (start <= bytes->size()) {
    auto end = bytes->find('\n', start);
    if (end == std::string::npos) end = bytes->size();
    const std::string line = text::trim(std::string_view(*bytes).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = text::trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    out[text::trim(line.substr(0, eq))] = value;
  }
  return out;
}

std::optional<std::string> file_value(const std::map<std::string, std::string>& file, const std::string& key) {
  auto it = file.find(key);
  if (it == file.end()) return std::nullopt;
  std::string v = text::trim(it->second);
  if (v.empty()) return std::nullopt;
  return v;
}

std::string json_text(const Json& v) {
  if (v.is_null()) return {};
  return json_to_string(v).value_or(v.dump());
}

}  // namespace

std::string normalize_support_case_type(std::optional<std::string_view> case_type) {
  const std::string c = case_type ? text::to_lower(text::trim(*case_type)) : std::string();
  if (c == "startup" || c == "launch" || c == "launch_error") return "startup";
  if (c == "backtest" || c == "bt") return "backtest";
  return "other";
}

SupportTarget resolve_support_target(std::optional<std::string_view> case_type) {
  SupportTarget t;
  t.case_type = normalize_support_case_type(case_type);
  const auto file = load_support_bot_env();

  if (auto v = env_value("SUPPORT_BOT_TOKEN")) t.bot_token = *v;
  else if (auto f = file_value(file, "NimbrelSupportBot_TG_BOT_TOKEN")) t.bot_token = *f;
  else if (auto l = env_value("LOG_BOT_TOKEN")) t.bot_token = *l;
  else if (auto m = env_value("TELEGRAM_TOKEN")) t.bot_token = *m;
  else
    throw SupportDeliveryError(
        "Не задан токен support-бота. Укажите SUPPORT_BOT_TOKEN или настройте NimbrelSupportBot_TG_BOT_TOKEN.");

  if (auto v = env_value("SUPPORT_CHAT_ID")) {
    t.chat_id = *v;
    t.support_chat = true;
  } else if (auto f = file_value(file, "NimbrelSupportBot_TG_ADMIN_CHAT_ID")) {
    t.chat_id = *f;
    t.support_chat = true;
  } else if (auto l = env_value("LOG_CHAT_ID")) {
    t.chat_id = *l;
  } else if (auto m = env_value("TELEGRAM_CHAT_ID")) {
    t.chat_id = *m;
  } else {
    throw SupportDeliveryError(
        "Не задан чат поддержки. Укажите SUPPORT_CHAT_ID или настройте NimbrelSupportBot_TG_ADMIN_CHAT_ID.");
  }

  const std::string cat = text::to_upper(t.case_type);
  std::optional<std::string> topic = env_value("SUPPORT_THREAD_ID_" + cat);
  if (!topic) topic = env_value("SUPPORT_THREAD_ID");
  if (!topic) topic = file_value(file, "NimbrelSupportBot_TG_ADMIN_THREAD_ID_" + cat);
  if (!topic) topic = file_value(file, "NimbrelSupportBot_TG_ADMIN_THREAD_ID");
  if (topic) {
    int64_t id = 0;
    const char* b = topic->data();
    const char* e = b + topic->size();
    auto [p, ec] = std::from_chars(b, e, id);
    if (ec != std::errc() || p != e) throw SupportDeliveryError("Topic id is not an integer: '" + *topic + "'");
    t.message_thread_id = id;
  }
  return t;
}

std::string build_support_caption(const std::string& report_id, const std::string& case_type, const std::string& source,
                                  const Json& user_context, const std::string& comment) {
  const Json& ctx = user_context.is_object() ? user_context : empty_object();
  // A sender that speaks English (the launcher's English window) gets the English caption.
  const bool en = ctx.contains("ui_language") && text::to_lower(text::trim(json_text(ctx["ui_language"]))) == "en";
  auto pick = [en](const char* ru, const char* english) { return std::string(en ? english : ru); };
  std::string c = pick("Новый пакет диагностики", "New diagnostics bundle");
  c += "\nReport ID: " + report_id;
  c += pick("\nКатегория: ", "\nCategory: ") + normalize_support_case_type(case_type);
  c += pick("\nИсточник: ", "\nSource: ") + source;
  c += pick("\nВерсия: ", "\nVersion: ") + get_display_app_version();
  if (auto it = ctx.find("tg_user_id"); it != ctx.end()) {
    const std::string v = json_text(*it);
    if (!v.empty()) c += "\nTG user id: " + v;
  }
  if (auto it = ctx.find("tg_username"); it != ctx.end()) {
    std::string v = text::trim(json_text(*it));
    if (!v.empty()) {
      const auto b = v.find_first_not_of('@');
      c += "\nTG username: @" + (b == std::string::npos ? std::string() : v.substr(b));
    }
  }
  if (auto it = ctx.find("surface"); it != ctx.end()) {
    const std::string v = text::trim(json_text(*it));
    if (!v.empty()) c += pick("\nПоверхность: ", "\nSurface: ") + v;
  }
  const std::string cm = text::trim(comment);
  if (!cm.empty()) c += pick("\nКомментарий: ", "\nComment: ") + cm;
  return c;
}

SupportDeliveryResult send_support_bundle(const SupportBundle& bundle, const SupportSendOptions& opts) {
  SupportDeliveryResult result;
  result.target = resolve_support_target(opts.case_type);
  const SupportTarget& t = result.target;

  std::string zip = bundle.zip_path;
  if (!zip.empty() && zip[0] == '~') {
    if (const char* home = std::getenv("HOME")) zip = std::string(home) + zip.substr(1);
  }
  std::error_code ec;
  if (zip.empty() || !fs::is_regular_file(zip, ec)) throw SupportDeliveryError("Файл пакета не найден: " + bundle.zip_path);

  // A caption over Telegram's limit is cut; the whole comment then travels in the zip.
  const std::string caption = build_support_caption(bundle.report_id.empty() ? "-" : bundle.report_id, opts.case_type,
                                                    opts.source, opts.user_context, opts.comment);
  const CaptionSplit fitted = fit_caption_to_bundle(bundle, caption, opts.comment);
  result.caption_cut = fitted.cut;
  const auto bytes = read_file(zip);
  if (!bytes) throw SupportDeliveryError("Файл пакета не найден: " + bundle.zip_path);

  const std::string base = opts.api_base.empty() ? telegram::default_bot_api_base() : opts.api_base;
  net::check_base_url(base, "QUORVEL_TELEGRAM_API_URL");
  net::HttpRequest req;
  req.method = "POST";
  req.url = base + "/bot" + t.bot_token + "/sendDocument";
  req.multipart.push_back({"chat_id", t.chat_id, std::nullopt, {}});
  req.multipart.push_back({"caption", fitted.caption, std::nullopt, {}});
  req.multipart.push_back({"disable_content_type_detection", "true", std::nullopt, {}});
  if (t.message_thread_id) req.multipart.push_back({"message_thread_id", std::to_string(*t.message_thread_id), std::nullopt, {}});
  req.multipart.push_back({"document", *bytes, fs::path(zip).filename().string(), "application/zip"});
  net::Timeouts to;
  to.connect = to.write = to.read = to.pool = opts.timeout;
  req.timeouts = to;

  boost::asio::io_context ioc;
  net::HttpClient client(ioc.get_executor());
  auto fut = boost::asio::co_spawn(ioc, client.request(std::move(req)), boost::asio::use_future);
  ioc.run();
  net::HttpResponse resp;
  try {
    resp = fut.get();
  } catch (const std::exception& e) {
    // Transport errors carry no address; masked all the same.
    throw SupportDeliveryError(telegram::mask_token(std::string("Telegram support delivery failed: ") + e.what(),
                                                    t.bot_token));
  }

  auto fail = [&](const std::string& text) { throw SupportDeliveryError(telegram::mask_token(text, t.bot_token)); };
  if (resp.status >= 400) fail("Telegram support delivery failed: http " + std::to_string(resp.status) + ": " + resp.body);
  std::string perr;
  auto parsed = try_parse_json(resp.body, &perr);
  if (!parsed) fail("Telegram support delivery returned invalid JSON: " + perr);
  result.response = *parsed;
  const Json* ok = result.response.is_object() ? cfg_find(result.response, "ok") : nullptr;
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    const Json* d = result.response.is_object() ? cfg_find(result.response, "description") : nullptr;
    fail("Telegram support delivery failed: " +
         (d && d->is_string() ? d->get<std::string>() : result.response.dump()));
  }
  if (const Json* mid = cfg_find(result.response, "result.message_id")) result.message_id = checked_int<int64_t>(*mid, true);
  return result;
}

}  // namespace qb::diagnostics
