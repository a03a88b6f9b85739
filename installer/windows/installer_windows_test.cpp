// End-to-end tests of the Windows installer: the built ringward-<version>-setup.exe runs silently
// (/S) and is checked by what a user has afterwards: the program in the per-user programs folder
// (or, installed for all users, in %ProgramFiles%), the two shortcuts (and what running them does),
// the entry among the installed programs, a connector that answers on its port, the administrator's
// default configuration and what a user's first connector makes of it, the router's service of an
// installation for all users, and, after an upgrade or an uninstall, the old connector (and
// router) stopped cleanly and the user's settings and log left alone.
//
// The installer works in the fixed per-user and machine-wide folders (Wine reads them from the
// registry's shell folders, not from the environment) and stops every connector of the session, so
// these tests run alone and remove any installation before and after each test. Each test has its
// own %AppData%, which the installer hands on to the connector it starts, as do the shortcuts.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/testing_windows.h"
#include "testing/connector.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/http.h"
#include "testing/process.h"
#include "testing/wait.h"

namespace rw::installer {
namespace {

namespace fs = std::filesystem;
using platform::testing::SetW;
using platform::testing::Slurp;
using platform::testing::U8;
using platform::testing::W;

constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ringward";
constexpr wchar_t kRouterService[] = L"RingwardRouter";
constexpr wchar_t kRouterPipe[] = L"\\\\.\\pipe\\ringward-router";

// Resolved while the current folder is still the one ctest started the test in.
const fs::path& setupExe() {
  static const fs::path p = fs::absolute(RINGWARD_SETUP);
  return p;
}

fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) out = path;
  ::CoTaskMemFree(path);
  return out;
}
// Where an installation puts its parts: for the current user, or for all users.
struct Places {
  fs::path dir, startupLink, menuLink;
  HKEY root;
};
Places userPlaces() {
  return {knownFolder(FOLDERID_LocalAppData) / "Programs" / "Ringward",
          knownFolder(FOLDERID_Startup) / "Ringward.lnk",
          knownFolder(FOLDERID_Programs) / "Ringward.lnk", HKEY_CURRENT_USER};
}
Places machinePlaces() {
  return {knownFolder(FOLDERID_ProgramFiles) / "Ringward",
          knownFolder(FOLDERID_CommonStartup) / "Ringward.lnk",
          knownFolder(FOLDERID_CommonPrograms) / "Ringward.lnk", HKEY_LOCAL_MACHINE};
}
fs::path installDir() {
  return userPlaces().dir;
}
fs::path startupLink() {
  return userPlaces().startupLink;
}
fs::path menuLink() {
  return userPlaces().menuLink;
}
// The administrator's default configuration.
fs::path machineConfig() {
  return knownFolder(FOLDERID_ProgramData) / "Ringward" / "config.json";
}

using rw::testing::AwaitServing;
using rw::testing::Connector;
using rw::testing::Process;
using rw::testing::Serving;

// Starts a command line as the user's shell would, inheriting the test's environment.
Process start(const std::wstring& line) {
  return Process::StartCommandLine(U8(line));
}

bool samePath(const fs::path& a, const fs::path& b) {
  return ::lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

// A process of program that holds its file but never makes its window, since it never begins to
// run: as a connector of another user's session, whose window the installer cannot reach.
Process startOutOfReach(const fs::path& program) {
  return Process::Start({U8(program)}, {.suspended = true});
}

// The folder in which an uninstaller runs its copy of itself (%TEMP%\~nsuN.tmp).
bool uninstallerCopyFolder(const fs::path& folder) {
  return folder.filename().wstring().starts_with(L"~nsu");
}

// Every running process whose program file is program.
std::vector<Process> runningFrom(const fs::path& program) {
  return Process::FindRunning([&](const fs::path& image) { return samePath(image, program); });
}

struct ServiceState;
ServiceState routerState();

// Every running connector.exe started from the installation folder, but the router's service.
std::vector<Process> installedConnectors(const fs::path& dir = installDir());

// Waits, at most 30 seconds, until exactly one connector runs from the installation folder (one
// that opened the page may still be ending), and returns it.
Connector awaitInstalledConnector(const fs::path& dir = installDir()) {
  std::vector<Process> running;
  if (!rw::testing::WaitUntil([&] { return (running = installedConnectors(dir)).size() == 1; })) {
    ADD_FAILURE() << running.size() << " connectors run from " << U8(dir) << ", not one";
    return {};
  }
  return Connector(std::move(running.front()));
}

struct Shortcut {
  std::wstring target, args, folder, description;
};

std::optional<Shortcut> readShortcut(const fs::path& lnk) {
  IShellLinkW* link = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link)))) {
    return std::nullopt;
  }
  std::optional<Shortcut> out;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (SUCCEEDED(file->Load(lnk.c_str(), STGM_READ))) {
      wchar_t buf[4][INFOTIPSIZE] = {};
      link->GetPath(buf[0], INFOTIPSIZE, nullptr, 0);
      link->GetArguments(buf[1], INFOTIPSIZE);
      link->GetWorkingDirectory(buf[2], INFOTIPSIZE);
      link->GetDescription(buf[3], INFOTIPSIZE);
      out = Shortcut{buf[0], buf[1], buf[2], buf[3]};
    }
    file->Release();
  }
  link->Release();
  return out;
}

// Opens a shortcut as a double click on it does. (The shell starts the shortcut's program through
// the shortcut's own handler, so no process handle comes back.)
bool openShortcut(const fs::path& lnk) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpFile = lnk.c_str();
  info.nShow = SW_SHOWNORMAL;
  return ::ShellExecuteExW(&info);
}

std::optional<std::wstring> regText(const wchar_t* name, HKEY root = HKEY_CURRENT_USER) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (::RegGetValueW(root, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}

std::optional<DWORD> regNumber(const wchar_t* name, HKEY root = HKEY_CURRENT_USER) {
  DWORD value = 0, size = sizeof value;
  if (::RegGetValueW(root, kUninstallKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool uninstallKeyExists(HKEY root = HKEY_CURRENT_USER) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

// A handle of the Service Control Manager's, closed on destruction.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ServiceHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  ServiceHandle(ServiceHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  ServiceHandle& operator=(ServiceHandle&&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// The router's service opened with access, or an empty handle (and why, in err) when it is not
// registered (ERROR_SERVICE_DOES_NOT_EXIST) or cannot be opened.
ServiceHandle openRouterService(DWORD access, DWORD* err = nullptr) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle service(manager ? ::OpenServiceW(manager.get(), kRouterService, access) : nullptr);
  if (err) *err = service ? 0 : ::GetLastError();
  return service;
}

// The router's service as the Service Control Manager keeps it.
struct ServiceConfig {
  DWORD type = 0, start = 0;
  std::wstring path, account, display, description;
};
std::optional<ServiceConfig> routerConfig() {
  ServiceHandle service = openRouterService(SERVICE_QUERY_CONFIG);
  if (!service) return std::nullopt;
  DWORD need = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &need);
  std::vector<std::byte> buf(need);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(service.get(), qc, need, &need)) return std::nullopt;
  ServiceConfig out{qc->dwServiceType,
                    qc->dwStartType,
                    qc->lpBinaryPathName,
                    qc->lpServiceStartName ? qc->lpServiceStartName : L"",
                    qc->lpDisplayName ? qc->lpDisplayName : L"",
                    L""};
  need = 0;
  ::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
  std::vector<std::byte> text(std::max<DWORD>(need, sizeof(SERVICE_DESCRIPTIONW)));
  auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(text.data());
  if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION,
                             reinterpret_cast<BYTE*>(text.data()), static_cast<DWORD>(text.size()),
                             &need) &&
      d->lpDescription) {
    out.description = d->lpDescription;
  }
  return out;
}

// The recovery actions of the router's service: each action's type and delay.
std::vector<SC_ACTION> routerRecovery() {
  ServiceHandle service = openRouterService(SERVICE_QUERY_CONFIG);
  std::vector<SC_ACTION> out;
  if (!service) return out;
  DWORD need = 0;
  ::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
  std::vector<std::byte> buf(std::max<DWORD>(need, sizeof(SERVICE_FAILURE_ACTIONSW)));
  auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
  if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                             reinterpret_cast<BYTE*>(buf.data()), static_cast<DWORD>(buf.size()),
                             &need) &&
      fa->lpsaActions) {
    out.assign(fa->lpsaActions, fa->lpsaActions + fa->cActions);
  }
  return out;
}

// The router service's state and process (0 when it runs none).
struct ServiceState {
  DWORD state = 0, pid = 0;
};
ServiceState routerState() {
  ServiceHandle service = openRouterService(SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  if (!service || !::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                          reinterpret_cast<BYTE*>(&st), sizeof st, &need)) {
    return {};
  }
  return {st.dwCurrentState, st.dwProcessId};
}
bool awaitRouterState(DWORD state) {
  return rw::testing::WaitUntil([&] { return routerState().state == state; });
}

// Asks the router's service to stop, as "sc stop" does, and waits until it has.
bool stopRouter() {
  ServiceHandle service = openRouterService(SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return false;
  SERVICE_STATUS st{};
  ::ControlService(service.get(), SERVICE_CONTROL_STOP, &st);
  return awaitRouterState(SERVICE_STOPPED);
}

// Whether a server of the router's pipe is there to connect to.
bool routerPipeExists() {
  if (::WaitNamedPipeW(kRouterPipe, 0)) return true;
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::vector<Process> installedConnectors(const fs::path& dir) {
  auto found = runningFrom(dir / "connector.exe");
  const DWORD router = routerState().pid;
  std::erase_if(found, [&](const Process& p) { return router != 0 && DWORD(p.Id()) == router; });
  return found;
}

// The process of the router's service, or none.
Process routerProcess() {
  const DWORD pid = routerState().pid;
  HANDLE h =
      pid ? ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
  return h ? Process::Adopt(h) : Process();
}

// Removes whatever an installation left, for the user and for all users: the router's service,
// running connectors, files, shortcuts, the entries, the administrator's default configuration.
void removeInstallation() {
  if (ServiceHandle service = openRouterService(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)) {
    SERVICE_STATUS st{};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &st);
    awaitRouterState(SERVICE_STOPPED);
    ::DeleteService(service.get());
  }
  // Connectors, and uninstallers that would wait for ever for an answer to a dialog.
  auto leftovers = Process::FindRunning([](const fs::path& image) {
    return samePath(image.parent_path(), installDir()) ||
           samePath(image.parent_path(), machinePlaces().dir) ||
           uninstallerCopyFolder(image.parent_path());
  });
  std::error_code ec;
  for (Process& p : leftovers) {
    const fs::path folder = p.Program().parent_path();
    p.Kill();
    if (uninstallerCopyFolder(folder)) fs::remove_all(folder, ec);
  }
  for (const Places& at : {userPlaces(), machinePlaces()}) {
    fs::remove_all(at.dir, ec);
    fs::remove(at.startupLink, ec);
    fs::remove(at.menuLink, ec);
    ::RegDeleteTreeW(at.root, kUninstallKey);
  }
  fs::remove_all(machineConfig().parent_path(), ec);
}

// Runs a command line and waits for it and for the copy of itself that an uninstaller hands its
// work to (in the temporary folder), whose folder is then removed. The first process's status.
int runUninstaller(const std::wstring& line) {
  Process uninstaller = start(line);
  if (!uninstaller) return -1;
  const int status = uninstaller.Wait(std::chrono::seconds(60));
  for (const Process& copy : uninstaller.Children()) {
    const fs::path folder = copy.Program().parent_path();
    EXPECT_EQ(copy.Wait(std::chrono::seconds(60)), 0);
    // Its folder would otherwise stay until the next reboot.
    std::error_code ec;
    if (uninstallerCopyFolder(folder) && copy.Wait(std::chrono::seconds(0)) >= 0)
      fs::remove_all(folder, ec);
  }
  return status;
}

// What a silent installation leaves: the program and its uninstaller, the entry among the
// installed programs, and the two shortcuts in the folders of at.
void expectInstalled(const Places& at) {
  EXPECT_EQ(Slurp(at.dir / "connector.exe"), Slurp(rw::testing::ConnectorProgram()));
  EXPECT_TRUE(fs::is_regular_file(at.dir / "uninstall.exe"));

  const std::wstring exe = (at.dir / "connector.exe").wstring();
  const std::wstring quoted = L"\"" + (at.dir / "uninstall.exe").wstring() + L"\"";
  const struct {
    const wchar_t* name;
    std::wstring want;
  } texts[] = {
      {L"DisplayName", L"Ringward"},
      {L"DisplayVersion", W(RINGWARD_VERSION)},
      {L"Publisher", L"Ringward"},
      {L"UninstallString", quoted},
      {L"QuietUninstallString", quoted + L" /S"},
      {L"InstallLocation", at.dir.wstring()},
      {L"DisplayIcon", exe},
  };
  for (const auto& c : texts) {
    EXPECT_EQ(regText(c.name, at.root).value_or(L"(missing)"), c.want) << U8(std::wstring(c.name));
  }
  EXPECT_EQ(regNumber(L"NoModify", at.root), 1u);
  EXPECT_EQ(regNumber(L"NoRepair", at.root), 1u);
  // In KiB: the program and the uninstaller.
  std::error_code ec;
  const auto size =
      (fs::file_size(at.dir / "connector.exe", ec) + fs::file_size(at.dir / "uninstall.exe", ec)) /
      1024;
  EXPECT_NEAR(static_cast<double>(regNumber(L"EstimatedSize", at.root).value_or(0)),
              static_cast<double>(size), 2.0);

  const struct {
    fs::path lnk;
    std::wstring args;
  } links[] = {{at.startupLink, L""}, {at.menuLink, L"-ui"}};
  for (const auto& c : links) {
    SCOPED_TRACE(U8(c.lnk));
    const auto link = readShortcut(c.lnk);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(::lstrcmpiW(link->target.c_str(), exe.c_str()), 0) << U8(link->target);
    EXPECT_EQ(link->args, c.args);
    EXPECT_EQ(link->folder, at.dir.wstring());
  }
}

// A primary token of this process's user without the rights of the Administrators group (kept
// for denying access only), as an administrator's whose rights User Account Control holds back;
// closed on destruction. Empty when it cannot be made, or when it still counts as an
// administrator's.
class NonAdminToken {
 public:
  NonAdminToken() {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    HANDLE own = nullptr;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) ||
        !::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
      return;
    }
    SID_AND_ATTRIBUTES admins{sid, 0};
    HANDLE restricted = nullptr;
    if (::CreateRestrictedToken(own, 0, 1, &admins, 0, nullptr, 0, nullptr, &restricted)) {
      HANDLE probe = nullptr;
      BOOL member = TRUE;
      if (::DuplicateToken(restricted, SecurityImpersonation, &probe)) {
        if (!::CheckTokenMembership(probe, sid, &member)) member = TRUE;
        ::CloseHandle(probe);
      }
      if (member) {
        ::CloseHandle(restricted);
      } else {
        h_ = restricted;
      }
    }
    ::CloseHandle(own);
  }
  ~NonAdminToken() {
    if (h_) ::CloseHandle(h_);
  }
  NonAdminToken(const NonAdminToken&) = delete;
  NonAdminToken& operator=(const NonAdminToken&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    removeInstallation();
    port_ = rw::testing::FreePort();
    useAppData(dir_.root() / "Roaming");
  }
  void TearDown() override {
    removeInstallation();
    if (usersAppData_) {
      // The user's own folder: put back what it held before the test.
      std::error_code ec;
      fs::remove_all(configDir(), ec);
      if (!ec && fs::exists(aside_)) fs::rename(aside_, configDir(), ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    ::CoUninitialize();
  }

  // Sets %AppData% for the installer and the connectors it starts, with a configuration there
  // that listens on the test's port.
  void useAppData(const fs::path& folder) {
    appData_ = folder;
    SetW(env_, L"APPDATA", folder.wstring());
    fs::create_directories(configDir());
    platform::testing::Put(configDir() / "config.json",
                           "{\"listen\": \"127.0.0.1:" + std::to_string(port_) + "\"}");
  }
  // %AppData% as the user's shell knows it (and as the installer's own texts name it), its
  // current content moved aside until the end of the test.
  void useUsersAppData() {
    const fs::path users = knownFolder(FOLDERID_RoamingAppData);
    ASSERT_FALSE(users.empty());
    aside_ = dir_.root() / "aside";
    if (fs::exists(users / "orbelo-connector")) fs::rename(users / "orbelo-connector", aside_);
    usersAppData_ = true;
    useAppData(users);
  }

  fs::path configDir() const { return appData_ / "orbelo-connector"; }

  // Runs the installer silently, with options; its exit status, -1 if it did not end in time.
  static int install(const std::wstring& options = L"") {
    Process p = start(L"\"" + setupExe().wstring() + L"\" /S" + options);
    return p.Wait(std::chrono::seconds(90));
  }
  // Runs a command line with its standard error sent to a file, whose text is returned in err,
  // with this test's rights or, with token, those of that primary token; its exit status.
  int runCapturing(const std::wstring& line, std::string& err, HANDLE token = nullptr) {
    // A new file for every run: Wine may close an ended child's handle on the old one late.
    const fs::path file = dir_.root() / ("stderr-" + std::to_string(++runs_) + ".txt");
    Process p = Process::StartCommandLine(U8(line), {.stderrFile = file, .token = token});
    const int status = p.Wait(std::chrono::seconds(90));
    err = p.Stderr();
    return status;
  }
  int install(const std::wstring& options, std::string& err, HANDLE token = nullptr) {
    return runCapturing(L"\"" + setupExe().wstring() + L"\" /S" + options, err, token);
  }
  // A default configuration of the administrator's, in a folder whose name holds a space.
  fs::path adminConfig(const std::string& text) {
    const fs::path file = dir_.root() / "admin share" / "config.json";
    fs::create_directories(file.parent_path());
    platform::testing::Put(file, text);
    return file;
  }

  // The runs under another language take a Linux locale that need not be installed, and Wine
  // then stores only ASCII file names.
  rw::testing::TempDir dir_{"installer", std::getenv("RW_EXPECT_LANGUAGE")
                                             ? rw::testing::TempDir::Name::kASCII
                                             : rw::testing::TempDir::Name::kAccented};
  rw::testing::ScopedEnv env_;
  std::uint16_t port_ = 0;
  fs::path appData_;
  bool usersAppData_ = false;
  fs::path aside_;  // what the user's own configuration folder held before the test
  int runs_ = 0;    // of runCapturing
};

TEST_F(InstallerTest, SilentInstallPutsProgramShortcutsAndEntryInPlaceAndStartsTheConnector) {
  ASSERT_EQ(install(), 0);

  expectInstalled(userPlaces());
  EXPECT_FALSE(uninstallKeyExists(HKEY_LOCAL_MACHINE));
  Connector first = awaitInstalledConnector();
  ASSERT_TRUE(first);
  EXPECT_TRUE(AwaitServing(port_)) << "the connector does not answer on its port";

  // The Start-menu entry opens the page of the running connector and ends.
  std::error_code ec;
  fs::remove(configDir() / "ui.html", ec);
  ASSERT_TRUE(openShortcut(menuLink()));
  // It writes and opens the launcher, which moves the browser on to the page with a login code in
  // its fragment. (Wine hands a file: URL to a browser of its own, not to the recorded opener.)
  const std::string page =
      "location.replace(\"http://127.0.0.1:" + std::to_string(port_) + "/#code=";
  std::string launcher;
  rw::testing::WaitUntil(
      [&] { return (launcher = Slurp(configDir() / "ui.html")).find(page) != std::string::npos; });
  EXPECT_NE(launcher.find(page), std::string::npos) << launcher;

  // The Startup shortcut starts the connector, windowless, as at the next log-on.
  EXPECT_EQ(first.Stop(), 0);
  ASSERT_FALSE(Serving(port_));
  ASSERT_TRUE(openShortcut(startupLink()));
  Connector next = awaitInstalledConnector();
  ASSERT_TRUE(next);
  EXPECT_TRUE(AwaitServing(port_)) << "the connector of the Startup shortcut does not answer";
  EXPECT_FALSE(next.HasVisibleWindow());
  EXPECT_EQ(next.Stop(), 0);
}

// The system's language picks the texts: French for every French locale, English otherwise.
// (Wine takes the language from the Linux locale of the test, so ctest runs this test once more
// in French.)
TEST_F(InstallerTest, TextsFollowTheSystemLanguage) {
  const bool french = PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_FRENCH;
  const char* expect = std::getenv("RW_EXPECT_LANGUAGE");
  if (expect) {
    ASSERT_EQ(french, std::string(expect) == "fr") << "the locale did not take";
  }

  ASSERT_EQ(install(), 0);
  const auto menu = readShortcut(menuLink());
  const auto startup = readShortcut(startupLink());
  ASSERT_TRUE(menu && startup);
  if (french) {
    EXPECT_EQ(menu->description, L"Ouvrir la page de r\u00e9glages de Ringward");
    EXPECT_EQ(startup->description,
              L"Connecteur Ringward, lanc\u00e9 \u00e0 l'ouverture de session");
  } else {
    EXPECT_EQ(menu->description, L"Open the Ringward settings page");
    EXPECT_EQ(startup->description, L"Ringward connector, started at log-on");
  }
}

TEST_F(InstallerTest, SilentUpgradeStopsTheRunningConnectorReplacesItAndStartsTheNewOne) {
  ASSERT_EQ(install(), 0);
  {
    Connector first = awaitInstalledConnector();
    ASSERT_TRUE(first);
    ASSERT_EQ(first.Stop(), 0);
  }
  // An older program (one that differs) runs from the installation folder, twice: as started at
  // log-on, and with a configuration of its own.
  { std::ofstream(installDir() / "connector.exe", std::ios::binary | std::ios::app) << "older"; }
  ASSERT_NE(Slurp(installDir() / "connector.exe"), Slurp(rw::testing::ConnectorProgram()));
  const fs::path other = dir_.root() / "other" / "config.json";
  const std::uint16_t otherPort = rw::testing::FreePort();
  fs::create_directories(other.parent_path());
  platform::testing::Put(other, "{\"listen\": \"127.0.0.1:" + std::to_string(otherPort) + "\"}");
  const std::wstring exe = L"\"" + (installDir() / "connector.exe").wstring() + L"\"";
  Process old = start(exe);
  Process second = start(exe + L" -config \"" + other.wstring() + L"\"");
  ASSERT_TRUE(AwaitServing(port_));
  ASSERT_TRUE(AwaitServing(otherPort));

  ASSERT_EQ(install(), 0);

  EXPECT_EQ(old.Wait(std::chrono::seconds(30)), 0) << "the old connector was not stopped cleanly";
  EXPECT_EQ(second.Wait(std::chrono::seconds(30)), 0)
      << "the second old connector was not stopped cleanly";
  const std::string log = Slurp(other.parent_path() / "connector.log");
  EXPECT_TRUE(log.ends_with(" level=INFO msg=\"shutting down\"\n")) << log;
  EXPECT_EQ(Slurp(installDir() / "connector.exe"), Slurp(rw::testing::ConnectorProgram()));
  Connector fresh = awaitInstalledConnector();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.Id(), old.Id());
  EXPECT_TRUE(AwaitServing(port_)) << "the new connector does not answer";
}

TEST_F(InstallerTest, SilentUninstallStopsTheConnectorRemovesItsFilesAndKeepsTheSettings) {
  // Where the uninstaller would find the settings by any name it might use for them.
  useUsersAppData();
  ASSERT_EQ(install(), 0);
  Connector running = awaitInstalledConnector();
  ASSERT_TRUE(running);
  ASSERT_TRUE(AwaitServing(port_));
  const std::string config = Slurp(configDir() / "config.json");
  const std::string log = Slurp(configDir() / "connector.log");
  ASSERT_FALSE(config.empty());
  ASSERT_FALSE(log.empty());

  // The command that the list of installed programs runs. Its first process hands the work to a
  // copy of itself in the temporary folder and returns at once: wait for that copy too.
  const auto quiet = regText(L"QuietUninstallString");
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(runUninstaller(*quiet), 0);

  EXPECT_EQ(running.Wait(std::chrono::seconds(30)), 0) << "the connector was not stopped cleanly";
  EXPECT_FALSE(fs::exists(installDir())) << U8(installDir());
  EXPECT_FALSE(fs::exists(startupLink()));
  EXPECT_FALSE(fs::exists(menuLink()));
  EXPECT_FALSE(uninstallKeyExists());

  EXPECT_EQ(Slurp(configDir() / "config.json"), config);
  // The log holds what it held, and then only the stopped connector's own last line.
  const std::string after = Slurp(configDir() / "connector.log");
  ASSERT_TRUE(after.starts_with(log)) << after;
  const std::string added = after.substr(log.size());
  EXPECT_TRUE(added.ends_with(" level=INFO msg=\"shutting down\"\n")) << added;
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
}

TEST_F(InstallerTest, SilentPerMachineInstallWithADefaultConfigurationServesEveryUser) {
  const std::uint16_t adminPort = rw::testing::FreePort();
  const std::string admin = "{\"listen\": \"127.0.0.1:" + std::to_string(adminPort) +
                            "\", \"secret\": \"the-administrators-own\", "
                            "\"default_country\": \"+41\", \"actions\": [{\"name\": \"crm\", "
                            "\"type\": \"url\", \"url\": \"https://crm.example/?n={e164}\"}]}";
  // The option's name in any letter case; a path with a space, in quotes.
  ASSERT_EQ(install(L" /allusers /CONFIG=\"" + adminConfig(admin).wstring() + L"\""), 0);

  const Places at = machinePlaces();
  expectInstalled(at);
  EXPECT_FALSE(uninstallKeyExists(HKEY_CURRENT_USER));
  for (const fs::path& p : {installDir(), startupLink(), menuLink()}) {
    EXPECT_FALSE(fs::exists(p)) << U8(p);
  }
  // The installer returned: a connector that it started would be running now.
  EXPECT_TRUE(installedConnectors(at.dir).empty()) << "a connector runs in the installing account";
  EXPECT_EQ(Slurp(machineConfig()), admin);

  // A user without a configuration logs on: their connector starts from the default.
  fs::remove(configDir() / "config.json");
  ASSERT_TRUE(openShortcut(at.startupLink));
  {
    Connector c = awaitInstalledConnector(at.dir);
    ASSERT_TRUE(c);
    EXPECT_TRUE(AwaitServing(adminPort)) << "the connector does not use the default's address";
    EXPECT_EQ(c.Stop(), 0);
  }
  auto want = config::FromJSON(admin);
  auto got = config::Load(U8(configDir() / "config.json"));
  ASSERT_TRUE(want && got);
  EXPECT_EQ(got->Secret.size(), 48u) << got->Secret;
  EXPECT_NE(got->Secret, want->Secret);
  want->Secret = got->Secret;
  EXPECT_EQ(*got, *want) << Slurp(configDir() / "config.json");
  const std::string log = Slurp(configDir() / "connector.log");
  EXPECT_NE(log.find(" level=INFO msg=\"config seeded from machine default\" path=" +
                     U8(machineConfig()) + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Slurp(machineConfig()), admin);

  // A user who has a configuration of their own keeps it.
  useAppData(dir_.root() / "Other");
  const std::string theirs = Slurp(configDir() / "config.json");
  ASSERT_TRUE(openShortcut(at.startupLink));
  Connector c = awaitInstalledConnector(at.dir);
  ASSERT_TRUE(c);
  EXPECT_TRUE(AwaitServing(port_)) << "the user's own address is not used";
  EXPECT_EQ(c.Stop(), 0);
  auto kept = config::Load(U8(configDir() / "config.json"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Listen, "127.0.0.1:" + std::to_string(port_));
  EXPECT_FALSE(kept->Actions.has_value());
  EXPECT_EQ(Slurp(configDir() / "connector.log").find("seeded"), std::string::npos);
}

TEST_F(InstallerTest, PerMachineUninstallStopsTheConnectorsAndKeepsSettingsAndTheDefault) {
  const std::string admin = "{\"default_country\": \"+41\"}";
  ASSERT_EQ(install(L" /ALLUSERS /CONFIG=\"" + adminConfig(admin).wstring() + L"\""), 0);
  const Places at = machinePlaces();
  ASSERT_TRUE(openShortcut(at.startupLink));
  Connector running = awaitInstalledConnector(at.dir);
  ASSERT_TRUE(running);
  ASSERT_TRUE(AwaitServing(port_));
  const std::string config = Slurp(configDir() / "config.json");
  const std::string log = Slurp(configDir() / "connector.log");
  ASSERT_FALSE(config.empty());

  // Another connector whose window the uninstaller cannot reach, as one of another user's
  // session (Wine lets windows of every desktop be found).
  Process other = startOutOfReach(at.dir / "connector.exe");
  ASSERT_TRUE(other);

  const auto quiet = regText(L"QuietUninstallString", HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(runUninstaller(*quiet), 0);

  EXPECT_EQ(running.Wait(std::chrono::seconds(30)), 0) << "the connector was not stopped cleanly";
  EXPECT_EQ(other.Wait(std::chrono::seconds(30)), 1) << "the connector out of reach was not ended";
  for (const fs::path& p : {at.dir, at.startupLink, at.menuLink}) {
    EXPECT_FALSE(fs::exists(p)) << U8(p);
  }
  EXPECT_FALSE(uninstallKeyExists(HKEY_LOCAL_MACHINE));
  EXPECT_EQ(Slurp(configDir() / "config.json"), config);
  const std::string after = Slurp(configDir() / "connector.log");
  ASSERT_TRUE(after.starts_with(log)) << after;
  EXPECT_TRUE(after.substr(log.size()).ends_with(" level=INFO msg=\"shutting down\"\n")) << after;
  EXPECT_EQ(Slurp(machineConfig()), admin);
}

// The router as the machine's service: registered to start at boot under the system account,
// with recovery actions, started by the install; a user's connector started afterwards registers
// with it, and the reports of that user's programs reach it through the router.
TEST_F(InstallerTest, PerMachineInstallRunsTheRouterServiceThatServesEachUsersConnector) {
  const std::uint16_t shared = rw::testing::FreePort();
  const std::string admin = "{\"listen\": \"127.0.0.1:" + std::to_string(shared) + "\"}";
  ASSERT_EQ(install(L" /ALLUSERS /CONFIG=\"" + adminConfig(admin).wstring() + L"\""), 0);
  const Places at = machinePlaces();

  const auto cfg = routerConfig();
  ASSERT_TRUE(cfg) << "no service RingwardRouter";
  EXPECT_EQ(cfg->type, DWORD(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(cfg->start, DWORD(SERVICE_AUTO_START));
  EXPECT_EQ(cfg->account, L"LocalSystem");
  EXPECT_EQ(cfg->display, L"Ringward router");
  EXPECT_EQ(cfg->path, L"\"" + (at.dir / "connector.exe").wstring() + L"\" -router");
  EXPECT_NE(cfg->description.find(L"Ringward"), std::wstring::npos);
  // The install fails when setting the recovery actions fails; Wine accepts them and keeps
  // nothing, so only Windows shows the three restarts.
  const auto recovery = routerRecovery();
  if (!recovery.empty() || !rw::testing::UnderWine()) {
    ASSERT_EQ(recovery.size(), 3u);
    for (const SC_ACTION& a : recovery) EXPECT_EQ(a.Type, SC_ACTION_RESTART);
  }

  ASSERT_TRUE(awaitRouterState(SERVICE_RUNNING)) << "state " << routerState().state;
  Process router = routerProcess();
  ASSERT_TRUE(router);
  EXPECT_TRUE(samePath(router.Program(), at.dir / "connector.exe")) << U8(router.Program());
  // Listening on the default configuration's address, with no user's connector yet.
  ASSERT_TRUE(rw::testing::WaitUntil(
      [&] { return rw::testing::Fetch(shared, "GET", "/hello").status == 503; }));
  const fs::path routerLog = machineConfig().parent_path() / "router.log";
  EXPECT_NE(Slurp(routerLog).find(" msg=\"router started\" "), std::string::npos)
      << Slurp(routerLog);

  // A user without a configuration logs on: their connector, seeded with the shared address,
  // registers with the router instead of listening, and serves that user's reports.
  fs::remove(configDir() / "config.json");
  ASSERT_TRUE(openShortcut(at.startupLink));
  Connector c = awaitInstalledConnector(at.dir);
  ASSERT_TRUE(c);
  ASSERT_TRUE(AwaitServing(shared)) << Slurp(configDir() / "connector.log");
  EXPECT_NE(Slurp(configDir() / "connector.log").find(" msg=\"registered with router\" "),
            std::string::npos);
  EXPECT_EQ(rw::testing::Fetch(shared, "GET", "/call?number=0612345678").status, 204);
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    return Slurp(configDir() / "connector.log").find(" msg=\"call received\" ") !=
           std::string::npos;
  })) << Slurp(configDir() / "connector.log");
  EXPECT_EQ(c.Stop(), 0);

  // A stop request of the Service Control Manager ends the router as a stop notification does.
  ASSERT_TRUE(stopRouter());
  EXPECT_EQ(router.Wait(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(Slurp(routerLog).ends_with(" level=INFO msg=\"shutting down\"\n"))
      << Slurp(routerLog);
  EXPECT_FALSE(routerPipeExists());
}

// An upgrade for all users stops the router, replaces the program and starts the router again
// from the new file: one service, one router. Removing the installation removes both.
TEST_F(InstallerTest, PerMachineUpgradeRestartsTheRouterAndUninstallRemovesIt) {
  ASSERT_EQ(install(L" /ALLUSERS"), 0);
  ASSERT_TRUE(awaitRouterState(SERVICE_RUNNING));
  Process old = routerProcess();
  ASSERT_TRUE(old);
  const Places at = machinePlaces();

  ASSERT_EQ(install(L" /ALLUSERS"), 0);
  EXPECT_EQ(old.Wait(std::chrono::seconds(30)), 0) << "the old router was not stopped cleanly";
  ASSERT_TRUE(awaitRouterState(SERVICE_RUNNING));
  Process fresh = routerProcess();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.Id(), old.Id());
  EXPECT_TRUE(samePath(fresh.Program(), at.dir / "connector.exe"));
  EXPECT_EQ(Slurp(at.dir / "connector.exe"), Slurp(rw::testing::ConnectorProgram()));
  const auto cfg = routerConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->path, L"\"" + (at.dir / "connector.exe").wstring() + L"\" -router");
  EXPECT_EQ(runningFrom(at.dir / "connector.exe").size(), 1u)
      << "programs running from the installation folder";

  const auto quiet = regText(L"QuietUninstallString", HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(runUninstaller(*quiet), 0);
  EXPECT_EQ(fresh.Wait(std::chrono::seconds(30)), 0) << "the router was not stopped cleanly";
  DWORD err = 0;
  EXPECT_FALSE(openRouterService(SERVICE_QUERY_STATUS, &err));
  EXPECT_EQ(err, DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_TRUE(runningFrom(at.dir / "connector.exe").empty());
  EXPECT_FALSE(routerPipeExists());
  EXPECT_FALSE(fs::exists(at.dir)) << U8(at.dir);
}

// No service without /ALLUSERS, nor with /NOROUTER, which also takes away one that an earlier
// install made.
TEST_F(InstallerTest, NoRouterServiceForTheUserOrWithNoRouter) {
  DWORD err = 0;
  ASSERT_EQ(install(), 0);
  EXPECT_FALSE(openRouterService(SERVICE_QUERY_STATUS, &err));
  EXPECT_EQ(err, DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
  removeInstallation();

  ASSERT_EQ(install(L" /ALLUSERS /NOROUTER"), 0);
  EXPECT_FALSE(openRouterService(SERVICE_QUERY_STATUS, &err));
  EXPECT_EQ(err, DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_TRUE(uninstallKeyExists(HKEY_LOCAL_MACHINE));

  ASSERT_EQ(install(L" /ALLUSERS"), 0);
  ASSERT_TRUE(awaitRouterState(SERVICE_RUNNING));
  Process router = routerProcess();
  ASSERT_TRUE(router);
  ASSERT_EQ(install(L" /ALLUSERS /NOROUTER"), 0);
  EXPECT_EQ(router.Wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(openRouterService(SERVICE_QUERY_STATUS, &err));
  EXPECT_EQ(err, DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(routerPipeExists());
}

// An upgrade for all users stops no user's connector: the program that they run is renamed aside
// and the new one written in its place; a registered connector then starts the new program as it
// registers with the restarted router, and that one takes its registration over. A program out of
// reach (no window, never registered) keeps running from the file set aside, which the uninstaller
// ends and removes.
TEST_F(InstallerTest, PerMachineUpgradeReachesARegisteredConnectorWithoutStoppingIt) {
  const std::uint16_t shared = rw::testing::FreePort();
  const std::string admin = "{\"listen\": \"127.0.0.1:" + std::to_string(shared) + "\"}";
  ASSERT_EQ(install(L" /ALLUSERS /CONFIG=\"" + adminConfig(admin).wstring() + L"\""), 0);
  ASSERT_TRUE(awaitRouterState(SERVICE_RUNNING));
  const Places at = machinePlaces();
  fs::remove(configDir() / "config.json");
  ASSERT_TRUE(openShortcut(at.startupLink));
  Connector old = awaitInstalledConnector(at.dir);
  ASSERT_TRUE(old);
  ASSERT_TRUE(AwaitServing(shared)) << Slurp(configDir() / "connector.log");
  Process held = startOutOfReach(at.dir / "connector.exe");
  ASSERT_TRUE(held);

  ASSERT_EQ(install(L" /ALLUSERS"), 0);
  EXPECT_EQ(Slurp(at.dir / "connector.exe"), Slurp(rw::testing::ConnectorProgram()));
  ASSERT_TRUE(awaitRouterState(SERVICE_RUNNING));
  EXPECT_EQ(old.Wait(std::chrono::seconds(30)), 0)
      << Slurp(configDir() / "connector.log") << "the router said:\n"
      << Slurp(machineConfig().parent_path() / "router.log");
  const std::string log = Slurp(configDir() / "connector.log");
  EXPECT_NE(log.find(" msg=\"restarting into the new program\" reason=\"the program file was "
                     "replaced\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" msg=\"registration handed over to the new program; ending\""),
            std::string::npos)
      << log;
  // The program that took over (Wine names the process set aside by its former file).
  std::vector<Process> started;
  ASSERT_TRUE(rw::testing::WaitUntil([&] {
    started = installedConnectors(at.dir);
    std::erase_if(started, [&](const Process& p) { return p.Id() == held.Id(); });
    return started.size() == 1;
  })) << started.size()
      << " connectors besides the one out of reach";
  Connector fresh(std::move(started.front()));
  EXPECT_NE(fresh.Id(), old.Id());
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    return rw::testing::Fetch(shared, "GET", "/call?number=0612345678").status == 204;
  })) << Slurp(configDir() / "connector.log");
  EXPECT_TRUE(held.Running()) << "a program out of reach is left alone";

  const auto quiet = regText(L"QuietUninstallString", HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(runUninstaller(*quiet), 0);
  EXPECT_EQ(fresh.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(held.Wait(std::chrono::seconds(30)), 1) << "the program set aside was not ended";
  EXPECT_FALSE(fs::exists(at.dir)) << U8(at.dir);
}

// When the service cannot be set up (here: another service already has its name for display),
// the install says which step failed and why, and ends with 1603; the program is installed.
TEST_F(InstallerTest, RouterServiceThatCannotBeMadeFailsTheInstallWithItsReason) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  ASSERT_TRUE(manager);
  const std::wstring decoy = L"RingwardDecoy" + std::to_wstring(::GetCurrentProcessId());
  ServiceHandle made(
      ::CreateServiceW(manager.get(), decoy.c_str(), L"Ringward router", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                       L"C:\\nothing.exe", nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(made) << ::GetLastError();
  std::string err;
  const int status = install(L" /ALLUSERS", err);
  ::DeleteService(made.get());
  EXPECT_EQ(status, 1603);
  EXPECT_NE(err.find("CreateService failed (Windows error 1078)"), std::string::npos) << err;
  EXPECT_TRUE(uninstallKeyExists(HKEY_LOCAL_MACHINE));
  EXPECT_TRUE(fs::exists(machinePlaces().dir / "connector.exe"));
  DWORD gone = 0;
  EXPECT_FALSE(openRouterService(SERVICE_QUERY_STATUS, &gone));
}

// A run that cannot be followed changes nothing, ends with its own status and says what to do,
// on the installer's standard error when it is silent.
TEST_F(InstallerTest, RefusedRunsChangeNothingAndSayWhatToDoFirst) {
  const NonAdminToken user;
  ASSERT_TRUE(user.get()) << "no token without administrator rights";
  const std::wstring uninstaller = L"\"" + (machinePlaces().dir / "uninstall.exe").wstring() +
                                   L"\" /S _?=" + machinePlaces().dir.wstring();
  const struct {
    const char* name;
    std::optional<std::wstring> before;  // an installation made first, with these options
    std::wstring line;                   // the installer's options, or a whole command line
    HANDLE token;                        // whose rights it runs with (nullptr: the test's)
    int status;
    std::string says;
  } cases[] = {
      {"for all users without administrator rights", std::nullopt, L" /ALLUSERS", user.get(), 740,
       "needs administrator rights"},
      // Run in place (_?=), so that its status is the removal's.
      {"removal for all users without administrator rights", L" /ALLUSERS", uninstaller, user.get(),
       740, "needs administrator rights"},
      {"for all users over the user's own", L"", L" /ALLUSERS", nullptr, 1638,
       "installed for the current user only"},
      {"for the user over all users'", L" /ALLUSERS", L"", nullptr, 1638,
       "installed for all users of this computer"},
      {"for the user, said so, over all users'", L" /ALLUSERS", L" /CurrentUser", user.get(), 1638,
       "have an administrator remove it first"},
      {"both modes", std::nullopt, L" /ALLUSERS /CURRENTUSER", nullptr, 2,
       "cannot be given together"},
      {"a default configuration that is not there", std::nullopt,
       L" /ALLUSERS /CONFIG=\"" + (dir_.root() / "none.json").wstring() + L"\"", nullptr, 2,
       "is not a file that can be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeInstallation();
    if (c.before) {
      ASSERT_EQ(install(*c.before), 0);
    }
    const auto state = [] {
      std::vector<bool> out;
      for (const Places& at : {userPlaces(), machinePlaces()}) {
        out.push_back(fs::exists(at.dir));
        out.push_back(fs::exists(at.startupLink));
        out.push_back(uninstallKeyExists(at.root));
      }
      out.push_back(fs::exists(machineConfig()));
      return out;
    };
    const auto before = state();
    std::string err;
    EXPECT_EQ(c.line.starts_with(L" ") || c.line.empty() ? install(c.line, err, c.token)
                                                         : runCapturing(c.line, err, c.token),
              c.status);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(state(), before);
  }
}

}  // namespace
}  // namespace rw::installer
