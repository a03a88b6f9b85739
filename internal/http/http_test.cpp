#include "http/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/http.h"
#include "testing/wait.h"

namespace rw::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Upper bound on any single wait, so that a broken server fails a test instead of hanging it.
constexpr auto kWait = 10s;

using ReportFn = std::function<void(std::string_view)>;
using rw::testing::Reply;
// A raw HTTP client over one connection: it sends exactly the bytes it is given and parses what
// comes back.
using Client = rw::testing::Conn;

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

std::string Post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string Chunked(std::string_view body, std::size_t chunk) {
  std::string out;
  char size[32];
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    const auto piece = body.substr(i, chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

void ExpectPlainError(const Reply& r, int status) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(r.body.starts_with(std::to_string(status) + " ")) << r.body;
  EXPECT_TRUE(r.body.ends_with("\n")) << r.body;
}

// Runs f on a thread of its own and gives it kWait to finish; a server that does not stop must
// fail the run, not hang it.
void WithinWait(const std::function<void()>& f, const char* what) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread t([&] {
    f();
    done.set_value();
  });
  if (finished.wait_for(kWait) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish in time\n", what);
    std::abort();
  }
  t.join();
}

// A server serving on a thread of its own. Destroying it stops the server and checks that Serve
// returned success.
class Running {
 public:
  explicit Running(std::unique_ptr<Server> server, ReportFn report = {})
      : server_(std::move(server)) {
    served_ = std::async(std::launch::async,
                         [s = server_.get(), r = std::move(report)] { return s->Serve(r); });
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (!server_) return;
    auto r = Stop();
    EXPECT_TRUE(r.has_value()) << r.error().message;
  }

  Server& server() { return *server_; }
  std::uint16_t Port() const { return server_->Port(); }

  // Whether Serve has returned, waiting for it up to kWait.
  bool Returned() { return served_.wait_for(kWait) == std::future_status::ready; }

  // Stops the server, by Close or else by its destructor alone, and returns what Serve returned.
  Result<> Stop(bool close = true) {
    WithinWait(
        [&] {
          if (close) server_->Close();
          if (close) served_.wait();
          server_.reset();  // also waits for the connection threads
          served_.wait();
        },
        "stopping the server");
    return served_.get();
  }

 private:
  std::unique_ptr<Server> server_;
  std::future<Result<>> served_;
};

std::unique_ptr<Server> MustListen(std::string_view address, Handler handler, Limits limits = {}) {
  auto s = Server::Listen(address, std::move(handler), limits);
  if (!s) ADD_FAILURE() << address << ": " << s.error().message;
  return s ? std::move(*s) : nullptr;
}

// Serves on 127.0.0.1 with an ephemeral port and records what the handler saw and what the server
// reported.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler = {}, Limits limits = {}) {
    auto s = MustListen("127.0.0.1:0", handler ? std::move(handler) : Echo(), limits);
    ASSERT_TRUE(s);
    run_.emplace(std::move(s), [this](std::string_view m) {
      {
        std::lock_guard lock(mu_);
        reports_.emplace_back(m);
      }
      reported_.notify_all();
    });
  }

  // Whether the server reports a message holding text, waiting for it up to kWait.
  bool AwaitReport(std::string_view text) {
    std::unique_lock lock(mu_);
    return reported_.wait_for(lock, kWait, [&] {
      return std::any_of(reports_.begin(), reports_.end(),
                         [&](const std::string& r) { return r.find(text) != std::string::npos; });
    });
  }

  void TearDown() override { run_.reset(); }

  std::uint16_t Port() const { return run_->Port(); }

  // Records every request; answers 200 with the request body and, in headers, what the handler
  // saw. The path "/close" asks for the connection to be closed.
  Handler Echo() {
    return [this](const Request& req, Response& w) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      w.Set("X-Path", req.path);
      w.Set("X-Query", req.query);
      w.Set("X-Too-Large", req.body_too_large ? "1" : "0");
      if (req.path == "/close") w.Set("Connection", "close");
      w.body = req.body;
    };
  }

  std::vector<Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void ForgetSeen() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  std::mutex mu_;
  std::condition_variable reported_;
  std::vector<Request> seen_;
  std::vector<std::string> reports_;
  std::optional<Running> run_;  // last: stopped before the records above go
};

// Lets handlers wait for each other; shared with them so that it outlives every handler thread.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
};

// --- One connection -----------------------------------------------------------------------------

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start();
  Client c(Port());
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 5; ++i) {
    const std::string path = "/r" + std::to_string(i);
    auto r = c.RoundTrip(i % 2 ? Post(path, "body " + path)
                               : Get(path + "?n=" + path, "X-Pad: \t padded value \t\r\n"));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("X-Path"), path);
    EXPECT_EQ(r->body, i % 2 ? "body " + path : "");
  }
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.remote, "127.0.0.1:" + std::to_string(c.LocalPort()));
  }
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].query, "n=/r0");
  EXPECT_EQ(seen[0].Header("X-Pad"), "padded value");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].Header("content-length"), "8");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  Client c(Port());
  ASSERT_TRUE(c.Send(Get("/one") + Post("/two", "2nd") + Get("/three")));
  const std::pair<std::string, std::string> want[] = {
      {"/one", ""}, {"/two", "2nd"}, {"/three", ""}};
  for (const auto& [path, body] : want) {
    auto r = c.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->header("X-Path"), path);
    EXPECT_EQ(r->body, body);
  }
}

TEST_F(HttpServerTest, ChunkedBodyArrivesWhole) {
  Start();
  Client c(Port());
  const std::string body = Pattern(100000);
  std::string req =
      "POST /up HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 7777);
  // A chunk extension and a trailer field, both of which a client may send.
  req.insert(req.find("\r\n", req.find("\r\n\r\n") + 4), ";name=value");
  req.replace(req.size() - 2, 2, "X-Trailer: t\r\n\r\n");
  auto r = c.RoundTrip(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, body);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_FALSE(Seen()[0].HasHeader("X-Trailer"));
  EXPECT_FALSE(Seen()[0].body_too_large);
  auto again = c.RoundTrip(Get("/after"));  // the framing of the next request is intact
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header("X-Path"), "/after");
}

TEST_F(HttpServerTest, ExpectContinueGetsInterimReplyBeforeTheBodyIsRead) {
  Start();
  Client c(Port());
  ASSERT_TRUE(
      c.Send("PUT /e HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  EXPECT_TRUE(Seen().empty());
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(HttpServerTest, HeadCarriesTheHeadersOfGetWithoutBody) {
  Start([](const Request& req, Response& w) {
    w.Set("Content-Type", "text/html");
    if (req.path == "/sized") {
      w.Set("Content-Length", "1234");  // a HEAD handler may state a length without a body
      return;
    }
    w.body = req.path == "/big" ? std::string(70000, 'x') : "hello world";
  });
  Client c(Port());
  auto head = c.RoundTrip("HEAD / HTTP/1.1\r\nHost: test\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "11");
  EXPECT_EQ(head->header("Content-Type"), "text/html");
  head = c.RoundTrip("HEAD /big HTTP/1.1\r\nHost: test\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "70000");
  head = c.RoundTrip("HEAD /sized HTTP/1.1\r\nHost: test\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "1234");
  auto sized = c.RoundTrip(Get("/sized"));  // but a GET reply must announce what it sends
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->header("Content-Length"), "0");
  // Body bytes after a HEAD reply would be read here as the start of this reply.
  auto get = c.RoundTrip(Get("/"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello world");
}

TEST_F(HttpServerTest, EveryReplyCarriesDateAndFraming) {
  Start([](const Request& req, Response& w) {
    if (req.path == "/nc") {
      w.status = 204;
      w.body = "dropped";
    } else if (req.path == "/err") {
      Error(w, 404, "404 page not found");
    } else {
      w.body = "ok";
    }
  });
  Client c(Port());
  const std::regex date(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
      R"(\d{4} \d{2}:\d{2}:\d{2} GMT)");
  for (const char* path : {"/", "/nc", "/err", "/"}) {
    auto r = c.RoundTrip(Get(path));
    ASSERT_TRUE(r) << path;
    EXPECT_TRUE(std::regex_match(std::string(r->header("Date")), date))
        << path << ": " << r->header("Date");
    if (std::string_view(path) == "/nc") {
      EXPECT_EQ(r->status, 204);
      EXPECT_EQ(r->count("Content-Length"), 0u);
      EXPECT_EQ(r->body, "");
    } else {
      EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size())) << path;
    }
  }
}

TEST_F(HttpServerTest, FramingHeadersAreTheServers) {
  Start([](const Request&, Response& w) {
    w.headers = {{"Content-Length", "999"},
                 {"Transfer-Encoding", "chunked"},
                 {"X-Split", "a\r\nX-Injected: 1"},
                 {"Bad Name", "v"},
                 {"Date", "Tue, 01 Jan 2030 00:00:00 GMT"}};
    w.body = "abc";
  });
  Client c(Port());
  for (int i = 0; i < 2; ++i) {
    auto r = c.RoundTrip(Get("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abc");
    EXPECT_EQ(r->header("Content-Length"), "3");
    EXPECT_EQ(r->count("Transfer-Encoding"), 0u);
    EXPECT_EQ(r->count("X-Injected"), 0u);
    EXPECT_EQ(r->header("X-Split"), "a  X-Injected: 1");
    EXPECT_EQ(r->count("Date"), 1u);
    EXPECT_EQ(r->header("Date"), "Tue, 01 Jan 2030 00:00:00 GMT");
  }
}

TEST_F(HttpServerTest, ConnectionIsKeptOrClosedAsAsked) {
  Start();
  struct Case {
    std::string request;
    bool closes;
    std::string connection;  // expected Connection header of the reply
  };
  const Case cases[] = {
      {Get("/"), false, ""},
      {"GET / HTTP/1.0\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      {Get("/", "Connection: close\r\n"), true, "close"},
      {Get("/", "Connection: keep-alive, Close\r\n"), true, "close"},
      {Get("/close"), true, "close"},
  };
  for (const auto& c : cases) {
    Client client(Port());
    auto r = client.RoundTrip(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->header("Connection"), c.connection) << c.request;
    if (c.closes) {
      EXPECT_TRUE(client.SeesEof()) << c.request;
    } else {
      auto next = client.RoundTrip(c.request);
      ASSERT_TRUE(next) << c.request;
      EXPECT_EQ(next->status, 200) << c.request;
    }
  }
}

TEST_F(HttpServerTest, MalformedRequestsAreRejectedAndTheConnectionClosed) {
  Start();
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost test\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"GET relative/path HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: test\r\nContent-Length: nope\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
      {"GET / HTTP/x.1\r\nHost: test\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: test\r\n\r\n", 505},
      {"PUT / HTTP/1.1\r\nHost: test\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    Client client(Port());
    // A well-formed request behind the bad one must not be answered.
    auto r = client.RoundTrip(c.request + Get("/next"));
    ASSERT_TRUE(r) << c.request;
    ExpectPlainError(*r, c.status);
    EXPECT_EQ(r->header("Connection"), "close") << c.request;
    EXPECT_TRUE(client.SeesEof()) << c.request;
  }
  EXPECT_TRUE(Seen().empty());
}

TEST_F(HttpServerTest, HeaderBlocksUpToTheLimitAreAccepted) {
  Start();
  {
    Client c(Port());
    std::string fill;
    for (int i = 0; i < 60; ++i)
      fill += "X-Fill-" + std::to_string(i) + ": " + Pattern(1000) + "\r\n";
    auto r = c.RoundTrip(Get("/big", fill));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(Seen().size(), 1u);
    EXPECT_EQ(Seen()[0].headers.size(), 61u);
    EXPECT_EQ(Seen()[0].Header("x-fill-59"), Pattern(1000));
  }
  // A head of many short fields holds more memory than its bytes: the count is bounded too.
  for (const auto& [n, status] : {std::pair{kMaxHeaderFields - 1, 200}, {kMaxHeaderFields, 431}}) {
    Client c(Port());
    std::string fill;
    for (std::size_t i = 0; i < n; ++i) fill += "X-" + std::to_string(i) + ": v\r\n";
    auto r = c.RoundTrip(Get("/many", fill));  // and its Host field
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->status, status) << n;
  }
  EXPECT_EQ(Seen().size(), 2u);
  ForgetSeen();
  {
    Client c(Port());
    auto r = c.RoundTrip(Get("/huge", "X-Huge: " + Pattern(kMaxHeaderBytes) + "\r\n"));
    ASSERT_TRUE(r);
    ExpectPlainError(*r, 431);
    EXPECT_TRUE(c.SeesEof());
  }
  EXPECT_TRUE(Seen().empty()) << "no refused head reaches the handler";
}

TEST_F(HttpServerTest, BodiesAreCappedWithoutLosingTheReply) {
  Start();
  struct Case {
    std::string name;
    std::string request;
    bool too_large;
  };
  const std::string at_cap = Pattern(kMaxBody);
  const std::string over_cap = Pattern(kMaxBody + 1);
  const std::string chunked =
      "POST /c HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"length at the cap", Post("/l", at_cap), false},
      {"length over the cap", Post("/l", over_cap), true},
      {"chunked at the cap", chunked + Chunked(at_cap, 1 << 20), false},
      {"chunked over the cap", chunked + Chunked(over_cap, 1 << 20), true},
  };
  for (const auto& c : cases) {
    ForgetSeen();
    Client client(Port());
    auto r = client.RoundTrip(c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    const auto seen = Seen();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].body_too_large, c.too_large) << c.name;
    if (c.too_large) {
      EXPECT_TRUE(seen[0].body.empty()) << c.name;
      EXPECT_EQ(r->header("Connection"), "close") << c.name;
      EXPECT_TRUE(client.SeesEof()) << c.name;
    } else {
      EXPECT_TRUE(r->body == at_cap) << c.name << ": " << r->body.size() << " bytes";
      auto next = client.RoundTrip(Get("/next"));
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->header("X-Path"), "/next") << c.name;
    }
  }
}

TEST_F(HttpServerTest, OversizedBodyAnnouncedWithExpectIsRefusedWithoutContinue) {
  Start();
  Client c(Port());
  auto r =
      c.RoundTrip("POST /x HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: " +
                  std::to_string(kMaxBody + 1) + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // the final reply, not 100 Continue
  EXPECT_EQ(r->header("X-Too-Large"), "1");
  EXPECT_TRUE(c.SeesEof());
}

TEST_F(HttpServerTest, AbsoluteFormAndPercentEncodedTargets) {
  Start();
  Client c(Port());
  const std::string targets[] = {"http://example.com:8080/a%2Fb+c%20d?x=%2F&y", "/p%41th?q=+",
                                 "//call?n=1"};
  for (const auto& t : targets) ASSERT_TRUE(c.RoundTrip(Get(t))) << t;
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, targets[0]);
  EXPECT_EQ(seen[0].path, "/a/b+c d");
  EXPECT_EQ(seen[0].query, "x=%2F&y");
  EXPECT_EQ(seen[1].path, "/pAth");
  EXPECT_EQ(seen[1].query, "q=+");
  EXPECT_EQ(seen[2].path, "//call");
}

TEST_F(HttpServerTest, HandlerFailureBecomes500AndIsReported) {
  Start([](const Request& req, Response& w) {
    w.Set("X-Partial", "1");
    if (req.path == "/boom") throw std::runtime_error("boom");
    if (req.path == "/int") throw 42;
    if (req.path == "/status") w.status = 42;
    w.body = "fine";
  });
  Client c(Port());
  for (const char* path : {"/boom", "/int", "/status"}) {
    auto r = c.RoundTrip(Get(path));
    ASSERT_TRUE(r) << path;
    ExpectPlainError(*r, 500);
    EXPECT_EQ(r->count("X-Partial"), 0u) << path;
  }
  auto r = c.RoundTrip(Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  const std::string remote = "127.0.0.1:" + std::to_string(c.LocalPort());
  for (const auto& report : reports) EXPECT_NE(report.find(remote), std::string::npos) << report;
  EXPECT_NE(reports[0].find("boom"), std::string::npos) << reports[0];
  EXPECT_NE(reports[2].find("42"), std::string::npos) << reports[2];
}

// --- Many connections, shutdown ------------------------------------------------------------------

TEST_F(HttpServerTest, ConnectionsAreServedAtTheSameTime) {
  constexpr int kClients = 50;
  auto gate = std::make_shared<Gate>();
  // Each handler waits until all of them are running; served one at a time, none would see that.
  Start([gate](const Request&, Response& w) {
    std::unique_lock lock(gate->m);
    ++gate->inside;
    gate->cv.notify_all();
    const bool together = gate->cv.wait_for(lock, kWait, [&] { return gate->inside >= kClients; });
    w.body = together ? "together" : "alone";
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(Port()));
    ASSERT_TRUE(clients.back()->Connected()) << i;
    ASSERT_TRUE(clients.back()->Send(Get("/" + std::to_string(i)))) << i;
  }
  for (int i = 0; i < kClients; ++i) {
    auto r = clients[i]->Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "together") << i;
  }
}

TEST_F(HttpServerTest, CloseCutsEveryConnectionAtOnce) {
  auto gate = std::make_shared<Gate>();
  Start([gate](const Request& req, Response& w) {
    if (req.path == "/block") {
      std::unique_lock lock(gate->m);
      ++gate->inside;
      gate->cv.notify_all();
      gate->cv.wait_for(lock, kWait, [&] { return gate->open; });
    }
    w.body = "ok";
  });
  Client idle(Port()), partial(Port()), busy(Port());
  ASSERT_TRUE(idle.RoundTrip(Get("/")));
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHo"));
  ASSERT_TRUE(busy.Send(Get("/block")));
  {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, kWait, [&] { return gate->inside == 1; }));
  }

  run_->server().Close();
  EXPECT_TRUE(idle.SeesEof());
  EXPECT_TRUE(partial.SeesEof());
  EXPECT_TRUE(busy.SeesEof());  // while its handler is still running
  EXPECT_TRUE(run_->Returned());
  EXPECT_FALSE(Client(Port()).Connected());
  run_->server().Close();  // a second Close is harmless

  {
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
}

// --- Limits
// ---------------------------------------------------------------------------------------

TEST_F(HttpServerTest, SlowAndIdleConnectionsAreClosedOnTime) {
  Limits limits;
  limits.head_timeout = 300ms;
  limits.body_timeout = 500ms;
  limits.idle_timeout = 1500ms;
  Start({}, limits);
  struct Case {
    std::string name;
    std::string served;  // a request answered first, on the same connection
    std::string sent;    // then these bytes, and nothing more
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"nothing sent", "", "", limits.head_timeout},
      {"head cut short", "", "GET / HTTP/1.1\r\nHost: test\r\nX-Slow: ", limits.head_timeout},
      {"body cut short", "", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc",
       limits.body_timeout},
      {"idle after a reply", Get("/first"), "", limits.idle_timeout},
      {"next head cut short", Get("/first"), "GET / HTTP/1.1\r\n", limits.head_timeout},
  };
  for (const auto& c : cases) {
    // The time runs from the accept for a first request, from the reply for an idle connection,
    // and from the first byte for a later request.
    auto from = std::chrono::steady_clock::now();
    Client client(Port());
    ASSERT_TRUE(client.Connected()) << c.name;
    if (!c.served.empty()) {
      from = std::chrono::steady_clock::now();
      ASSERT_TRUE(client.RoundTrip(c.served)) << c.name;
      if (!c.sent.empty()) from = std::chrono::steady_clock::now();
    }
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.Send(c.sent)) << c.name;
    }
    EXPECT_TRUE(client.SeesEof()) << c.name;  // no reply either
    EXPECT_GE(std::chrono::steady_clock::now() - from, c.timeout) << c.name;
  }
  EXPECT_EQ(Seen().size(), 2u);  // the two requests served first, and only those

  // Idle for longer than a head may take, but not than a kept-alive connection may wait.
  Client kept(Port());
  ASSERT_TRUE(kept.RoundTrip(Get("/1")));
  std::this_thread::sleep_for(2 * limits.head_timeout);
  auto r = kept.RoundTrip(Get("/2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("X-Path"), "/2");
}

// At the limit a new connection is served at once: the connection idle longest between requests
// makes room, then any other that keeps the server waiting on its client, oldest first. A client
// that holds the most connections allowed cannot keep the next one out.
TEST_F(HttpServerTest, AtTheLimitTheConnectionIdleLongestMakesRoom) {
  Limits limits;
  limits.max_connections = 3;
  Start({}, limits);
  // A client has its reply a moment before the server's thread counts its connection idle: each
  // step waits for that, so that the order of idleness is the order of the steps.
  const auto idle = [&](std::size_t n) {
    return rw::testing::WaitUntil([&] { return run_->server().IdleConnections() == n; });
  };
  auto first = std::make_unique<Client>(Port());
  ASSERT_TRUE(first->RoundTrip(Get("/first")));
  ASSERT_TRUE(idle(1));
  Client silent(Port());  // connected before the second, but never sent anything
  ASSERT_TRUE(silent.Connected());
  auto second = std::make_unique<Client>(Port());
  ASSERT_TRUE(second->RoundTrip(Get("/second")));
  ASSERT_TRUE(idle(2));
  ASSERT_TRUE(first->RoundTrip(Get("/first-again")));  // now idle for less time than second
  ASSERT_TRUE(idle(2));
  // Each newcomer is served, and one that waits makes room for it.
  Client third(Port());
  auto r = third.RoundTrip(Get("/third"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("X-Path"), "/third");
  EXPECT_TRUE(second->SeesEof()) << "idle longest between requests";
  EXPECT_TRUE(
      AwaitReport("http: 3 connections open, the most allowed; the one that waited "
                  "longest on its client was closed to make room"));
  ASSERT_TRUE(idle(2));
  Client fourth(Port());
  ASSERT_TRUE(fourth.RoundTrip(Get("/fourth")));
  EXPECT_TRUE(first->SeesEof());
  ASSERT_TRUE(idle(2));
  Client fifth(Port());
  ASSERT_TRUE(fifth.RoundTrip(Get("/fifth")));
  EXPECT_TRUE(third.SeesEof()) << "between requests goes before a silent connection";
  ASSERT_TRUE(idle(2));
  // Once only clients in the middle of a request are left, the one that waited longest goes.
  ASSERT_TRUE(fourth.Send("GET /half HTTP/1.1\r\n"));
  ASSERT_TRUE(fifth.Send("GET /half HTTP/1.1\r\n"));
  ASSERT_TRUE(idle(0));
  Client sixth(Port());
  ASSERT_TRUE(sixth.RoundTrip(Get("/sixth")));
  EXPECT_TRUE(silent.SeesEof());
}

// Connections whose handlers are running are never cut to make room: past the limit, new
// connections wait in the listen queue until one ends or waits on its client.
TEST_F(HttpServerTest, ConnectionsOverALimitOfBusyOnesWaitUntilOneEnds) {
  Limits limits;
  limits.max_connections = 2;
  auto gate = std::make_shared<Gate>();
  Start(
      [gate](const Request& req, Response& w) {
        if (req.path == "/busy") {
          std::unique_lock lock(gate->m);
          ++gate->inside;
          gate->cv.notify_all();
          gate->cv.wait_for(lock, kWait, [&] { return gate->open; });
        }
        w.Set("X-Path", req.path);
      },
      limits);
  EXPECT_EQ(run_->server().MaxConnections(), 2u);
  // The limit and one more are taken; a connection beyond waits, unaccepted.
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 1; i <= 3; ++i) {
    busy.push_back(std::make_unique<Client>(Port()));
    ASSERT_TRUE(busy.back()->Send(Get("/busy")));
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, kWait, [&] { return gate->inside == i; }));
  }
  ASSERT_TRUE(AwaitReport("http: 2 connections open, the most allowed; more wait to be accepted"));
  Client waiting(Port());
  ASSERT_TRUE(waiting.Connected());
  ASSERT_TRUE(waiting.Send(Get("/waiting")));
  {
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  auto r = waiting.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("X-Path"), "/waiting");
  for (auto& c : busy) EXPECT_TRUE(c->Read());
}

// While three quarters of the limit are in use, connections idle between requests are closed
// after a few seconds instead of the usual idle time, the oldest first, until fewer are open.
TEST_F(HttpServerTest, NearTheLimitIdleConnectionsAreDrainedEarly) {
  Limits limits;
  limits.max_connections = 4;
  Start({}, limits);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(Port()));
    ASSERT_TRUE(idle.back()->RoundTrip(Get("/idle")));
  }
  EXPECT_TRUE(idle.front()->SeesEof(std::chrono::seconds(15)));
  EXPECT_TRUE(idle.back()->RoundTrip(Get("/still-open"))) << "below the mark, the rest stay";
}

TEST_F(HttpServerTest, LargeBodiesWaitForMemoryThatOthersHold) {
  Limits limits;
  limits.body_memory = 300 * 1024;
  Start({}, limits);
  const std::string body = Pattern(200 * 1024);
  const std::string post = Post("/", body);
  // Two bodies of 200 KiB, each but its last byte: one of them holds 200 KiB of the 300, the other
  // waits for its share, unread, and says so.
  Client first(Port()), second(Port());
  for (auto* c : {&first, &second}) {
    ASSERT_TRUE(c->Send(std::string_view(post).substr(0, post.size() - 1)));
  }
  ASSERT_TRUE(AwaitReport("waits for memory that other requests hold"));
  EXPECT_TRUE(Seen().empty());
  for (auto* c : {&first, &second}) ASSERT_TRUE(c->Send(post.substr(post.size() - 1)));
  for (auto* c : {&first, &second}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == body) << r->body.size();
  }
  EXPECT_EQ(Seen().size(), 2u);

  // A body larger than all the memory there is ends its connection unread.
  Client huge(Port());
  huge.Send(Post("/huge", Pattern(400 * 1024)));  // the server may close before it is all sent
  EXPECT_TRUE(huge.SeesEof());
  EXPECT_EQ(Seen().size(), 2u);
}

TEST(HttpServerLifecycle, StartAndStopRepeatedly) {
  for (int i = 0; i < 20; ++i) {
    auto s = MustListen("127.0.0.1:0", [](const Request&, Response& w) { w.body = "x"; });
    ASSERT_TRUE(s);
    Running run(std::move(s));
    Client c(run.Port());
    auto r = c.RoundTrip(Get("/"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "x");
    // Every other round the destructor alone closes the server.
    auto stopped = run.Stop(/*close=*/i % 2 == 0);
    EXPECT_TRUE(stopped.has_value()) << i << ": " << stopped.error().message;
    EXPECT_TRUE(c.SeesEof()) << i;
  }
}

TEST(HttpServerLifecycle, ServeAfterCloseReturnsAtOnce) {
  auto s = MustListen("127.0.0.1:0", [](const Request&, Response&) {});
  ASSERT_TRUE(s);
  s->Close();
  EXPECT_TRUE(s->Serve().has_value());
}

// --- Listening ----------------------------------------------------------------------------------

TEST(Listen, SecondListenOnABoundPortFails) {
  auto first = Server::Listen("127.0.0.1:0", [](const Request&, Response&) {});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string port = std::to_string((*first)->Port());
  for (const auto& address : {"127.0.0.1:" + port, ":" + port}) {
    auto second = Server::Listen(address, [](const Request&, Response&) {});
    ASSERT_FALSE(second.has_value()) << address;
    EXPECT_TRUE(second.error().message.starts_with("listen tcp " + address + ": bind: "))
        << second.error().message;
    EXPECT_EQ(second.error().code, std::errc::address_in_use) << second.error().message;
  }
}

TEST(Listen, RejectsBadAddresses) {
  struct Case {
    std::string address;
    std::string fault;
  };
  const Case cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:http", "invalid port"},
      {"127.0.0.1:65536", "invalid port"},
      {"127.0.0.1:-1", "invalid port"},
      {"[::1:80", "missing ']' in address"},
      {"::1:80", "too many colons in address"},
      {"[::1]80", "missing port in address"},
      {"a]b:80", "unexpected ']' in address"},
      {"192.0.2.1:0", "bind: "},  // a documentation address that no interface has
  };
  for (const auto& c : cases) {
    auto s = Server::Listen(c.address, [](const Request&, Response&) {});
    ASSERT_FALSE(s.has_value()) << c.address;
    const auto& msg = s.error().message;
    EXPECT_TRUE(msg.starts_with("listen tcp " + c.address + ": ")) << msg;
    EXPECT_NE(msg.find(c.fault), std::string::npos) << msg;
  }
}

bool HaveIPv6Loopback() {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

TEST(Listen, AcceptsEveryAddressForm) {
  struct Case {
    std::string address;
    std::string connect;  // where the client connects
    std::string remote;   // the client's address as the handler sees it
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:", "127.0.0.1", "127.0.0.1"},
      {"localhost:0", "127.0.0.1", "127.0.0.1"},
      {":0", "127.0.0.1", "127.0.0.1"},
      {"[::1]:0", "::1", "[::1]"},
      {":0", "::1", "[::1]"},
  };
  const bool v6 = HaveIPv6Loopback();
  for (const auto& c : cases) {
    if (c.connect == "::1" && !v6) continue;
    auto remote = std::make_shared<std::string>();
    auto mu = std::make_shared<std::mutex>();
    auto s = MustListen(c.address, [remote, mu](const Request& req, Response&) {
      std::lock_guard lock(*mu);
      *remote = req.remote;
    });
    if (!s) continue;
    EXPECT_NE(s->Port(), 0) << c.address;
    Running run(std::move(s));
    Client client(run.Port(), c.connect);
    EXPECT_TRUE(client.Connected()) << c.address << " via " << c.connect;
    EXPECT_TRUE(client.RoundTrip(Get("/"))) << c.address;
    std::lock_guard lock(*mu);
    EXPECT_EQ(*remote, c.remote + ":" + std::to_string(client.LocalPort())) << c.address;
  }
}

// Where a client on this machine finds a server: never a name that a lookup could send elsewhere.
TEST(Client, LocalAddressIsAnIPLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:8787", "127.0.0.1:8787"}, {"localhost:8787", "127.0.0.1:8787"},
      {":8787", "127.0.0.1:8787"},          {"0.0.0.0:9", "127.0.0.1:9"},
      {"[::]:8787", "[::1]:8787"},          {"[::1]:8787", "[::1]:8787"},
      {"127.0.0.2:1", "127.0.0.2:1"},
  };
  for (const auto& [listen, want] : cases) {
    auto got = LocalAddress(listen);
    ASSERT_TRUE(got.has_value()) << listen << ": " << got.error().message;
    EXPECT_EQ(*got, want) << listen;
  }
  EXPECT_FALSE(LocalAddress("127.0.0.1").has_value());
}

// The request that page mode makes tells nothing answering from something answering wrongly.
TEST(Client, GetTellsNothingAnsweringFromAWrongAnswer) {
  const std::string free = "127.0.0.1:" + std::to_string(rw::testing::FreePort());
  auto refused = http::Get(free, "/x", std::chrono::seconds(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, std::errc::connection_refused) << refused.error().message;

  // Accepted, never answered: a time-out, which is not "nothing answers".
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto mute = http::Get("127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "/x",
                        std::chrono::milliseconds(300));
  ASSERT_FALSE(mute.has_value());
  EXPECT_EQ(mute.error().code, std::errc::timed_out) << mute.error().message;

  auto server = MustListen("127.0.0.1:0", [](const Request& req, Response& w) {
    w.status = 201;
    w.body = req.path + " " + req.query + " " + std::string(req.Header("Host")) + " " + req.local;
  });
  ASSERT_TRUE(server);
  std::thread serving([&] { (void)server->Serve(); });
  const std::string at = "127.0.0.1:" + std::to_string(server->Port());
  auto ok = http::Get(at, "/p?q=1", std::chrono::seconds(5));
  server->Close();
  serving.join();
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 201);
  EXPECT_EQ(ok->body, "/p q=1 " + at + " " + at);
}

// Requests made one after the other on one ClientConn go over one connection: what a later one
// learns comes from the server that answered the first.
TEST(Client, ConnRequestsShareTheirConnection) {
  auto server = MustListen("127.0.0.1:0", [](const Request& req, Response& w) {
    w.body = req.method + " " + req.remote + " " + std::string(req.Header("Authorization")) + " " +
             req.body;
  });
  ASSERT_TRUE(server);
  std::thread serving([&] { (void)server->Serve(); });
  auto conn =
      ClientConn::Open("127.0.0.1:" + std::to_string(server->Port()), std::chrono::seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto first = conn->Request("GET", "/a");
  auto second = conn->Request("POST", "/b", {{"Authorization", "Bearer k"}}, "x=1");
  server->Close();
  serving.join();
  ASSERT_TRUE(first && second);
  const std::string remote = first->body.substr(4, first->body.find(' ', 4) - 4);
  EXPECT_EQ(first->body, "GET " + remote + "  ");
  EXPECT_EQ(second->body, "POST " + remote + " Bearer k x=1");
  EXPECT_FALSE(conn->Request("GET", "/c")) << "the server is gone";
}

}  // namespace
}  // namespace rw::http

namespace rw::http {
namespace {

// The filter decides once per connection, before anything of it is read, at once or, when it
// asks to, once the client has sent something; what it refuses never reaches the handler.
TEST(HttpFilterTest, DecidesOncePerConnectionBeforeAnythingIsRead) {
  std::mutex mu;
  std::vector<std::string> calls;  // "early" or "heard", one per call
  std::atomic<int> handled{0};
  auto server = Server::Listen(
      "127.0.0.1:0", [&](const Request&, Response&) { ++handled; }, {},
      [&](NativeSocket, const std::string& remote, bool heard) {
        EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
        std::lock_guard lock(mu);
        calls.push_back(heard ? "heard" : "early");
        switch (calls.size()) {
          case 1:
            return Admission::Refuse(403, "forbidden: not yours");
          case 3:
            return Admission::Later();
          case 4:
            return Admission::Refuse(403, "forbidden: heard, still not yours");
          default:
            return Admission::Serve();
        }
      });
  ASSERT_TRUE(server) << server.error().message;
  Running run(std::move(*server));
  const std::string get = "GET /call?number=1 HTTP/1.1\r\nHost: x\r\n\r\n";

  Client refused(run.Port());
  auto r = refused.RoundTrip(get);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "forbidden: not yours\n");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(refused.SeesEof());

  Client served(run.Port());
  for (int i = 0; i < 3; ++i) {
    auto ok = served.RoundTrip(get);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
  EXPECT_EQ(handled, 3);

  Client later(run.Port());
  r = later.RoundTrip(get);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "forbidden: heard, still not yours\n");
  EXPECT_EQ(handled, 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"early", "early", "early", "heard"}))
      << "once per connection, not per request; again only when asked";
}

// A connection accepted elsewhere is served like one of the server's own; a server that stops
// listening keeps serving what it has.
TEST(HttpAdoptTest, ServesHandedOverConnectionsAndOutlivesItsListener) {
  auto adopting = Server::Make([](const Request& req, Response& w) { w.Set("X-Path", req.path); });
  ASSERT_TRUE(adopting) << adopting.error().message;
  Running run(std::move(*adopting));
  EXPECT_EQ(run.Port(), 0);

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Client client(acceptor.local_endpoint().port());
  ASSERT_TRUE(client.Connected());
  tcp::socket accepted = acceptor.accept();
  error_code ec;
  const auto native = accepted.release(ec);
  if (ec) GTEST_SKIP() << "this system cannot take a socket out of Asio: " << ec.message();
  run.server().Adopt(static_cast<NativeSocket>(native));
  for (const char* path : {"/one", "/two"}) {
    auto r = client.RoundTrip(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("X-Path"), path);
  }

  auto listening = Server::Listen("127.0.0.1:0", [](const Request&, Response&) {});
  ASSERT_TRUE(listening);
  Running own(std::move(*listening));
  const std::uint16_t port = own.Port();
  Client before(port);
  ASSERT_TRUE(before.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  own.server().StopListening();
  EXPECT_TRUE(rw::testing::WaitUntil([&] { return !Client(port).Connected(); }))
      << "nothing listens any more";
  auto r = before.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r) << "the open connection is still served";
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace rw::http
