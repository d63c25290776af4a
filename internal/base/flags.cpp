/*
 * Keeps declared command-line options in a map and lets callers read them through references into
 * its entries. The two declaring methods store the default through declare, and parse later writes
 * into the same entries, so options must be declared before parse runs. A refused argument goes
 * through fail, which prints the message and the usage and returns the same message as an Error.
 * Values are written as the arguments are walked, so options accepted before a failure keep their
 * new values.
 */
#include "internal/base/flags.h"

#include <cstdlib>
#include <optional>

#include "internal/base/quote.h"

namespace zel::base {

const Error errHelp("flag: help requested");

namespace {

// The spellings Go's strconv.ParseBool accepts.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) {
      return true;
    }
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) {
      return false;
    }
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(output) {}

FlagSet::Flag& FlagSet::declare(const std::string& name, Flag&& flag) {
  // try_emplace leaves an existing entry untouched, so a duplicate name shows up as inserted being
  // false.
  auto [it, inserted] = flags_.try_emplace(name, std::move(flag));
  if (!inserted) {
    output_ << name_ << " flag redefined: " << name << '\n';
    std::abort();
  }
  return it->second;
}

std::string& FlagSet::stringFlag(const std::string& name, std::string defaultValue,
                                 std::string usage) {
  // The note must be built before the default is moved into the flag below.
  std::string note = defaultValue.empty() ? "" : " (default " + quote(defaultValue) + ")";
  return std::get<std::string>(
      declare(name, Flag{std::move(defaultValue), std::move(usage), std::move(note)}).value);
}

bool& FlagSet::boolFlag(const std::string& name, bool defaultValue, std::string usage) {
  std::string note = defaultValue ? " (default true)" : "";
  return std::get<bool>(declare(name, Flag{defaultValue, std::move(usage), std::move(note)}).value);
}

Error FlagSet::fail(std::string message) {
  output_ << message << '\n';
  printUsage();
  return Error(std::move(message));
}

Error FlagSet::parse(std::span<const std::string> args) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // An empty argument or a lone "-" counts as the first non-option; the size check also makes
    // arg[1] below valid.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    if (arg == "--") {
      ++next;
      break;
    }
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++next;
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-a=b=c" gives a the value "b=c". "-a=" gives an empty value,
    // which still counts as given and keeps the next argument from being taken.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested after the lookup, so a declared "h" or "help" behaves as an ordinary option.
      if (name == "help" || name == "h") {
        printUsage();
        return errHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (bool* flag = std::get_if<bool>(&it->second.value)) {
      // A boolean never takes the next argument: "-json false" leaves "false" unparsed.
      std::optional<bool> parsed = value ? parseBool(*value) : true;
      if (!parsed) {
        return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      *flag = *parsed;
    } else {
      // The next argument is taken whatever it looks like: "-name -x" stores "-x".
      if (!value && next < args.size()) {
        value = args[next++];
      }
      if (!value) {
        return fail("flag needs an argument: -" + std::string(name));
      }
      std::get<std::string>(it->second.value) = *value;
    }
  }
  // Reached on success alone; after an error or a help request args() keeps its earlier contents.
  remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return {};
}

void FlagSet::printUsage() const {
  output_ << "Usage of " << name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (std::holds_alternative<std::string>(flag.value)) {
      line += " string";
    }
    // One-letter booleans keep their help on the same line, as Go's flag package does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      line += c;
      if (c == '\n') {
        line += "    \t";
      }
    }
    output_ << line << flag.defaultNote << '\n';
  }
}

}  // namespace zel::base
