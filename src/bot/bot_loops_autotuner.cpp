#include "bot/bot_loops.hpp"

#include "ai/llm_autotuner.hpp"
#include "bot/bot_detail.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "runtime/telegram_logger.hpp"

#include <algorithm>
#include <exception>

namespace qb {

using bot_detail::log;
using bot_detail::secs;

namespace {

std::shared_ptr<AutoTunerPort> stored_tuner(const RuntimeStore& store) {
  if (auto* t = store.get<std::shared_ptr<AutoTunerPort>>(store_keys::LLM_AUTOTUNER)) return *t;
  return nullptr;
}

std::string text_or(const Json& obj, const char* key, const char* fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) {
      if (it->is_string()) return it->get<std::string>();
      if (!it->is_null()) return it->dump();
    }
  }
  return fallback;
}

class LLMAutoTunerPort : public AutoTunerPort {
 public:
  explicit LLMAutoTunerPort(std::shared_ptr<LLMAutoTuner> t) : tuner_(std::move(t)) {}
  bool enabled() const override { return tuner_->enabled; }
  bool auto_apply() const override { return tuner_->auto_apply; }
  long long interval_sec() const override { return tuner_->interval_sec; }
  Json run_cycle() override { return tuner_->run_cycle(); }
  Json status_snapshot() override { return tuner_->status_snapshot(); }

 private:
  std::shared_ptr<LLMAutoTuner> tuner_;
};

}  // namespace

std::shared_ptr<AutoTunerPort> make_autotuner_port(std::shared_ptr<LLMAutoTuner> tuner) {
  if (!tuner) return nullptr;
  return std::make_shared<LLMAutoTunerPort>(std::move(tuner));
}

asio::awaitable<void> autotuner_loop(std::shared_ptr<RuntimeStore> store, Clock& clock) {
  for (;;) {
    bool failed = false;
    try {
      auto tuner = stored_tuner(*store);
      if (!tuner) {
        co_await clock.sleep(std::chrono::seconds(60));
        continue;
      }
      long long interval = tuner->interval_sec();
      if (interval <= 0) interval = 10800;
      interval = std::max<long long>(60, interval);
      tuner.reset();
      co_await clock.sleep(std::chrono::seconds(interval));
      tuner = stored_tuner(*store);
      if (!tuner || !tuner->enabled()) continue;
      Json res = tuner->run_cycle();
      if (!res.is_object()) res = Json::object();
      store->set(store_keys::LLM_AUTOTUNER_LAST_RUN, res);
      const std::string mode = text_or(res, "mode", "analysis_only");
      const bool ok = res.contains("ok") && res["ok"].is_boolean() && res["ok"].get<bool>();
      bool proposal = false;
      if (res.contains("analysis") && res["analysis"].is_object()) {
        const Json& a = res["analysis"];
        proposal = a.contains("proposal") && !a["proposal"].is_null() && !a["proposal"].empty();
      }
      QB_LOG_INFO(log(), "[AUTOTUNER] Cycle finished: mode={} ok={} proposal={}", mode, text::py_bool(ok),
                  text::py_bool(proposal));
      if (auto notice = autotuner_cycle_notice(res)) send_telegram_log(notice->text, notice->level);
    } catch (const std::exception& e) {
      if (is_operation_aborted(std::current_exception())) {
        QB_LOG_INFO(log(), "[AUTOTUNER] Loop cancelled.");
        co_return;
      }
      QB_LOG_ERROR(log(), "[AUTOTUNER] Loop error: {}", e.what());
      failed = true;
    }
    if (failed) {
      try {
        co_await clock.sleep(std::chrono::seconds(10));
      } catch (const std::exception&) {
        QB_LOG_INFO(log(), "[AUTOTUNER] Loop cancelled.");
        co_return;
      }
    }
  }
}

}  // namespace qb
