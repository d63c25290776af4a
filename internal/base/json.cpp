/*
 * Turns JSON text into a Node tree, and values into JSON text. For reading, parse runs Boost's
 * push parser, whose events NodeBuilder assembles into a tree that keeps number literals and
 * member order; the Decoder messages and assignRaw then serve the step from tree to typed values.
 * When the parser stops on an error, describeSyntaxError works out the wording from the input
 * before that point and the containers still open. For writing, Writer appends to one string and
 * keeps a member count for each open container, so its calls must come in document order with
 * begin and end paired.
 */
#include "internal/base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <iterator>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace zel::base::json {

namespace {

namespace bj = boost::json;

// Deep enough for any real document, shallow enough that the recursive walks over untrusted
// input stay far from the end of a thread's stack.
constexpr size_t kMaxDepth = 1000;
// Each value read costs about a hundred bytes of tree, many times the one or two bytes of a
// value like `0,`: the count, not the input's size, bounds the memory a document can take.
constexpr size_t kMaxValues = 100'000;
constexpr std::string_view kWhiteSpace = " \t\r\n";
constexpr char kHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char prefix, unsigned value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xF];
  }
}

// Go's escape for a byte in strconv.Quote, or nullptr when the byte stands for itself.
const char* namedEscape(unsigned char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    case '\\':
      return "\\\\";
    default:
      return nullptr;
  }
}

// A byte as Go's JSON syntax errors show it: 'x', '\n', '\''.
std::string quoteChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // The single quote needs its own case because it is also the delimiter; namedEscape has no entry
  // for it.
  if (c == '\'') {
    return "'\\''";
  }
  if (c == '"') {
    return "'\"'";
  }
  std::string out = "'";
  if (namedEscape(byte) != nullptr) {
    out += namedEscape(byte);
  } else if (byte < 0x20 || byte >= 0x7F) {
    appendHexEscape(out, 'x', byte, 2);
  } else {
    out += c;
  }
  out += '\'';
  return out;
}

// JSON string text with Go's HTML-safe escaping.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        appendHexEscape(out, 'u', c, 4);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The loop advances by r.size, so it relies on decodeUTF8 reporting at least one byte, for an
    // invalid sequence too.
    const UTF8Rune r = decodeUTF8(s.substr(i));
    if (r.value < 0) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      appendHexEscape(out, 'u', static_cast<unsigned>(r.value), 4);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

// JSON's number grammar (Go's isValidNumber).
bool isValidNumber(std::string_view s) {
  const auto digitAt = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    ++i;
  }
  if (!digitAt(i)) {
    return false;
  }
  // Nothing may follow a leading zero but a fraction or an exponent: for "01" the scan stops at
  // index 1 and the final length comparison fails.
  if (s[i++] != '0') {
    while (digitAt(i)) {
      ++i;
    }
  }
  if (i < s.size() && s[i] == '.') {
    // Steps over the point and requires a digit after it, so "1." is refused.
    if (!digitAt(++i)) {
      return false;
    }
    while (digitAt(i)) {
      ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (!digitAt(i)) {
      return false;
    }
    while (digitAt(i)) {
      ++i;
    }
  }
  return i == s.size();
}

// Copies no characters; the result is valid as long as the text behind it.
std::string_view view(bj::string_view s) {
  return {s.data(), s.size()};
}

using detail::Node;

// Boost.JSON parser events to a Node tree.
class NodeBuilder {
 public:
  // The parser requires these limits from its handler. They are set to the largest size_t so that
  // the value count and the nesting depth are what bound a document.
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  // A handler returns true to go on; to stop the parse it returns false with the error code set.
  bool on_array_begin(bj::error_code& ec) { return open(Node::Kind::array, ec); }
  bool on_array_end(size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code& ec) { return open(Node::Kind::object, ec); }
  bool on_object_end(size_t, bj::error_code&) { return close(); }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) { return gather(s); }
  // The parser may deliver a string in parts, with the last one here. Repair waits until they are
  // joined, since a multi-byte character split between two parts would look invalid in both.
  bool on_string(bj::string_view s, size_t, bj::error_code& ec) {
    gather(s);
    repairUTF8(text_);
    return counted(ec) && emit(leaf(Node::Kind::string, takeText()));
  }
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) { return gather(s); }
  // The key is stored before its value arrives, so an object has one more key than items while a
  // value is pending. describeSyntaxError depends on this.
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    gather(s);
    repairUTF8(text_);
    open_.back().keys.push_back(takeText());
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) { return gather(s); }
  // The converted value is ignored and the literal text kept, so that the target type decides
  // later how to read it without losing digits.
  bool on_int64(int64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, bj::error_code& ec) {
    return counted(ec) && emit(leaf(Node::Kind::boolean, {}, b));
  }
  bool on_null(bj::error_code& ec) { return counted(ec) && emit(Node{}); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  [[nodiscard]] Node takeRoot() { return std::move(root_); }
  [[nodiscard]] bool tooManyValues() const { return values_ > kMaxValues; }
  // The innermost container still open, for describing where a syntax error happened.
  [[nodiscard]] const Node* innermost() const { return open_.empty() ? nullptr : &open_.back(); }

 private:
  static Node leaf(Node::Kind kind, std::string text = {}, bool boolean = false) {
    Node node;
    node.kind = kind;
    node.boolean = boolean;
    node.text = std::move(text);
    return node;
  }
  // Counts one more value, and stops the parse once there are too many.
  bool counted(bj::error_code& ec) {
    // Containers count as well as their contents, so [0,0] is three values. Exactly kMaxValues are
    // accepted; the next one stops the parse.
    if (++values_ > kMaxValues) {
      ec = bj::error::exception;  // the cause is told by tooManyValues
      return false;
    }
    return true;
  }
  bool open(Node::Kind kind, bj::error_code& ec) {
    if (!counted(ec)) {
      return false;
    }
    // An open container waits on the stack and joins its parent when it closes. For {"a":[1]} the
    // object and then the array are pushed, 1 goes into the array, the array moves into the
    // object, and the object becomes the root.
    open_.push_back(leaf(kind));
    return true;
  }
  bool close() {
    // The container has to leave the stack before emit, which appends to whatever is on top: that
    // must be the parent.
    Node done = std::move(open_.back());
    open_.pop_back();
    return emit(std::move(done));
  }
  bool gather(bj::string_view s) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool number(bj::string_view s, bj::error_code& ec) {
    gather(s);
    return counted(ec) && emit(leaf(Node::Kind::number, takeText()));
  }
  bool emit(Node node) {
    if (open_.empty()) {
      root_ = std::move(node);
    } else {
      open_.back().items.push_back(std::move(node));
    }
    return true;
  }
  std::string takeText() {
    std::string text = std::move(text_);
    // A moved-from string has unspecified contents, so it is cleared before the next string, key
    // or number gathers into it.
    text_.clear();
    return text;
  }

  Node root_;
  // Containers begun and not yet ended, outermost first.
  std::vector<Node> open_;
  // Text gathered so far for the string, key or number being read.
  std::string text_;
  size_t values_ = 0;
};

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

// The message for a syntax error at `pos`, in the words of Go's scanner. Boost reports only
// the position; the context comes from the input before it and from the open containers.
std::string describeSyntaxError(std::string_view input, size_t pos, bj::error_code ec,
                                const NodeBuilder& builder) {
  // These two causes do not concern the byte at pos, so they are told apart before that byte is
  // looked at.
  if (ec == bj::error::too_deep) {
    return "exceeded max depth";
  }
  if (ec == bj::error::exponent_overflow) {
    return "number exponent out of range";
  }
  // Also guards the reads of input[pos] below.
  if (pos >= input.size()) {
    return "unexpected EOF";
  }
  const std::string found = "invalid character " + quoteChar(input[pos]);

  // The prefix before `pos` is valid JSON, so quotes and backslashes there can be trusted.
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < pos; ++i) {
    // Replays the prefix to learn whether pos lies inside a string. If escaped is still set at the
    // end, the byte at pos directly follows a backslash.
    if (!inString) {
      inString = input[i] == '"';
    } else if (escaped) {
      escaped = false;
    } else if (input[i] == '\\') {
      escaped = true;
    } else if (input[i] == '"') {
      inString = false;
    }
  }
  if (inString) {
    if (ec == bj::error::expected_hex_digit) {
      return found + " in \\u hexadecimal character escape";
    }
    if (ec == bj::error::syntax && escaped) {
      return found + " in string escape code";
    }
    if (ec == bj::error::syntax && static_cast<unsigned char>(input[pos]) < 0x20) {
      return found + " in string literal";
    }
    return "unpaired UTF-16 surrogate in \\u escape";
  }

  // An unfinished number right before the offending byte.
  size_t start = pos;
  // Walks back over the characters of a number or literal. With pos at the x, "1.x" gives the
  // token "1." and the decimal point message, "1ex" gives "1e" and the exponent message, and "-x"
  // gives "-" and the general one.
  while (start > 0 && isTokenChar(input[start - 1])) {
    --start;
  }
  const std::string_view token = input.substr(start, pos - start);
  // A complete literal or number is not at fault itself; the error is then about what follows it
  // and is worded further down.
  if (!token.empty() && token != "true" && token != "false" && token != "null" &&
      !isValidNumber(token)) {
    if (token.back() == '.') {
      return found + " after decimal point in numeric literal";
    }
    if (token.find_first_of("eE") != std::string_view::npos) {
      return found + " in exponent of numeric literal";
    }
    return found + " in numeric literal";
  }
  // A misspelt literal is reported at its first letter; name the letter that differs.
  if (token.empty()) {
    for (std::string_view word : {"true", "false", "null"}) {
      if (input[pos] != word[0]) {
        continue;
      }
      const std::string_view rest = input.substr(pos);
      // Counts the letters that agree. For "nul1" that is 3, so the message shows '1' and expects
      // 'l'.
      const size_t same = static_cast<size_t>(
          std::mismatch(word.begin(), word.end(), rest.begin(), rest.end()).first - word.begin());
      // A full match has no differing letter, and input that ends early has no byte to show.
      if (same < word.size() && same < rest.size()) {
        return fmt::format("invalid character {} in literal {} (expecting {})",
                           quoteChar(rest[same]), word, quoteChar(word[same]));
      }
    }
  }

  // The guard keeps pos - 1 from wrapping around at 0. The search would then look at the offending
  // byte itself, so prev ignores its result in that case.
  const size_t prevPos = input.find_last_not_of(kWhiteSpace, pos == 0 ? 0 : pos - 1);
  const char prev = pos == 0 || prevPos == std::string_view::npos ? '\0' : input[prevPos];
  const Node* container = builder.innermost();
  const bool inArray = container != nullptr && container->kind == Node::Kind::array;
  // A NUL here stands for nothing but white space before pos. After a comma an array expects a
  // value but an object expects a key, so the container decides.
  if (prev == '\0' || prev == '[' || prev == ':' || (prev == ',' && inArray)) {
    return found + " looking for beginning of value";
  }
  if (prev == '{' || prev == ',') {
    return found + " looking for beginning of object key string";
  }
  if (container == nullptr) {
    return found + " after top-level value";
  }
  if (inArray) {
    return found + " after array element";
  }
  // Tells {"a" 1 (one key, no items) from {"a":1 2 (one key, one item).
  if (container->keys.size() > container->items.size()) {
    return found + " after object key";
  }
  return found + " after object key:value pair";
}

}  // namespace

// ---- Number ----

Result<Number> Number::parse(std::string_view text) {
  if (!isValidNumber(text)) {
    return fail(Error(fmt::format("json: invalid number literal {}", quote(text))));
  }
  return Number(std::string(text));
}

Result<int64_t> Number::toInt64() const {
  int64_t value = 0;
  const char* end = text_.data() + text_.size();
  const auto [ptr, ec] = std::from_chars(text_.data(), end, value);
  // With every character consumed the text is a whole number that is too large, such as
  // 9223372036854775808. "1.5" stops at the point and is a syntax error instead, as is the empty
  // zero value.
  if (ec == std::errc::result_out_of_range && ptr == end) {
    return fail(
        Error(fmt::format("strconv.ParseInt: parsing {}: value out of range", quote(text_))));
  }
  if (ec != std::errc() || ptr != end) {
    return fail(Error(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", quote(text_))));
  }
  return value;
}

Result<double> Number::toDouble() const {
  double value = 0;
  // The grammar is checked first because from_chars also accepts text that JSON does not, such as
  // "inf" and "nan".
  if (!isValidNumber(text_) || !detail::parseWhole(text_, value)) {
    return fail(Error(fmt::format("strconv.ParseFloat: parsing {}: {}", quote(text_),
                                  isValidNumber(text_) ? "value out of range" : "invalid syntax")));
  }
  return value;
}

namespace detail {

// ---- Writer ----

void Writer::beforeValue() {
  // The comma and line break were already written by key, which also counted the member, so its
  // value adds nothing.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) {
    return;
  }
  // The first member sees 0 and gets no comma; later ones see 1 or more.
  if (counts_.back()++ > 0) {
    out_ += ',';
  }
  newline();
}

void Writer::newline() {
  if (indent_) {
    out_ += '\n';
    // Two spaces per container still open.
    out_.append(2 * counts_.size(), ' ');
  }
}

void Writer::close(char bracket) {
  // The count is popped before the line break so that the bracket lines up with the line that
  // opened the container. An empty container gets no break, which gives {} and []. At least one
  // container must be open.
  const size_t count = counts_.back();
  counts_.pop_back();
  if (count > 0) {
    newline();
  }
  out_ += bracket;
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void Writer::integer(int64_t value) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::unsignedInteger(uint64_t value) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::number(double value) {
  // Handled before beforeValue, since null makes that call itself and a second one would write
  // another separator.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  beforeValue();
  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form. The split also bounds the text: a plain value has at
  // most 21 digits before the point, while 1e300 written plainly would not fit the buffer.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view digits(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t n = digits.size();
  // Go writes e-07 as e-7 (but keeps e+21).
  if (exponent && n >= 4 && digits[n - 4] == 'e' && digits[n - 3] == '-' && digits[n - 2] == '0') {
    out_.append(digits.substr(0, n - 2));
    out_ += digits[n - 1];
  } else {
    out_.append(digits);
  }
}

void Writer::numberText(std::string_view literal) {
  beforeValue();
  out_.append(literal.empty() ? "0" : literal);
}

void Writer::string(std::string_view value) {
  beforeValue();
  appendQuoted(out_, value);
}

void Writer::raw(const boost::json::value& value) {
  // Containers recurse through the same public calls, so separators and indentation come out as
  // for typed values.
  switch (value.kind()) {
    case bj::kind::null:
      null();
      break;
    case bj::kind::bool_:
      boolean(value.get_bool());
      break;
    case bj::kind::int64:
      integer(value.get_int64());
      break;
    case bj::kind::uint64:
      unsignedInteger(value.get_uint64());
      break;
    case bj::kind::double_:
      number(value.get_double());
      break;
    case bj::kind::string:
      string(view(value.get_string()));
      break;
    case bj::kind::array:
      beginArray();
      for (const bj::value& item : value.get_array()) {
        raw(item);
      }
      endArray();
      break;
    case bj::kind::object:
      beginObject();
      for (const bj::key_value_pair& member : value.get_object()) {
        key(view(member.key()));
        raw(member.value());
      }
      endObject();
      break;
  }
}

void Writer::beginObject() {
  // Counts the object as a member of its parent; this must come before its own count is pushed, or
  // it would count as its own first member.
  beforeValue();
  out_ += '{';
  counts_.push_back(0);
}

void Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_ += indent_ ? ": " : ":";
  // Set last, because beforeValue above would otherwise consume it and skip the comma between
  // members.
  afterKey_ = true;
}

void Writer::endObject() {
  close('}');
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void Writer::endArray() {
  close(']');
}

// ---- Parsing ----

Result<Node> parse(std::string_view input, bool exactlyOne) {
  if (input.find_first_not_of(kWhiteSpace) == std::string_view::npos) {
    return fail(Error(exactlyOne ? "unexpected end of JSON input" : "EOF"));
  }
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  // Strings are repaired the way Go does it instead of refused.
  options.allow_invalid_utf8 = true;
  bj::basic_parser<NodeBuilder> parser(options);
  bj::error_code ec;
  // The first argument says that no more input follows, so a number at the very end is completed
  // and a cut-off value is reported as incomplete. The result is the number of bytes consumed,
  // which on an error serves as its position.
  const size_t used = parser.write_some(false, input.data(), input.size(), ec);
  if (ec == bj::error::incomplete) {
    return fail(Error(exactlyOne ? "unexpected end of JSON input" : "unexpected EOF"));
  }
  // Comes before the general error check because the code set by counted is a placeholder that
  // would be worded as a syntax error.
  if (parser.handler().tooManyValues()) {
    return fail(Error(fmt::format("json: more than {} values", kMaxValues)));
  }
  if (ec) {
    return fail(Error(describeSyntaxError(input, used, ec, parser.handler())));
  }
  // The parser stops after the value and the white space that follows it.
  if (exactlyOne && used < input.size()) {
    return fail(Error("invalid character " + quoteChar(input[used]) + " after top-level value"));
  }
  return parser.handler().takeRoot();
}

bool isNull(const boost::json::value& value) noexcept {
  return value.is_null();
}

// Fills the value in place and recursively. An error can leave it half filled, which decode hides
// by working on a copy.
Error assignRaw(const Node& node, boost::json::value& out) {
  switch (node.kind) {
    case Node::Kind::null:
      out.emplace_null();
      break;
    case Node::Kind::boolean:
      out.emplace_bool() = node.boolean;
      break;
    case Node::Kind::number: {
      int64_t signedValue = 0;
      uint64_t unsignedValue = 0;
      double doubleValue = 0;
      // Integers are tried first so that they stay exact: 9223372036854775808 does not fit int64_t
      // and becomes a uint64_t, while 1.5 or a still larger whole number falls through to double.
      if (parseWhole(node.text, signedValue)) {
        out.emplace_int64() = signedValue;
      } else if (parseWhole(node.text, unsignedValue)) {
        out.emplace_uint64() = unsignedValue;
      } else if (parseWhole(node.text, doubleValue)) {
        out.emplace_double() = doubleValue;
      } else {
        return Error(fmt::format("json: number {} is out of range for a float64", node.text));
      }
      break;
    }
    case Node::Kind::string:
      out.emplace_string() = node.text;
      break;
    case Node::Kind::array: {
      bj::array& array = out.emplace_array();
      array.reserve(node.items.size());
      for (const Node& item : node.items) {
        // Appends a null and fills it through the returned reference.
        if (Error err = assignRaw(item, array.emplace_back(nullptr))) {
          return err;
        }
      }
      break;
    }
    case Node::Kind::object: {
      bj::object& object = out.emplace_object();
      for (size_t i = 0; i < node.keys.size(); ++i) {
        // operator[] finds an existing member or inserts a null one, so a repeated key overwrites
        // the earlier value in its old position.
        if (Error err = assignRaw(node.items[i], object[node.keys[i]])) {
          return err;
        }
      }
      break;
    }
  }
  return {};
}

bool equalFoldASCII(std::string_view a, std::string_view b) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The sizes are compared first because this form of std::equal takes no end for b. Bytes outside
  // A to Z must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// ---- Decoder messages ----

std::string Decoder::where() const {
  if (path_.empty()) {
    return "value";
  }
  std::string joined;
  // Joins the keys from the outside in: "fan" and "min" give "fan.min". List elements add no key,
  // so an error inside a list names the field holding it.
  for (std::string_view key : path_) {
    if (!joined.empty()) {
      joined += '.';
    }
    joined += key;
  }
  return "field " + quote(joined);
}

Error Decoder::mismatch(const Node& node, const std::string& typeName) const {
  std::string found;
  switch (node.kind) {
    case Node::Kind::null:
      found = "null";
      break;
    case Node::Kind::boolean:
      found = "bool";
      break;
    case Node::Kind::number:
      // The literal is shown because the kind may be right and the value still not fit, as with
      // 300 for a uint8.
      found = "number " + node.text;
      break;
    case Node::Kind::string:
      found = "string";
      break;
    case Node::Kind::array:
      found = "array";
      break;
    case Node::Kind::object:
      found = "object";
      break;
  }
  return Error(
      fmt::format("json: cannot unmarshal {} into {} of type {}", found, where(), typeName));
}

Error Decoder::unknownField(std::string_view key) const {
  return Error("json: unknown field " + quote(key));
}

Error Decoder::invalidNumber(const Node& node) const {
  // The message can say "string" because number nodes already satisfy the grammar that
  // Number::parse checks.
  return Error(fmt::format("json: cannot unmarshal string {} into {} of type number",
                           quote(node.text), where()));
}

Error Decoder::badTime(Error cause) const {
  return Error::wrap(
      fmt::format("json: cannot unmarshal string into {} of type timestamp", where()),
      std::move(cause));
}

Error fromException(const std::exception& e) {
  return Error(fmt::format("json: {}", e.what()));
}

}  // namespace detail

}  // namespace zel::base::json
