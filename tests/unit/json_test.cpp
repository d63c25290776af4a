/*
 * Pins down how C++ values turn into JSON text and back, largely in the manner of Go's
 * encoding/json. A record lists its members in a jsonFields overload that pairs keys with member
 * pointers; marshal and marshalIndent follow that list when writing, decode matches input keys
 * against it when reading. The encoding tests compare exact text. The decoding tests cover key
 * matching, merging into a filled target, error messages and size limits, and check in several
 * places that a failed decode leaves its target as it was.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zel::base::json {
namespace {

struct Point {
  double TempC = 0;
  int PWMPercent = 0;
};
// The strings are the JSON keys and need not resemble the member names; the order of the tuple is
// the order in which members are written.
constexpr auto jsonFields(Tag<Point>) {
  return std::tuple{field("temp_c", &Point::TempC), field("pwm_percent", &Point::PWMPercent)};
}

struct Child {
  std::string Name;
  bool On = false;
};
constexpr auto jsonFields(Tag<Child>) {
  return std::tuple{field("name", &Child::Name), field("on", &Child::On)};
}

struct Sample {
  bool Enabled = false;
  int64_t PL1W = 0;
  // An 8-bit member has to be written as the number 200, not as a character, and input of 300 or
  // -1 is refused instead of wrapping.
  uint8_t Duty = 0;
  double Temp = 0;
  std::string Name;
  // The optional separates an absent list, written null, from one that is present but empty,
  // written []. A plain vector such as Curve is written [] when empty.
  std::optional<std::vector<std::string>> FanIDs;
  std::vector<Point> Curve;
  std::map<std::string, int> Counts;
  Child Kid;
  Time At;
  std::optional<int64_t> Short;
  std::string Hidden;  // not declared: never read or written
};
constexpr auto jsonFields(Tag<Sample>) {
  return std::tuple{field("enabled", &Sample::Enabled), field("pl1_w", &Sample::PL1W),
                    field("duty", &Sample::Duty),       field("temp", &Sample::Temp),
                    field("name", &Sample::Name),       field("fan_ids", &Sample::FanIDs),
                    field("curve", &Sample::Curve),     field("counts", &Sample::Counts),
                    field("child", &Sample::Kid),       field("at", &Sample::At),
                    field("short", &Sample::Short)};
}

// Every member kind with omitEmpty.
struct Omitting {
  bool B = false;
  int I = 0;
  uint64_t U = 0;
  double D = 0;
  std::string S;
  std::vector<int> V;
  std::map<std::string, int> M;
  std::optional<int> O;
  std::optional<std::vector<int>> OV;
  // A default Number counts as empty and is left out, while Number(0) holds the text 0 and is
  // written. Outside omitEmpty both come out as 0.
  Number N;
  boost::json::value Raw;
  // Records and times are written even at their defaults; omitEmpty has no effect on them.
  Child Kid;
  Time At;
};
constexpr auto jsonFields(Tag<Omitting>) {
  return std::tuple{
      field("b", &Omitting::B, omitEmpty),     field("i", &Omitting::I, omitEmpty),
      field("u", &Omitting::U, omitEmpty),     field("d", &Omitting::D, omitEmpty),
      field("s", &Omitting::S, omitEmpty),     field("v", &Omitting::V, omitEmpty),
      field("m", &Omitting::M, omitEmpty),     field("o", &Omitting::O, omitEmpty),
      field("ov", &Omitting::OV, omitEmpty),   field("n", &Omitting::N, omitEmpty),
      field("raw", &Omitting::Raw, omitEmpty), field("kid", &Omitting::Kid, omitEmpty),
      field("at", &Omitting::At, omitEmpty)};
}

// Two keys that differ only by case.
struct Cased {
  std::string Lower;
  std::string Upper;
};
// Exact spelling is tried first, so each key reaches its own member. When neither matches exactly,
// declaration order decides: VALUE goes to Lower.
constexpr auto jsonFields(Tag<Cased>) {
  return std::tuple{field("value", &Cased::Lower), field("Value", &Cased::Upper)};
}

// A record that holds itself, like lsblk's device tree.
struct Tree {
  std::string Name;
  Number Size;
  std::vector<std::string> MountPoints;
  std::vector<Tree> Children;
};
// Without omitEmpty on children, every leaf would carry an empty list; mountpoints has no such
// mark and shows as [] when empty.
constexpr auto jsonFields(Tag<Tree>) {
  return std::tuple{field("name", &Tree::Name), field("size", &Tree::Size),
                    field("mountpoints", &Tree::MountPoints),
                    field("children", &Tree::Children, omitEmpty)};
}

struct WithRaw {
  std::string Name;
  boost::json::value Raw;
};
constexpr auto jsonFields(Tag<WithRaw>) {
  return std::tuple{field("name", &WithRaw::Name), field("raw", &WithRaw::Raw)};
}

// Fills all members with non-default values, so a test can tell an untouched member from one that
// was reset. Tests call it again to get a reference for comparison.
Sample filledSample() {
  Sample s;
  s.Enabled = true;
  s.PL1W = 15;
  s.Duty = 200;
  s.Temp = 55.5;
  s.Name = "keep";
  s.FanIDs = std::vector<std::string>{"fan1"};
  s.Curve = {{40, 60}, {80, 100}};
  s.Counts = {{"a", 1}};
  s.Kid = {"kid", true};
  s.At = Time::fromUnix(1797311414, 500'000'000);
  s.Short = 7;
  s.Hidden = "hidden";
  return s;
}

// ---- Encoding ----

TEST(JsonEncodeTest, FieldsInDeclarationOrderAbsentListNullEmptyListArray) {
  EXPECT_EQ(marshal(Sample{}),
            R"({"enabled":false,"pl1_w":0,"duty":0,"temp":0,"name":"","fan_ids":null,)"
            R"("curve":[],"counts":{},"child":{"name":"","on":false},)"
            R"("at":"0001-01-01T00:00:00Z","short":null})");
  Sample s = filledSample();
  // Clearing the list leaves the optional set, which is why [] is expected below and not null.
  s.FanIDs->clear();
  // std::map orders its keys by byte value, so Alpha comes before beta and zeta whatever the order
  // here.
  s.Counts = {{"zeta", 3}, {"Alpha", 2}, {"beta", 1}};
  EXPECT_EQ(marshal(s),
            R"({"enabled":true,"pl1_w":15,"duty":200,"temp":55.5,"name":"keep","fan_ids":[],)"
            R"("curve":[{"temp_c":40,"pwm_percent":60},{"temp_c":80,"pwm_percent":100}],)"
            R"("counts":{"Alpha":2,"beta":1,"zeta":3},"child":{"name":"kid","on":true},)"
            R"("at":"2026-12-15T05:10:14.5Z","short":7})");
}

TEST(JsonEncodeTest, OmitEmptyPerType) {
  EXPECT_EQ(marshal(Omitting{}), R"({"kid":{"name":"","on":false},"at":"0001-01-01T00:00:00Z"})");
  Omitting full;
  full.B = true;
  full.I = -1;
  full.U = 1;
  full.D = 0.5;
  full.S = "s";
  // What counts is the length of the container, not its contents, so a list or map holding a zero
  // is written.
  full.V = {0};
  full.M = {{"k", 0}};
  full.O = 0;          // present, even though zero
  full.OV.emplace();   // an empty list is left out like an absent one
  full.N = Number(0);  // "0" is not empty text
  full.Raw = boost::json::value(false);
  EXPECT_EQ(marshal(full),
            R"({"b":true,"i":-1,"u":1,"d":0.5,"s":"s","v":[0],"m":{"k":0},"o":0,"n":0,)"
            R"("raw":false,"kid":{"name":"","on":false},"at":"0001-01-01T00:00:00Z"})");
}

TEST(JsonEncodeTest, StringEscapingLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028|\u2029", R"("\u2028|\u2029")"},
      {"\x7f", "\"\x7f\""},
      {"é 中 😀 \uFFFD", "\"é 中 😀 \uFFFD\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(marshal(input), expected) << expected;
  }
  // Keys follow the same rules.
  EXPECT_EQ(marshal(std::map<std::string, int>{{"<k>&\n", 1}}), R"({"\u003ck\u003e\u0026\n":1})");
}

TEST(JsonEncodeTest, FloatsLikeGo) {
  // Digits are the fewest that read back as the same double. Plain notation runs from 1e-6 up to
  // below 1e21, so 1e20 is written out in full while 1e21 and 1e-7 take an exponent, which is not
  // padded with zeros.
  const std::pair<double, std::string> cases[] = {
      {40, "40"},
      {55.5, "55.5"},
      {0.1, "0.1"},
      {-2.75, "-2.75"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0 / 3, "0.3333333333333333"},
      // JSON cannot hold these; they are written null.
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(marshal(value), expected);
  }
}

TEST(JsonEncodeTest, IntegerExtremes) {
  EXPECT_EQ(marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(marshal(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(marshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(marshal(uint8_t{255}), "255");
  EXPECT_EQ(marshal(int8_t{-128}), "-128");
  // A vector of bool hands out proxy objects instead of bool references, so its elements are a
  // case of their own.
  EXPECT_EQ(marshal(std::vector<bool>{true, false}), "[true,false]");
}

TEST(JsonEncodeTest, IndentLayoutIsGos) {
  Tree tree{"sda", Number(1000), {}, {{"sda1", Number(), {"/", ""}, {}}, {"sda2", {}, {}, {}}}};
  EXPECT_EQ(marshalIndent(tree),
            "{\n"
            "  \"name\": \"sda\",\n"
            "  \"size\": 1000,\n"
            "  \"mountpoints\": [],\n"
            "  \"children\": [\n"
            "    {\n"
            "      \"name\": \"sda1\",\n"
            "      \"size\": 0,\n"
            "      \"mountpoints\": [\n"
            "        \"/\",\n"
            "        \"\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"sda2\",\n"
            "      \"size\": 0,\n"
            "      \"mountpoints\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(marshalIndent(std::map<std::string, std::map<std::string, int>>{{"a", {}}}),
            "{\n  \"a\": {}\n}");
  EXPECT_EQ(marshalIndent(std::vector<int>{}), "[]");
  EXPECT_EQ(marshalIndent(std::optional<int>{}), "null");
  EXPECT_EQ(marshalIndent(std::string("<x>")), R"("\u003cx\u003e")");
}

TEST(JsonEncodeTest, RawValuesKeepOrderAndGetGoEscaping) {
  boost::json::value raw =
      boost::json::parse(R"({"z":1,"a":[true,null,-2,18446744073709551615,2.5,1e-7],"s":"<&>"})");
  EXPECT_EQ(marshal(raw),
            R"({"z":1,"a":[true,null,-2,18446744073709551615,2.5,1e-7],"s":"\u003c\u0026\u003e"})");
  EXPECT_EQ(marshal(WithRaw{"x", raw.at("a")}),
            R"({"name":"x","raw":[true,null,-2,18446744073709551615,2.5,1e-7]})");
  EXPECT_EQ(marshalIndent(boost::json::value(boost::json::object{})), "{}");
}

// ---- Decoding ----

TEST(JsonDecodeTest, StrictRejectsUnknownKeysAtAnyDepthLenientIgnoresThem) {
  // The unknown key sits one level down and after a valid name, so strict mode has to look inside
  // nested records and the failure has to undo or withhold that name.
  const std::string input = R"({"name":"x","child":{"name":"k","bogus":1},"curve":[]})";
  Sample strict;
  Error err = decode(input, strict, {.strict = true});
  EXPECT_EQ(err.message(), R"(json: unknown field "bogus")");
  EXPECT_EQ(strict.Name, "");  // untouched on failure

  Sample lenient;
  ASSERT_TRUE(decode(input, lenient).ok());
  EXPECT_EQ(lenient.Name, "x");
  EXPECT_EQ(lenient.Kid.Name, "k");

  // The offending key is quoted in the message with its line break shown as an escape; the path to
  // it through curve is not given.
  EXPECT_EQ(decode(R"({"curve":[{"temp_c":1,"Über\n":2}]})", strict, {.strict = true}).message(),
            R"(json: unknown field "Über\n")");
  // Hidden is a member but not a declared field, so its key is as unknown as one that does not
  // exist.
  EXPECT_EQ(decode(R"({"hidden":"no"})", strict, {.strict = true}).message(),
            R"(json: unknown field "hidden")");
}

TEST(JsonDecodeTest, KeysMatchExactlyFirstThenIgnoringCase) {
  Sample s;
  ASSERT_TRUE(decode(R"({"NAME":"a","Pl1_W":3,"CHILD":{"On":true}})", s, {.strict = true}).ok());
  EXPECT_EQ(s.Name, "a");
  EXPECT_EQ(s.PL1W, 3);
  EXPECT_TRUE(s.Kid.On);

  Cased c;
  ASSERT_TRUE(decode(R"({"Value":"upper","value":"lower"})", c, {.strict = true}).ok());
  EXPECT_EQ(c.Lower, "lower");
  EXPECT_EQ(c.Upper, "upper");
  Cased folded;
  ASSERT_TRUE(decode(R"({"VALUE":"first declared"})", folded).ok());
  EXPECT_EQ(folded.Lower, "first declared");
  EXPECT_EQ(folded.Upper, "");

  Sample dup;
  ASSERT_TRUE(decode(R"({"name":"first","Name":"second","name":"third"})", dup).ok());
  EXPECT_EQ(dup.Name, "third");  // the last one wins
}

TEST(JsonDecodeTest, NullKeepsPlainFieldsAndClearsContainers) {
  Sample s = filledSample();
  // Null leaves numbers, flags, strings, records and times as they are, but empties lists and maps
  // and resets optionals. Starting from a filled record makes the two outcomes distinguishable.
  ASSERT_TRUE(decode(R"({"enabled":null,"pl1_w":null,"duty":null,"temp":null,"name":null,)"
                     R"("fan_ids":null,"curve":null,"counts":null,"child":null,"at":null,)"
                     R"("short":null})",
                     s, {.strict = true})
                  .ok());
  const Sample before = filledSample();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.PL1W, 15);
  EXPECT_EQ(s.Duty, 200);
  EXPECT_EQ(s.Temp, 55.5);
  EXPECT_EQ(s.Name, "keep");
  EXPECT_EQ(s.Kid.Name, "kid");
  EXPECT_EQ(s.At, before.At);
  EXPECT_FALSE(s.FanIDs.has_value());
  EXPECT_TRUE(s.Curve.empty());
  EXPECT_TRUE(s.Counts.empty());
  EXPECT_FALSE(s.Short.has_value());

  // A fresh record stays at its zero values, which is what "null leaves the zero value" means.
  Sample fresh;
  ASSERT_TRUE(decode(R"({"pl1_w":null,"fan_ids":null})", fresh).ok());
  EXPECT_EQ(marshal(fresh), marshal(Sample{}));
}

TEST(JsonDecodeTest, MergesIntoAnExistingValue) {
  Sample s = filledSample();
  // The old curve had two points, the first with a PWMPercent of 60. A result of one point with 0
  // shows that nothing of the old elements is reused.
  ASSERT_TRUE(decode(R"({"child":{"on":false},"counts":{"b":2},"curve":[{"temp_c":1}],)"
                     R"("fan_ids":["fan2"],"short":8})",
                     s)
                  .ok());
  EXPECT_EQ(s.Name, "keep");     // absent key: untouched
  EXPECT_EQ(s.Kid.Name, "kid");  // records merge
  EXPECT_FALSE(s.Kid.On);
  EXPECT_EQ(s.Counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));  // maps merge
  ASSERT_EQ(s.Curve.size(), 1u);  // vectors are replaced ...
  EXPECT_EQ(s.Curve[0].TempC, 1);
  EXPECT_EQ(s.Curve[0].PWMPercent, 0);  // ... by fresh elements
  EXPECT_EQ(s.FanIDs, (std::vector<std::string>{"fan2"}));
  EXPECT_EQ(s.Short, 8);
  EXPECT_EQ(s.Hidden, "hidden");
}

TEST(JsonDecodeTest, FirstValueVersusExactlyOne) {
  struct Case {
    std::string input;
    // When false, decoding stops after the first value and whatever follows is ignored; when true,
    // only white space may follow. The flag also changes the wording for input that ends early:
    // EOF for blank input and unexpected EOF for a cut-off value, against unexpected end of JSON
    // input for both.
    bool exactlyOne;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {R"({"pl1_w":1} trailing garbage {)", false, ""},
      {R"({"pl1_w":1}{"pl1_w":2})", false, ""},
      {R"({"pl1_w":1} trailing garbage)", true, "invalid character 't' after top-level value"},
      {R"({"pl1_w":1}{})", true, "invalid character '{' after top-level value"},
      {"{\"pl1_w\":1} \n\t\r", true, ""},
      {"", false, "EOF"},
      {" \n\t\r ", false, "EOF"},
      {"", true, "unexpected end of JSON input"},
      {"  ", true, "unexpected end of JSON input"},
      {R"({"pl1_w":1)", false, "unexpected EOF"},
      {R"({"pl1_w":)", false, "unexpected EOF"},
      {R"({"name":"ab)", false, "unexpected EOF"},
      {R"({"name":"a\)", false, "unexpected EOF"},
      {R"({"pl1_w":1)", true, "unexpected end of JSON input"},
      {R"({"curve":[{"temp_c":1.)", false, "unexpected EOF"},
      {R"({"enabled":tru)", false, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Sample s;
    Error err = decode(c.input, s, {.exactlyOne = c.exactlyOne});
    EXPECT_EQ(err.message(), c.error) << c.input << " exactlyOne=" << c.exactlyOne;
    if (c.error.empty()) {
      EXPECT_EQ(s.PL1W, 1) << c.input;
    }
  }
  int number = 0;
  ASSERT_TRUE(decode("123abc", number).ok());  // a number ends where its digits end
  EXPECT_EQ(number, 123);
  EXPECT_EQ(decode("123abc", number, {.exactlyOne = true}).message(),
            "invalid character 'a' after top-level value");
}

TEST(JsonDecodeTest, SyntaxErrorsReadLikeGos) {
  // A message names the first character that does not fit and what was being read there. In [01]
  // the 0 is already a whole number, so the 1 is reported as following an array element. Input
  // that stops inside a literal, such as fals, is an early end and not a bad character.
  const std::pair<std::string, std::string> cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"  }", "invalid character '}' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":"b"])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[true false]", "invalid character 'f' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"[nUll]", "invalid character 'U' in literal null (expecting 'u')"},
      {"[1t]", "invalid character 't' after array element"},
      {"fals", "unexpected EOF"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal"},
      {"[-x]", "invalid character 'x' in numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"(["\x"])", "invalid character 'x' in string escape code"},
      {R"(["\u12g4"])", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"(["\ud800"])", "unpaired UTF-16 surrogate in \\u escape"},
      {"['a']", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& [input, expected] : cases) {
    // A raw value accepts any JSON type, so the errors here come from syntax and not from a type
    // mismatch.
    boost::json::value v;
    EXPECT_EQ(decode(input, v).message(), expected) << input;
  }
}

// Paths join nested keys with dots; list positions are left out, as in curve.pwm_percent, while
// map keys are included, as in counts.a. An integer field takes integer notation alone: 1e3 is
// refused although its value is whole. Numbers appear in the message as they were written.
TEST(JsonDecodeTest, WrongTypesNameTheFieldAndLeaveTheTargetAlone) {
  // Each member follows a valid "name" member, which must not be applied either.
  const std::pair<std::string, std::string> cases[] = {
      {R"("pl1_w":"5")", R"(json: cannot unmarshal string into field "pl1_w" of type int64)"},
      {R"("duty":300)", R"(json: cannot unmarshal number 300 into field "duty" of type uint8)"},
      {R"("duty":-1)", R"(json: cannot unmarshal number -1 into field "duty" of type uint8)"},
      {R"("pl1_w":1.5)", R"(json: cannot unmarshal number 1.5 into field "pl1_w" of type int64)"},
      {R"("pl1_w":1e3)", R"(json: cannot unmarshal number 1e3 into field "pl1_w" of type int64)"},
      {R"("pl1_w":9223372036854775808)",
       R"(json: cannot unmarshal number 9223372036854775808 into field "pl1_w" of type int64)"},
      {R"("temp":1e400)",
       R"(json: cannot unmarshal number 1e400 into field "temp" of type float64)"},
      {R"("temp":"hot")", R"(json: cannot unmarshal string into field "temp" of type float64)"},
      {R"("enabled":1)", R"(json: cannot unmarshal number 1 into field "enabled" of type bool)"},
      {R"("name":false)", R"(json: cannot unmarshal bool into field "name" of type string)"},
      {R"("child":{"on":"yes"})",
       R"(json: cannot unmarshal string into field "child.on" of type bool)"},
      {R"("child":[])", R"(json: cannot unmarshal array into field "child" of type object)"},
      {R"("curve":{})", R"(json: cannot unmarshal object into field "curve" of type []object)"},
      {R"("curve":[{"pwm_percent":"x"}])",
       R"(json: cannot unmarshal string into field "curve.pwm_percent" of type int32)"},
      {R"("fan_ids":[1])",
       R"(json: cannot unmarshal number 1 into field "fan_ids" of type string)"},
      {R"("counts":{"a":"x"})",
       R"(json: cannot unmarshal string into field "counts.a" of type int32)"},
      {R"("counts":[])",
       R"(json: cannot unmarshal array into field "counts" of type map[string]int32)"},
      {R"("at":"yesterday")", R"(json: cannot unmarshal string into field "at" of type timestamp: )"
                              R"(parsing time "yesterday": not an RFC 3339 timestamp)"},
      {R"("at":0)", R"(json: cannot unmarshal number 0 into field "at" of type timestamp)"},
  };
  for (const auto& [member, expected] : cases) {
    Sample s = filledSample();
    EXPECT_EQ(decode(R"({"name":"changed",)" + member + "}", s).message(), expected) << member;
    EXPECT_EQ(marshal(s), marshal(filledSample())) << member;
  }
  Sample s;
  EXPECT_EQ(decode("[]", s).message(), "json: cannot unmarshal array into value of type object");
  int64_t n = 0;
  EXPECT_EQ(decode(R"("7")", n).message(),
            "json: cannot unmarshal string into value of type int64");
}

TEST(JsonDecodeTest, IntegerRanges) {
  // The target is passed by value: its type selects the range to check, and the copy takes the
  // result and is dropped.
  const auto decodes = [](std::string_view input, auto target) {
    return decode(input, target).ok();
  };
  EXPECT_TRUE(decodes("-128", int8_t{}));
  EXPECT_TRUE(decodes("127", int8_t{}));
  EXPECT_FALSE(decodes("128", int8_t{}));
  EXPECT_FALSE(decodes("-129", int8_t{}));
  EXPECT_TRUE(decodes("255", uint8_t{}));
  EXPECT_FALSE(decodes("256", uint8_t{}));
  // An unsigned target refuses the minus sign itself, although the value would fit; a signed one
  // accepts -0.
  EXPECT_FALSE(decodes("-0", uint8_t{}));
  EXPECT_TRUE(decodes("-0", int{}));
  EXPECT_TRUE(decodes("18446744073709551615", uint64_t{}));
  EXPECT_FALSE(decodes("18446744073709551616", uint64_t{}));
  EXPECT_TRUE(decodes("-9223372036854775808", int64_t{}));
  EXPECT_FALSE(decodes("1.0", int64_t{}));
  EXPECT_TRUE(decodes("1.0", double{}));
  EXPECT_TRUE(decodes("-12.5e-3", double{}));
  double d = 0;
  ASSERT_TRUE(decode("0.1", d).ok());
  EXPECT_EQ(d, 0.1);
  int64_t big = 0;
  ASSERT_TRUE(decode("9223372036854775807", big).ok());
  EXPECT_EQ(big, std::numeric_limits<int64_t>::max());
}

TEST(JsonDecodeTest, NumbersKeepTheirText) {
  Tree tree;
  ASSERT_TRUE(decode(R"({"name":"sda","size":1000204886016,"mountpoints":[null,"/"],)"
                     R"("children":[{"name":"sda1","size":"512","children":[{"size":1.50}]}]})",
                     tree, {.strict = true})
                  .ok());
  EXPECT_EQ(tree.Size.text(), "1000204886016");
  EXPECT_EQ(tree.Size.toInt64(), 1000204886016);
  EXPECT_EQ(tree.MountPoints, (std::vector<std::string>{"", "/"}));  // null entries read as ""
  ASSERT_EQ(tree.Children.size(), 1u);
  EXPECT_EQ(tree.Children[0].Size.text(), "512");
  ASSERT_EQ(tree.Children[0].Children.size(), 1u);
  EXPECT_EQ(tree.Children[0].Children[0].Size.text(), "1.50");
  EXPECT_EQ(marshal(tree.Children[0].Children[0].Size), "1.50");
  EXPECT_EQ(tree.Children[0].Children[0].Size.toDouble(), 1.5);
  EXPECT_EQ(tree.Children[0].Children[0].Size.toInt64().error().message(),
            R"(strconv.ParseInt: parsing "1.50": invalid syntax)");

  // A quoted size must still follow the JSON number grammar, which rules out trailing letters,
  // empty text and leading zeros.
  for (const std::string input : {R"({"size":"12abc"})", R"({"size":""})", R"({"size":"01"})"}) {
    Tree t;
    EXPECT_EQ(decode(input, t).message().rfind("json: cannot unmarshal string \"", 0), 0u)
        << input << ": " << decode(input, t).message();
  }
  Tree t;
  EXPECT_EQ(decode(R"({"size":true})", t).message(),
            R"(json: cannot unmarshal bool into field "size" of type number)");
  EXPECT_EQ(Number::parse("99999999999999999999")->toInt64().error().message(),
            R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)");
  EXPECT_FALSE(Number::parse("1.").has_value());
  EXPECT_FALSE(Number::parse("+1").has_value());
  EXPECT_EQ(marshal(Number()), "0");
}

TEST(JsonDecodeTest, TimesRoundTrip) {
  Sample s;
  // The last argument is the offset in seconds: 3600 turns 05:10:14 UTC into 06:10:14+01:00. The
  // fraction is written without trailing zeros, as .12.
  s.At = Time::fromUnix(1797311414, 120'000'000, 3600);
  Sample back;
  ASSERT_TRUE(decode(marshal(s), back).ok());
  EXPECT_EQ(back.At, s.At);
  EXPECT_EQ(marshal(back.At), R"("2026-12-15T06:10:14.12+01:00")");
  // The Unix epoch is not the zero time, so isZero below can only result from decoding year 1.
  back.At = Time::fromUnix(0);
  ASSERT_TRUE(decode(R"({"at":"0001-01-01T00:00:00Z"})", back).ok());
  EXPECT_TRUE(back.At.isZero());
}

TEST(JsonDecodeTest, InvalidUTF8BecomesReplacementCharacters) {
  std::map<std::string, std::string> m;
  // The ff in the key and the lone c3 in the value each become one replacement character. The c3
  // is followed by an escape, which must still be read as a line break, and the valid three bytes
  // of the euro sign pass through.
  ASSERT_TRUE(decode("{\"k\xff\":\"a\xc3\\n\xe2\x82\xac\"}", m).ok());
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k\uFFFD", "a\uFFFD\n€"}}));
  std::string escaped;
  ASSERT_TRUE(decode(R"("\u00e9\ud83d\ude00\u003c")", escaped).ok());
  EXPECT_EQ(escaped, "é😀<");
}

TEST(JsonDecodeTest, RawMembersKeepTheDocument) {
  WithRaw w;
  const std::string raw = R"({"z":{"unknown":[1,"x",null,-3,2.5,18446744073709551615]},"a":true})";
  // Strict mode does not look inside a raw member: unknown is no declared field, yet it is kept.
  ASSERT_TRUE(decode(R"({"name":"n","raw":)" + raw + "}", w, {.strict = true}).ok());
  EXPECT_EQ(marshal(w.Raw), raw);
  // A raw number with an exponent has to fit a double, and 1e-400 is too small for one; it is
  // refused rather than turned into zero.
  EXPECT_EQ(decode(R"({"raw":[1e-400]})", w).message(),
            "json: number 1e-400 is out of range for a float64");
  EXPECT_EQ(marshal(w.Raw), raw);
  // For a raw member null is a value to store, not a sign to keep the old one.
  ASSERT_TRUE(decode(R"({"raw":null})", w).ok());
  EXPECT_TRUE(w.Raw.is_null());
}

TEST(JsonDecodeTest, DeepNestingIsRefusedCleanly) {
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  boost::json::value v;
  EXPECT_TRUE(decode(nested(1000), v).ok());
  EXPECT_EQ(decode(nested(1001), v).message(), "exceeded max depth");
  // None of these brackets is closed, yet the error concerns depth and not an early end: the limit
  // is applied on the way down, before the missing end is noticed.
  EXPECT_EQ(decode(std::string(1'000'000, '['), v).message(), "exceeded max depth");
  std::string deepTree;
  // Each round opens an object and an array, so 600 rounds reach 1200 levels, past the limit of
  // 1000.
  for (int i = 0; i < 600; ++i) {
    deepTree += R"({"children":[)";
  }
  Tree t;
  EXPECT_EQ(decode(deepTree, t).message(), "exceeded max depth");
}

TEST(JsonDecodeTest, TooManyValuesAreRefusedWhateverTheirKind) {
  // A value of two bytes would otherwise cost a hundred of tree: a 3 MiB array of zeros took
  // close to 200 MB.
  const auto many = [](size_t count, std::string_view item) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) {
      text += i == 0 ? "" : ",";
      text += item;
    }
    return text + "]";
  };
  // 99,999 items plus the array make exactly 100,000 values, the highest count accepted; 100,000
  // items make 100,001.
  boost::json::value v;
  // The array itself is a value too.
  EXPECT_TRUE(decode(many(99'999, "0"), v).ok());
  for (const char* item : {"0", "null", "true", "\"\"", "[]", "{}", R"({"k":1})"}) {
    SCOPED_TRACE(item);
    // The count is reported even for items that could not become an int, such as {}, so it takes
    // precedence over the type error.
    std::vector<int> untouched{7};
    EXPECT_EQ(decode(many(100'000, item), v).message(), "json: more than 100000 values");
    EXPECT_EQ(decode(many(1'500'000, item), untouched).message(), "json: more than 100000 values");
    EXPECT_EQ(untouched, std::vector<int>{7});
  }
}

}  // namespace
}  // namespace zel::base::json
