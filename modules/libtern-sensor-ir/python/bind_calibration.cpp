#include <pybind11/stl.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "libtern/sensors/ir/IRSensorCalibration.hpp"

namespace libtern::sensors::ir::python {

/// The sensor list of a calibration call: pointers to the sensors together with the Python
/// objects that own them, so that every sensor stays alive for the whole call even when the
/// sequence hands out new objects on each access.
struct SensorList {
  std::vector<IRSensor*> sensors;
  std::vector<py::object> owners;
};

}  // namespace libtern::sensors::ir::python

namespace pybind11::detail {

// Accepts what a list of IRSensor accepts (any sequence except str and bytes) and lets None
// elements through as null, so the call can refuse them with a message naming the position.
template <>
struct type_caster<libtern::sensors::ir::python::SensorList> {
  PYBIND11_TYPE_CASTER(libtern::sensors::ir::python::SensorList,
                       make_caster<std::vector<libtern::sensors::ir::IRSensor*>>::name);

  bool load(handle src, bool convert) {
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) {
      return false;
    }
    const auto items = reinterpret_borrow<sequence>(src);
    value.sensors.clear();
    value.owners.clear();
    const std::size_t count = items.size();
    value.sensors.reserve(count);
    value.owners.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      object item = items[i];
      libtern::sensors::ir::IRSensor* sensor = nullptr;
      // An object made by __new__ alone stays null like None: it has no sensor to read.
      const bool unconstructed =
          libtern::python::isUnconstructedInstance<libtern::sensors::ir::IRSensor>(item.ptr());
      if (!item.is_none() && !unconstructed) {
        make_caster<libtern::sensors::ir::IRSensor> caster;
        if (!caster.load(item, convert)) {
          return false;
        }
        sensor = cast_op<libtern::sensors::ir::IRSensor*>(caster);
      }
      value.sensors.push_back(sensor);
      value.owners.push_back(std::move(item));
    }
    return true;
  }
};

}  // namespace pybind11::detail

namespace libtern::sensors::ir::python {
namespace {

const std::vector<IRSensor*>& requireSensors(const SensorList& list) {
  for (std::size_t i = 0; i < list.sensors.size(); ++i) {
    if (list.sensors[i] != nullptr) {
      continue;
    }
    const std::string position = "sensors[" + std::to_string(i) + "]";
    if (list.owners[i].is_none()) {
      throw py::type_error(position + " is None, expected an IRSensor");
    }
    throw py::type_error(position + ": IRSensor.__init__() has not been called on this object");
  }
  return list.sensors;
}

// Runtime errors become RuntimeError as the binding layer makes them, except that the message is
// decoded with replacement: a parse error of a corrupt calibration file quotes its raw bytes, and
// a strict decode would raise UnicodeDecodeError in place of the error itself.
void translateRuntimeError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::range_error&) {
    throw;
  } catch (const std::overflow_error&) {
    throw;
  } catch (const std::runtime_error& e) {
    const char* what = e.what();
    PyObject* message =
        PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace");
    if (message == nullptr) {
      throw py::error_already_set();
    }
    PyErr_SetObject(PyExc_RuntimeError, message);
    Py_DECREF(message);
  }
}

}  // namespace

void bind_calibration(py::module_& m) {
  py::register_local_exception_translator(translateRuntimeError);

  // The interpreter lock stays held for the whole call, sampling pauses included.
  py::class_<IRSensorCalibration>(m, "IRSensorCalibration")
      .def_static(
          "calibrateSensors",
          [](const SensorList& sensors, float durationSeconds, bool usePre,
             const std::string& set_name) {
            return IRSensorCalibration::calibrateSensors(requireSensors(sensors), durationSeconds,
                                                         usePre, set_name);
          },
          py::arg("sensors"), py::arg("durationSeconds") = 5.0, py::arg("usePre") = false,
          py::arg("set_name") = "default")
      .def_static(
          "collectValues",
          [](const SensorList& sensors, float durationSeconds) {
            return IRSensorCalibration::collectValues(requireSensors(sensors), durationSeconds);
          },
          py::arg("sensors"), py::arg("durationSeconds") = 5.0);
}

}  // namespace libtern::sensors::ir::python
