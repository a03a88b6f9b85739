// Helpers shared by the Windows implementations of the platform layer (see util_windows.h).
#include "platform/util_windows.h"

#include <algorithm>
#include <climits>

namespace rw::platform::win {

Result<std::wstring> Widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  if (s.size() > static_cast<std::size_t>(INT_MAX)) return Fail("text too long");
  const int len = static_cast<int>(s.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, nullptr, 0);
  if (n <= 0) return Fail("text is not valid UTF-8");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty() || w.size() > static_cast<std::size_t>(INT_MAX)) return std::string();
  const int len = static_cast<int>(w.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring NativePath(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  bool bytes = true, high = false;
  for (wchar_t c : w) {
    if (c > 0xFF) bytes = false;
    if (c >= 0x80) high = true;
  }
  if (!bytes || !high) return w;
  std::string raw(w.begin(), w.end());  // every unit fits in a byte
  if (auto decoded = Widen(raw)) return *decoded;
  return w;
}

std::string PathText(const std::filesystem::path& p) {
  return Narrow(NativePath(p));
}

std::error_code ErrorCode(DWORD err) {
  using std::errc;
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return std::make_error_code(errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return std::make_error_code(errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(errc::file_exists);
    case ERROR_DIRECTORY:
      return std::make_error_code(errc::not_a_directory);
    case ERROR_BAD_EXE_FORMAT:
      return std::make_error_code(errc::executable_format_error);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(errc::no_space_on_device);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(errc::filename_too_long);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(errc::not_enough_memory);
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return std::make_error_code(errc::invalid_argument);
    default:
      return std::error_code(static_cast<int>(err), std::system_category());
  }
}

std::string ErrorText(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(err);
  // The reason follows a colon, so it starts in lower case unless its first word is an acronym.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error OsError(std::string_view op, std::string_view subject, DWORD err) {
  return Error(std::string(op) + " " + std::string(subject) + ": " + ErrorText(err),
               ErrorCode(err));
}

namespace {

// cmd.exe reads at most this many characters of a command line.
constexpr std::size_t kMaxCmdLine = 8191;

// Characters that need no quoting for cmd.exe; everything else of ASCII, and every control
// character, is put in quotes.
bool plainForCmd(wchar_t c) {
  if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')) return true;
  if (c >= 0x80) return !(c >= 0x80 && c <= 0x9F);  // C1 controls are quoted
  return std::wstring_view(L"#$*+-./:?@\\_").find(c) != std::wstring_view::npos;
}

void appendBatchArg(std::wstring& out, std::wstring_view arg) {
  bool quote = arg.empty() || arg.back() == L'\\';
  for (wchar_t c : arg) {
    if (!plainForCmd(c)) quote = true;
  }
  if (quote) out += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      out += c;
      continue;
    }
    if (c == L'"') {
      // The backslashes before it doubled, then the quote itself doubled.
      out.append(backslashes, L'\\');
      out += L'"';
    } else if (c == L'%') {
      // %cd:~,% is an empty piece of a variable that always exists: it stands between the two
      // percent signs so that cmd.exe never sees a %name% it could expand.
      out += L"%%cd:~,";
    }
    backslashes = 0;
    out += c;
  }
  if (quote) {
    out.append(backslashes, L'\\');
    out += L'"';
  }
}

}  // namespace

Result<std::wstring> BatchCommandLine(std::wstring_view script,
                                      std::span<const std::wstring> args) {
  if (script.find(L'"') != std::wstring_view::npos || script.find(L'\0') != std::wstring_view::npos)
    return Fail("the batch file's path cannot be passed to cmd.exe");
  // The whole line after /c is put in quotes, which cmd.exe strips before it parses the rest.
  std::wstring line = L"cmd.exe /d /e:ON /v:OFF /c \"\"";
  for (wchar_t c : script) {
    if (c == L'%') line += L"%%cd:~,";
    line += c;
  }
  line += L'"';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find_first_of(std::wstring_view(L"\r\n\0", 3)) != std::wstring_view::npos) {
      return Fail("argument " + std::to_string(i + 1) +
                  " holds a line break or NUL, which cannot be passed to a batch file");
    }
    line += L' ';
    appendBatchArg(line, args[i]);
  }
  line += L'"';
  if (line.size() > kMaxCmdLine) {
    return Fail("the command line of the batch file is longer than cmd.exe reads (" +
                std::to_string(kMaxCmdLine) + " characters)");
  }
  return line;
}

}  // namespace rw::platform::win
