// The configuration request bodies, decoded strictly into a fresh record as the API does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/appliance/config.h"
#include "internal/base/json.h"

namespace {

using zel::fuzz::require;
namespace json = zel::base::json;

// Decodes the same text into two fresh records, one strictly and one leniently, and compares them
// through their encodings. If the strict decode fails, its record must be unchanged; if it
// succeeds, the lenient one must agree, and the encoding must survive another strict decode. The
// entry point repeats this for each of the four body types.
template <class Body>
void decodeBody(std::string_view text) {
  Body strict;
  const std::string untouched = json::marshal(strict);
  const zel::base::Error strictErr = json::decode(text, strict, {.strict = true});
  Body lenient;
  const zel::base::Error lenientErr = json::decode(text, lenient);
  // The lenient result is not examined here, since text with an unknown key may fail strictly and
  // still decode leniently.
  if (strictErr) {
    require(!strictErr.message().empty(), "a decode failure has a message");
    require(json::marshal(strict) == untouched, "a failed decode leaves the record as it was");
    return;
  }
  // Strictness only adds the unknown-key check; it never changes what is read.
  require(!lenientErr, "what decodes strictly decodes leniently");
  const std::string written = json::marshal(strict);
  require(json::marshal(lenient) == written, "strict and lenient read the same values");

  // A new record, so a value lost in the encoding shows up as a difference instead of being left
  // over from the first decode.
  Body reread;
  require(!json::decode(written, reread, {.strict = true, .exactlyOne = true}),
          "the encoded body decodes strictly");
  require(json::marshal(reread) == written, "encode, decode, encode gives the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each call is independent: a body that one type rejects is still tried against the others.
  decodeBody<zel::appliance::Config>(text);
  decodeBody<zel::appliance::GlobalConfig>(text);
  decodeBody<zel::appliance::FanConfig>(text);
  decodeBody<zel::appliance::GPIOConfig>(text);
  return 0;
}
