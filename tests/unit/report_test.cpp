// The diagnostic report: message sanitising, the checks and the document built from a status.
#include "internal/appliance/server/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/appliance/manager.h"
#include "internal/appliance/status.h"
#include "internal/base/json.h"
#include "tests/support/fake_clock.h"

namespace zel::appliance {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Shared by the path tests and the report fixture, so both expect the same placeholders.
const debugPaths kPaths{.ConfigPath = "/etc/zel-module/config.json",
                        .StatePath = "/var/lib/zel-module/original-state.json",
                        .Root = "/tmp/tree"};

// `n` copies of `piece`.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

// Counts the bytes that do not continue a UTF-8 sequence, that is, those not of the form 10xxxxxx.
// "é" is C3 A9: C3 counts and A9 does not, which gives 1. This holds for valid UTF-8.
size_t codePoints(std::string_view text) {
  return static_cast<size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The keys come back in document order, so a test can pin the order as well as the set. A value
// that is not an object makes as_object throw.
std::vector<std::string> keysOf(const boost::json::value& value) {
  std::vector<std::string> keys;
  for (const auto& entry : value.as_object()) {
    keys.emplace_back(entry.key());
  }
  return keys;
}

// ---- Redaction ----

TEST(RedactCredentials, ReplacesTheValueAndKeepsKeyAndSeparator) {
  // The key, the separator and the blanks around it must come out exactly as they went in,
  // capitals included. Only the value gives way to the marker.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"password=hunter2", "password=<redacted>"},
      {"login failed: PassWord : hunter2, retrying",
       "login failed: PassWord : <redacted>, retrying"},
      {"PASSWD:\tx", "PASSWD:\t<redacted>"},
      // The words sit inside longer names too.
      {"GET /cb?access_token=abc123&state=1", "GET /cb?access_token=<redacted>&state=1"},
      {"client_secret=s3cr3t;next", "client_secret=<redacted>;next"},
      {"Authorization:Basic", "Authorization:<redacted>"},
      // The value ends at each of the seven stop characters; what follows stays.
      {"token=a,b", "token=<redacted>,b"},
      {"token=a;b", "token=<redacted>;b"},
      {"token=a&b", "token=<redacted>&b"},
      {"token=a b", "token=<redacted> b"},
      {"token=a\"b", "token=<redacted>\"b"},
      {"token=a'b", "token=<redacted>'b"},
      {"{token=a}b", "{token=<redacted>}b"},
      // Everything else belongs to the value: a second separator, slashes, another key word.
      {"password==x", "password=<redacted>"},
      {"secret:password=x", "secret:<redacted>"},
      {"token=https://u:p@host/x?y", "token=<redacted>"},
      {"tokentoken=abc", "tokentoken=<redacted>"},
      {"password=密码123 ok", "password=<redacted> ok"},
      // Several in one message.
      {"token=a password=b secret:c", "token=<redacted> password=<redacted> secret:<redacted>"},
      // Key words without a value, or without a separator, are left alone.
      {"password=", "password="},
      {"password= ,x", "password= ,x"},
      {"password is wrong", "password is wrong"},
      {"tokens: none", "tokens: none"},
      {"", ""},
      // Case folding is Unicode's: the long s and the Kelvin sign fold to s and k.
      {"pa\u017f\u017fword=x", "pa\u017f\u017fword=<redacted>"},
      {"to\u212aen=x", "to\u212aen=<redacted>"},
      // A byte that is not UTF-8 does not end the value early.
      {"password=ab\xff"
       "cd e",
       "password=<redacted> e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactCredentials(c.in), c.out) << c.in;
  }
}

TEST(RedactCredentials, ReplacesTheWholeValueWhateverItsForm) {
  // The unit to replace is the whole credential, not the next word. In "Authorization: Bearer
  // sk_live_ABC123" a value that ended at the blank would hide "Bearer" and leave the key itself
  // in the text.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      // A scheme word is not the credential: what follows it goes too.
      {"Authorization: Bearer sk_live_ABC123", "Authorization: <redacted>"},
      {"authorization: basic dXNlcjpwYXNz, retrying", "authorization: <redacted>, retrying"},
      {"Authorization:\tBEARER \t eyJhbGciOi.eyJzdWIi.c2ln", "Authorization:\t<redacted>"},
      {"Authorization: token ghp_abc", "Authorization: <redacted>"},
      {"Authorization: Bearer \"abc def\" ok", "Authorization: \"<redacted>\" ok"},
      // A scheme word with nothing after it is the value itself.
      {"Authorization: Bearer , next", "Authorization: <redacted> , next"},
      // A quoted value goes up to its closing quote, escapes included; the quotes stay.
      {"password=\"hunter2\"", "password=\"<redacted>\""},
      {"password='hunter 2' ok", "password='<redacted>' ok"},
      {R"(secret="a \"b\" c", next)", R"(secret="<redacted>", next)"},
      {R"(secret='it\'s; here' x)", R"(secret='<redacted>' x)"},
      {"token=\"ab'cd\"", "token=\"<redacted>\""},
      // Without a closing quote the rest of the text is the value.
      {"token=\"abc def, ghi", "token=\"<redacted>"},
      {"password=\"\"", "password=\"\""},
      // JSON and Python dictionaries: the key's own quotes come before the separator.
      {R"({"password": "hunter2", "user": "bob"})", R"({"password": "<redacted>", "user": "bob"})"},
      {R"({"access_token":"a.b.c","expires_in":3600})",
       R"({"access_token":"<redacted>","expires_in":3600})"},
      {"{'api_key': 'k-123'}", "{'api_key': '<redacted>'}"},
      {R"("token" : abc})", R"("token" : <redacted>})"},
      // The common key names, in the usual spellings.
      {"api_key=abc123", "api_key=<redacted>"},
      {"pwd:hunter2", "pwd:<redacted>"},
      {"PWD = hunter2", "PWD = <redacted>"},
      {"pass=x&user=y", "pass=<redacted>&user=y"},
      {"passphrase: correct-horse", "passphrase: <redacted>"},
      {"apikey=k1 ApiKey=k2 api-key=k3", "apikey=<redacted> ApiKey=<redacted> api-key=<redacted>"},
      {"X-API-Key: k4", "X-API-Key: <redacted>"},
      {"refresh_token=r1", "refresh_token=<redacted>"},
      {"private_key=p1 secret_key=s1", "private_key=<redacted> secret_key=<redacted>"},
      {"AWS_SECRET_ACCESS_KEY=s2", "AWS_SECRET_ACCESS_KEY=<redacted>"},
      {"credentials=c1 credential:c2", "credentials=<redacted> credential:<redacted>"},
      {"Cookie: sid=abc; Path=/", "Cookie: <redacted>; Path=/"},
      {"session=s1 session_id=s2 PHPSESSID=s3",
       "session=<redacted> session_id=<redacted> PHPSESSID=<redacted>"},
      {"auth=a1 X-Auth: a2", "auth=<redacted> X-Auth: <redacted>"},
      // Short names count where a word or a camel-case part starts.
      {"db_pass=x dbPass=y userPwd=z basicAuth=w",
       "db_pass=<redacted> dbPass=<redacted> userPwd=<redacted> basicAuth=<redacted>"},
      // ... and not inside ordinary words.
      {"bypass=1 compass: north oauth=on", "bypass=1 compass: north oauth=on"},
      {"author: bob, passes: 3, sessions: 2", "author: bob, passes: 3, sessions: 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactCredentials(c.in), c.out) << c.in;
    // What is already redacted stays as it is.
    EXPECT_EQ(redactCredentials(c.out), c.out) << c.out;
  }
}

TEST(RedactCredentials, StaysFastOnHostileText) {
  // Patterns that make backtracking engines explode; RE2 walks them once.
  const std::string spaces = "password" + std::string(200'000, ' ') + "x";
  EXPECT_EQ(redactCredentials(spaces), spaces);
  // A colon and another key word belong to the value, so the first "token:" swallows the other
  // 49,999.
  const std::string keys = repeat("token:", 50'000);
  EXPECT_EQ(redactCredentials(keys), "token:<redacted>");
  // The opening quote is followed by nothing but escaped quotes, so it is never closed and the
  // rest of the text counts as the value.
  const std::string escapes = "token=\"" + repeat("\\\"", 100'000);
  EXPECT_EQ(redactCredentials(escapes), "token=\"<redacted>");
  // The first "bearer" is taken as the scheme and the second as its credential. These two are
  // replaced, and 49,998 remain.
  const std::string schemes = "password: " + repeat("bearer ", 50'000);
  EXPECT_EQ(redactCredentials(schemes), "password: <redacted> " + repeat("bearer ", 49'998));
}

// ---- Path placeholders ----

TEST(ReplaceDebugPaths, ShowsPlaceholdersForLocalPaths) {
  // The root is trimmed and cleaned before it is looked for, so " //./ " turns into "/". A root of
  // "/" or an empty one is skipped: otherwise each slash in a message would become a placeholder.
  // Matching is by plain text, which is why "/tmp/treehouse" is changed too.
  struct Case {
    std::string name;
    debugPaths paths;
    std::string in;
    std::string out;
  } cases[] = {
      {"config", kPaths, "open /etc/zel-module/config.json: denied", "open <config-path>: denied"},
      {"state", kPaths, "read /var/lib/zel-module/original-state.json", "read <state-path>"},
      {"root, every occurrence", kPaths, "/tmp/tree/sys/a and /tmp/tree/sys/b",
       "<manager-root>/sys/a and <manager-root>/sys/b"},
      {"root as text, not as a path", kPaths, "/tmp/treehouse", "<manager-root>house"},
      {"root with white space around it",
       {.Root = "  /tmp/tree\n"},
       "x /tmp/tree/y",
       "x <manager-root>/y"},
      {"root /", {.Root = "/"}, "/sys/class/hwmon", "/sys/class/hwmon"},
      {"root that cleans to /", {.Root = " //./ "}, "/sys//./a", "/sys//./a"},
      {"empty root", {.Root = "  "}, "/sys/a", "/sys/a"},
      {"empty paths", {}, "nothing to see", "nothing to see"},
      // The configuration path is replaced before the root it lies under.
      {"config below the root",
       {.ConfigPath = "/tmp/tree/etc/c.json", .Root = "/tmp/tree"},
       "/tmp/tree/etc/c.json /tmp/tree/etc/other",
       "<config-path> <manager-root>/etc/other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceDebugPaths(c.paths, c.in), c.out) << c.name;
  }
}

// ---- One line of at most 512 code points ----

TEST(DebugError, MakesOneTrimmedLine) {
  // These rows show the steps working together. In "token=/tmp/tree/key" the root first becomes
  // its placeholder, which gives "token=<manager-root>/key", and redaction then takes all of it as
  // the value. Text made of blanks and line breaks alone ends up empty.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \n\r\t ", ""},
      {"first\nsecond", "first second"},
      // Each of CR and LF is a space of its own; inner spaces are not collapsed.
      {"first\r\nsecond", "first  second"},
      {"\n  lead and trail \r\n", "lead and trail"},
      // A path on a line of its own, and a credential after a line break.
      {"load failed:\n/etc/zel-module/config.json", "load failed: <config-path>"},
      {"password:\nhunter2", "password: <redacted>"},
      // Redaction sees the placeholder as any other value.
      {"token=/tmp/tree/key", "token=<redacted>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debugError(kPaths, c.in), c.out) << c.in;
  }
}

TEST(DebugError, CutsToFiveHundredTwelveCodePointsNeverInsideOne) {
  // The limit counts code points, not bytes: 511 letters and one emoji are 515 bytes but exactly
  // 512 code points, so the emoji stays and the x after it goes.
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  } cases[] = {
      {"600 Chinese characters", repeat("错", 600), repeat("错", 512)},
      {"exactly 512", repeat("a", 512), repeat("a", 512)},
      {"513 ASCII", repeat("a", 513), repeat("a", 512)},
      {"a four-byte character last", repeat("a", 511) + "😀x", repeat("a", 511) + "😀"},
      {"a four-byte character first past the limit", repeat("a", 512) + "😀", repeat("a", 512)},
      {"two-byte characters", repeat("é", 700), repeat("é", 512)},
      // An invalid byte is one replacement character, as the JSON writer shows it.
      {"invalid bytes", repeat("\xff", 600), repeat("\uFFFD", 512)},
      // Trimmed first, then cut: leading blanks do not use up the limit.
      {"blanks before", "   " + repeat("b", 600), repeat("b", 512)},
  };
  for (const Case& c : cases) {
    const std::string out = debugError(kPaths, c.in);
    EXPECT_EQ(out, c.out) << c.name;
    // Measured with codePoints and not size(), because 512 of the Chinese characters already take
    // 1536 bytes.
    EXPECT_LE(codePoints(out), kDebugMessageLimit) << c.name;
  }
}

TEST(DebugDeviceName, IsTheKernelName) {
  // A name without the /dev/ directory passes through unchanged, and an empty one stays empty, as
  // it does for a slot without a device.
  EXPECT_EQ(debugDeviceName("/dev/nvme0n1"), "nvme0n1");
  EXPECT_EQ(debugDeviceName("/dev/sda"), "sda");
  EXPECT_EQ(debugDeviceName("sdb"), "sdb");
  EXPECT_EQ(debugDeviceName(""), "");
}

// ---- Checks ----

TEST(DebugChecks, CPUAndRAPL) {
  // Available alone decides. The second call has a plausible temperature and must still give an
  // error.
  EXPECT_EQ(debugCPUCheck({.Available = true}), "ok");
  EXPECT_EQ(debugCPUCheck({.Available = false, .DisplayC = 50}), "error");

  // One package is enough, even without limits. An empty list and no list at all both count as an
  // error.
  EXPECT_EQ(debugRAPLCheck(std::vector<PackageStatus>{{.Name = "package-0"}}), "ok");
  EXPECT_EQ(debugRAPLCheck(std::vector<PackageStatus>{}), "error");
  EXPECT_EQ(debugRAPLCheck(std::nullopt), "error");
}

TEST(DebugChecks, Fan) {
  // The missing driver is looked at first: without it the result is an error whatever available
  // says. With the driver, lost control is only a warning.
  struct Case {
    bool driver;
    bool available;
    std::string_view status;
  } cases[] = {
      {true, true, "ok"}, {true, false, "warn"}, {false, true, "error"}, {false, false, "error"}};
  for (const Case& c : cases) {
    // Active and a turning fan are set in all four rows to show that they do not influence the
    // result.
    FanControlStatus fan{.Available = c.available, .DriverDetected = c.driver, .Active = true};
    fan.Fans = std::vector<FanStatus>{{.ID = "it8613:it87.2608:fan1", .RPM = 900}};
    EXPECT_EQ(debugFanCheck(fan), c.status) << c.driver << c.available;
  }
}

TEST(DebugChecks, Storage) {
  // Puts a healthy slot in front, so a problem in the second one is only found if the check goes
  // through the whole list.
  const auto slots = [](StorageSlot slot) {
    return std::vector<StorageSlot>{{.ID = "front-1", .State = "used"}, std::move(slot)};
  };
  // A last error outranks the slots and gives an error. Without one, a slot gives a warning
  // through its state, its warning text or its SMART error, each shown by a row of its own. Empty
  // slots, or no slots at all, are fine.
  struct Case {
    std::string name;
    StorageStatus storage;
    std::string_view status;
  } cases[] = {
      {"all well", {.Slots = slots({.ID = "m2-1", .State = "empty"})}, "ok"},
      {"state warning", {.Slots = slots({.ID = "m2-1", .State = "warning"})}, "warn"},
      {"slot warning",
       {.Slots = slots({.ID = "m2-1", .State = "unknown", .Warning = "w"})},
       "warn"},
      {"SMART error",
       {.Slots = slots({.ID = "m2-1", .State = "present", .SMARTError = "e"})},
       "warn"},
      {"last error wins",
       {.Slots = slots({.ID = "m2-1", .State = "empty"}), .LastError = "x"},
       "error"},
      {"last error with a warning slot",
       {.Slots = slots({.ID = "m2-1", .State = "warning"}), .LastError = "x"},
       "error"},
      {"no slots", {}, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debugStorageCheck(c.storage), c.status) << c.name;
  }
}

TEST(DebugChecks, GPIO) {
  EXPECT_EQ(debugGPIOCheck({.Available = true}), "ok");
  // Missing access is only a warning, even when the feature is enabled.
  EXPECT_EQ(debugGPIOCheck({.Available = false, .Enabled = true}), "warn");
  // A last error counts as an error although the port is available.
  EXPECT_EQ(debugGPIOCheck({.Available = true, .LastError = "read GPIO port 0xA04: EIO"}), "error");
}

// ---- The document ----

class DebugReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.sys.Root = kPaths.Root;
    // The manager gets a pointer to the fixture's clock, so captured_at can be compared with a
    // known time.
    m.sys.clock = &clock;
    m.ConfigPath = kPaths.ConfigPath;
    m.StatePath = kPaths.StatePath;
    m.Version = "0.10.19";
  }

  // The report as a client reads it.
  boost::json::value report(const Status& status, const StorageStatus& storage) {
    // The raw text is kept in json so that a test can also search it as a whole. Parsing that same
    // text shows nulls and left-out keys just as they were written.
    json = base::json::marshal(m.debugReport(status, storage));
    return boost::json::parse(json);
  }

  // Declared before m and so destroyed after it, because m points to it.
  testing::FakeClock clock;
  Manager m;
  std::string json;
};

TEST_F(DebugReportTest, CarriesTheStatusWithoutSecretsPathsOrSerials) {
  // Filled with things that must not leave the machine unchanged: the last error alone holds a
  // path below the root, a password and a line break. Only the PL1 maximum is set, so that the
  // missing PL2 key can be tested.
  Status status{.Version = "0.10.19",
                .DeviceName = "nas",
                .CPUModel = "Intel(R) N100",
                .Supported = true,
                .EffectiveMaxPL1W = 15,
                .Packages = std::vector<PackageStatus>{{.Name = "package-0", .PL1W = 10}},
                .CPUTemperature = {.Available = true, .DisplayC = 48.5},
                .LastError = "apply: write /tmp/tree/sys/x: password=hunter2\nsecond line"};
  // The script body names a password file. The configuration has no place in the report, so none
  // of this may appear.
  status.Config.GPIO.Scripts = std::vector<GPIOScript>{
      {.ID = "backup", .Name = "备份", .Body = "rsync --password-file=/root/pw /data nas:"}};
  // LastApply is set only to show that it is left out, and LastError to show that fan messages are
  // sanitised as well.
  status.FanControl = {.Available = true,
                       .DriverDetected = true,
                       .LastApply = base::Time::fromUnix(1'600'000'000),
                       .LastError = "read /tmp/tree/sys/class/hwmon/hwmon3/pwm1: EIO"};
  // LastAction and LastEvent tell what the owner did with the buttons. Both are filled here and
  // must be absent from the report.
  status.GPIO = {.Available = true,
                 .Buttons = std::vector<GPIOButtonStatus>{{.ID = "copy",
                                                           .Name = "复制按键",
                                                           .Port = "0xA04",
                                                           .Bit = 6,
                                                           .Pressed = true,
                                                           .HeldMS = 1200,
                                                           .LastAction = "script:backup"}},
                 .LastEvent = "复制按键 长按 3 秒（3.0 秒）→ 已确认",
                 .LastError = "script failed: token=abc"};
  // The status's own storage member is not the one reported.
  status.Storage.LastError = "stale";
  // Three kinds of slot: one with all details and a warning, an empty one, and one in use with few
  // details. The SMART error spans two lines and ends in the state path, so it needs joining as
  // well as a placeholder.
  const StorageStatus storage{
      .Slots =
          std::vector<StorageSlot>{
              {.ID = "front-1",
               .Kind = "front",
               .Slot = 1,
               .State = "warning",
               .Activity = "idle",
               .Utilization = 3.5,
               .BusPath = "pci-0000:02:00.0-ata-1",
               .Device = "/dev/sda",
               .Model = "WDC WD40EFRX",
               .Serial = "WD-WCC4E1234567",
               .SizeBytes = 4'000'787'030'016,
               .Purpose = "数据盘",
               .Health = "告警",
               .TemperatureC = 41,
               .Warning = "RAID 阵列降级",
               .SMARTError = "smartctl /dev/sda: exit status 4\nsee /var/lib/zel-module/"
                             "original-state.json"},
              {.ID = "m2-1", .Kind = "m2", .Slot = 1, .State = "empty"},
              {.ID = "m2-2", .Kind = "m2", .Slot = 2, .State = "used", .Device = "/dev/nvme0n1"},
          },
      .UpdatedAt = base::Time::fromUnix(1'700'000'100)};

  const boost::json::value doc = report(status, storage);

  // ElementsAre also fixes the order of the keys and rejects extra ones.
  EXPECT_THAT(keysOf(doc),
              ElementsAre("report_version", "captured_at", "plugin_version", "host", "cpu", "power",
                          "fan", "storage", "gpio", "checks", "last_error"));
  EXPECT_EQ(doc.at("report_version"), 1);
  // Equal only because both sides read the same fake clock.
  EXPECT_EQ(doc.at("captured_at").as_string(), clock.now().formatRFC3339Nano());
  EXPECT_EQ(doc.at("plugin_version"), "0.10.19");
  EXPECT_EQ(doc.at("host"), boost::json::parse(R"({"name":"nas"})"));
  EXPECT_EQ(doc.at("cpu").at("temperature_c"), 48.5);
  EXPECT_EQ(doc.at("cpu").at("available"), true);
  // The sensor list was not set. Its key is still written, with null as the value.
  EXPECT_EQ(doc.at("cpu").at("sensors"), nullptr);
  EXPECT_EQ(doc.at("power").at("effective_max_pl1_w"), 15);
  // The unset maximum is 0 and its key is dropped, while the 15 W of PL1 are written.
  EXPECT_FALSE(doc.at("power").as_object().contains("effective_max_pl2_w"));
  EXPECT_EQ(doc.at("power").at("packages").at(0).at("name"), "package-0");

  // Sanitised messages: one line, placeholders, redaction.
  EXPECT_EQ(doc.at("last_error"),
            "apply: write <manager-root>/sys/x: password=<redacted> second line");
  EXPECT_EQ(doc.at("fan").at("last_error"), "read <manager-root>/sys/class/hwmon/hwmon3/pwm1: EIO");
  // The time was set above, so its absence here is deliberate and not a dropped zero value.
  EXPECT_FALSE(doc.at("fan").as_object().contains("last_apply"));
  EXPECT_EQ(doc.at("gpio").at("last_error"), "script failed: token=<redacted>");
  EXPECT_FALSE(doc.at("gpio").as_object().contains("last_event"));
  // The whole object is compared, so an extra key such as one for the last action would fail here.
  EXPECT_EQ(doc.at("gpio").at("buttons"),
            boost::json::parse(R"([{"id":"copy","name":"复制按键","port":"0xA04","bit":6,)"
                               R"("pressed":true,"held_ms":1200}])"));

  // Slots: every key written, the device by its kernel name, no serial or utilisation.
  const boost::json::value& slots = doc.at("storage").at("slots");
  ASSERT_EQ(slots.as_array().size(), 3u);
  // The time comes from the storage argument, not from the storage member inside status.
  EXPECT_EQ(doc.at("storage").at("updated_at").as_string(), storage.UpdatedAt.formatRFC3339Nano());
  EXPECT_FALSE(doc.at("storage").as_object().contains("last_error"));
  EXPECT_EQ(slots.at(0).at("device"), "sda");
  // The size does not fit into 32 bits, so a narrowing on the way to the JSON would show.
  EXPECT_EQ(slots.at(0).at("size"), 4'000'787'030'016);
  // Only the device field is shortened to the kernel name. Within a message "/dev/sda" stays,
  // while the line break becomes a space and the state path a placeholder.
  EXPECT_EQ(slots.at(0).at("smart_error"), "smartctl /dev/sda: exit status 4 see <state-path>");
  // For an empty slot the unset fields appear as empty strings and zeros instead of being dropped,
  // so a client finds the same keys in each slot.
  EXPECT_EQ(slots.at(1),
            boost::json::parse(R"({"id":"m2-1","kind":"m2","slot":1,"state":"empty",)"
                               R"("bus_path":"","activity":"","device":"","model":"","size":0,)"
                               R"("purpose":"","health":"","temperature_c":0,"warning":"",)"
                               R"("smart_error":""})"));
  EXPECT_EQ(slots.at(2).at("device"), "nvme0n1");

  // storage warns because of the front-1 slot, and gpio fails because of its last error although
  // it is available. The fan also has a last error, but that does not enter into its check.
  EXPECT_EQ(doc.at("checks"), boost::json::parse(R"([{"name":"cpu.coretemp","status":"ok"},)"
                                                 R"({"name":"rapl","status":"ok"},)"
                                                 R"({"name":"fan.it87","status":"ok"},)"
                                                 R"({"name":"storage","status":"warn"},)"
                                                 R"({"name":"gpio","status":"error"}])"));

  // Nothing that must stay on the machine, anywhere in the text.
  for (std::string_view secret :
       {"WD-WCC4E1234567", "serial", "utilization", "rsync", "password-file", "/root/pw", "hunter2",
        "abc", "/tmp/tree", "/etc/zel-module", "/var/lib/zel-module", "stale", "script:backup"}) {
    // Searches the raw text, so keys, values and nested parts are all covered. "serial" and
    // "utilization" are key names and the others are pieces of the values set above, among them
    // "abc" from the token and "stale" from the status's own storage.
    EXPECT_THAT(json, Not(HasSubstr(secret)));
  }
}

TEST_F(DebugReportTest, EmptySourcesGiveNullListsAndTheFailingChecks) {
  const boost::json::value doc = report(Status{}, StorageStatus{});
  // Lists that were never set are written as null, so the key is there even when the source gave
  // nothing.
  EXPECT_EQ(doc.at("storage").at("slots"), nullptr);
  EXPECT_EQ(doc.at("gpio").at("buttons"), nullptr);
  EXPECT_EQ(doc.at("power").at("packages"), nullptr);
  EXPECT_EQ(doc.at("fan").at("fans"), nullptr);
  // Unlike the lists, an empty last error has no key at all.
  EXPECT_FALSE(doc.as_object().contains("last_error"));
  // With default values nothing is available, so cpu, rapl and fan fail. storage is fine because
  // it has neither an error nor a slot with a problem, and gpio only warns since no error was
  // recorded.
  EXPECT_EQ(doc.at("checks"), boost::json::parse(R"([{"name":"cpu.coretemp","status":"error"},)"
                                                 R"({"name":"rapl","status":"error"},)"
                                                 R"({"name":"fan.it87","status":"error"},)"
                                                 R"({"name":"storage","status":"ok"},)"
                                                 R"({"name":"gpio","status":"warn"}])"));
}

}  // namespace
}  // namespace zel::appliance
