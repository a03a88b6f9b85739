/*
 * Turns command-line words into options by way of one table: each row of kFlags points at the
 * Options member it sets, and both the parser and the usage text walk those rows. Parsing runs
 * left to right and stops at the first word that is not an option; combinations are judged only
 * after that. Nothing is printed here and the process is not ended: faults and help travel back in
 * exitStatus and stderrText.
 */
#include "cmd/connector/flags.h"

#include <string_view>

#include "text/text.h"

namespace rw::cmd {
namespace {

enum class Kind { Text, Switch };

// The member pointer that matches kind must be set, since ParseArgs follows it without a null
// check: text for Kind::Text, on for Kind::Switch.
struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  std::string Options::*text = nullptr;
  bool Options::*on = nullptr;
};

// In alphabetical order, as the usage text lists them.
const Flag kFlags[] = {
    {"config", Kind::Text, "config file path (default: OS user config dir)", &Options::config},
    {"listen", Kind::Text, "override listen address, e.g. 127.0.0.1:8787", &Options::listen},
    {"router", Kind::Switch,
     "run as the machine's router: hand each user's connections to that user's connector", nullptr,
     &Options::router},
    {"status", Kind::Switch,
     "with -router: print the running router's status and its users' connectors, then exit",
     nullptr, &Options::status},
    {"stop-connectors", Kind::Switch,
     "with -router: tell every registered connector to stop (as an administrator), then exit",
     nullptr, &Options::stopConnectors},
    {"ui", Kind::Switch, "open the config page in the default browser, then exit", nullptr,
     &Options::ui},
};

const Flag* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Gives 1, 0 or -1 for anything else. Only these exact spellings count, so "yes", "tRUE" and the
// empty value of "-ui=" all give -1.
int parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return 1;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return 0;
  }
  return -1;
}

}  // namespace

std::string UsageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name);
    if (f.kind == Kind::Text) out += " string";
    out += "\n    \t" + std::string(f.usage) + "\n";
  }
  return out;
}

ParsedArgs ParseArgs(std::span<const std::string> args) {
  ParsedArgs parsed;
  const std::string_view program = args.empty() ? "connector" : std::string_view(args[0]);
  // Options read before the fault stay set in the result, so exitStatus has to be looked at before
  // options.
  auto fail = [&](std::string line) {
    parsed.exitStatus = 2;
    parsed.stderrText = line + "\n" + UsageText(program);
    return parsed;
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t minuses = 1;
    if (word[1] == '-') {
      minuses = 2;
      if (word.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = word.substr(minuses);
    // After the hyphens are cut, "---config=x" leaves "-config=x" and "-=x" leaves "=x"; neither
    // is a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(word));
    }
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits, so "-config=a=b" gives the value "a=b". hasValue keeps "-listen="
    // (set to empty) apart from "-listen" (take the next word).
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = findFlag(name);
    if (!flag) {
      if (name == "h" || name == "help") {
        parsed.exitStatus = 0;
        parsed.stderrText = UsageText(program);
        return parsed;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (flag->kind == Kind::Switch) {
      // A switch never takes the next word: "-ui false" turns ui on, and "false" then ends the
      // options.
      int on = hasValue ? parseBool(value) : 1;
      if (on < 0) {
        return fail("invalid boolean value " + text::Quote(value) + " for -" + std::string(name) +
                    ": parse error");
      }
      parsed.options.*(flag->on) = on == 1;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next word is taken even if it starts with a hyphen; advancing i keeps the loop from
      // reading it again as an option.
      value = args[++i];
    }
    parsed.options.*(flag->text) = std::string(value);
  }
  // Checked after the loop, so the order of the words does not matter and the last value of a
  // repeated switch counts.
  if ((parsed.options.status || parsed.options.stopConnectors) && !parsed.options.router) {
    return fail(std::string(parsed.options.status ? "-status" : "-stop-connectors") +
                " asks the machine's router: use it with -router");
  }
  if (parsed.options.status && parsed.options.stopConnectors) {
    return fail("-status and -stop-connectors are two questions: ask one at a time");
  }
  return parsed;
}

}  // namespace rw::cmd
