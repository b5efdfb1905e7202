#include <pybind11/stl.h>

#include <typeinfo>

#include "bindings.hpp"
#include "libtern/hal/analog/Analog.hpp"
#include "libtern/sensors/ir/IRSensor.hpp"

namespace libtern::sensors::ir::python {
namespace {

// The four classification calls and `read` run in polling loops, once per control step and
// sensor. The binding layer's general dispatcher (overload resolution, argument vectors, keyword
// handling) costs more than the reading itself, so these argument-free methods are plain
// CPython methods that only convert `self` and the result.
template <typename T, auto Method>
PyObject* poll(PyObject* self, PyObject* /*unused*/) {
  static const py::detail::type_info* const type = py::detail::get_type_info(typeid(T));
  // An object made by __new__ alone has no constructed sensor: calling a virtual operation on
  // it would crash the interpreter.
  py::detail::type_caster_generic caster(type);
  if (!isConstructed<T>(self) || !caster.load(self, false) || caster.value == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s.__init__() has not been called on this object",
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  try {
    return py::cast((static_cast<T*>(caster.value)->*Method)()).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

using hal::analog::AnalogSensor;

// The text signature makes inspect.signature() work; the methods carry no docstring.
PyMethodDef readMethod = {"read", &poll<AnalogSensor, &AnalogSensor::read>, METH_NOARGS,
                          "read($self, /)\n--\n\n"};

PyMethodDef classificationMethods[] = {
    {"probabilityOfBlack", &poll<IRSensor, &IRSensor::probabilityOfBlack>, METH_NOARGS,
     "probabilityOfBlack($self, /)\n--\n\n"},
    {"probabilityOfWhite", &poll<IRSensor, &IRSensor::probabilityOfWhite>, METH_NOARGS,
     "probabilityOfWhite($self, /)\n--\n\n"},
    {"isOnBlack", &poll<IRSensor, &IRSensor::isOnBlack>, METH_NOARGS,
     "isOnBlack($self, /)\n--\n\n"},
    {"isOnWhite", &poll<IRSensor, &IRSensor::isOnWhite>, METH_NOARGS,
     "isOnWhite($self, /)\n--\n\n"},
};

void addMethod(py::handle cls, PyMethodDef& def) {
  auto* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def);
  if (descriptor == nullptr) {
    throw py::error_already_set();
  }
  py::setattr(cls, def.ml_name, py::reinterpret_steal<py::object>(descriptor));
}

}  // namespace

void bind_sensors(py::module_& m) {
  // Base of IRSensor; no constructor of its own, sensors are made through their subclasses.
  py::class_<AnalogSensor> analogSensor(m, "AnalogSensor");
  analogSensor.def_readonly("port", &AnalogSensor::port);
  addMethod(analogSensor, readMethod);

  // The port is an int only: noconvert keeps floats and other number types from being
  // truncated into a port number.
  py::class_<IRSensor, AnalogSensor> sensor(m, "IRSensor");
  sensor.def(py::init<int>(), py::arg("port").noconvert())
      .def("setCalibration", &IRSensor::setCalibration, py::arg("black_threshold"),
           py::arg("white_threshold"))
      .def("calibrate", &IRSensor::calibrate, py::arg("values"))
      .def_readonly("blackThreshold", &IRSensor::blackThreshold)
      .def_readonly("whiteThreshold", &IRSensor::whiteThreshold);
  for (auto& def : classificationMethods) {
    addMethod(sensor, def);
  }
}

}  // namespace libtern::sensors::ir::python
