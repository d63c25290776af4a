// A port device in memory: one byte per port, every button released (lines pulled up) until a
// test presses one, and a switch to make reads of one port fail.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>

#include "internal/appliance/gpio.h"

namespace zel::testing {

class FakePortReader final : public appliance::gpioPortReader {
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
};

}  // namespace zel::testing
