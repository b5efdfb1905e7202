// Benchmark-only module: the binding floor of the filtered log call, an empty function with
// the same argument types and conversions as `foundation._log_filtered`.
#include <pybind11/pybind11.h>

#include "logging/logging.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_floor_logging, m) {
  m.doc() = "Empty bound functions that measure the cost of argument conversion";
  // `Level` is the class registered by `foundation`; import that module first.
  m.def(
      "floor", [](logging::Level, const char*, const char*) {}, py::arg("level"),
      py::arg("filepath"), py::arg("message").none(false));
}
