// JSON codec with the semantics of Go's encoding/json, over Boost.JSON's parser.
//
// A record (a plain struct) opts in with one declaration, found by argument-dependent lookup,
// that serves both directions:
//
//   struct Constraint {
//     int Index = 0;
//     std::string Name;
//     std::string PowerPath;
//     int64_t MaxUW = 0;
//   };
//   inline constexpr auto jsonFields(zel::base::json::Tag<Constraint>) {
//     using zel::base::json::field;
//     using zel::base::json::omitEmpty;
//     return std::tuple{field("index", &Constraint::Index), field("name", &Constraint::Name),
//                       field("max_uw", &Constraint::MaxUW, omitEmpty)};
//   }
//
// Keys are written in declaration order; members without a field (PowerPath) are never read or
// written. Member types: bool, integers, double, std::string, Time, Number, boost::json::value
// (kept as is), records, and std::optional / std::vector / std::map<std::string, ...> of these.
//
// Encoding (marshal, marshalIndent):
// - omitEmpty leaves out false, 0, "", empty vectors and maps, nullopt, an optional holding an
//   empty vector or map (Go's slice rule), an empty Number and a null boost::json::value. Records
//   and Times are never left out; the zero Time is written "0001-01-01T00:00:00Z".
// - std::nullopt is null and a vector is always an array, so std::optional<std::vector<T>>
//   gives "absent list is null, present empty list is []".
// - Map keys come sorted, as std::map holds them.
// - Strings are escaped like Go: \" \\ \n \r \t, other control characters as \u00XX, < > & as
//   \u003c \u003e \u0026, U+2028 and U+2029 escaped, each invalid UTF-8 byte as \ufffd.
// - Doubles use the shortest digits that read back exactly, plainly for 1e-6 <= |x| < 1e21 and
//   with an exponent otherwise (1e-7, 1e+21). NaN and infinities, which JSON cannot hold, are
//   written null: no value the system produces can be one, and every document stays valid.
// - marshalIndent uses two spaces per level and Go's layout ("key": value, {} and [] when
//   empty). Neither form ends with a newline; callers that want one append it.
//
// Decoding (decode):
// - By default only the first JSON value is read and whatever follows is ignored, like Go's
//   json.Decoder: blank input is "EOF", input ending inside the value "unexpected EOF". With
//   exactlyOne only white space may follow, like json.Unmarshal ("unexpected end of JSON input",
//   "invalid character 'x' after top-level value").
// - Syntax errors read like Go's ("invalid character 'x' looking for beginning of value");
//   nesting deeper than 1000 levels is refused with "exceeded max depth", a document of more
//   than 100,000 values with "json: more than 100000 values".
// - Keys match a field exactly, otherwise without regard to ASCII case (first declared wins).
//   The last of duplicate keys wins. strict rejects an unknown key at any depth with
//   `json: unknown field "name"`; lenient ignores it. Keys inside a boost::json::value member
//   are never checked.
// - Absent keys leave their fields untouched (decoding merges into `out`). null leaves a plain
//   field (bool, number, string, Number, Time, record) untouched, resets an optional to nullopt
//   and empties a vector or map. A vector is replaced as a whole; a map is merged into, each
//   named entry replaced.
// - Integers accept only whole numbers within the type's range; a wrong JSON type, a fraction,
//   an exponent or an out-of-range value fails with, for example,
//   `json: cannot unmarshal number 300 into field "fan.min_pwm_percent" of type uint8`.
//   Doubles accept any number within float64's range; one beyond it, too large or too close
//   to zero (1e-400, which Go reads as 0), fails the same way.
// - Number accepts a JSON number, or a string holding one (lsblk prints sizes either way).
// - Invalid UTF-8 in strings and keys becomes U+FFFD, byte by byte, as in Go. Unpaired UTF-16
//   surrogate escapes are refused (Go would substitute U+FFFD).
// - On any failure `out` is left exactly as it was.
// decode never throws (a library exception, such as running out of memory, becomes an Error);
// marshal can only throw std::bad_alloc.
#pragma once

#include <array>
#include <boost/json/fwd.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace zel::base::json {

// The argument type of a record's jsonFields declaration.
template <class T>
struct Tag {};

struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

template <class Record, class Member>
struct Field {
  using RecordType = Record;
  std::string_view key;
  Member Record::*member;
  bool omitEmpty;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member, false};
}

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, OmitEmpty) {
  return {key, member, true};
}

// A JSON number kept as its literal text (Go's json.Number).
class Number {
 public:
  // The zero value; encoded as 0.
  Number() = default;
  explicit Number(int64_t value) : text_(std::to_string(value)) {}
  // Fails unless `text` is a JSON number literal.
  [[nodiscard]] static Result<Number> parse(std::string_view text);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }
  // Whole numbers in range only (Go's strconv.ParseInt).
  [[nodiscard]] Result<int64_t> toInt64() const;
  [[nodiscard]] Result<double> toDouble() const;

  friend bool operator==(const Number&, const Number&) = default;

 private:
  explicit Number(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct DecodeOptions {
  // Reject keys that the target does not declare, at any depth.
  bool strict = false;
  // The input must be one JSON value with nothing but white space after it.
  bool exactlyOne = false;
};

template <class T>
[[nodiscard]] std::string marshal(const T& value);
template <class T>
[[nodiscard]] std::string marshalIndent(const T& value);
template <class T>
[[nodiscard]] Error decode(std::string_view input, T& out, DecodeOptions options = {});

// ---- Implementation ----

namespace detail {

template <class T>
concept Record = requires {
  jsonFields(Tag<T>{});
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// Builds JSON text; keeps track of separators and indentation.
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  void null();
  void boolean(bool value);
  void integer(int64_t value);
  void unsignedInteger(uint64_t value);
  void number(double value);
  void numberText(std::string_view literal);
  void string(std::string_view value);
  void raw(const boost::json::value& value);
  void beginObject();
  void key(std::string_view name);
  void endObject();
  void beginArray();
  void endArray();

  [[nodiscard]] std::string take() && { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  void close(char bracket);

  std::string out_;
  bool indent_;
  bool afterKey_ = false;
  std::vector<size_t> counts_;  // members written so far, per open container
};

// A parsed JSON value that keeps number literals and member order.
struct Node {
  enum class Kind : uint8_t { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;               // a string's contents or a number's literal
  std::vector<std::string> keys;  // an object's member names, parallel to items
  std::vector<Node> items;        // array elements or object member values
};

[[nodiscard]] Result<Node> parse(std::string_view input, bool exactlyOne);
[[nodiscard]] bool isNull(const boost::json::value& value) noexcept;
[[nodiscard]] Error assignRaw(const Node& node, boost::json::value& out);
[[nodiscard]] bool equalFoldASCII(std::string_view a, std::string_view b) noexcept;

// Decoding state: the options and the path of keys that error messages name.
class Decoder {
 public:
  explicit Decoder(bool strict) : strict_(strict) {}
  [[nodiscard]] bool strict() const noexcept { return strict_; }
  void push(std::string_view key) { path_.push_back(key); }
  void pop() { path_.pop_back(); }

  [[nodiscard]] Error mismatch(const Node& node, const std::string& typeName) const;
  [[nodiscard]] Error unknownField(std::string_view key) const;
  [[nodiscard]] Error invalidNumber(const Node& node) const;
  [[nodiscard]] Error badTime(Error cause) const;

 private:
  [[nodiscard]] std::string where() const;
  bool strict_;
  std::vector<std::string_view> path_;
};

// Go-like names for messages ("int64", "[]string", "map[string]float64").
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Number>) {
    return "number";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "timestamp";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

template <class T, class F>
struct IsFieldOf : std::false_type {};
template <class T, class R, class M>
struct IsFieldOf<T, Field<R, M>> : std::is_base_of<R, T> {};
template <class T, class Fields>
struct AreFieldsOf : std::false_type {};
template <class T, class... F>
struct AreFieldsOf<T, std::tuple<F...>> : std::bool_constant<(IsFieldOf<T, F>::value && ...)> {};

// The record's field list, checked once for every use.
template <class T>
auto fieldsOf() {
  auto fields = jsonFields(Tag<T>{});
  static_assert(AreFieldsOf<T, decltype(fields)>::value,
                "jsonFields(json::Tag<T>) must return a std::tuple of json::field(...) naming "
                "members of T");
  return fields;
}

template <class T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return isNull(value);
  } else if constexpr (IsOptional<T>::value) {
    // An optional list or map stands for a Go slice or map: empty counts as empty too.
    using Inner = typename T::value_type;
    if constexpr (IsVector<Inner>::value || IsStringMap<Inner>::value) {
      return !value.has_value() || value->empty();
    } else {
      return !value.has_value();
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Number> ||
                       IsVector<T>::value || IsStringMap<T>::value) {
    return value.empty();
  } else {
    return false;  // records and times
  }
}

// A number that spans all of `text` and fits T (integers: no fraction or exponent).
template <class T>
bool parseWhole(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  // from_chars is given the end, so the missing terminator does not matter.
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ptr == end && ec == std::errc();
}

template <class T>
void encodeValue(Writer& w, const T& value);

template <class T>
void encodeRecord(Writer& w, const T& record) {
  const auto fields = fieldsOf<T>();
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& member = record.*(f.member);
              if (!(f.omitEmpty && isEmpty(member))) {
                w.key(f.key);
                encodeValue(w, member);
              }
            }(),
            ...);
      },
      fields);
  w.endObject();
}

template <class T>
void encodeValue(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    w.integer(value);
  } else if constexpr (kIsInteger<T>) {
    w.unsignedInteger(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, Number>) {
    w.numberText(value.text());
  } else if constexpr (std::is_same_v<T, Time>) {
    w.string(value.formatRFC3339Nano());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.raw(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      encodeValue(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& item : value) {
      encodeValue(w, static_cast<const typename T::value_type&>(item));
    }
    w.endArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.beginObject();
    for (const auto& [key, item] : value) {
      w.key(key);
      encodeValue(w, item);
    }
    w.endObject();
  } else if constexpr (Record<T>) {
    encodeRecord(w, value);
  } else {
    static_assert(kUnsupported<T>,
                  "json: unsupported type; use bool, integers, double, std::string, Time, Number, "
                  "boost::json::value, optional/vector/map<string> of those, or a record with "
                  "jsonFields(json::Tag<T>)");
  }
}

template <class T>
[[nodiscard]] Error decodeValue(const Node& node, T& out, Decoder& d);

template <class T>
[[nodiscard]] Error decodeRecord(const Node& node, T& out, Decoder& d) {
  const auto fields = fieldsOf<T>();
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const std::array<std::string_view, kCount> keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; }, fields);
  for (size_t i = 0; i < node.keys.size(); ++i) {
    const std::string& key = node.keys[i];
    size_t index = 0;
    while (index < kCount && keys[index] != key) {
      ++index;
    }
    if (index == kCount) {
      index = 0;
      while (index < kCount && !equalFoldASCII(keys[index], key)) {
        ++index;
      }
    }
    if (index == kCount) {
      if (d.strict()) {
        return d.unknownField(key);
      }
      continue;
    }
    Error err;
    size_t position = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (position++ == index) {
                  d.push(f.key);
                  err = decodeValue(node.items[i], out.*(f.member), d);
                  d.pop();
                }
              }(),
              ...);
        },
        fields);
    if (err) {
      return err;
    }
  }
  return {};
}

template <class T>
Error decodeValue(const Node& node, T& out, Decoder& d) {
  using Kind = Node::Kind;
  if constexpr (std::is_same_v<T, boost::json::value>) {
    return assignRaw(node, out);
  } else if constexpr (IsOptional<T>::value) {
    if (node.kind == Kind::null) {
      out.reset();
      return {};
    }
    if (!out) {
      out.emplace();
    }
    return decodeValue(node, *out, d);
  } else if constexpr (IsVector<T>::value) {
    if (node.kind == Kind::null) {
      out.clear();
      return {};
    }
    if (node.kind != Kind::array) {
      return d.mismatch(node, typeName<T>());
    }
    T result;
    result.reserve(node.items.size());
    for (const Node& item : node.items) {
      typename T::value_type element{};
      if (Error err = decodeValue(item, element, d)) {
        return err;
      }
      result.push_back(std::move(element));
    }
    out = std::move(result);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (node.kind == Kind::null) {
      out.clear();
      return {};
    }
    if (node.kind != Kind::object) {
      return d.mismatch(node, typeName<T>());
    }
    for (size_t i = 0; i < node.keys.size(); ++i) {
      typename T::mapped_type element{};
      d.push(node.keys[i]);
      Error err = decodeValue(node.items[i], element, d);
      d.pop();
      if (err) {
        return err;
      }
      out.insert_or_assign(node.keys[i], std::move(element));
    }
    return {};
  } else {
    if (node.kind == Kind::null) {
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (node.kind != Kind::boolean) {
        return d.mismatch(node, typeName<T>());
      }
      out = node.boolean;
    } else if constexpr (kIsInteger<T> || std::is_same_v<T, double>) {
      T value{};
      if (node.kind != Kind::number || !parseWhole(node.text, value)) {
        return d.mismatch(node, typeName<T>());
      }
      out = value;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (node.kind != Kind::string) {
        return d.mismatch(node, typeName<T>());
      }
      out = node.text;
    } else if constexpr (std::is_same_v<T, Number>) {
      if (node.kind != Kind::number && node.kind != Kind::string) {
        return d.mismatch(node, typeName<T>());
      }
      Result<Number> number = Number::parse(node.text);
      if (!number) {
        return d.invalidNumber(node);
      }
      out = std::move(*number);
    } else if constexpr (std::is_same_v<T, Time>) {
      if (node.kind != Kind::string) {
        return d.mismatch(node, typeName<T>());
      }
      Result<Time> time = Time::parseRFC3339(node.text);
      if (!time) {
        return d.badTime(std::move(time.error()));
      }
      out = *time;
    } else if constexpr (Record<T>) {
      if (node.kind != Kind::object) {
        return d.mismatch(node, typeName<T>());
      }
      return decodeRecord(node, out, d);
    } else {
      static_assert(kUnsupported<T>,
                    "json: unsupported type; use bool, integers, double, std::string, Time, "
                    "Number, boost::json::value, optional/vector/map<string> of those, or a "
                    "record with jsonFields(json::Tag<T>)");
    }
    return {};
  }
}

// A library exception caught at the edge (allocation failure) as an Error.
[[nodiscard]] Error fromException(const std::exception& e);

}  // namespace detail

template <class T>
std::string marshal(const T& value) {
  detail::Writer w(false);
  detail::encodeValue(w, value);
  return std::move(w).take();
}

template <class T>
std::string marshalIndent(const T& value) {
  detail::Writer w(true);
  detail::encodeValue(w, value);
  return std::move(w).take();
}

template <class T>
Error decode(std::string_view input, T& out, DecodeOptions options) {
  try {
    Result<detail::Node> root = detail::parse(input, options.exactlyOne);
    if (!root) {
      return std::move(root.error());
    }
    // Decode into a copy so that a failure leaves `out` untouched.
    T result = out;
    detail::Decoder decoder(options.strict);
    if (Error err = detail::decodeValue(*root, result, decoder)) {
      return err;
    }
    out = std::move(result);
    return {};
  } catch (const std::exception& e) {
    return detail::fromException(e);
  }
}

}  // namespace zel::base::json
