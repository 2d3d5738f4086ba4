#pragma once
// A fake AI service on 127.0.0.1: checks the bearer token, records every request and answers
// per path from a script (status, JSON body, delay, dropped connection) or a standing default.
#include "platform/base/json.hpp"
#include "platform/net/loopback_server.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qb::fakes {

struct FakeAIRequest {
  std::string path;
  std::string authorization;  // the Authorization header as sent ("" when absent)
  std::string raw_body;
  Json body;  // parsed JSON body (null when not JSON)
};

struct FakeAIReply {
  int status = 200;
  Json body = Json::object();
  std::optional<std::string> raw_body;  // sent as is instead of `body`
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection without answering

  static FakeAIReply json(Json body, int status = 200);
  static FakeAIReply http_status(int status, std::string text = {});
  static FakeAIReply raw(std::string text, int status = 200);
  static FakeAIReply slow(std::chrono::milliseconds delay, Json body = Json::object());
  static FakeAIReply dropped();
};

// Canned chat replies of the AI dialog, each a shape or fault the Telegram side must survive.
enum class CannedDialog {
  answer_only_in_provider_outputs,  // no final decision; one provider's text
  machine_json_only,                // the answer is a machine status object
  placeholders,                     // placeholder decision of a degraded fallback
  truncated_answer,                 // a mid-sentence fragment first, the full text in a provider
  quota_without_text,               // quota code, nothing usable
  quota_with_text,                  // quota code beside an answer text (which does not count)
  malformed_body,                   // not JSON
  empty_body,                       // an empty mapping
  one_mib_answer,                   // 1 MiB of text
  hostile_answer,                   // HTML, a link, fences, unclosed braces, odd symbols, mojibake
};

class FakeAIService {
 public:
  static constexpr const char* CHAT_PATH = "/api/v1/ai/proxy/chat";
  static constexpr const char* PRESTART_PATH = "/api/v1/client/prestart_check";
  static constexpr const char* PREFLIGHT_PATH = "/api/v1/client/preflight";

  FakeAIService();
  ~FakeAIService();
  FakeAIService(const FakeAIService&) = delete;
  FakeAIService& operator=(const FakeAIService&) = delete;

  std::string base_url() const;

  // Only "Bearer <token>" is accepted (others get 401); empty accepts any request.
  void set_valid_token(std::string token);
  // Queues answers for the next calls of `path`, used once each in order.
  void script(const std::string& path, FakeAIReply reply, int times = 1);
  // The standing answer of `path` once its queue is empty (paths without one answer 404).
  void set_default(const std::string& path, FakeAIReply reply);

  // Called on the server's thread for every request, before it is answered (tests use it to move
  // an injected clock as if the answer took that long).
  void on_request(std::function<void(const FakeAIRequest&)> hook);

  std::vector<FakeAIRequest> requests() const;
  std::vector<FakeAIRequest> requests(const std::string& path) const;
  std::vector<std::string> paths() const;  // paths of all requests, in order
  void clear_requests();

  // Reply shapes of the service.
  // Pre-start check: provider outputs as a mapping, contexts with news and CryptoQuant.
  static Json prestart_ok(const std::string& openai_model = "gpt-5", const std::string& gemini_model = "gemini-2.5-flash",
                          const std::string& news_risk = "low");
  // Chat reply in the current shape: result, final_decision, provider_outputs, aggregator, contexts.
  static Json chat_ok(const std::string& content = "ok", const std::string& openai_model = "gpt-5",
                      const std::string& gemini_model = "gemini-2.5-flash");
  // Older shape: choices[0].message.content.
  static Json chat_choices(const std::string& content);
  // A dialog reply whose final decision is the answer text itself.
  static Json dialog_answer(const std::string& text, const std::string& provider = "openai",
                            const std::string& model = "gpt-5");
  static FakeAIReply canned_dialog(CannedDialog kind);
  // The text inside the hostile answer (for checks on what is shown).
  static std::string hostile_dialog_text();

 private:
  net::ServerResponse handle(const net::ServerRequest& req);

  net::LoopbackServer server_;
  mutable std::mutex mu_;
  std::string token_;
  std::map<std::string, std::deque<FakeAIReply>> scripts_;
  std::map<std::string, FakeAIReply> defaults_;
  std::vector<FakeAIRequest> requests_;
  std::function<void(const FakeAIRequest&)> hook_;
};

}  // namespace qb::fakes
