// The option parser on arbitrary argument lists: one argument per line of the input.
#include "internal/base/flags.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/error.h"

namespace {

using zel::fuzz::require;

// Turns the input into an argument list, parses it with a small set of string and boolean options,
// and checks the outcome. A failed parse must have a message and have printed the usage to the
// captured stream; a successful one must print nothing and leave a tail of the input as its
// remaining arguments.
std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    args.emplace_back(text.substr(0, nl));
    // A final newline adds no empty argument, but an empty line in between does: "a\n" gives one
    // argument, "a\n\nb" gives three.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args =
      splitArgs(std::string_view(reinterpret_cast<const char*>(data), size));

  std::ostringstream out;
  zel::base::FlagSet set("fuzz", out);
  std::string& root = set.stringFlag("sys-root", "/", "system root");
  std::string& config = set.stringFlag("config", "", "configuration file");
  std::string& s = set.stringFlag("s", "x", "one-letter string");
  bool& json = set.boolFlag("json", false, "JSON output");
  bool& verbose = set.boolFlag("v", true, "one-letter boolean");
  (void)root, (void)config, (void)s, (void)json, (void)verbose;

  const zel::base::Error err = set.parse(args);
  if (err) {
    require(!err.message().empty(), "a parse failure has a message");
    require(out.str().find("Usage of fuzz:\n") != std::string::npos,
            "a parse failure prints the usage");
    return 0;
  }
  require(out.str().empty(), "a successful parse prints nothing");
  const std::vector<std::string>& rest = set.args();
  require(rest.size() <= args.size(), "the remaining arguments come from the input");
  // The size check above keeps this iterator inside args. With three arguments and two remaining,
  // the comparison starts at index 1.
  require(
      std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())),
      "the remaining arguments are the input's tail");
  // After "--" the tail may begin with a dash, so that case is exempt. When nothing was consumed
  // there is no argument before the tail, and testing the sizes first keeps the index from
  // wrapping below zero.
  if (!rest.empty() &&
      (rest.size() == args.size() || args[args.size() - rest.size() - 1] != "--")) {
    // Parsing stopped at the first non-option.
    require(rest.front().size() < 2 || rest.front()[0] != '-', "parsing stops at a non-option");
  }
  return 0;
}
