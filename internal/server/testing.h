// Tests only: a bridge server on an ephemeral loopback port, serving from a thread of its own,
// with a temporary configuration folder, and an action type "test-record" whose runner records
// every call it is handed. The test's thread starts, fetches and stops; the recorder runs on the
// server's connection threads, so callsMu guards calls.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/actions.h"
#include "log/capture.h"
#include "server/server.h"
#include "testing/files.h"
#include "testing/http.h"

namespace rw::server::testing {

inline std::mutex callsMu;
inline std::vector<call::Call> calls;
inline const bool registered =
    (actions::Register(
         "test-record",
         [](call::Call c, config::ActionConfig a) -> Result<std::string> {
           std::lock_guard lock(callsMu);
           calls.push_back(std::move(c));
           if (a.Path == "fail") {
             return Fail(
                 Error("recorder " + a.Name + " failed").As("start_failed", {{"program", a.Name}}));
           }
           return "recorded " + calls.back().Number;
         }),
     true);

inline std::vector<call::Call> TakeCalls() {
  std::lock_guard lock(callsMu);
  return std::exchange(calls, {});
}

inline config::ActionConfig Recorder(std::string name = "rec") {
  return {.Name = std::move(name), .Type = "test-record"};
}

class BridgeTest : public ::testing::Test {
 protected:
  ~BridgeTest() override { stop(); }

  void startWith(config::Config cfg, About about = {}) {
    stop();
    bridge_ = std::make_unique<Server>(std::move(cfg), configPath(), std::move(about));
    auto listened = http::Server::Listen("127.0.0.1:0", bridge_->Handler());
    ASSERT_TRUE(listened.has_value()) << listened.error().message;
    http_ = std::move(*listened);
    port_ = http_->Port();
    serving_ = std::thread([this] { (void)http_->Serve(); });
    TakeCalls();
  }
  // The default configuration with the given origins and one recording action.
  void start(std::vector<std::string> allowedOrigins = {}) {
    config::Config cfg = config::Default().value();
    cfg.AllowedOrigins = std::move(allowedOrigins);
    cfg.Actions = std::vector<config::ActionConfig>{Recorder()};
    startWith(std::move(cfg));
  }
  void stop() {
    if (http_) http_->Close();
    if (serving_.joinable()) serving_.join();
    http_.reset();
  }

  std::string configPath() const { return (dir_ / "cfg" / "config.json").string(); }
  rw::testing::Reply fetch(const std::string& method, const std::string& target,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           const std::string& body = "") {
    return rw::testing::Fetch(port_, method, target, std::move(headers), body);
  }

  rw::testing::TempDir temp_{std::string("bridge-") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  const std::filesystem::path dir_ = temp_.root();
  log::Capture logs_;
  std::unique_ptr<Server> bridge_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
  std::uint16_t port_ = 0;
};

}  // namespace rw::server::testing
