#pragma once

#include <pybind11/pybind11.h>

#include <typeinfo>

namespace libtern::sensors::ir::python {

namespace py = pybind11;

/// True when `obj` is an instance of the bound class `T` whose C++ object has been constructed.
/// An object made by __new__ alone has no sensor, and converting it would make the binding layer
/// allocate storage for it, so this is checked before any conversion.
template <typename T>
bool isConstructed(py::handle obj) {
  static const py::detail::type_info* const type = py::detail::get_type_info(typeid(T));
  if (type == nullptr || !PyObject_TypeCheck(obj.ptr(), type->type)) {
    return false;
  }
  return reinterpret_cast<py::detail::instance*>(obj.ptr())
      ->get_value_and_holder()
      .holder_constructed();
}

/// Registration steps of the `opticline` module, called in this order by the module entry.
void bind_sensors(py::module_& m);      // AnalogSensor, then IRSensor
void bind_calibration(py::module_& m);  // IRSensorCalibration
void bind_diagnostics(py::module_& m);  // underscore-named log and status handlers

}  // namespace libtern::sensors::ir::python
