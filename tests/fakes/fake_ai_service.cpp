/*
 * Serves chosen replies and faults over a loopback HTTP server, so that client code can be run
 * against them. The static builders make reply values, script() and set_default() file them under
 * a path, and handle() picks one for each incoming request. The server calls handle() on its own
 * thread while the test uses the other methods, so they share the token, queues, defaults, hook
 * and request log under mu_. A reply must be queued before its request is answered, at the latest
 * from the hook.
 */
#include "fakes/fake_ai_service.hpp"

namespace qb::fakes {

FakeAIReply FakeAIReply::json(Json body, int status) {
  FakeAIReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeAIReply FakeAIReply::http_status(int status, std::string text) {
  FakeAIReply r;
  r.status = status;
  // Without a text the status still gets a JSON body: 503 sends {"detail":"status 503"}. A given
  // text goes out unchanged, JSON or not.
  r.raw_body = text.empty() ? Json{{"detail", "status " + std::to_string(status)}}.dump() : std::move(text);
  return r;
}

FakeAIReply FakeAIReply::raw(std::string text, int status) {
  FakeAIReply r;
  r.status = status;
  r.raw_body = std::move(text);
  return r;
}

FakeAIReply FakeAIReply::slow(std::chrono::milliseconds delay, Json body) {
  FakeAIReply r;
  r.delay = delay;
  r.body = std::move(body);
  return r;
}

FakeAIReply FakeAIReply::dropped() {
  FakeAIReply r;
  r.drop = true;
  return r;
}

// The chat default and the handler are in place before start(), so the first request already finds
// them. Other paths answer 404 until a test scripts them or sets a default.
FakeAIService::FakeAIService() {
  set_default(CHAT_PATH, FakeAIReply::json(chat_ok()));
  server_.on_http([this](const net::ServerRequest& req) { return handle(req); });
  server_.start();
}

// The explicit stop matters because server_ is declared first and so destroyed last: the mutex,
// queues and hook that handle() uses would be gone before it.
FakeAIService::~FakeAIService() { server_.stop(); }

std::string FakeAIService::base_url() const { return server_.http_base(); }

void FakeAIService::set_valid_token(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

// Each repeat is its own queue entry behind those already waiting: times = 3 serves three
// requests, and zero or a negative count adds nothing.
void FakeAIService::script(const std::string& path, FakeAIReply reply, int times) {
  std::lock_guard lk(mu_);
  for (int i = 0; i < times; ++i) scripts_[path].push_back(reply);
}

void FakeAIService::set_default(const std::string& path, FakeAIReply reply) {
  std::lock_guard lk(mu_);
  defaults_[path] = std::move(reply);
}

void FakeAIService::on_request(std::function<void(const FakeAIRequest&)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

std::vector<FakeAIRequest> FakeAIService::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<FakeAIRequest> FakeAIService::requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<FakeAIRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<std::string> FakeAIService::paths() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.path);
  return out;
}

// Empties the log only; queued replies, defaults, the token and the hook stay in force.
void FakeAIService::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

net::ServerResponse FakeAIService::handle(const net::ServerRequest& req) {
  FakeAIRequest rec;
  rec.path = req.path;
  rec.authorization = req.header("Authorization").value_or("");
  rec.raw_body = req.body;
  // The third argument turns parse exceptions off, so a malformed body yields a discarded value,
  // stored as null below; raw_body still holds the bytes received.
  rec.body = Json::parse(req.body, nullptr, false);
  if (rec.body.is_discarded()) rec.body = nullptr;

  std::function<void(const FakeAIRequest&)> hook;
  {
    std::lock_guard lk(mu_);
    // The hook is copied here and run after the lock is released, since it may call script() or
    // requests(), which lock mu_ themselves. It runs before the reply is chosen, so a reply it
    // queues can serve this very request, which is not in the log yet.
    hook = hook_;
  }
  if (hook) hook(rec);
  FakeAIReply reply;
  {
    std::lock_guard lk(mu_);
    // Logged ahead of the token check, so requests refused with 401 show up in requests() too.
    requests_.push_back(rec);
    // A wrong token is refused before the queues are looked at, so a 401 leaves the scripted
    // replies for later calls.
    if (!token_.empty() && rec.authorization != "Bearer " + token_) {
      reply = FakeAIReply::json({{"detail", "invalid session"}}, 401);
    } else if (auto it = scripts_.find(req.path); it != scripts_.end() && !it->second.empty()) {
      reply = it->second.front();
      it->second.pop_front();
    } else if (auto d = defaults_.find(req.path); d != defaults_.end()) {
      reply = d->second;
    } else {
      reply = FakeAIReply::json({{"detail", "Not Found"}}, 404);
    }
  }
  net::ServerResponse resp;
  resp.status = reply.status;
  resp.delay = reply.delay;
  resp.drop_connection = reply.drop;
  // raw_body wins whenever it is set, even to an empty string, which sends an empty body.
  resp.body = reply.raw_body ? *reply.raw_body : reply.body.dump();
  return resp;
}

Json FakeAIService::prestart_ok(const std::string& openai_model, const std::string& gemini_model,
                                const std::string& news_risk) {
  return {{"result", "ok"},
          {"message", "ready"},
          {"server_time", "2026-01-01T00:00:00Z"},
          {"provider_outputs",
           {{"openai", {{"status", "ok"}, {"model", openai_model}}}, {"gemini", {{"status", "ok"}, {"model", gemini_model}}}}},
          {"contexts", {{"cryptoquant", {{"status", "ok"}}}, {"news", {{"status", "ok"}, {"news_risk", news_risk}}}}},
          {"ai_requests_total", 10},
          {"ai_requests_today", 2},
          {"ai_daily_limit", 50}};
}

Json FakeAIService::chat_ok(const std::string& content, const std::string& openai_model,
                            const std::string& gemini_model) {
  return {{"result", "ok"},
          {"final_decision", {{"decision", "approve"}, {"answer", content}}},
          {"provider_outputs",
           {{"openai", {{"status", "ok"}, {"model", openai_model}, {"answer", content}}},
            {"gemini", {{"status", "ok"}, {"model", gemini_model}, {"answer", content}}}}},
          {"aggregator", {{"policy", "fallback"}, {"status", "ok"}}},
          {"contexts", Json::object()}};
}

Json FakeAIService::chat_choices(const std::string& content) {
  return {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
}

// final_decision is a bare string here, not an object as in chat_ok(). The provider argument is
// both the key in provider_outputs and the selected_provider value, so the two match.
Json FakeAIService::dialog_answer(const std::string& text, const std::string& provider, const std::string& model) {
  return {{"result", "ok"},
          {"final_decision", text},
          {"provider_outputs", {{provider, {{"status", "ok"}, {"model", model}, {"text", text}}}}},
          {"aggregator", {{"selected_provider", provider}, {"policy", "fallback"}}},
          {"model", model}};
}

std::string FakeAIService::hostile_dialog_text() {
  // "Привет" in Windows-1251 read as Latin-1: the usual mis-encoded Russian.
  const std::string mojibake = "\xc3\x8f\xc3\xb0\xc3\xa8\xc3\xa2\xc3\xa5\xc3\xb2";
  return "<b>Краткий вывод</b> <script>alert(1)</script> <a href=\"javascript:alert(1)\">жми</a>\n"
         "```html\n<i>fence</i>\n```\n"
         "Монеты: FAKECOINUSDT, ../../etc/passwd, C:\\Windows\\system32, BTC<USDT>&\n" +
         mojibake + " { \"a\": { \"b\": [ { \"c\": 1 \n{ {";
}

FakeAIReply FakeAIService::canned_dialog(CannedDialog kind) {
  auto out = [](const std::string& status, const std::string& text) { return Json{{"status", status}, {"text", text}}; };
  switch (kind) {
    case CannedDialog::answer_only_in_provider_outputs:
      return FakeAIReply::json({{"result", "ok"},
                                {"final_decision", nullptr},
                                {"provider_outputs", {{"gemini", out("ok", "Ответ Gemini.")}}}});
    case CannedDialog::machine_json_only:
      return FakeAIReply::json({{"result", "ok"},
                                {"final_decision", R"({"status":"ok","provider":"openai"})"},
                                {"provider_outputs", Json::object()},
                                {"aggregator", {{"selected_provider", "openai"}}}});
    case CannedDialog::placeholders:
      return FakeAIReply::json({{"result", "ok"},
                                {"final_decision", {{"decision", "skip"}, {"reason", "single_provider_fallback"},
                                                    {"confidence", 0}}},
                                {"provider_outputs", Json::object()},
                                {"aggregator", {{"policy", "fallback"}}}});
    case CannedDialog::truncated_answer:
      return FakeAIReply::json({{"result", "ok"},
                                {"final_decision", ", а дальше обрезано"},
                                {"provider_outputs", {{"openai", out("ok", "Полный ответ по вопросу.")}}},
                                {"aggregator", {{"selected_provider", "openai"}}}});
    case CannedDialog::quota_without_text:
      // Quota replies keep HTTP status 200; the refusal shows only in the result field.
      return FakeAIReply::json({{"result", "quota_exceeded"}, {"message", "daily quota"}});
    case CannedDialog::quota_with_text:
      return FakeAIReply::json({{"result", "quota_exceeded"}, {"final_decision", "Текст, который не считается."}});
    case CannedDialog::malformed_body:
      return FakeAIReply::raw("{\"result\": \"ok\", \"final_decision\": ");
    case CannedDialog::empty_body:
      return FakeAIReply::json(Json::object());
    case CannedDialog::one_mib_answer: {
      std::string text;
      // Size is counted in UTF-8 bytes: lines are added until 1048576 is reached, overshooting by
      // less than one line. dialog_answer() stores the text twice, so the body sent is over 2 MiB.
      const std::string line = "1) Краткий вывод { строка ответа со стаканом и slippage }.\n";
      while (text.size() < (1u << 20)) text += line;
      return FakeAIReply::json(dialog_answer(text));
    }
    case CannedDialog::hostile_answer:
      return FakeAIReply::json(dialog_answer(hostile_dialog_text(), "<a href=\"https://x\">openai</a>"));
  }
  return FakeAIReply::json(Json::object());
}

}  // namespace qb::fakes
