// The configuration file as the daemon reads it: strict decoding, then normalisation. What it
// writes back must read again to the same document.
#include "internal/appliance/config.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"

namespace {

using zel::appliance::Config;
using zel::fuzz::require;
namespace json = zel::base::json;

}  // namespace

// Decodes the bytes strictly into a default Config and branches on the result. A rejected input
// must give a message and leave the record's encoding unchanged. An accepted one is normalised,
// then encoded compactly and indented, and each form is decoded into a new record. Records are
// compared through their marshal output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Config cfg;
  const std::string untouched = json::marshal(cfg);
  if (zel::base::Error err = json::decode(text, cfg, {.strict = true})) {
    require(!err.message().empty(), "a decode failure has a message");
    require(json::marshal(cfg) == untouched, "a failed decode leaves the record as it was");
    return 0;
  }
  // Must come before the encoding below: written is the reference for both later reads, and those
  // records are not normalised again.
  zel::appliance::normalizeConfig(cfg);

  const std::string written = json::marshal(cfg);
  Config reread;
  zel::base::Error err = json::decode(written, reread, {.strict = true, .exactlyOne = true});
  require(!err, "the encoded configuration decodes strictly");
  require(json::marshal(reread) == written, "encode, decode, encode gives the same text");

  Config indented;
  require(!json::decode(json::marshalIndent(cfg), indented, {.strict = true, .exactlyOne = true}),
          "the indented form decodes strictly");
  require(json::marshal(indented) == written, "the indented form holds the same document");
  return 0;
}
