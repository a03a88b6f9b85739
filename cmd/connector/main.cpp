// The connector's entry point: reads the command line, loads and rewrites the configuration,
// installs the logger, then either opens the configuration page (page mode) or serves the bridge
// until the system asks it to stop.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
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
#include "platform/activation.h"
#include "platform/alert.h"
#include "platform/args.h"
#include "platform/files.h"
#include "platform/handover.h"
#include "platform/journal.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "router/client.h"
#include "router/protocol.h"
#include "router/registration.h"
#include "router/router.h"
#include "server/server.h"

namespace rw::cmd {
namespace {

constexpr std::string_view kVersion = RINGWARD_VERSION;  // the project's version, from CMake
// The router's name as the machine's service, and the machine's folder for its log (Windows:
// %ProgramData%\Ringward, beside the administrator's default configuration).
constexpr std::string_view kServiceName = "RingwardRouter";
constexpr std::string_view kServiceFolder = "Ringward";

// The command line as started, for a restart into a newer program.
std::vector<std::string> startArgs;

// A registration that the program before this one handed over as it restarted into this one
// (Linux): in the environment variable, "<channel> <address> <router's version>".
constexpr const char* kPassedRegistration = "RINGWARD_PASSED_REGISTRATION";
struct PassedRegistration {
  platform::Channel channel;
  std::string listen;
  std::string routerVersion;
};
std::optional<PassedRegistration> passedRegistration;
std::string passedRegistrationError;  // why the one passed cannot be used

void takePassedRegistration() {
  const auto text = platform::TakeEnvironment(kPassedRegistration);
  if (!text) return;
  const auto first = text->find(' ');
  const auto second = first == std::string::npos ? first : text->find(' ', first + 1);
  if (second == std::string::npos) {
    passedRegistrationError = "not \"<channel> <address> <version>\": " + *text;
    return;
  }
  auto channel = platform::Channel::FromPassed(text->substr(0, first));
  if (!channel) {
    passedRegistrationError = channel.error().message;
    return;
  }
  passedRegistration = PassedRegistration{
      std::move(*channel), text->substr(first + 1, second - first - 1), text->substr(second + 1)};
}

// Where a restart starts a new process (Windows), the process it replaces, in the new one's
// environment: "<process id> <router's version>".
constexpr const char* kReplacingVariable = "RINGWARD_REPLACING";
std::uint32_t replacingProcess = 0;
std::string replacingRouterVersion;

void takeReplacing() {
  const auto text = platform::TakeEnvironment(kReplacingVariable);
  if (!text) return;
  const auto blank = text->find(' ');
  const std::string pid = text->substr(0, blank);
  std::from_chars(pid.data(), pid.data() + pid.size(), replacingProcess);
  if (blank != std::string::npos) replacingRouterVersion = text->substr(blank + 1);
  if (replacingRouterVersion == "-") replacingRouterVersion.clear();
}

// How long a restart into a newer program waits for the reports in progress.
constexpr std::chrono::seconds kRestartDrainLimit{5};

// Where the default logger keeps its log file among its outputs, once setupLogging has opened one.
constexpr std::size_t kLogFileOutput = 1;
std::atomic<bool> logFileOpen{false};

void writeStderr(std::string_view text) {
  (void)platform::StderrSink()->Write(text);
}

// The log file gets the reason too, so that it never ends in "connector started" after a start
// that failed; standard error, which shows the log's lines (its warnings and errors alone under a
// service manager), says it once, as its fatal line.
[[noreturn]] void fatal(std::string_view what, const Error& err) {
  if (logFileOpen) {
    log::Default()->LogTo(kLogFileOutput, log::Level::Error, kStartFailed,
                          {{"step", what}, {"err", err}});
  }
  log::Flush();  // lines logged before the failure come before its report
  writeStderr("fatal: " + std::string(what) + ": " + err.message + "\n");
  std::_Exit(1);
}

// Standard error and the log file (folder/name), each written on its own; when the log file
// cannot be had, standard error alone. Where a service manager keeps standard error (the journal,
// which the machine's administrator reads), it gets warnings and errors alone, without callers'
// numbers and names; the log file, the user's alone, gets every line. Something other than a file
// where the log should be (a folder, a FIFO that would hold every line back, a device) stops the
// start instead: it is no place for a log and nothing would say so.
void setupLogging(const std::filesystem::path& folder, std::string_view name) {
  std::vector<log::Output> outputs;
  outputs.push_back({platform::StderrSink(), platform::StderrKeptByServiceManager()
                                                 ? log::Audience::kOthers
                                                 : log::Audience::kUser});
  if (folder.empty() || platform::MakeDirs(folder)) {
    auto file = log::OpenFile(folder / name);
    if (file) {
      outputs.push_back({std::move(*file), log::Audience::kUser});
    } else if (const auto& code = file.error().code;
               code == std::errc::invalid_argument || code == std::errc::is_a_directory) {
      fatal("open log", file.error());
    }
  }
  const bool withFile = outputs.size() > kLogFileOutput;
  log::SetDefault(std::make_shared<log::Logger>(std::move(outputs)));
  logFileOpen = withFile;
}

// What the start-up thread runs (the HTTP server, or the router), shared with the main thread
// that closes it; a close that comes first keeps it from ever running.
template <class T>
class Closable {
 public:
  // Returns false when it was closed before it could be installed.
  bool Install(std::unique_ptr<T> s) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    held_ = std::move(s);
    return true;
  }
  T* Get() {
    std::lock_guard lock(mu_);
    return held_.get();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (held_) held_->Close();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<T> held_;
  bool closed_ = false;
};
using Listener = Closable<http::Server>;
using RouterSlot = Closable<router::Router>;

[[noreturn]] void alreadyRuns(const std::string& endpoint, const std::string& detail) {
  fatal("http server", Error(detail + " (registered with the router at " + endpoint + ")"));
}

// Restarts into the program installed at program.path, with the same command line, once no
// report is in progress, handing the registration (channel, with whatever the router has sent
// meanwhile) over to it. Returns only when that could not be done, serving on as before.
void restartIntoNewProgram(http::Server& server, platform::Channel& channel,
                           const platform::ProgramFile& program, const std::string& address,
                           const std::string& routerVersion) {
  (void)server.Drain(std::chrono::steady_clock::now() + kRestartDrainLimit);
  log::Flush();
  const auto restarted = [&]() -> Result<std::uint32_t> {
    const auto kept = channel.PassOn();
    if (!kept) return std::unexpected(kept.error());
    const std::string value =
        std::to_string(*kept) + " " + address + " " + (routerVersion.empty() ? "-" : routerVersion);
    const std::uintptr_t keep[] = {*kept};
    return platform::RestartInto(program.path, startArgs, {{kPassedRegistration, value}}, keep);
  }();
  server.Resume();
  log::Error("cannot restart into the new program; this one serves on",
             {{"program", program.path},
              {"err", restarted ? Error("a new process was started") : restarted.error()}});
}

// Starts the program installed at program.path, with the same command line, to take this
// connector's registration over (Windows, where a process cannot become another program): the
// router tells this one kReplaced once the new one has registered. An ERROR when it cannot start,
// and this one serves on.
void startReplacement(const platform::ProgramFile& program, const std::string& routerVersion) {
  const std::string value =
      std::to_string(platform::ThisProcess()) + " " + (routerVersion.empty() ? "-" : routerVersion);
  if (auto started =
          platform::RestartInto(program.path, startArgs, {{kReplacingVariable, value}}, {});
      !started) {
    log::Error("cannot restart into the new program; this one serves on",
               {{"program", program.path}, {"err", started.error()}});
  }
}

// The connector's server and program, as its registration with the router uses them.
class RegisteredServer final : public router::Registration::Host {
 public:
  RegisteredServer(http::Server& server, std::string address)
      : server_(server), address_(std::move(address)) {}
  bool Listening() override { return server_.Port() != 0; }
  bool ListenAgain() override { return server_.ListenAgain(address_).has_value(); }
  void StopListening() override { server_.StopListening(); }
  void Adopt(platform::SocketHandle socket) override {
    server_.Adopt(static_cast<http::NativeSocket>(socket));
  }
  // In this process where the registration passes on to the new program (Linux); else a new
  // process takes it over.
  void Restart(platform::Channel& channel, const platform::ProgramFile& program,
               const std::string& routerVersion) override {
    if (channel.PassOn()) {
      restartIntoNewProgram(server_, channel, program, address_, routerVersion);
    } else {
      startReplacement(program, routerVersion);
    }
  }

 private:
  http::Server& server_;
  std::string address_;
};

// Keeps this connector registered with the machine's router (router::Registration::Keep) until
// it is to end: then the process ends, as the registration's end asks. Never returns.
[[noreturn]] void keepRegistered(http::Server& server,
                                 std::unique_ptr<router::Registration> registration,
                                 const std::string& endpoint, const std::string& address) {
  RegisteredServer host(server, address);
  const auto ended = registration->Keep(host);
  using Why = router::Registration::Ended::Why;
  if (ended.why == Why::kAnotherRuns) alreadyRuns(endpoint, ended.detail);
  // Replaced, it serves what it was sent first; asked to stop (the program is being removed), it
  // ends at once, as on the system's stop request, with status 0.
  if (ended.why == Why::kHandedOver) {
    (void)server.Drain(std::chrono::steady_clock::now() + kRestartDrainLimit);
  }
  platform::RequestStop();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The registration that the program before this one handed over as it restarted into this one,
// when it was for address; what the log says of one that cannot be used.
std::optional<router::Attempt> takeOverPassed(const config::Config& cfg,
                                              const Result<std::string>& address) {
  std::optional<router::Attempt> first;
  if (passedRegistration && address && passedRegistration->listen == *address) {
    const std::string& version = passedRegistration->routerVersion;
    first = router::Attempt{.outcome = router::Attempt::Outcome::kRegistered,
                            .channel = std::move(passedRegistration->channel),
                            .reached = true,
                            .routerVersion = version == "-" ? std::string() : version};
    (void)first->channel.WriteLine(std::string(router::kVersionLine) + std::string(kVersion));
  } else if (passedRegistration) {
    log::Warn("registration handed over for another address; registering anew",
              {{"listen", cfg.Listen}, {"passed", passedRegistration->listen}});
  } else if (!passedRegistrationError.empty()) {
    log::Warn("registration handed over cannot be used; registering anew",
              {{"err", passedRegistrationError}});
  }
  passedRegistration.reset();
  return first;
}

// Serve mode: through the machine's router when one serves this address, else bound to it
// (router::Registration::Start).
void serve(Listener& listener, const config::Config& cfg, const std::string& path,
           const std::string& pageURL, http::Handler handler) {
  const log::List types = actions::Types();
  log::Info("connector started", {{"version", kVersion},
                                  {"listen", cfg.Listen},
                                  {"config", path},
                                  {"ui", pageURL},
                                  {"action_types", types}});
  const std::string endpoint = platform::RouterEndpoint();
  const auto address = http::LocalAddress(cfg.Listen);
  auto registration = std::make_unique<router::Registration>(router::Registration::Options{
      .endpoint = endpoint,
      .address = address.value_or(""),
      .version = std::string(kVersion),
      .replacing = replacingProcess,
      .restartedFor = replacingProcess != 0 ? replacingRouterVersion : "",
  });
  const auto passed = [&] { return takeOverPassed(cfg, address); };
  if (!address) {
    (void)passed();  // said of, and not used
  } else if (auto ended = registration->Start(passed)) {
    alreadyRuns(endpoint, ended->detail);
  }
  const bool registered = registration->Registered();
  const http::AcceptFilter ownUserOnly = registration->Filter();
  auto server = registered ? http::Server::Make(std::move(handler), {}, ownUserOnly)
                           : http::Server::Listen(cfg.Listen, std::move(handler), {}, ownUserOnly);
  if (!server) fatal("http server", server.error());
  if (!listener.Install(std::move(*server))) return;
  http::Server& installed = *listener.Get();
  if (address) {
    std::thread(keepRegistered, std::ref(installed), std::move(registration), endpoint, *address)
        .detach();
  }
  auto served = installed.Serve([](std::string_view message) {
    if (message.ends_with('\n')) message.remove_suffix(1);
    log::Info(message);
  });
  if (!served) fatal("http server", served.error());
}

// Router mode: no user's file is read, no secret held, no program started. As the machine's
// service it also logs to a file of its own where the system keeps none (Windows). Started by
// systemd with the address and the endpoint already listening (its socket unit), it serves those;
// otherwise it binds and makes them itself.
void runRouter(RouterSlot& slot, const Options& opts) {
  if (const auto folder = platform::ServiceLogFolder(kServiceFolder)) {
    setupLogging(*folder, "router.log");
  }
  auto passed = platform::TakePassedSockets();
  if (!passed) fatal("router", passed.error());
  std::string address = opts.listen;
  if (address.empty()) {
    if (const auto machine = config::MachineDefaultPath()) {
      auto seed = config::Seed(*machine);
      if (!seed) fatal("load config", seed.error());
      address = seed->Listen;
    }
  }
  if (address.empty()) address = config::kDefaultListen;
  if (passed->listener) {
    // Users' connectors register only with a router that serves the address they use.
    const auto wanted = http::LocalAddress(address);
    if (!wanted || *wanted != passed->address) {
      log::Warn("the address passed by the service manager is not the configured one",
                {{"listen", passed->address}, {"configured", address}});
    }
    address = passed->address;
  }
  const std::string endpoint = passed->endpoint ? passed->endpointPath : platform::RouterEndpoint();
  auto made = router::Router::Make({
      .listen = address,
      .version = std::string(kVersion),
      .endpoint = endpoint,
      .listener = passed->listener,
      .endpointSocket = passed->endpoint,
      .status =
          [](bool listening, const std::string& status) {
            platform::NotifyServiceManager(listening, status);
          },
  });
  if (!made) fatal("router", made.error());
  log::Info("router started",
            {{"version", kVersion},
             {"listen", address},
             {"endpoint", endpoint},
             {"sockets", passed->listener || passed->endpoint ? "passed" : "own"}});
  if (!slot.Install(std::move(*made))) return;
  if (auto ran = slot.Get()->Run(); !ran) fatal("router", ran.error());
}

// How long page mode watches the desktop's opener: one that fails at once (no browser to hand the
// page to) says so within it; one that takes longer is showing the page.
constexpr std::chrono::seconds kOpenerWait{5};

Result<> openAndWatch(const std::string& url) {
  auto ended = std::make_shared<std::promise<platform::Exit>>();
  std::future<platform::Exit> exit = ended->get_future();
  auto opened = platform::OpenURL(url, [ended](platform::Exit e) { ended->set_value(e); });
  if (!opened) return opened;
  if (exit.wait_for(kOpenerWait) != std::future_status::ready) return {};
  const platform::Exit e = exit.get();
  if (!e.failed()) return {};
  return Fail(std::string("the desktop's opener ended with ") +
              (e.signaled ? "signal " : "status ") + std::to_string(e.code) +
              ": no browser took the page");
}

// Page mode's failures go to the user alone, never into the log of the connector that runs.
[[noreturn]] void pageFailed(const std::string& text) {
  platform::Alert("Ringward", text);
  writeStderr("fatal: open UI: " + text + "\n");
  log::Flush();
  std::_Exit(1);
}

// Page mode: the launcher, a file of this user's beside the configuration, goes to the browser,
// carrying a login code when this user's connector proved itself, and else what is wrong. Returns
// when the page was opened; ends the process otherwise.
void openPage(const config::Config& cfg, const std::string& path,
              const std::filesystem::path& logFile) {
  auto found = AskConnector(cfg);
  if (!found) pageFailed(found.error().message);
  const bool proven = found->what == Finding::What::kProven;
  const auto last = proven ? std::nullopt : LastStartFailure(logFile);
  std::string problem = proven ? "" : Explanation(*found, last, platform::ThisDesktop());
  const std::string html = proven
                               ? LauncherHTML("http://" + found->address + "/#code=" + found->code)
                               : ExplanationHTML(*found, last, platform::ThisDesktop());

  // Written anew (mode 0600) at every use, beside the configuration.
  const std::filesystem::path folder =
      std::filesystem::path(std::u8string(path.begin(), path.end())).parent_path();
  const std::filesystem::path launcher = (folder.empty() ? "." : folder) / "ui.html";
  const std::u8string shown = launcher.u8string();
  const std::string where(shown.begin(), shown.end());
  if (auto written = platform::WriteFileAtomic(launcher, html); !written) {
    problem += (problem.empty() ? "" : "\n") + std::string("The page could not be written to ") +
               where + ": " + written.error().message;
  } else if (auto opened = openAndWatch(platform::FileURL(launcher)); !opened) {
    problem += (problem.empty() ? "" : "\n") + std::string("The browser was not opened (") +
               opened.error().message + "): open " + where + " in a browser" +
               (proven ? " within a minute, or open the page again." : ".");
  }
  if (!problem.empty()) pageFailed(problem);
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
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  constexpr std::string_view kLogName = "connector.log";
  // Page mode says what it has to say on standard error: the log is the serving connector's.
  if (!opts.ui) setupLogging(folder, kLogName);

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
    openPage(cfg, path, folder / kLogName);
    log::Flush();
    std::_Exit(0);
  }

  // Connection threads may use the bridge until the process ends: it is never destroyed.
  server::About about{.version = std::string(kVersion)};
  if (logFileOpen) {
    // As text, from the configuration path's own UTF-8 (a path made of narrow text does not give
    // it back as UTF-8 on Windows).
    constexpr bool kWindows = std::filesystem::path::preferred_separator == '\\';
    const std::size_t slash = path.find_last_of(kWindows ? "/\\" : "/");
    about.logPath = (slash == std::string::npos ? "" : path.substr(0, slash + 1));
    about.logPath += kLogName;
  }
  // Made once the configuration has been written back.
  auto* bridge = new server::Server(cfg, path, std::move(about));
  serve(listener, cfg, path, pageURL, bridge->Handler());
}

// The status command, and the administrator's stop of every connector: one question to the
// machine's router. 0 when it answered, 3 when none did, 1 when it refused.
int askRouter(const Options& opts) {
  const std::string endpoint = platform::RouterEndpoint();
  const auto answer = opts.status ? router::AskStatus(endpoint) : router::StopConnectors(endpoint);
  using Outcome = router::Answer::Outcome;
  switch (answer.outcome) {
    case Outcome::kAnswered: {
      std::string out;
      for (const auto& line : answer.lines) out += line + "\n";
      (void)platform::StdoutSink()->Write(out);
      return 0;
    }
    case Outcome::kRefused:
      writeStderr("the router at " + endpoint + " refused: " + answer.detail + "\n");
      return 1;
    case Outcome::kNoRouter:
      writeStderr("no router answers at " + endpoint + ": " + answer.detail + "\n");
      return 3;
    case Outcome::kFailed:
      break;
  }
  writeStderr("the router at " + endpoint + " did not answer: " + answer.detail + "\n");
  return 3;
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

  if (parsed.options.status || parsed.options.stopConnectors) {
    return askRouter(parsed.options);
  }
  startArgs = args;
  (void)platform::ThisProgram();  // which file runs, to tell once an upgrade replaces it
  takePassedRegistration();
  takeReplacing();

  Listener listener;
  RouterSlot router;
  if (parsed.options.router) {
    platform::KeepRunningAtLogOff();
    platform::ServeAsService(kServiceName);
    std::thread(runRouter, std::ref(router), parsed.options).detach();
  } else {
    std::thread(startUp, std::ref(listener), parsed.options).detach();
  }

  platform::WaitForStop();
  router.Close();  // the router's last counts come before the line that ends its log
  log::Info("shutting down");
  listener.Close();
  log::Flush();
  platform::ServiceStopped();
  // Connection threads may still be finishing their replies; end without running destructors
  // under them.
  std::_Exit(0);
}

}  // namespace
}  // namespace rw::cmd

int main(int argc, char** argv) {
  return rw::cmd::run(argc, argv);
}
