// Command-line options in the style of Go's flag package: "-name" or "--name", a value after
// "=" or (for string options) in the next argument, booleans given alone or as "-name=false",
// parsing stops at the first non-option or after a lone "--".
#pragma once

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace zel::base {

// Returned by `FlagSet::parse` for -h/-help (one or two dashes) when no such option exists.
extern const Error errHelp;

class FlagSet {
 public:
  // `name` is the command's name in the usage text; diagnostics and usage go to `output`.
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declare an option. The reference stays valid for the life of the set and holds the
  // default until `parse` sets it. Declaring a name twice is a programming error and aborts.
  std::string& stringFlag(const std::string& name, std::string defaultValue, std::string usage);
  bool& boolFlag(const std::string& name, bool defaultValue, std::string usage);

  // Parses `args` (without the program and command words). On failure writes the diagnostic
  // (except for help) and the usage to the output and returns the error; errHelp for help.
  [[nodiscard]] Error parse(std::span<const std::string> args);

  // The arguments left after the options.
  const std::vector<std::string>& args() const noexcept { return remaining_; }

  // "Usage of <name>:" and every option, sorted by name, with its help text and default.
  void printUsage() const;

 private:
  struct Flag {
    std::variant<std::string, bool> value;
    std::string usage;
    std::string defaultNote;  // " (default ...)" when the default is not the zero value
  };

  Flag& declare(const std::string& name, Flag&& flag);
  Error fail(std::string message);

  std::string name_;
  std::ostream& output_;
  // Node-based, so the references handed out stay put.
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> remaining_;
};

}  // namespace zel::base
