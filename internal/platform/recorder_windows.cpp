// Tests only: a console program that records how it was started, in UTF-8, into the file named by
// the environment variable RW_OUT (written whole: to "<RW_OUT>.part", then renamed). Its lines:
//   argv0=<the first word of the command line>
//   [<argument>]             one line per further word, as CommandLineToArgvW splits them
//   self=<the path of this executable>
//   cwd=<its working folder>
//   stdin=... stdout=... stderr=...   "nul" for the null device, else the handle's kind
//   leaked                   when the handle whose value RW_LEAK gives is open here and is the
//                            file of 4242 bytes that the test made inheritable
// Run with the single argument "--exit=<n>", it records nothing and ends with status n.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string narrow(const wchar_t* w, int len = -1) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  if (len == -1 && !out.empty()) out.pop_back();  // the terminating NUL
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

std::string streamKind(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) return "console";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return "nul";
    case FILE_TYPE_DISK:
      return "file";
    case FILE_TYPE_PIPE:
      return "pipe";
    default:
      return "unknown";
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  if (argc == 2 && std::wstring(argv[1]).starts_with(L"--exit=")) {
    return std::wcstol(argv[1] + 7, nullptr, 10);
  }

  std::string text;
  auto line = [&](std::string_view before, const std::string& value, std::string_view after) {
    text += before;
    text += value;
    text += after;
  };
  line("argv0=", narrow(argv[0]), "\n");
  for (int i = 1; i < argc; ++i) line("[", narrow(argv[i]), "]\n");
  wchar_t buf[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  line("self=", narrow(buf, static_cast<int>(n)), "\n");
  n = ::GetCurrentDirectoryW(32768, buf);
  line("cwd=", narrow(buf, static_cast<int>(n)), "\n");
  line("stdin=", streamKind(STD_INPUT_HANDLE), " ");
  line("stdout=", streamKind(STD_OUTPUT_HANDLE), " ");
  line("stderr=", streamKind(STD_ERROR_HANDLE), "\n");
  if (const std::wstring leak = env(L"RW_LEAK"); !leak.empty()) {
    HANDLE h = reinterpret_cast<HANDLE>(
        static_cast<std::intptr_t>(std::wcstoll(leak.c_str(), nullptr, 10)));
    LARGE_INTEGER size{};
    if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileSizeEx(h, &size) && size.QuadPart == 4242) {
      text += "leaked\n";
    }
  }

  const std::wstring out = env(L"RW_OUT");
  if (out.empty()) return 3;
  const std::wstring part = out + L".part";
  HANDLE f = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  const BOOL ok = ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(f);
  if (!ok || !::MoveFileExW(part.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING)) return 5;
  return 0;
}
