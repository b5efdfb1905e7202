#pragma once

#include <cstdint>

namespace libtern::hal::analog {

/// Claims `port` in the registry of ports in use; warns (never fails) when it is already claimed.
void claimAnalogPort(int port);
/// Removes `port` from the registry, if present.
void releaseAnalogPort(int port);

/// Base of every sensor that reads one of the six analog ports.
class AnalogSensor {
 public:
  /// Throws std::out_of_range("Port number out of range") unless 0 <= port <= 5.
  explicit AnalogSensor(int port);
  virtual ~AnalogSensor();

  AnalogSensor(const AnalogSensor&) = delete;
  AnalogSensor& operator=(const AnalogSensor&) = delete;

  /// Current reading of the port, 0..1023.
  virtual std::uint16_t read();

  int port;
};

}  // namespace libtern::hal::analog
