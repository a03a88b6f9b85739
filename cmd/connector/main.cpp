// The connector's entry point: reads the command line, loads and rewrites the configuration,
// installs the logger, then either opens the configuration page (page mode) or serves the bridge
// until the system asks it to stop.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "actions/actions.h"
#include "cmd/connector/flags.h"
#include "cmd/connector/page.h"
#include "config/config.h"
#include "http/http.h"
#include "log/file.h"
#include "log/log.h"
#include "platform/alert.h"
#include "platform/args.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "server/server.h"

namespace rw::cmd {
namespace {

constexpr std::string_view kVersion = RINGWARD_VERSION;  // the project's version, from CMake

void writeStderr(std::string_view text) {
  (void)platform::StderrSink()->Write(text);
}

[[noreturn]] void fatal(std::string_view what, const Error& err) {
  log::Flush();  // lines logged before the failure come before its report
  writeStderr("fatal: " + std::string(what) + ": " + err.message + "\n");
  std::_Exit(1);
}

// Standard error and "connector.log" beside the configuration file, each written on its own; when
// the log file cannot be had, standard error alone. Something other than a file where the log
// should be (a folder, a FIFO that would hold every line back, a device) stops the start instead:
// it is no place for a log and nothing would say so.
void setupLogging(const std::string& path) {
  std::vector<std::unique_ptr<platform::Sink>> outputs;
  outputs.push_back(platform::StderrSink());
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty() || platform::MakeDirs(folder)) {
    auto file = log::OpenFile(folder / "connector.log");
    if (file) {
      outputs.push_back(std::move(*file));
    } else if (const auto& code = file.error().code;
               code == std::errc::invalid_argument || code == std::errc::is_a_directory) {
      fatal("open log", file.error());
    }
  }
  log::SetDefault(std::make_shared<log::Logger>(std::move(outputs)));
}

// The HTTP server, shared between the listener thread that makes it and the main thread that
// closes it; a close that comes first keeps it from ever serving.
class Listener {
 public:
  // Returns false when the server was closed before it could be installed.
  bool Install(std::unique_ptr<http::Server> s) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    server_ = std::move(s);
    return true;
  }
  http::Server* Get() {
    std::lock_guard lock(mu_);
    return server_.get();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (server_) server_->Close();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<http::Server> server_;
  bool closed_ = false;
};

void listen(Listener& listener, const config::Config& cfg, const std::string& path,
            const std::string& pageURL, http::Handler handler) {
  const log::List types = actions::Types();
  log::Info("connector started", {{"version", kVersion},
                                  {"listen", cfg.Listen},
                                  {"config", path},
                                  {"ui", pageURL},
                                  {"action_types", types}});
  auto server = http::Server::Listen(cfg.Listen, std::move(handler));
  if (!server) fatal("http server", server.error());
  if (!listener.Install(std::move(*server))) return;
  auto served = listener.Get()->Serve([](std::string_view message) {
    if (message.ends_with('\n')) message.remove_suffix(1);
    log::Info(message);
  });
  if (!served) fatal("http server", served.error());
}

// Page mode. The key never leaves this user: it goes only to a server that has proved it holds
// it already, and only through a file of this user's (never a command line). Returns when the page
// was opened; ends the process otherwise.
void openPage(const config::Config& cfg, const std::string& path) {
  constexpr std::string_view kTitle = "Ringward";
  auto opened = OpenPage(cfg, path);
  if (!opened) {
    platform::Alert(kTitle, "The configuration page was not opened: " + opened.error().message);
    fatal("open UI", opened.error());
  }
  switch (opened->how) {
    case PageOpened::How::kProven:
      break;
    case PageOpened::How::kNoAnswer:
      writeStderr("connector: no connector answers at " + opened->address +
                  "; the page opens once one runs there\n");
      break;
    case PageOpened::How::kNotOpened: {
      const std::string text =
          "The Ringward connector is not running: nothing answers at " + opened->address + ".";
      platform::Alert(kTitle, text);
      writeStderr("connector: " + text + "\n");
      log::Flush();
      std::_Exit(1);
    }
  }
}

// Start-up and then serving, on a thread of its own, so that the main thread waits for a stop
// notification from the very start: a configuration path that never ends reading, or a slow
// disk, must not keep an interrupt from being honoured. Ends the process itself in page mode and
// on a fatal error; otherwise returns once the server is closed.
void startUp(Listener& listener, const Options& opts) {
  std::string path = opts.config;
  if (path.empty()) {
    auto found = config::DefaultPath();
    if (!found) fatal("resolve config path", found.error());
    path = *found;
  }
  setupLogging(path);

  // A user without a configuration file starts from the administrator's, when there is one.
  const std::optional<std::string> seed =
      config::Missing(path) ? config::MachineDefaultPath() : std::nullopt;
  auto loaded = seed ? config::Seed(*seed) : config::Load(path);
  if (!loaded) fatal("load config", loaded.error());
  config::Config cfg = std::move(*loaded);
  if (!opts.listen.empty()) cfg.Listen = opts.listen;
  if (auto saved = config::Save(path, cfg); !saved) fatal("save config", saved.error());
  if (seed) log::Info("config seeded from machine default", {{"path", *seed}});
  actions::SetDefaultCountry(cfg.DefaultCountry);
  const std::string pageURL = "http://" + cfg.Listen + "/";

  if (opts.ui) {
    openPage(cfg, path);
    log::Flush();
    std::_Exit(0);
  }

  // Connection threads may use the bridge until the process ends: it is never destroyed.
  server::Server* bridge = server::New(cfg, path).release();
  listen(listener, cfg, path, pageURL, bridge->Handler());
}

int run(int argc, char** argv) {
  platform::LimitAllocatorPools();
  platform::BlockStopSignals();

  const std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  ParsedArgs parsed = ParseArgs(args);
  if (parsed.exitStatus >= 0) {
    writeStderr(parsed.stderrText);
    return parsed.exitStatus;
  }

  Listener listener;
  std::thread(startUp, std::ref(listener), parsed.options).detach();

  platform::WaitForStop();
  log::Info("shutting down");
  listener.Close();
  log::Flush();
  // Connection threads may still be finishing their replies; end without running destructors
  // under them.
  std::_Exit(0);
}

}  // namespace
}  // namespace rw::cmd

int main(int argc, char** argv) {
  return rw::cmd::run(argc, argv);
}
