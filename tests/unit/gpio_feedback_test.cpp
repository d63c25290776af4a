// Feedback for a reached hold stage: the speaker's events and the LED port's bytes in order, the
// waits between them, what a failed write leads to, and playbacks on a prepared tree.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "internal/appliance/gpio.h"
#include "internal/appliance/manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_port.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using std::chrono::milliseconds;
using ::testing::Each;
using ::testing::ElementsAre;
using testing::FakePortReader;
using ::testing::Field;
using testing::HasMessage;
using testing::Is;
using ::testing::IsEmpty;
using testing::IsOk;
using ::testing::Not;
using testing::PortWrite;

// One kernel input event on a 64-bit system: 16 bytes of time stamp, 2 of type, 2 of code and 4 of
// value.
constexpr size_t kEventSize = 24;

// The tone frequencies of a run of sound events, each checked to be a whole tone event with a
// zero time stamp.
std::vector<int32_t> frequencies(std::string_view events) {
  // EXPECT and not ASSERT, since the fatal macros work only in functions that return void. The
  // loop condition therefore has to leave out an incomplete event at the end by itself.
  EXPECT_EQ(events.size() % kEventSize, 0U) << "not whole events";
  std::vector<int32_t> hz;
  for (size_t at = 0; at + kEventSize <= events.size(); at += kEventSize) {
    const std::string_view event = events.substr(at, kEventSize);
    EXPECT_EQ(event.substr(0, 16), std::string(16, '\0')) << "time stamp of event " << hz.size();
    // Type and code are 16-bit little-endian numbers, 0x12 and 2. The length is given because the
    // literal holds zero bytes, at which a plain C string would end.
    EXPECT_EQ(event.substr(16, 4), std::string_view("\x12\x00\x02\x00", 4))
        << "type and code of event " << hz.size();
    uint32_t value = 0;
    // Puts the value together from its lowest byte up: b0 04 00 00 gives 0xb0 + (0x04 << 8) = 176
    // + 1024 = 1200. The cast to uint8_t comes first because char may be signed, and a byte such
    // as 0xb0 would otherwise spread ones over the higher bits.
    for (size_t i = 0; i < 4; ++i) {
      value |= static_cast<uint32_t>(static_cast<uint8_t>(event[20 + i])) << (8 * i);
    }
    hz.push_back(static_cast<int32_t>(value));
  }
  return hz;
}

// A speaker that keeps every write; the write numbered n (from 0) can be made to answer an error
// or a byte count instead.
class RecordingSpeaker final : public gpioByteWriter {
 public:
  // The index is taken before the write is stored, so the first write is number 0. A write
  // scripted to fail is stored as well, which lets the tests see attempts and not just successes.
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    const size_t index = writes.size();
    writes.emplace_back(bytes.begin(), bytes.end());
    if (auto outcome = scripted.find(index); outcome != scripted.end()) {
      return outcome->second;
    }
    return bytes.size();
  }

  // Joining the writes alone would hide an event split over two of them, so the size of each is
  // checked before they are decoded together.
  std::vector<int32_t> tones() const {
    std::string all;
    for (const std::string& write : writes) {
      EXPECT_EQ(write.size(), kEventSize) << "one event per write";
      all += write;
    }
    return frequencies(all);
  }

  std::vector<std::string> writes;
  // Keyed by write number; a number without an entry reports all its bytes as written.
  std::map<size_t, Result<size_t>> scripted;
};

// The sleeps a sequence asks for, recorded instead of slept.
class SleepRecorder {
 public:
  // The callable holds the address of this object, so a recorder has to stay where it was made: a
  // copy would go on adding to the list of the first one.
  gpioSleep sleep = [this](gpioDuration period) { sleeps.push_back(period); };
  std::vector<gpioDuration> sleeps;
};

std::vector<gpioDuration> repeated(size_t n, gpioDuration period) {
  return std::vector<gpioDuration>(n, period);
}

// 0x01020304 has four different bytes, so a wrong byte order cannot pass, and -2 shows that
// negative numbers go out in two's complement. The explicit length 4 keeps the zero bytes of each
// expected value.
TEST(PCSpeakerToneTest, WritesOneLittleEndianSoundEvent) {
  struct Case {
    int32_t hz;
    std::string_view value;
  } cases[] = {
      {1200, {"\xb0\x04\x00\x00", 4}},
      {0, {"\x00\x00\x00\x00", 4}},
      {0x01020304, {"\x04\x03\x02\x01", 4}},
      {-2, {"\xfe\xff\xff\xff", 4}},
  };
  for (const Case& c : cases) {
    RecordingSpeaker speaker;
    ASSERT_THAT(writePCSpeakerTone(speaker, c.hz), IsOk());
    ASSERT_EQ(speaker.writes.size(), 1U);
    EXPECT_EQ(speaker.writes[0],
              std::string(16, '\0') + std::string("\x12\x00\x02\x00", 4) + std::string(c.value))
        << c.hz;
  }

  RecordingSpeaker shortened;
  // 23 of 24 bytes is still a failure: half an event means nothing to the device, so anything
  // short of the full size becomes an error.
  shortened.scripted.emplace(0, kEventSize - 1);
  EXPECT_THAT(writePCSpeakerTone(shortened, 1200), HasMessage("short write"));
  RecordingSpeaker failing;
  failing.scripted.emplace(0, base::fail(Error("write spkr: no such device")));
  EXPECT_THAT(writePCSpeakerTone(failing, 1200), HasMessage("write spkr: no such device"));
}

// A count of n gives 2n writes and 2n - 1 waits of 100 ms: each tone sounds for one wait and
// another separates it from the next, with none after the last silence. So 3 tones take 5 waits.
// Zero and negative counts write nothing.
TEST(GPIOTonesTest, PlaysEachToneThenSilencesIt) {
  struct Case {
    int count;
    std::vector<int32_t> tones;
    size_t sleeps;
  } cases[] = {
      {2, {1200, 0, 1200, 0}, 3},
      {1, {1200, 0}, 1},
      {3, {1200, 0, 1200, 0, 1200, 0}, 5},
      {0, {}, 0},
      {-1, {}, 0},
  };
  for (const Case& c : cases) {
    RecordingSpeaker speaker;
    SleepRecorder recorder;
    EXPECT_THAT(playGPIOTones(speaker, c.count, recorder.sleep), IsOk()) << c.count;
    EXPECT_EQ(speaker.tones(), c.tones) << c.count;
    EXPECT_EQ(recorder.sleeps, repeated(c.sleeps, milliseconds(100))) << c.count;
  }
}

// Writes are numbered across the whole sequence: 0 is the first tone, 1 its silence, 2 the retry
// or the second tone. After a failed silence exactly one more is tried and the remaining tones are
// dropped. The first error is reported even if the retry works, since the sequence was cut short.
TEST(GPIOTonesTest, TriesOnceMoreToSilenceASpeakerThatMayStillSound) {
  const Error first("write spkr: input/output error");
  const Error second("write spkr: no such device");
  struct Case {
    std::string_view name;
    int count;
    std::map<size_t, Result<size_t>> scripted;
    std::vector<int32_t> tones;
    size_t sleeps;
    std::string message;
  } cases[] = {
      {"tone fails: the speaker never sounded",
       2,
       {{0, base::fail(first)}},
       {1200},
       0,
       first.message()},
      {"silence fails, the retry works",
       2,
       {{1, base::fail(first)}},
       {1200, 0, 0},
       1,
       first.message()},
      {"silence and its retry fail",
       2,
       {{1, base::fail(first)}, {2, base::fail(second)}},
       {1200, 0, 0},
       1,
       first.message() + "\n" + second.message()},
      {"short silence", 1, {{1, 3}}, {1200, 0, 0}, 1, "short write"},
      {"second silence fails",
       2,
       {{3, base::fail(first)}},
       {1200, 0, 1200, 0, 0},
       3,
       first.message()},
  };
  for (const Case& c : cases) {
    RecordingSpeaker speaker;
    // In "short silence" the second write reports 3 of 24 bytes. That counts as a failed silence
    // and leads to the same retry as an error would.
    speaker.scripted = c.scripted;
    SleepRecorder recorder;
    const Error err = playGPIOTones(speaker, c.count, recorder.sleep);
    EXPECT_THAT(err, HasMessage(c.message)) << c.name;
    EXPECT_EQ(speaker.tones(), c.tones) << c.name;
    // The waits show where a sequence broke off: none if the first tone failed, 1 if its silence
    // failed, 3 if the second silence did.
    EXPECT_EQ(recorder.sleeps, repeated(c.sleeps, milliseconds(100))) << c.name;
  }
}

// Each flash writes the starting byte with bit 0 set and then cleared, and one last write restores
// the original. So n flashes make 2n + 1 writes and 2n - 1 waits of 200 ms: 3 flashes from 0x48
// give 7 writes and 5 waits. The other bits keep the value that was read.
TEST(GPIOLEDTest, FlashesBitZeroAndPutsTheStartingByteBack) {
  const Error readFailure("read /dev/port: input/output error");
  const Error w1("write /dev/port: input/output error");
  const Error w2("write /dev/port: operation not permitted");
  struct Case {
    std::string_view name;
    uint8_t start;
    int count;
    // Also set in the case without flashes, where success proves that the port was not even read.
    bool readFails;
    std::map<size_t, Result<size_t>> scripted;
    std::vector<uint8_t> writes;
    size_t sleeps;
    std::string message;  // empty: success
    // What the port holds afterwards, which can differ from the last attempted write: if both the
    // clear and the restore fail, the 0x49 of the lit LED stays.
    uint8_t end;
  } cases[] = {
      {"three flashes",
       0x48,
       3,
       false,
       {},
       {0x49, 0x48, 0x49, 0x48, 0x49, 0x48, 0x48},
       5,
       "",
       0x48},
      {"bit 0 already set", 0x01, 2, false, {}, {0x01, 0x00, 0x01, 0x00, 0x01}, 3, "", 0x01},
      {"no flashes: the port is not read", 0x48, 0, true, {}, {}, 0, "", 0x48},
      {"unreadable port", 0x48, 1, true, {}, {}, 0, readFailure.message(), 0x48},
      {"first write fails",
       0x48,
       2,
       false,
       {{0, base::fail(w1)}},
       {0x49, 0x48},
       0,
       w1.message(),
       0x48},
      {"clear and restore fail",
       0x48,
       1,
       false,
       {{1, base::fail(w1)}, {2, base::fail(w2)}},
       {0x49, 0x48, 0x48},
       1,
       w1.message() + "\n" + w2.message(),
       0x49},
      {"nothing written", 0x48, 1, false, {{1, 0}}, {0x49, 0x48, 0x48}, 1, "short write", 0x48},
  };
  for (const Case& c : cases) {
    FakePortReader port;
    port.setPort(testing::kLedPort, c.start);
    // The neighbouring port gets a byte of its own, so a write that is too wide or one address off
    // shows up in the last check.
    port.setPort(testing::kLedPort + 1, 0x5A);
    if (c.readFails) {
      port.failPort(testing::kLedPort, readFailure);
    }
    // The restore is attempted after a failed write as well, even the first one. Its own error is
    // added on a second line, as in the case that fails writes 1 and 2.
    for (const auto& [index, outcome] : c.scripted) {
      port.scriptWrite(index, outcome);
    }
    SleepRecorder recorder;
    const Error err = flashGPIOLED(port, c.count, recorder.sleep);
    if (c.message.empty()) {
      EXPECT_THAT(err, IsOk()) << c.name;
    } else {
      EXPECT_THAT(err, HasMessage(c.message)) << c.name;
    }
    // Each also holds for an empty list, so the cases without writes pass here and are settled by
    // the comparison of values below.
    EXPECT_THAT(port.writes(), Each(Field(&PortWrite::port, testing::kLedPort))) << c.name;
    std::vector<uint8_t> values;
    for (const PortWrite& write : port.writes()) {
      values.push_back(write.value);
    }
    EXPECT_EQ(values, c.writes) << c.name;
    EXPECT_EQ(recorder.sleeps, repeated(c.sleeps, milliseconds(200))) << c.name;
    EXPECT_EQ(port.portByte(testing::kLedPort), c.end) << c.name;
    EXPECT_EQ(port.portByte(testing::kLedPort + 1), 0x5A) << c.name;
  }
}

// Outputs that log what they were asked to play and answer a chosen error.
class RecordingTones final : public gpioToneOutput {
 public:
  // Both recorders are given the same log, so the order between tones and flashes can be seen, not
  // just the calls to each. The log must outlive them, since only a reference is kept.
  RecordingTones(std::vector<std::string>& log, Error err) : log_(log), err_(std::move(err)) {}
  Error PlayTones(int count) const override {
    log_.push_back(fmt::format("tones {}", count));
    return err_;
  }

 private:
  std::vector<std::string>& log_;
  Error err_;
};

class RecordingLED final : public gpioLEDOutput {
 public:
  RecordingLED(std::vector<std::string>& log, Error err) : log_(log), err_(std::move(err)) {}
  Error Flash(int count) const override {
    log_.push_back(fmt::format("flashes {}", count));
    return err_;
  }

 private:
  std::vector<std::string>& log_;
  Error err_;
};

// A null output stands for a device that is not there. That is reported as an error but does not
// keep the other output from playing. The messages are joined with a newline, the speaker's first.
TEST(GPIOFeedbackRunTest, PlaysTonesThenFlashesAndJoinsTheirErrors) {
  const std::string noSpeaker = "gpio feedback is unavailable: no PC speaker";
  const std::string noLED = "gpio feedback is unavailable: no LED port";
  struct Case {
    std::string_view name;
    bool speaker, led;
    Error speakerErr, ledErr;
    std::vector<std::string> played;
    std::string message;  // empty: success
    bool unavailable;
  } cases[] = {
      {"both play", true, true, {}, {}, {"tones 3", "flashes 2"}, "", false},
      {"no speaker: the LED still flashes", false, true, {}, {}, {"flashes 2"}, noSpeaker, true},
      {"no LED", true, false, {}, {}, {"tones 3"}, noLED, true},
      {"neither", false, false, {}, {}, {}, noSpeaker + "\n" + noLED, true},
      {"both fail, the speaker's error first",
       true,
       true,
       Error("speaker broke"),
       Error("led broke"),
       {"tones 3", "flashes 2"},
       "speaker broke\nled broke",
       false},
      {"a failing speaker does not stop the flashes",
       true,
       true,
       Error("speaker broke"),
       {},
       {"tones 3", "flashes 2"},
       "speaker broke",
       false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> played;
    const RecordingTones tones(played, c.speakerErr);
    const RecordingLED led(played, c.ledErr);
    // The two counts differ, so passing one in place of the other would show in the log.
    const Error err = runGPIOFeedback(3, 2, c.speaker ? &tones : nullptr, c.led ? &led : nullptr);
    EXPECT_EQ(played, c.played) << c.name;
    if (c.message.empty()) {
      EXPECT_THAT(err, IsOk()) << c.name;
      continue;
    }
    EXPECT_THAT(err, HasMessage(c.message)) << c.name;
    // The sentinel has to be found inside a joined error too, as in "neither". An output that is
    // present but fails must not carry it, so callers can tell a missing device from a broken one.
    if (c.unavailable) {
      EXPECT_THAT(err, Is(errGPIOFeedbackUnavailable)) << c.name;
    } else {
      EXPECT_THAT(err, Not(Is(errGPIOFeedbackUnavailable))) << c.name;
    }
  }
}

// The errno text appears in the message, but the error itself is not part of the chain. Code that
// tests for errNotExist therefore does not mistake missing feedback for some other missing file.
TEST(GPIOFeedbackUnavailableTest, WrapsOnlyTheSentinelAndKeepsTheCauseAsText) {
  const Error err =
      gpioFeedbackUnavailable("open PC speaker", "/dev/input/x", Error::fromErrno(ENOENT));
  EXPECT_THAT(err, HasMessage("gpio feedback is unavailable: open PC speaker /dev/input/x: "
                              "no such file or directory"));
  EXPECT_THAT(err, Is(errGPIOFeedbackUnavailable));
  EXPECT_FALSE(base::is(err, base::errNotExist));
}

// Writes to /dev/full fail with ENOSPC while reads give zeros: the devices' own error texts.
TEST(GPIOFeedbackDeviceErrorsTest, ReportWhichWriteFailed) {
  if (::access("/dev/full", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/full";
  }
  // No waits are expected at the end, because in both sequences the very first write fails and the
  // wait would come only after it.
  SleepRecorder recorder;
  const std::string full = "write /dev/full: no space left on device";
  // A single message, since a tone that failed to start is not silenced. The LED output first
  // reads a zero byte, then reports two failures.
  EXPECT_THAT(linuxGPIOToneOutput("/dev/full", recorder.sleep).PlayTones(1), HasMessage(full));
  // The flash and the restore both fail.
  EXPECT_THAT(linuxGPIOLEDOutput("/dev/full", recorder.sleep).Flash(1),
              HasMessage(full + "\n" + full));
  EXPECT_THAT(recorder.sleeps, IsEmpty());
}

// The tree is built directly in the temporary directory that also serves as the Manager's root, so
// device files made through one are found by the other.
class GPIOFeedbackPlaybackTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path()};
  testing::FakeClock clock;
  Manager m;

  void SetUp() override {
    m.sys.Root = tmp.path().string();
    m.sys.clock = &clock;
    // Sleeps move the fake clock, so the time taken shows which waits ran.
    clock.advanceOnSleep(true);
  }

  // The confirmation of hold stage `stage` (0 for 3 s, 1 for 9 s, 2 for 15 s).
  static GPIOEvent confirmation(size_t stage) {
    // The stage is an index into gpioHoldStages and is not checked, so it must stay below 3. Name
    // and pattern come from the same entry and cannot disagree.
    return {.ButtonID = "copy",
            .Name = "复制按键",
            .Stage = std::string(gpioHoldStages[stage].stage),
            .Kind = GPIOEventKind::feedback,
            .Feedback = gpioHoldStages[stage].pattern};
  }

  gpioDuration elapsed(gpioInstant since) const { return clock.monotonic() - since; }
};

// With n tones and n flashes per stage the waits are 2n - 1 times 100 ms and 200 ms. The first
// playback takes 100 + 200 ms and the second 300 + 600 ms, together 1200 ms.
TEST_F(GPIOFeedbackPlaybackTest, PlaysOnTheSpeakerAndLEDAndLeavesThePortAsFound) {
  tree.portDevice();
  const std::string speaker = tree.pcSpeaker();
  tree.setPortByte(testing::kLedPort, 0x48);
  const gpioInstant start = clock.monotonic();

  EXPECT_THAT(m.PlayGPIOFeedback(confirmation(0)), IsOk());
  EXPECT_THAT(m.PlayGPIOFeedback(confirmation(1)), IsOk());

  // Every playback's events stay in the stand-in device.
  EXPECT_THAT(frequencies(tree.readFile(speaker)), ElementsAre(1200, 0, 1200, 0, 1200, 0));
  EXPECT_EQ(tree.portByte(testing::kLedPort), 0x48);
  // 1 tone + 1 flash, then 2 tones with a pause + 2 flashes with a pause.
  EXPECT_EQ(elapsed(start), milliseconds(100 + 200 + 300 + 600));
}

// The stop is requested before the playback starts, so not one wait runs, yet all 3 tones and
// their silences are written. Skipping the writes along with the waits could leave the speaker
// sounding. A stopped playback still returns success.
TEST_F(GPIOFeedbackPlaybackTest, AStopCutsTheWaitsYetSilencesTheSpeakerAndRestoresTheLED) {
  tree.portDevice();
  const std::string speaker = tree.pcSpeaker();
  // Bit 0 starts out set, so the last clearing write leaves 0x48 and only the restore can bring
  // back 0x49.
  tree.setPortByte(testing::kLedPort, 0x49);
  std::stop_source stop;
  stop.request_stop();
  const gpioInstant start = clock.monotonic();

  EXPECT_THAT(m.PlayGPIOFeedback(confirmation(2), stop.get_token()), IsOk());

  EXPECT_THAT(frequencies(tree.readFile(speaker)), ElementsAre(1200, 0, 1200, 0, 1200, 0));
  EXPECT_EQ(tree.portByte(testing::kLedPort), 0x49);
  EXPECT_EQ(elapsed(start), gpioDuration::zero());
}

// Both devices are tried although the first is missing, and the message names the path of each.
TEST_F(GPIOFeedbackPlaybackTest, ReportsMissingDevicesAndStillFlashesWithoutASpeaker) {
  const std::string speakerPath = m.sys.rooted(gpioSpeakerDevicePath);
  const std::string noSpeaker = "gpio feedback is unavailable: open PC speaker " + speakerPath +
                                ": no such file or directory";
  const std::string noPort = "gpio feedback is unavailable: open LED port " + m.GPIOPortPath() +
                             ": no such file or directory";
  EXPECT_THAT(m.PlayGPIOFeedback(confirmation(0)), HasMessage(noSpeaker + "\n" + noPort));

  // From here on only the speaker is missing, so the time that passes comes from the LED alone.
  tree.portDevice();
  const gpioInstant start = clock.monotonic();
  const Error err = m.PlayGPIOFeedback(confirmation(0));
  EXPECT_THAT(err, HasMessage(noSpeaker));
  EXPECT_THAT(err, Is(errGPIOFeedbackUnavailable));
  EXPECT_EQ(elapsed(start), milliseconds(200));  // the one flash
}

TEST_F(GPIOFeedbackPlaybackTest, LeavesEveryOtherEventAlone) {
  // No speaker and no port device: opening either would fail.
  GPIOEvent action = confirmation(1);
  action.Kind = GPIOEventKind::action;
  action.Action = "refresh_storage";
  // The three events cover both conditions: a pattern on an event that is not feedback, feedback
  // without a pattern, and neither. Each returns success before a device is opened.
  GPIOEvent withoutPattern = confirmation(1);
  withoutPattern.Feedback.reset();
  GPIOEvent plainAction = action;
  plainAction.Feedback.reset();
  for (const GPIOEvent& event : {action, withoutPattern, plainAction}) {
    EXPECT_THAT(m.PlayGPIOFeedback(event), IsOk());
  }
}

}  // namespace
}  // namespace zel::appliance
