// The supported processors and the rule that picks one from the CPU model.
#include <fmt/format.h>

#include <algorithm>

#include "internal/appliance/power.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace zel::appliance {

// The table is built on the first call and lives until the program ends, so references into it
// stay valid.
const std::vector<Profile>& profileTable() {
  using Presets = std::map<std::string, PowerPreset>;
  static const std::vector<Profile> table = {
      {.ID = "n305",
       .Display = "Intel Core i3-N305",
       .DefaultPL1 = 15,
       .DefaultPL2 = 15,
       .MinPL1 = 6,
       .MaxPL1 = 20,
       .MaxPL2 = 35,
       .PowerPresets =
           Presets{{"saving", {9, 15}}, {"standard", {15, 15}}, {"performance", {20, 35}}}},
      {.ID = "n100",
       .Display = "Intel Processor N100",
       .DefaultPL1 = 6,
       .DefaultPL2 = 15,
       .MinPL1 = 4,
       .MaxPL1 = 10,
       .MaxPL2 = 25,
       .PowerPresets =
           Presets{{"saving", {4, 8}}, {"standard", {6, 15}}, {"performance", {10, 25}}}},
      {.ID = "n150",
       .Display = "Intel Processor N150",
       .DefaultPL1 = 6,
       .DefaultPL2 = 15,
       .MinPL1 = 4,
       .MaxPL1 = 15,
       .MaxPL2 = 25,
       .PowerPresets =
           Presets{{"saving", {4, 8}}, {"standard", {6, 15}}, {"performance", {15, 25}}}},
  };
  return table;
}

namespace {

// A row of the table by its identifier; only called with identifiers the table has.
const Profile& profileByID(std::string_view id) {
  // There is no check for the end iterator, so an identifier missing from the table would
  // dereference past the last row.
  return *std::ranges::find(profileTable(), id, &Profile::ID);
}

// Upper case is left out because the text has already been lower-cased; spaces, hyphens and
// brackets all end a token.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// Leading and trailing white space disappears too: "  Intel   N100 " becomes "intel n100".
std::string normalizeCPUModel(std::string_view model) {
  std::string joined;
  for (std::string_view piece : base::splitFields(model)) {
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += piece;
  }
  return base::toLower(joined);
}

Result<Profile> DetectProfile(std::string_view model) {
  const std::string t = normalizeCPUModel(model);
  // The i3 name is searched as a substring because its hyphen would split it into two tokens
  // below.
  if (t.find("i3-n305") != std::string::npos || t.find("i3 n305") != std::string::npos) {
    return profileByID("n305");
  }
  for (size_t i = 0; i < t.size();) {
    if (!isTokenChar(t[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < t.size() && isTokenChar(t[end])) {
      ++end;
    }
    std::string_view token(t.data() + i, end - i);
    // Whole tokens are compared, so "n1000" does not pass as "n100". The accepted tokens are also
    // table identifiers, which is what profileByID requires.
    if (token == "n100" || token == "n150") {
      return profileByID(token);
    }
    // Continuing after the whole run means a match cannot start inside a longer word: "xn100" is
    // one token and is rejected.
    i = end;
  }
  return base::fail(
      Error(fmt::format("unsupported CPU {}; only Intel N100, N150 and i3-N305 are supported",
                        base::quote(base::trimSpace(model)))));
}

}  // namespace zel::appliance
