#include "cmd/connector/page.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "digest/digest.h"
#include "http/http.h"
#include "log/file.h"
#include "platform/alert.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/random.h"
#include "server/server.h"
#include "text/percent.h"

namespace rw::cmd {
namespace {

// Enough for a connector that is busy starting programs; a server that takes longer is not one
// to hand a key to.
constexpr std::chrono::seconds kProofTimeout{5};

// 32 random bytes in hexadecimal, as the server's IsChallenge expects.
Result<std::string> newChallenge() {
  digest::Sum bytes;
  if (auto got = platform::RandomBytes(bytes); !got) return std::unexpected(got.error());
  return digest::Hex(bytes);
}

}  // namespace

std::string LastStartFailure(const std::filesystem::path& path) {
  // A log is rotated at its limit; one write may take it a little past.
  auto text = platform::ReadFile(path, 2 * log::kMaxFileBytes);
  if (!text) return "";
  // Each record begins with its time, which holds no space, then level and message: a value that
  // looked the same would be quoted, its quotes escaped.
  const std::string failed = " level=ERROR msg=\"" + std::string(kStartFailed) + "\"";
  const std::size_t at = text->rfind(failed);
  if (at == std::string::npos) return "";
  const std::size_t begin = text->rfind('\n', at) + 1;  // npos + 1: the first line
  const std::size_t end = std::min(text->find('\n', at), text->size());
  if (text->find(" level=INFO msg=\"connector started\"", end) != std::string::npos) return "";
  return text->substr(begin, end - begin);
}

std::string LauncherHTML(std::string_view pageURL) {
  // pageURL holds only an IP literal, a port and percent-encoded bytes: nothing to escape in an
  // attribute or a script string.
  const std::string url(pageURL);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         url +
         "\">\n"
         "<title>Ringward</title>\n"
         "<script>location.replace(\"" +
         url +
         "\");</script>\n"
         "</head><body><a href=\"" +
         url + "\">Ringward</a></body></html>\n";
}

Result<PageOpened> OpenPage(const config::Config& cfg, const std::string& configPath) {
  auto addresses = http::LocalAddresses(cfg.Listen);
  if (!addresses) return std::unexpected(addresses.error());
  const std::string& address = addresses->front();
  auto challenge = newChallenge();
  if (!challenge) return std::unexpected(challenge.error());

  PageOpened result{PageOpened::How::kProven, address};
  auto reply = http::Get(address, "/api/prove?challenge=" + *challenge, kProofTimeout);
  if (!reply && reply.error().code == std::errc::connection_refused) {
    // Nothing where the connector would be; something at another address of the same name
    // ("localhost" as [::1]) is where a browser could be sent by that name: not to be trusted.
    for (std::size_t i = 1; i < addresses->size(); ++i) {
      const std::string& other = (*addresses)[i];
      auto there = http::Get(other, "/hello", kProofTimeout);
      if (there || there.error().code != std::errc::connection_refused) {
        return Fail("something else answers at " + other + " for " + cfg.Listen +
                    ", while this user's connector does not run");
      }
    }
    result.how =
        platform::DesktopHasNoConsole() ? PageOpened::How::kNotOpened : PageOpened::How::kNoAnswer;
    if (result.how == PageOpened::How::kNotOpened) return result;
  } else {
    const std::string refused =
        "something else answers at " + address + ", not this user's connector";
    if (!reply) return Fail(refused + ": " + reply.error().message);
    const std::string want =
        "{\"proof\":\"" + server::Proof(cfg.Secret, *challenge, address) + "\"}\n";
    if (reply->status != 200 || !digest::EqualConstantTime(reply->body, want)) {
      return Fail(refused + " (no proof that it holds the key; status " +
                  std::to_string(reply->status) + ")");
    }
  }

  std::string pageURL = "http://" + address + "/#key=";
  text::AppendPercentEncoded(pageURL, cfg.Secret);
  // Beside the configuration, which holds the same key under the same protection; written anew
  // (mode 0600) at every use.
  const std::filesystem::path folder =
      std::filesystem::path(std::u8string(configPath.begin(), configPath.end())).parent_path();
  const std::filesystem::path launcher = (folder.empty() ? "." : folder) / "ui.html";
  if (auto written = platform::WriteFileAtomic(launcher, LauncherHTML(pageURL)); !written) {
    return std::unexpected(written.error());
  }
  if (auto opened = platform::OpenURL(platform::FileURL(launcher)); !opened) {
    return std::unexpected(opened.error());
  }
  return result;
}

}  // namespace rw::cmd
