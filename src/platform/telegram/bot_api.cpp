#include "platform/telegram/bot_api.hpp"

#include "platform/base/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qb::telegram {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("telegram.bot"); }

std::string field_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

void put_common(Json& p, const std::optional<std::string>& parse_mode, const std::optional<Json>& markup) {
  if (parse_mode && !parse_mode->empty()) p["parse_mode"] = *parse_mode;
  if (markup) p["reply_markup"] = *markup;
}

[[noreturn]] void raise_invalid_response(int http_status) {
  throw NetworkError("Invalid server response (HTTP " + std::to_string(http_status) + ")");
}

[[noreturn]] void raise_api_error(int http_status, const Json& body, const std::string& token) {
  std::string description = "Unknown error";
  if (body.contains("description") && body["description"].is_string()) description = body["description"].get<std::string>();
  description = mask_token(description, token);
  int code = http_status;
  if (body.contains("error_code") && body["error_code"].is_number_integer()) {
    auto c = checked_int<int>(body["error_code"]);
    if (!c) raise_invalid_response(http_status);
    code = *c;
  }
  const Json* params = body.contains("parameters") && body["parameters"].is_object() ? &body["parameters"] : nullptr;
  if (params && params->contains("retry_after") && (*params)["retry_after"].is_number()) {
    const auto secs = checked_int<int>((*params)["retry_after"]);
    if (!secs) raise_invalid_response(http_status);
    throw RetryAfter(*secs, "Flood control exceeded. Retry in " + std::to_string(*secs) + " seconds");
  }
  switch (code) {
    case 429:
      throw RetryAfter(std::nullopt, description);
    case 400:
      throw BadRequest(description);
    case 401:
    case 404:
      throw InvalidToken(description);
    case 403:
      throw Forbidden(description);
    case 409:
      throw Conflict(description);
    case 502:
      throw NetworkError("Bad Gateway");
    default:
      throw NetworkError(description + " (" + std::to_string(code) + ")");
  }
}

}  // namespace

Json ChatId::to_json() const {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  return std::get<std::string>(value);
}

std::string ChatId::to_string() const {
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  return std::get<std::string>(value);
}

Json inline_keyboard_button(const std::string& text, const std::string& callback_data) {
  return Json{{"text", text}, {"callback_data", callback_data}};
}

Json inline_keyboard_url_button(const std::string& text, const std::string& url) {
  return Json{{"text", text}, {"url", url}};
}

Json inline_keyboard_markup(const std::vector<std::vector<Json>>& rows) {
  Json kb = Json::array();
  for (const auto& row : rows) {
    Json r = Json::array();
    for (const auto& b : row) r.push_back(b);
    kb.push_back(std::move(r));
  }
  return Json{{"inline_keyboard", std::move(kb)}};
}

Json reply_keyboard_remove() { return Json{{"remove_keyboard", true}}; }

InputFile InputFile::from_path(const std::filesystem::path& path, std::string content_type) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read file " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  InputFile f;
  f.bytes = ss.str();
  f.filename = path.filename().string();
  if (!content_type.empty()) {
    f.content_type = std::move(content_type);
  } else {
    const auto ext = path.extension().string();
    if (ext == ".png") f.content_type = "image/png";
    else if (ext == ".jpg" || ext == ".jpeg") f.content_type = "image/jpeg";
    else if (ext == ".zip") f.content_type = "application/zip";
    else if (ext == ".txt" || ext == ".log") f.content_type = "text/plain";
    else if (ext == ".json") f.content_type = "application/json";
  }
  return f;
}

std::string default_bot_api_base() {
  std::string base = DEFAULT_BOT_API_URL;
  if (const char* env = std::getenv("QUORVEL_TELEGRAM_API_URL"); env && *env) base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string mask_token(const std::string& text, const std::string& token) {
  std::string out = text;
  if (!token.empty()) {
    for (std::size_t pos = out.find(token); pos != std::string::npos; pos = out.find(token, pos + 3))
      out.replace(pos, token.size(), "***");
  }
  return net::mask_url(out);
}

Bot::Bot(asio::any_io_executor ex, std::string token, BotOptions opts)
    : ex_(ex), token_(std::move(token)), opts_(std::move(opts)) {
  base_ = opts_.base_url.empty() ? default_bot_api_base() : opts_.base_url;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  const char* env = std::getenv("QUORVEL_TELEGRAM_API_URL");
  net::check_base_url(base_, !opts_.base_url.empty() ? "base_url" : env && *env ? "QUORVEL_TELEGRAM_API_URL" : "default base address");
  net::HttpClientOptions ho;
  ho.timeouts = opts_.timeouts;
  ho.max_connections_per_host = opts_.max_connections;
  ho.proxy_url = opts_.proxy_url;
  http_ = std::make_unique<net::HttpClient>(std::move(ex), std::move(ho));
}

Bot::~Bot() = default;

asio::any_io_executor Bot::get_executor() const { return ex_; }

void Bot::close() { http_->close(); }

asio::awaitable<Json> Bot::call(const std::string& method, Json params, std::vector<net::MultipartPart> files,
                                std::optional<net::Timeouts> timeouts) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/bot" + token_ + "/" + method;
  req.timeouts = timeouts ? *timeouts : opts_.timeouts;
  if (files.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = params.dump();
  } else {
    for (auto it = params.begin(); it != params.end(); ++it) {
      if (it.value().is_null()) continue;
      req.multipart.push_back(net::MultipartPart{it.key(), field_text(it.value()), std::nullopt, ""});
    }
    for (auto& f : files) req.multipart.push_back(std::move(f));
  }
  QB_LOG_DEBUG(log(), "Calling Bot API method {}", method);

  net::HttpResponse resp;
  try {
    resp = co_await http_->request(std::move(req));
  } catch (const net::NetError& e) {
    if (e.is_timeout()) throw TimedOut("Timed out");
    throw NetworkError(mask_token(e.what(), token_));
  } catch (const TelegramError&) {
    throw;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // a cancellation stays a cancellation
    throw NetworkError(mask_token(e.what(), token_));
  } catch (const std::exception& e) {
    throw NetworkError(mask_token(e.what(), token_));
  }

  co_return read_answer(resp.status, resp.body, token_);
}

Json read_answer(int http_status, std::string_view body_text, const std::string& token) {
  auto parsed = try_parse_json(body_text);
  if (!parsed) {
    if (http_status == 502) throw NetworkError("Bad Gateway");
    raise_invalid_response(http_status);
  }
  Json& body = *parsed;
  if (body.is_object() && body.value("ok", Json()) == true) return body.contains("result") ? std::move(body["result"]) : Json();
  if (!body.is_object()) raise_invalid_response(http_status);
  raise_api_error(http_status, body, token);
}

asio::awaitable<Json> Bot::get_me() { co_return co_await call("getMe"); }

asio::awaitable<Json> Bot::get_updates(GetUpdatesParams p) {
  Json params = Json::object();
  if (p.offset) params["offset"] = *p.offset;
  if (p.limit) params["limit"] = *p.limit;
  params["timeout"] = p.timeout;
  if (p.allowed_updates) params["allowed_updates"] = *p.allowed_updates;
  net::Timeouts t = opts_.timeouts;
  t.read += std::chrono::seconds(p.timeout > 0 ? p.timeout : 0);
  co_return co_await call("getUpdates", std::move(params), {}, t);
}

asio::awaitable<bool> Bot::delete_webhook(bool drop_pending_updates) {
  Json p = Json::object();
  p["drop_pending_updates"] = drop_pending_updates;
  Json r = co_await call("deleteWebhook", std::move(p));
  co_return r.is_boolean() ? r.get<bool>() : true;
}

asio::awaitable<Json> Bot::send_message(ChatId chat_id, std::string text, SendMessageOptions o) {
  Json p = Json::object();
  p["chat_id"] = chat_id.to_json();
  p["text"] = std::move(text);
  put_common(p, o.parse_mode, o.reply_markup);
  if (o.disable_web_page_preview) p["link_preview_options"]["is_disabled"] = true;
  if (o.disable_notification) p["disable_notification"] = true;
  if (o.reply_to_message_id) p["reply_to_message_id"] = *o.reply_to_message_id;
  if (o.message_thread_id) p["message_thread_id"] = *o.message_thread_id;
  co_return co_await call("sendMessage", std::move(p));
}

asio::awaitable<Json> Bot::edit_message_text(ChatId chat_id, int64_t message_id, std::string text, EditMessageOptions o) {
  Json p = Json::object();
  p["chat_id"] = chat_id.to_json();
  p["message_id"] = message_id;
  p["text"] = std::move(text);
  put_common(p, o.parse_mode, o.reply_markup);
  if (o.disable_web_page_preview) p["link_preview_options"]["is_disabled"] = true;
  co_return co_await call("editMessageText", std::move(p));
}

asio::awaitable<Json> Bot::edit_message_reply_markup(ChatId chat_id, int64_t message_id, std::optional<Json> reply_markup) {
  Json p = Json::object();
  p["chat_id"] = chat_id.to_json();
  p["message_id"] = message_id;
  if (reply_markup) p["reply_markup"] = *reply_markup;
  co_return co_await call("editMessageReplyMarkup", std::move(p));
}

asio::awaitable<bool> Bot::answer_callback_query(std::string callback_query_id, std::optional<std::string> text,
                                                 bool show_alert) {
  Json p = Json::object();
  p["callback_query_id"] = std::move(callback_query_id);
  if (text) p["text"] = *text;
  if (show_alert) p["show_alert"] = true;
  Json r = co_await call("answerCallbackQuery", std::move(p));
  co_return r.is_boolean() ? r.get<bool>() : true;
}

namespace {

Json file_params(const ChatId& chat_id, const SendFileOptions& o) {
  Json p = Json::object();
  p["chat_id"] = chat_id.to_json();
  if (o.caption) p["caption"] = *o.caption;
  put_common(p, o.parse_mode, o.reply_markup);
  if (o.disable_notification) p["disable_notification"] = true;
  if (o.reply_to_message_id) p["reply_to_message_id"] = *o.reply_to_message_id;
  if (o.message_thread_id) p["message_thread_id"] = *o.message_thread_id;
  return p;
}

}  // namespace

asio::awaitable<Json> Bot::send_photo(ChatId chat_id, InputFile photo, SendFileOptions o) {
  std::vector<net::MultipartPart> files;
  files.push_back(net::MultipartPart{"photo", std::move(photo.bytes), photo.filename, photo.content_type});
  net::Timeouts t = opts_.timeouts;
  t.write = std::max(t.write, opts_.media_write_timeout);
  co_return co_await call("sendPhoto", file_params(chat_id, o), std::move(files), t);
}

asio::awaitable<Json> Bot::send_document(ChatId chat_id, InputFile document, SendFileOptions o) {
  std::vector<net::MultipartPart> files;
  files.push_back(net::MultipartPart{"document", std::move(document.bytes), document.filename, document.content_type});
  net::Timeouts t = opts_.timeouts;
  t.write = std::max(t.write, opts_.media_write_timeout);
  co_return co_await call("sendDocument", file_params(chat_id, o), std::move(files), t);
}

}  // namespace qb::telegram
