// The tones and LED flashes that confirm a hold stage: sound events to the PC speaker's input
// device and bit 0 of I/O port 0xA00 through the port device.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <type_traits>

#include "internal/appliance/gpio.h"

namespace zel::appliance {

const Error errGPIOFeedbackUnavailable("gpio feedback is unavailable");

namespace {

using std::chrono::milliseconds;

constexpr int32_t toneHz = 1200;
constexpr gpioDuration toneLength = milliseconds(100);
constexpr gpioDuration tonePause = milliseconds(100);
constexpr gpioDuration ledOnLength = milliseconds(200);
constexpr gpioDuration ledOffLength = milliseconds(200);
constexpr int64_t ledPort = 0xA00;
constexpr uint8_t ledBit = 0x01;

// The kernel's input event: a zero time stamp, then type, code and value.
constexpr size_t soundEventSize = 24;
constexpr uint16_t soundEventType = 0x12;
constexpr uint16_t soundToneCode = 0x02;

template <class T>
void putLittleEndian(std::span<uint8_t> out, T value) {
  const auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
}

// The speaker's event device, written one whole event at a time.
class speakerDevice final : public gpioByteWriter {
 public:
  speakerDevice(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  Result<size_t> write(std::span<const uint8_t> bytes) override {
    for (;;) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n >= 0) {
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) {
        return base::fail(Error::system("write", path_, errno));
      }
    }
  }

 private:
  std::string path_;
  base::UniqueFd fd_;
};

Error flashesFrom(gpioPortReadWriter& port, uint8_t start, int count, const gpioSleep& sleep) {
  const auto on = static_cast<uint8_t>(start | ledBit);
  const auto off = static_cast<uint8_t>(start & ~ledBit);
  for (int flash = 0; flash < count; ++flash) {
    if (Error err = writeGPIOPortByte(port, ledPort, on)) {
      return err;
    }
    sleep(ledOnLength);
    if (Error err = writeGPIOPortByte(port, ledPort, off)) {
      return err;
    }
    if (flash + 1 < count) {
      sleep(ledOffLength);
    }
  }
  return {};
}

// An output the caller could not provide.
Error missingOutput(std::string_view what) {
  return Error::withCause(fmt::format("{}: {}", errGPIOFeedbackUnavailable.message(), what),
                          errGPIOFeedbackUnavailable);
}

}  // namespace

Error gpioFeedbackUnavailable(std::string_view what, std::string_view path, const Error& cause) {
  return Error::withCause(fmt::format("{}: {} {}: {}", errGPIOFeedbackUnavailable.message(), what,
                                      path, cause.message()),
                          errGPIOFeedbackUnavailable);
}

Error writePCSpeakerTone(gpioByteWriter& speaker, int32_t hz) {
  std::array<uint8_t, soundEventSize> event{};
  putLittleEndian(std::span(event).subspan(16, 2), soundEventType);
  putLittleEndian(std::span(event).subspan(18, 2), soundToneCode);
  putLittleEndian(std::span(event).subspan(20, 4), hz);
  auto written = speaker.write(event);
  if (!written) {
    return written.error();
  }
  if (*written < event.size()) {
    return Error("short write");
  }
  return {};
}

Error playGPIOTones(gpioByteWriter& speaker, int count, const gpioSleep& sleep) {
  for (int tone = 0; tone < count; ++tone) {
    if (Error err = writePCSpeakerTone(speaker, toneHz)) {
      return err;
    }
    sleep(toneLength);
    if (Error err = writePCSpeakerTone(speaker, 0)) {
      // The speaker may still be sounding: one more try to silence it.
      return Error::join({std::move(err), writePCSpeakerTone(speaker, 0)});
    }
    if (tone + 1 < count) {
      sleep(tonePause);
    }
  }
  return {};
}

Error writeGPIOPortByte(gpioPortReadWriter& port, int64_t offset, uint8_t value) {
  auto written = port.writeAt(std::span(&value, 1), offset);
  if (!written) {
    return written.error();
  }
  if (*written < 1) {
    return Error("short write");
  }
  return {};
}

Error flashGPIOLED(gpioPortReadWriter& port, int count, const gpioSleep& sleep) {
  if (count < 1) {
    return {};
  }
  uint8_t start = 0;
  if (Error err = port.readAt(std::span(&start, 1), ledPort)) {
    return err;
  }
  Error err = flashesFrom(port, start, count, sleep);
  // The port also carries a button line: put back exactly the byte that was found.
  return Error::join({std::move(err), writeGPIOPortByte(port, ledPort, start)});
}

Error runGPIOFeedback(int tones, int flashes, const gpioToneOutput* toneOutput,
                      const gpioLEDOutput* ledOutput) {
  Error toneErr = toneOutput ? toneOutput->PlayTones(tones) : missingOutput("no PC speaker");
  Error ledErr = ledOutput ? ledOutput->Flash(flashes) : missingOutput("no LED port");
  return Error::join({std::move(toneErr), std::move(ledErr)});
}

Error linuxGPIOToneOutput::PlayTones(int count) const {
  // O_APPEND changes nothing for the event device, and lets a regular file standing in for it
  // keep every event of every playback.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return gpioFeedbackUnavailable("open PC speaker", path, Error::fromErrno(errno));
  }
  speakerDevice speaker(path, std::move(fd));
  return playGPIOTones(speaker, count, sleep);
}

Error linuxGPIOLEDOutput::Flash(int count) const {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    return gpioFeedbackUnavailable("open LED port", path, Error::fromErrno(errno));
  }
  GPIOPortReadWriteDevice port(path, std::move(fd));
  return flashGPIOLED(port, count, sleep);
}

}  // namespace zel::appliance
