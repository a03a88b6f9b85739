// Recent calls follow the programs that actions started to their end: the thread that waits for
// each one writes how it ended into the call's entry.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>

#include "server/testing.h"
#include "testing/wait.h"

namespace rw::server {
namespace {

class ProgramEndTest : public testing::BridgeTest {};

// Four programs run as actions of one simulated call, covering zero and nonzero statuses and death
// by signal. In the last case the shell kills itself through $$, so no exit status exists to
// report.
TEST_F(ProgramEndTest, AnEntrySaysHowEachProgramEnded) {
  const struct {
    config::ActionConfig action;
    std::string exit;  // as the entry gives it
  } cases[] = {
      {{.Name = "false", .Type = "exec", .Path = "/bin/false"}, "status 1"},
      {{.Name = "true", .Type = "exec", .Path = "/bin/true"}, "status 0"},
      {{.Name = "three", .Type = "exec", .Path = "/bin/sh", .Args = {"-c", "exit 3"}}, "status 3"},
      {{.Name = "killed", .Type = "exec", .Path = "/bin/sh", .Args = {"-c", "kill -KILL $$"}},
       "signal " + std::to_string(SIGKILL)},
  };
  config::Config cfg = config::Default().value();
  // Starts from an empty list, so that the entry's actions line up by index with cases.
  cfg.Actions.emplace();
  for (const auto& c : cases) cfg.Actions->push_back(c.action);
  startWith(cfg);
  const std::pair<std::string, std::string> key = {"Authorization", "Bearer " + cfg.Secret};
  ASSERT_EQ(fetch("POST", "/api/test", {key, {"Content-Type", "application/json"}}, "{}").status,
            204);

  nlohmann::json actions;
  // The reply to the POST does not wait for the programs to end, so the list is read again until
  // the exits have come in.
  const bool ended = rw::testing::WaitUntil([&] {
    const auto r = fetch("GET", "/api/calls", {key});
    actions = nlohmann::json::parse(r.body, nullptr, false)["calls"][0]["actions"];
    for (const auto& a : actions) {
      if (!a.contains("exit")) return false;
    }
    // Without the size check an empty list would pass the loop above and end the wait too early.
    return actions.size() == std::size(cases);
  });
  ASSERT_TRUE(ended) << actions.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(actions[i]["action"], cases[i].action.Name);
    EXPECT_EQ(actions[i]["result"], "ran") << cases[i].action.Name;
    EXPECT_EQ(actions[i]["exit"], cases[i].exit) << cases[i].action.Name;
  }
}

}  // namespace
}  // namespace rw::server
