#include "app/test_notify.hpp"

#include "config/config.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "platform/tts/tts.hpp"
#include "runtime/runtime_paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qb::test_notify {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::ostream& out_of(const ToolContext& ctx) { return ctx.out ? *ctx.out : std::cout; }
Clock& clock_of(const ToolContext& ctx) { return ctx.clock ? *ctx.clock : system_clock(); }

fs::path charts_dir_of(const ToolContext& ctx) {
  if (!ctx.charts_dir.empty()) return ctx.charts_dir;
  return runtime_folder(RuntimeFolder::trade_charts);
}

std::string text_of(const Json* v) {
  if (!v || v->is_null()) return {};
  auto s = json_to_string(*v);
  return s ? text::trim(*s) : std::string{};
}

std::string env_text(const char* var) {
  const char* v = std::getenv(var);
  return v ? text::trim(v) : std::string{};
}

// The first non-empty of: the env node, the secrets node, the environment, the top-level key.
std::string pick(const Json& cfg, const char* env_path, const char* var, const char* top_key) {
  if (auto s = text_of(cfg_find(cfg, env_path)); !s.empty()) return s;
  if (auto s = text_of(cfg_find(cfg, std::string("secrets.") + var)); !s.empty()) return s;
  if (auto s = env_text(var); !s.empty()) return s;
  if (cfg.is_object() && cfg.contains(top_key)) return text_of(&cfg[top_key]);
  return {};
}

telegram::ChatId to_chat_id(const std::string& s) {
  if (!s.empty()) {
    std::size_t i = (s[0] == '-') ? 1 : 0;
    if (i < s.size() && std::all_of(s.begin() + static_cast<long>(i), s.end(), [](unsigned char c) { return std::isdigit(c); })) {
      try {
        return telegram::ChatId(static_cast<int64_t>(std::stoll(s)));
      } catch (const std::exception&) {
      }
    }
  }
  return telegram::ChatId(s);
}

void put_be32(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>((v >> 24) & 0xFF));
  b.push_back(static_cast<char>((v >> 16) & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
  b.push_back(static_cast<char>(v & 0xFF));
}

void put_chunk(std::string& png, const char type[4], const std::string& data) {
  put_be32(png, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  png += body;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  put_be32(png, static_cast<uint32_t>(crc));
}

bool contains_ci(const std::string& hay, const std::string& needle) {
  return text::to_lower(hay).find(text::to_lower(needle)) != std::string::npos;
}

std::shared_ptr<telegram::Bot> new_bot(asio::any_io_executor ex, const std::string& token, const ToolContext& ctx) {
  return std::make_shared<telegram::Bot>(std::move(ex), token, ctx.bot_options);
}

}  // namespace

const ToolContext& default_context() {
  static const ToolContext ctx;
  return ctx;
}

NotifySettings read_notify_settings(const Json& config) {
  NotifySettings s;
  s.token = pick(config, "env.telegram.token", "TELEGRAM_TOKEN", "telegram_token");
  s.chat_id = pick(config, "env.telegram.chat_ids.main", "TELEGRAM_CHAT_ID", "telegram_chat_id");
  s.log_token = pick(config, "env.telegram.log_bot_token", "LOG_BOT_TOKEN", "log_bot_token");
  s.log_chat_id = pick(config, "env.telegram.chat_ids.logs", "LOG_CHAT_ID", "log_chat_id");
  if (s.log_token.empty()) s.log_token = s.token;
  if (s.log_chat_id.empty()) s.log_chat_id = s.chat_id;
  return s;
}

Json load_notify_config() {
  init_config();
  return CONFIG();
}

std::string sample_open_notice() {
  return "🔵 Открыта новая позиция\n"
         "\n"
         "Символ: `TESTUSDT`\n"
         "Сторона: `BUY`\n"
         "Объем: `123.45` (123.45 USDT)\n"
         "Цена входа: `1.234500`\n"
         "\n"
         "Плечо: `20x`\n"
         "Маржа: `$6.17`\n"
         "\n"
         "Take-Profit: `1.250000`\n"
         "Stop-Loss: `1.229000`\n"
         "TP режим: `TEST(RR=2.00; RR_net=1.95)`";
}

std::string sample_close_notice() {
  return "📤 Закрыта позиция 🟢\n"
         "\n"
         "Символ: `TESTUSDT`\n"
         "Сторона: `BUY`\n"
         "Вход: `1.234500`\n"
         "Выход: `1.250000` • Причина: `TP` / `market_exit`\n"
         "Комиссии: entry `0.0123` + exit `0.0124`\n"
         "PnL: close `1.90` • total `1.90` • net `1.88` USDT";
}

std::string sample_chart_caption() {
  return "📉 Закрытие TESTUSDT (market_exit • TP)\n"
         "Close: gross 1.90 | Fees: entry 0.0123 + exit 0.0124\n"
         "Total: gross 1.90 • net 1.88 USDT";
}

void write_solid_png(const fs::path& path, int width, int height, const Json& rgb, const ToolContext& ctx) {
  if (!rgb.is_array()) throw std::invalid_argument("rgb must be a tuple/list of 3 or 4 integers");
  if (rgb.size() != 3 && rgb.size() != 4) throw std::invalid_argument("rgb must have length 3 (RGB) or 4 (RGBA)");
  unsigned char px[3];
  for (int i = 0; i < 3; ++i) {
    auto v = json_to_int(rgb[static_cast<std::size_t>(i)]);
    if (!v || rgb[static_cast<std::size_t>(i)].is_string()) throw std::invalid_argument("rgb must be a tuple/list of 3 or 4 integers");
    px[i] = static_cast<unsigned char>(std::clamp<long long>(*v, 0, 255));
  }
  if (width < 1 || height < 1) throw std::invalid_argument("width and height must be positive");

  const std::size_t row = 1 + static_cast<std::size_t>(width) * 3;
  std::string one_row(1, '\0');  // filter type 0
  for (int x = 0; x < width; ++x) one_row.append(reinterpret_cast<const char*>(px), 3);
  std::string raw;
  raw.reserve(row * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) raw += one_row;
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  z.resize(zlen);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_be32(ihdr, static_cast<uint32_t>(width));
  put_be32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, truecolour, deflate, filter 0, no interlace
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", z);
  put_chunk(png, "IEND", "");

  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.string().c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size() && std::fflush(f) == 0;
#ifdef _WIN32
  _commit(_fileno(f));
#else
  ::fsync(fileno(f));
#endif
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
  out_of(ctx) << "[PNG] Wrote " << path.string() << " (" << width << "x" << height << ")" << std::endl;
}

void say(const std::string& text, const ToolContext& ctx) {
  try {
    if (ctx.speak) {
      ctx.speak(text);
    } else {
      tts::SpeakOptions o;
      o.rate = 180;
      o.volume = 0.9;
      tts::speak(text, o);
    }
  } catch (const std::exception& e) {
    out_of(ctx) << "[TTS fallback] " << text << " (" << e.what() << ")" << std::endl;
  }
}

asio::awaitable<void> send_text(const std::string& token, const std::string& chat_id, const std::string& text,
                                const ToolContext& ctx) {
  auto bot = new_bot(co_await asio::this_coro::executor, token, ctx);
  co_await bot->send_message(to_chat_id(chat_id), text, telegram::SendMessageOptions{});
}

asio::awaitable<void> send_photo(const std::string& token, const std::string& chat_id, const fs::path& image_path,
                                 const std::string& caption, const ToolContext& ctx) {
  auto bot = new_bot(co_await asio::this_coro::executor, token, ctx);
  const telegram::ChatId chat = to_chat_id(chat_id);
  std::error_code ec;
  if (!fs::exists(image_path, ec) || fs::file_size(image_path, ec) < 4096 || ec)
    write_solid_png(image_path, 800, 450, Json::array({242, 244, 248}), ctx);

  telegram::SendFileOptions o;
  o.caption = caption;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::exception_ptr failure;
    bool bad_request = false;
    std::string message;
    try {
      co_await bot->send_photo(chat, telegram::InputFile::from_path(image_path, "image/png"), o);
      out_of(ctx) << "[TG] Photo sent via send_photo()" << std::endl;
      co_return;
    } catch (const telegram::BadRequest& e) {
      failure = std::current_exception();
      bad_request = true;
      message = e.what();
    } catch (const telegram::TelegramError& e) {
      failure = std::current_exception();
      message = e.what();
    }

    if (bad_request) {
      // Telegram writes the code as IMAGE_PROCESS_FAILED.
      if (attempt == 1 && contains_ci(message, "Image_process_failed")) {
        write_solid_png(image_path, 1024, 576, Json::array({242, 244, 248}), ctx);
        continue;
      }
      std::exception_ptr doc_failure;
      try {
        co_await bot->send_document(chat, telegram::InputFile::from_path(image_path, "image/png"), o);
      } catch (const telegram::TelegramError& ee) {
        doc_failure = std::current_exception();
        out_of(ctx) << "[TG] send_document fallback failed: " << ee.what() << std::endl;
      }
      if (doc_failure) std::rethrow_exception(doc_failure);
      out_of(ctx) << "[TG] Photo sent via send_document() fallback" << std::endl;
      co_return;
    }
    if (attempt == 2) std::rethrow_exception(failure);
    co_await clock_of(ctx).sleep(std::chrono::seconds(1));
  }
}

asio::awaitable<void> run_test_notify(const Json& config, const ToolContext& ctx) {
  std::ostream& out = out_of(ctx);
  const NotifySettings s = read_notify_settings(config);
  const bool main_ok = !s.token.empty() && !s.chat_id.empty();
  const bool log_ok = !s.log_token.empty() && !s.log_chat_id.empty();
  if (!main_ok)
    out << "⚠️ В config.json не заполнены telegram_token/telegram_chat_id — фото в основной чат не отправим." << std::endl;
  if (!log_ok)
    out << "⚠️ В config.json не заполнены log_bot_token/log_chat_id — текст в лог-чат не отправим." << std::endl;

  if (log_ok) co_await send_text(s.log_token, s.log_chat_id, sample_open_notice(), ctx);
  say("Открыта сделка по монете ТЕСТ Ю эс ди ти", ctx);
  co_await clock_of(ctx).sleep(std::chrono::milliseconds(800));
  if (log_ok) co_await send_text(s.log_token, s.log_chat_id, sample_close_notice(), ctx);
  say("Закрыта сделка по монете ТЕСТ Ю эс ди ти. Пи эн эл плюс один целая восемьдесят восемь", ctx);

  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(clock_of(ctx).now().time_since_epoch()).count();
  const fs::path image = charts_dir_of(ctx) / ("TESTUSDT_" + std::to_string(epoch) + "_close.png");
  write_solid_png(image, 640, 360, Json::array({242, 244, 248}), ctx);
  if (main_ok) co_await send_photo(s.token, s.chat_id, image, sample_chart_caption(), ctx);
  out << "Готово: отправили текст(ы) и фото. Проверь Telegram." << std::endl;
}

int test_notify_main() {
  try {
    const Json config = load_notify_config();
    asio::io_context ioc;
    std::exception_ptr failure;
    asio::co_spawn(ioc, run_test_notify(config), [&](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "test_notify: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace qb::test_notify
