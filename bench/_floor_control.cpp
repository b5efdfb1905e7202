// Benchmark-only module: empty callables bound like PidController.update and
// FeedforwardController.calculate, so that their cost from Python is the binding floor. The
// fast method is the floor of a plain CPython method with the same call form.
#include <pybind11/pybind11.h>

#include "internal/fast_binding.hpp"

namespace py = pybind11;

namespace {

/// A class whose methods take the arguments of the real controllers and do nothing.
struct EmptyController {};

// Takes any arguments, looks at none of them and returns a new float, as update does.
PyObject* emptyFastUpdate(PyObject* /*self*/, PyObject* const* /*args*/, Py_ssize_t /*nargs*/,
                          PyObject* /*kwnames*/) {
  return PyFloat_FromDouble(0.0);
}

PyMethodDef fastUpdate = {
    "fast_update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&emptyFastUpdate)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

PYBIND11_MODULE(_floor_control, m) {
  m.doc() = "Empty bound callables with the signatures of the foundation controllers";

  py::class_<EmptyController> controller(m, "EmptyController");
  controller.def(py::init<>())
      .def(
          "update", [](EmptyController&, double, double) { return 0.0; }, py::arg("error"),
          py::arg("dt"))
      .def(
          "calculate", [](const EmptyController&, double, double) { return 0.0; },
          py::arg("velocity"), py::arg("acceleration") = 0.0);
  libtern::python::addMethod(controller, fastUpdate);

  m.def("update", [](double, double) { return 0.0; }, py::arg("error"), py::arg("dt"));
}
