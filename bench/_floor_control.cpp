// Benchmark-only module: empty callables bound exactly like PidController.update and
// FeedforwardController.calculate, so that their cost from Python is the binding floor.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

/// A class whose methods take the arguments of the real controllers and do nothing.
struct EmptyController {};

}  // namespace

PYBIND11_MODULE(_floor_control, m) {
  m.doc() = "Empty bound callables with the signatures of the foundation controllers";

  py::class_<EmptyController>(m, "EmptyController")
      .def(py::init<>())
      .def(
          "update", [](EmptyController&, double, double) { return 0.0; }, py::arg("error"),
          py::arg("dt"))
      .def(
          "calculate", [](const EmptyController&, double, double) { return 0.0; },
          py::arg("velocity"), py::arg("acceleration") = 0.0);

  m.def(
      "update", [](double, double) { return 0.0; }, py::arg("error"), py::arg("dt"));
}
