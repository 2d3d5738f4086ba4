#include "platform/net/http_client.hpp"
#include "platform/net/loopback_server.hpp"
#include "platform/net/net_detail.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "fakes/loop_runner.hpp"

namespace asio = boost::asio;
using namespace qb::net;
using namespace std::chrono_literals;

namespace {

using qb::testing::pump;
using qb::testing::run;

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

Timeouts short_read(std::chrono::milliseconds read) {
  Timeouts t;
  t.read = read;
  return t;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on_http([this](const ServerRequest& req) {
      std::lock_guard lk(mu);
      seen.push_back(req);
      return handler ? handler(req) : ServerResponse{200, {}, "ok:" + req.target, "text/plain"};
    });
    server.start();
  }

  std::vector<ServerRequest> requests() {
    std::lock_guard lk(mu);
    return seen;
  }

  asio::io_context ioc;
  std::mutex mu;
  std::vector<ServerRequest> seen;
  std::function<ServerResponse(const ServerRequest&)> handler;
  LoopbackServer server;  // last: stops before what its handler uses goes away
};

TEST_F(HttpClientTest, KeepAliveReusesOneConnection) {
  HttpClient client(ioc.get_executor());
  auto r1 = get(server.http_base() + "/a?x=1");
  r1.headers.emplace_back("X-Test", "yes");
  auto first = run(ioc, client.request(r1));
  auto second = run(ioc, client.request(get(server.http_base() + "/b")));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "ok:/a?x=1");
  EXPECT_EQ(first.header("content-type"), "text/plain");
  EXPECT_EQ(second.body, "ok:/b");
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);
  auto seen_now = requests();
  ASSERT_EQ(seen_now.size(), 2u);
  EXPECT_EQ(seen_now[0].header("x-test"), "yes");
  EXPECT_EQ(seen_now[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen_now[0].header("User-Agent"), "QuorvelBot");
  EXPECT_EQ(seen_now[0].param("x"), "1");
}

TEST_F(HttpClientTest, ReadTimeoutIsNetErrorWithoutSecrets) {
  handler = [](const ServerRequest&) {
    ServerResponse r;
    r.delay = std::chrono::hours(1);  // only the read time-out ends the wait; the server cancels it at stop
    return r;
  };
  HttpClient client(ioc.get_executor());
  auto req = get(server.http_base() + "/bot123456:SECRETTOKEN/getMe?a=1&signature=deadbeef");
  req.timeouts = short_read(50ms);
  try {
    run(ioc, client.request(req));
    FAIL() << "no time-out";
  } catch (const NetError& e) {
    EXPECT_TRUE(e.is_timeout()) << e.what();
    const std::string what = e.what();
    EXPECT_EQ(what.find("SECRETTOKEN"), std::string::npos) << what;
    EXPECT_EQ(what.find("deadbeef"), std::string::npos) << what;
    EXPECT_NE(what.find("/bot***/getMe"), std::string::npos) << what;
  }
}

TEST_F(HttpClientTest, MultipartUploadArrivesIntact) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR--\xff\xfe\r\n--boundary\0end", 36);
  HttpClient client(ioc.get_executor());
  HttpRequest req = get(server.http_base() + "/botTOKEN/sendPhoto");
  req.method = "POST";
  req.multipart = {{"chat_id", "42", std::nullopt, ""},
                   {"caption", "Line 1\r\nЦена \"x\"", std::nullopt, ""},
                   {"photo", png, "chart.png", "image/png"}};
  auto resp = run(ioc, client.request(req));
  EXPECT_EQ(resp.status, 200);
  auto seen_now = requests();
  ASSERT_EQ(seen_now.size(), 1u);
  EXPECT_EQ(seen_now[0].method, "POST");
  auto parts = seen_now[0].multipart();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "chat_id");
  EXPECT_EQ(parts[0].value, "42");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[1].value, "Line 1\r\nЦена \"x\"");
  EXPECT_EQ(parts[2].name, "photo");
  EXPECT_EQ(parts[2].filename, "chart.png");
  EXPECT_EQ(parts[2].content_type, "image/png");
  EXPECT_EQ(parts[2].value, png);
  EXPECT_NE(seen_now[0].header("Content-Type")->find("multipart/form-data; boundary="), std::string::npos);
}

TEST_F(HttpClientTest, FormBodyAndQueryParamsAreDecoded) {
  HttpClient client(ioc.get_executor());
  HttpRequest req = get(server.http_base() + "/p?" + build_query({{"symbol", "BTCUSDT"}, {"note", "a b&c"}}));
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = "side=BUY&text=x+y%21";
  run(ioc, client.request(req));
  auto seen_now = requests();
  ASSERT_EQ(seen_now.size(), 1u);
  const auto params = seen_now[0].params();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"symbol", "BTCUSDT"}, {"note", "a b&c"}, {"side", "BUY"}, {"text", "x y!"}};
  EXPECT_EQ(params, expected);
  EXPECT_EQ(seen_now[0].param("text"), "x y!");
  EXPECT_FALSE(seen_now[0].param("missing"));
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  handler = [this](const ServerRequest&) {
    return ServerResponse{302, {{"Location", server.http_base() + "/elsewhere"}}, "", ""};
  };
  HttpClient client(ioc.get_executor());
  auto resp = run(ioc, client.request(get(server.http_base() + "/start")));
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.header("location"), server.http_base() + "/elsewhere");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(HttpClientTest, HttpErrorStatusIsAResponse) {
  handler = [](const ServerRequest&) { return ServerResponse{400, {}, R"({"code":-1102,"msg":"bad"})"}; };
  HttpClient client(ioc.get_executor());
  auto resp = run(ioc, client.request(get(server.http_base() + "/x")));
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, R"({"code":-1102,"msg":"bad"})");
  EXPECT_EQ(resp.header("Content-Type"), "application/json");
}

TEST_F(HttpClientTest, DroppedConnectionIsNetErrorClosed) {
  handler = [](const ServerRequest&) {
    ServerResponse r;
    r.drop_connection = true;
    return r;
  };
  HttpClient client(ioc.get_executor());
  try {
    run(ioc, client.request(get(server.http_base() + "/x")));
    FAIL() << "no error";
  } catch (const NetError& e) {
    EXPECT_EQ(e.kind(), NetErrorKind::closed) << e.what();
  }
  EXPECT_EQ(requests().size(), 1u);  // a fresh connection is never retried
}

TEST_F(HttpClientTest, StaleKeepAliveConnectionIsReplaced) {
  int n = 0;
  handler = [&n](const ServerRequest&) {
    ServerResponse r;
    r.body = std::to_string(++n);
    r.close_after_response = n == 1;  // says keep-alive, then closes the idle socket
    return r;
  };
  HttpClient client(ioc.get_executor());
  EXPECT_EQ(run(ioc, client.request(get(server.http_base() + "/1"))).body, "1");
  std::this_thread::sleep_for(30ms);  // let the server's close arrive
  EXPECT_EQ(run(ioc, client.request(get(server.http_base() + "/2"))).body, "2");
  EXPECT_EQ(client.connections_opened(), 2u);
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(HttpClientTest, PoolLimitSerialisesRequests) {
  handler = [](const ServerRequest& req) {
    ServerResponse r;
    r.delay = 30ms;
    r.body = req.path;
    return r;
  };
  HttpClientOptions opts;
  opts.max_connections_per_host = 1;
  HttpClient client(ioc.get_executor(), opts);
  auto both = [&]() -> asio::awaitable<std::string> {
    auto a = asio::co_spawn(ioc, client.request(get(server.http_base() + "/a")), asio::use_future);
    auto b = co_await client.request(get(server.http_base() + "/b"));
    while (a.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(ioc, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return a.get().body + b.body;
  };
  EXPECT_EQ(run(ioc, both()), "/a/b");
  EXPECT_EQ(client.connections_opened(), 1u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, PoolWaitTimesOut) {
  // The first request is answered only once the second has timed out waiting for the connection.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { (*this)(); }  // before the server stops, whatever the case's outcome
  } release_first{release};
  handler = [released](const ServerRequest&) {
    released.wait();
    return ServerResponse{};
  };
  HttpClientOptions opts;
  opts.max_connections_per_host = 1;
  opts.timeouts.pool = 30ms;
  HttpClient client(ioc.get_executor(), opts);
  auto slow = asio::co_spawn(ioc, client.request(get(server.http_base() + "/slow")), asio::use_future);
  try {
    run(ioc, client.request(get(server.http_base() + "/second")));
    FAIL() << "no pool time-out";
  } catch (const NetError& e) {
    EXPECT_TRUE(e.is_timeout()) << e.what();
  }
  release_first();
  while (slow.wait_for(0s) != std::future_status::ready) pump(ioc);
  EXPECT_EQ(slow.get().status, 200);
}

TEST_F(HttpClientTest, CloseDropsPoolAndLaterRequestsReconnect) {
  HttpClient client(ioc.get_executor());
  run(ioc, client.request(get(server.http_base() + "/1")));
  EXPECT_FALSE(client.closed());
  client.close();
  EXPECT_TRUE(client.closed());
  run(ioc, client.request(get(server.http_base() + "/2")));
  EXPECT_FALSE(client.closed());
  EXPECT_EQ(client.connections_opened(), 2u);
}

TEST_F(HttpClientTest, CancelledRequestEndsWithOperationAborted) {
  handler = [](const ServerRequest&) {
    ServerResponse r;
    r.delay = std::chrono::hours(1);  // only the cancellation ends the wait
    return r;
  };
  HttpClient client(ioc.get_executor());
  auto r = qb::testing::run_cancelled_after(ioc, client.request(get(server.http_base() + "/slow")), 50ms);
  EXPECT_EQ(r.code(), asio::error::operation_aborted);
}

TEST_F(HttpClientTest, RefusedConnectIsNetErrorConnect) {
  std::string base;
  {
    LoopbackServer gone;
    gone.start();
    base = gone.http_base();
  }
  HttpClient client(ioc.get_executor());
  try {
    run(ioc, client.request(get(base + "/x")));
    FAIL() << "no error";
  } catch (const NetError& e) {
    EXPECT_EQ(e.kind(), NetErrorKind::connect) << e.what();
  }
}

TEST_F(HttpClientTest, ConnectProxyTunnelsWithBasicAuth) {
  LoopbackServer proxy;
  std::mutex pmu;
  std::vector<ServerRequest> proxied;
  proxy.on_http([&](const ServerRequest& req) {
    std::lock_guard lk(pmu);
    proxied.push_back(req);
    if (req.method != "CONNECT") return ServerResponse{400, {}, "", ""};
    if (req.header("Proxy-Authorization") != "Basic dXNlcjpwQHNz") return ServerResponse{407, {}, "", ""};
    return ServerResponse{200, {}, "", ""};
  });
  proxy.start();
  const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy.port());

  HttpClientOptions good;
  good.proxy_url = "http://user:p%40ss@" + proxy_host;
  HttpClient client(ioc.get_executor(), good);
  auto resp = run(ioc, client.request(get(server.http_base() + "/via")));
  EXPECT_EQ(resp.body, "ok:/via");
  run(ioc, client.request(get(server.http_base() + "/again")));
  {
    std::lock_guard lk(pmu);
    ASSERT_EQ(proxied.size(), 1u);  // the tunnel is kept alive
    EXPECT_EQ(proxied[0].target, "127.0.0.1:" + std::to_string(server.port()));
  }
  EXPECT_EQ(proxy.connections_accepted(), 1u);

  HttpClientOptions bad;
  bad.proxy_url = "http://user:wrongpass@" + proxy_host;
  HttpClient refused(ioc.get_executor(), bad);
  try {
    run(ioc, refused.request(get(server.http_base() + "/via")));
    FAIL() << "no error";
  } catch (const NetError& e) {
    EXPECT_EQ(e.kind(), NetErrorKind::proxy) << e.what();
    EXPECT_EQ(std::string(e.what()).find("wrongpass"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("407"), std::string::npos) << e.what();
  }
}

// A self-signed certificate for "localhost" (DNS name only), made in memory.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
};

// HTTPS on 127.0.0.1 answering every request with the server name the client sent (SNI).
class TlsServer {
 public:
  explicit TlsServer(const SelfSigned& id) : ctx_(asio::ssl::context::tls_server), acceptor_(ioc_) {
    SSL_CTX_use_certificate(ctx_.native_handle(), id.cert);
    SSL_CTX_use_PrivateKey(ctx_.native_handle(), id.key);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsServer() {
    asio::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(ioc_, session(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> session(asio::ip::tcp::socket sock) {
    namespace http = boost::beast::http;
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), ctx_);
    co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(s, buf, req, asio::use_awaitable);
    const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = std::string("sni=") + (sni ? sni : "");
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(s, res, asio::use_awaitable);
  }

  asio::io_context ioc_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(HttpClientTls, VerifiesTheServerAndSendsSni) {
  // A sanitizer build's handshake on a loaded machine may outlast the default connect time-out.
  auto get = [](const std::string& url) {
    HttpRequest r = ::get(url);
    r.timeouts = Timeouts{};
    r.timeouts->connect = 60s;
    return r;
  };
  SelfSigned id;
  TlsServer tls(id);
  asio::io_context ioc;
  const std::string port = std::to_string(tls.port());

  HttpClientOptions trusted;
  trusted.extra_ca_pem = id.pem();
  HttpClient client(ioc.get_executor(), trusted);
  auto resp = run(ioc, client.request(get("https://localhost:" + port + "/x")));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "sni=localhost");

  struct Case {
    std::string url;
    bool trust;
  };
  const std::vector<Case> refused = {
      {"https://localhost:" + port + "/x", false},  // unknown CA
      {"https://127.0.0.1:" + port + "/x", true},   // certificate names another host
  };
  for (const auto& c : refused) {
    HttpClientOptions o;
    if (c.trust) o.extra_ca_pem = id.pem();
    HttpClient other(ioc.get_executor(), o);
    try {
      run(ioc, other.request(get(c.url)));
      ADD_FAILURE() << "accepted " << c.url;
    } catch (const NetError& e) {
      EXPECT_EQ(e.kind(), NetErrorKind::tls) << c.url << ": " << e.what();
    }
  }
}

// The phase a failure happened in decides whether the request may have reached the server.
TEST_F(HttpClientTest, TransportErrorsCarryTheirPhase) {
  std::string gone_base;
  {
    LoopbackServer gone;
    gone.start();
    gone_base = gone.http_base();
  }
  HttpClient client(ioc.get_executor());
  auto failure = [&](HttpRequest r) -> NetError {
    try {
      run(ioc, client.request(std::move(r)));
    } catch (const NetError& e) {
      return e;
    }
    ADD_FAILURE() << "no NetError";
    return NetError(NetErrorKind::protocol, "none");
  };
  NetError refused = failure(get(gone_base + "/x"));
  EXPECT_EQ(refused.kind(), NetErrorKind::connect);
  EXPECT_EQ(refused.phase(), NetPhase::connect);
  EXPECT_TRUE(refused.not_sent());

  handler = [](const ServerRequest&) {
    ServerResponse r;
    r.drop_connection = true;
    return r;
  };
  HttpRequest post = get(server.http_base() + "/order");
  post.method = "POST";
  post.body = "a=1";
  NetError lost = failure(post);
  EXPECT_EQ(lost.kind(), NetErrorKind::closed);
  EXPECT_EQ(lost.phase(), NetPhase::receive);
  EXPECT_FALSE(lost.not_sent());

  handler = [](const ServerRequest&) {
    ServerResponse r;
    r.delay = 400ms;
    return r;
  };
  HttpRequest slow = get(server.http_base() + "/slow");
  slow.timeouts = short_read(40ms);
  NetError late = failure(slow);
  EXPECT_TRUE(late.is_timeout());
  EXPECT_FALSE(late.not_sent());
}

// Refused and unreachable errors are connection failures only before anything was written; later
// (an ICMP answer on an open connection) they are a lost connection, and the request may have arrived.
TEST(NetErrorClassification, RefusedAndUnreachableByPhase) {
  namespace e = boost::asio::error;
  const std::vector<boost::system::error_code> refusals = {
      make_error_code(e::connection_refused), make_error_code(e::host_unreachable),
      make_error_code(e::network_unreachable)};
  struct Case {
    NetPhase phase;
    NetErrorKind fallback;
    NetErrorKind kind;
    bool not_sent;
  } cases[] = {
      {NetPhase::connect, NetErrorKind::connect, NetErrorKind::connect, true},
      {NetPhase::connect, NetErrorKind::proxy, NetErrorKind::proxy, true},
      {NetPhase::send, NetErrorKind::closed, NetErrorKind::closed, true},
      {NetPhase::receive, NetErrorKind::closed, NetErrorKind::closed, false},
  };
  for (const auto& ec : refusals) {
    for (const auto& c : cases) {
      SCOPED_TRACE(ec.message() + " phase " + std::to_string(static_cast<int>(c.phase)));
      try {
        detail::raise(ec, c.fallback, "POST http://127.0.0.1:1/fapi/v1/order", c.phase);
        ADD_FAILURE() << "no throw";
      } catch (const NetError& err) {
        EXPECT_EQ(err.kind(), c.kind);
        EXPECT_EQ(err.phase(), c.phase);
        EXPECT_EQ(err.not_sent(), c.not_sent);
      }
    }
  }
  // A time-out keeps its kind in every phase.
  for (NetPhase ph : {NetPhase::connect, NetPhase::send, NetPhase::receive})
    EXPECT_EQ(detail::classify(make_error_code(e::timed_out), NetErrorKind::closed, ph), NetErrorKind::timeout);
}

TEST(MaskUrl, HidesListenKeys) {
  const std::string key = "pqia91ma19a5s61cv6a81va65sdf19v8a65a1a5s61cv6a81va65sdf19v8a65a1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://fstream.binance.com/private/ws/" + key, "wss://fstream.binance.com/private/ws/***"},
      {"ws://127.0.0.1:4000/ws/" + key + "?x=1", "ws://127.0.0.1:4000/ws/***?x=1"},
      {"websocket ws://127.0.0.1:4000/private/ws/" + key + ": connection lost: reset",
       "websocket ws://127.0.0.1:4000/private/ws/***: connection lost: reset"},
      {"DELETE https://fapi.binance.com/fapi/v1/listenKey?listenKey=" + key + " timed out",
       "DELETE https://fapi.binance.com/fapi/v1/listenKey?listenKey=*** timed out"},
      {"wss://fstream.binance.com/ws/btcusdt@kline_1m", "wss://fstream.binance.com/ws/btcusdt@kline_1m"},
      {"wss://fstream.binance.com/market/stream?streams=btcusdt@kline_1m/ethusdt@kline_1m",
       "wss://fstream.binance.com/market/stream?streams=btcusdt@kline_1m/ethusdt@kline_1m"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_url(in), out) << in;
}

TEST(CheckBaseUrl, ClearTextOnlyForLoopbackHosts) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://fapi.binance.com", true},
      {"wss://fstream.binance.com", true},
      {"http://127.0.0.1:8080", true},
      {"ws://127.0.0.1:9000/", true},
      {"http://[::1]:8080", true},
      {"HTTP://LocalHost:8080", true},
      {"ws://localhost", true},
      {"http://10.0.0.5:8080", false},
      {"http://0.0.0.0:8080", false},
      {"http://fapi.example.com", false},
      {"ws://stream.example.com/ws", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://[::ffff:10.0.0.1]:80", false},
      {"ftp://127.0.0.1/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(check_base_url(c.url, "SOME_URL")) << c.url;
      continue;
    }
    try {
      check_base_url(c.url, "SOME_URL");
      ADD_FAILURE() << "accepted " << c.url;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("SOME_URL: ", 0), 0u) << e.what();
    }
  }
  try {
    check_base_url("http://user:topsecret@10.1.1.1:80", "QUORVEL_EXCHANGE_REST_URL");
    FAIL();
  } catch (const std::invalid_argument& e) {
    const std::string w = e.what();
    EXPECT_EQ(w.find("topsecret"), std::string::npos) << w;
    EXPECT_NE(w.find("https://"), std::string::npos) << w;
    EXPECT_NE(w.find("127.0.0.1, ::1, localhost"), std::string::npos) << w;
  }
}

TEST(MaskUrl, HidesSecrets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:secret@127.0.0.1:8080", "http://user:***@127.0.0.1:8080"},
      {"http://user:secret@proxy:3128/", "http://user:***@proxy:3128/"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"https://api.telegram.org/bot123456:ABC-def/sendMessage", "https://api.telegram.org/bot***/sendMessage"},
      {"https://api.telegram.org/bot123456:ABC-def", "https://api.telegram.org/bot***"},
      {"https://api.telegram.org/file/bot123:XYZ/photos/a.jpg", "https://api.telegram.org/file/bot***/photos/a.jpg"},
      {"https://fapi.example.com/fapi/v1/order?symbol=BTCUSDT&timestamp=1&signature=abcdef",
       "https://fapi.example.com/fapi/v1/order?symbol=BTCUSDT&timestamp=1&signature=***"},
      {"https://x/y?signature=abc&z=1", "https://x/y?signature=***&z=1"},
      {"https://x/y?mysignature=abc", "https://x/y?mysignature=abc"},
      {"https://fapi.example.com/fapi/v1/ping", "https://fapi.example.com/fapi/v1/ping"},
      {"not a url /bot1:2/x", "not a url /bot***/x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_url(in), out) << in;
}

TEST(Url, ParsesAndRejects) {
  struct Case {
    std::string text, scheme, host, port, target, userinfo;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a?b=1", "http", "127.0.0.1", "8080", "/a?b=1", ""},
      {"HTTPS://Api.Example.com", "https", "api.example.com", "443", "/", ""},
      {"wss://stream.example.com:9443/ws/btcusdt@kline_1m", "wss", "stream.example.com", "9443", "/ws/btcusdt@kline_1m", ""},
      {"ws://localhost?x=1", "ws", "localhost", "80", "/?x=1", ""},
      {"http://u:p@[::1]:3128", "http", "::1", "3128", "/", "u:p"},
      {"http://h/p#frag", "http", "h", "80", "/p", ""},
  };
  for (const auto& c : cases) {
    Url u = Url::parse(c.text);
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.target, c.target) << c.text;
    EXPECT_EQ(u.userinfo, c.userinfo) << c.text;
  }
  EXPECT_EQ(Url::parse("https://a.b:443/x").origin(), "https://a.b:443");
  for (const std::string bad : {"", "no-scheme", "http://", "http://h:0/", "http://h:99999", "http://h:x1", "foo://h/"}) {
    EXPECT_THROW(Url::parse(bad), std::invalid_argument) << bad;
  }
  try {
    Url::parse("http://user:topsecret@:1");
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos) << e.what();
  }
}

TEST(UrlEncode, QueryText) {
  EXPECT_EQ(url_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(url_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(build_query({{"symbol", "BTCUSDT"}, {"q", "1 2"}}), "symbol=BTCUSDT&q=1%202");
  EXPECT_EQ(build_query({}), "");
  EXPECT_EQ(url_decode("a%20b+c%zz%4"), "a b+c%zz%4");
  EXPECT_EQ(url_decode("a+b", true), "a b");
}

}  // namespace
