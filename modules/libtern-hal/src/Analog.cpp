#include "libtern/hal/analog/Analog.hpp"

#include <mutex>
#include <set>
#include <stdexcept>

#include "libtern/hal/MockPlatform.hpp"
#include "logging/log.hpp"

namespace libtern::hal::analog {
namespace {

struct PortRegistry {
  std::mutex analogPortsMutex;
  std::set<int> analogPortsInUse;
};

PortRegistry& registry() {
  // Never destroyed: a sensor released during process exit must still find the registry.
  static PortRegistry* const ports = new PortRegistry();
  return *ports;
}

}  // namespace

void claimAnalogPort(int port) {
  bool alreadyInUse = false;
  {
    auto& ports = registry();
    std::lock_guard<std::mutex> lock(ports.analogPortsMutex);
    alreadyInUse = !ports.analogPortsInUse.insert(port).second;
  }
  if (alreadyInUse) {
    LIBTERN_LOG(::logging::Level::warn, "Analog port {} is already in use!", port);
  }
}

void releaseAnalogPort(int port) {
  auto& ports = registry();
  std::lock_guard<std::mutex> lock(ports.analogPortsMutex);
  ports.analogPortsInUse.erase(port);
}

AnalogSensor::AnalogSensor(int port) : port(port) {
  if (port < MockPlatform::kAnalogPortMin || port > MockPlatform::kAnalogPortMax) {
    throw std::out_of_range("Port number out of range");
  }
  claimAnalogPort(port);
  try {
    MockPlatform::instance().checkReady();
  } catch (...) {
    // The destructor does not run for a half-built sensor; give the port back here.
    releaseAnalogPort(port);
    throw;
  }
}

AnalogSensor::~AnalogSensor() { releaseAnalogPort(port); }

std::uint16_t AnalogSensor::read() {
  return MockPlatform::instance().analogRead(static_cast<std::uint8_t>(port));
}

}  // namespace libtern::hal::analog
