// A port device in memory: one byte per port, every button released (lines pulled up) until a
// test presses one, a switch to make reads of one port fail, and a log of the writes with a
// switch to make any one of them fail or fall short.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "internal/appliance/gpio.h"

namespace zel::testing {

struct PortWrite {
  uint16_t port;
  uint8_t value;
  friend bool operator==(const PortWrite&, const PortWrite&) = default;
};

class FakePortReader final : public appliance::gpioPortReadWriter {
 public:
  FakePortReader() {
    for (const appliance::gpioButtonSpec& button : appliance::gpioButtonTable) {
      ports_[button.Port] |= static_cast<uint8_t>(1U << button.Bit);
    }
  }

  void setPort(uint16_t port, uint8_t value) { ports_[port] = value; }
  // A pressed button pulls its line low.
  void setPressed(std::string_view buttonID, bool pressed) {
    const appliance::gpioButtonSpec& button = spec(buttonID);
    const auto mask = static_cast<uint8_t>(1U << button.Bit);
    uint8_t& value = ports_[button.Port];
    value = pressed ? static_cast<uint8_t>(value & ~mask) : static_cast<uint8_t>(value | mask);
  }
  // Reads of `port` fail with `err` until cleared with an empty error.
  void failPort(uint16_t port, base::Error err) { failures_[port] = std::move(err); }

  [[nodiscard]] base::Error readAt(std::span<uint8_t> buffer, int64_t offset) const override {
    for (size_t i = 0; i < buffer.size(); ++i) {
      const auto port = static_cast<uint16_t>(offset + static_cast<int64_t>(i));
      if (auto failure = failures_.find(port); failure != failures_.end() && failure->second) {
        return failure->second;
      }
      auto value = ports_.find(port);
      buffer[i] = value == ports_.end() ? 0 : value->second;
    }
    return {};
  }

  // Every write is logged, one entry per byte; a scripted one is logged but changes nothing.
  [[nodiscard]] base::Result<size_t> writeAt(std::span<const uint8_t> bytes,
                                             int64_t offset) override {
    const size_t index = writeCount_++;
    for (size_t i = 0; i < bytes.size(); ++i) {
      writes_.push_back({static_cast<uint16_t>(offset + static_cast<int64_t>(i)), bytes[i]});
    }
    if (auto scripted = scriptedWrites_.find(index); scripted != scriptedWrites_.end()) {
      return scripted->second;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      ports_[static_cast<uint16_t>(offset + static_cast<int64_t>(i))] = bytes[i];
    }
    return bytes.size();
  }
  // The write numbered `index` (from 0) answers `outcome`, an error or a byte count.
  void scriptWrite(size_t index, base::Result<size_t> outcome) {
    scriptedWrites_.insert_or_assign(index, std::move(outcome));
  }
  const std::vector<PortWrite>& writes() const { return writes_; }
  uint8_t portByte(uint16_t port) const {
    auto value = ports_.find(port);
    return value == ports_.end() ? 0 : value->second;
  }

  static const appliance::gpioButtonSpec& spec(std::string_view buttonID) {
    for (const appliance::gpioButtonSpec& button : appliance::gpioButtonTable) {
      if (button.ID == buttonID) {
        return button;
      }
    }
    throw std::invalid_argument("no such button");
  }

 private:
  std::map<uint16_t, uint8_t> ports_;
  std::map<uint16_t, base::Error> failures_;
  std::map<size_t, base::Result<size_t>> scriptedWrites_;
  std::vector<PortWrite> writes_;
  size_t writeCount_ = 0;
};

}  // namespace zel::testing
