#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../src/Clustering.hpp"

#include "bindings.hpp"
#include "internal/fast_binding.hpp"
#include "libtern/hal/analog/Analog.hpp"
#include "libtern/sensors/ir/IRSensor.hpp"

namespace libtern::sensors::ir::python {

/// The readings of a `calibrate` call, prepared for the calibration while they are converted,
/// with the buffer they may still view.
struct CalibrationReadings {
  detail::PreparedReadings prepared;
  std::shared_ptr<Py_buffer> buffer;
};

namespace {

template <typename T>
void readStrided(const char* data, Py_ssize_t count, Py_ssize_t stride,
                 detail::PreparedReadings& out) {
  const auto size = static_cast<std::size_t>(count);
  out.array.reset(new float[size]);
  float* values = out.array.get();
  const bool contiguous = stride == static_cast<Py_ssize_t>(sizeof(T)) &&
                          reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0;
  // In blocks that stay in the first-level cache, so that the bounds cost no second pass.
  constexpr std::size_t kBlock = 2048;
  for (std::size_t start = 0; start < size; start += kBlock) {
    const std::size_t end = std::min(size, start + kBlock);
    // Through double, as the conversion of a Python number of the same value goes.
    if (contiguous) {
      const auto* items = reinterpret_cast<const T*>(data);
      for (std::size_t i = start; i < end; ++i) {
        values[i] = static_cast<float>(static_cast<double>(items[i]));
      }
    } else {
      for (std::size_t i = start; i < end; ++i) {
        T v;
        std::memcpy(&v, data + static_cast<Py_ssize_t>(i) * stride, sizeof v);
        values[i] = static_cast<float>(static_cast<double>(v));
      }
    }
    const auto block = detail::boundsOf({values + start, end - start});
    out.bounds = start == 0 ? block : detail::combine(out.bounds, block);
  }
  out.values = {values, size};
}

// The buffer `src` exports, released when its last owner lets go; null, with no error set, for
// bytes and for objects that export none.
std::shared_ptr<Py_buffer> exportBuffer(PyObject* src) {
  if (PyBytes_Check(src) || PyObject_CheckBuffer(src) == 0) {
    return nullptr;
  }
  auto* exported = new Py_buffer;
  if (PyObject_GetBuffer(src, exported, PyBUF_RECORDS_RO) != 0) {
    delete exported;
    PyErr_Clear();
    return nullptr;
  }
  return std::shared_ptr<Py_buffer>(exported, [](Py_buffer* view) {
    PyBuffer_Release(view);
    delete view;
  });
}

// The one-character type code of a one-dimensional buffer's items in native byte order; '\0'
// for any other layout.
char nativeItemCode(const Py_buffer& view) {
  if (view.ndim != 1 || view.format == nullptr) {
    return '\0';
  }
  std::string_view format(view.format);
  if (!format.empty() && (format[0] == '@' || format[0] == '=' ||
                          (format[0] == '<' && std::endian::native == std::endian::little))) {
    format.remove_prefix(1);
  }
  return format.size() == 1 ? format[0] : '\0';
}

// Doubles in place that are all single-precision numbers need no conversion: refers to them,
// keeping the buffer alive in `readings`, and answers true. False if they must be converted.
bool borrowSingleDoubles(std::shared_ptr<Py_buffer>& buffer, const char* data, Py_ssize_t count,
                         Py_ssize_t stride, CalibrationReadings& readings) {
  if (stride != 8 || reinterpret_cast<std::uintptr_t>(data) % alignof(double) != 0) {
    return false;
  }
  const std::span<const double> doubles(reinterpret_cast<const double*>(data),
                                        static_cast<std::size_t>(count));
  bool singles = false;
  const detail::ReadingBounds bounds = detail::boundsOf(doubles, singles);
  if (!singles || count <= 0) {
    return false;
  }
  readings.prepared.doubles = doubles;
  readings.prepared.bounds = bounds;
  readings.buffer = std::move(buffer);
  return true;
}

// Reads integers of 1, 2, 4 or 8 bytes; false for a type code that is not an integer's.
bool readIntegers(char code, Py_ssize_t itemsize, const char* data, Py_ssize_t count,
                  Py_ssize_t stride, detail::PreparedReadings& out) {
  if (std::string_view("bhilqn").find(code) != std::string_view::npos) {
    switch (itemsize) {
      case 1: readStrided<std::int8_t>(data, count, stride, out); return true;
      case 2: readStrided<std::int16_t>(data, count, stride, out); return true;
      case 4: readStrided<std::int32_t>(data, count, stride, out); return true;
      default: readStrided<std::int64_t>(data, count, stride, out); return true;
    }
  }
  if (std::string_view("BHILQN").find(code) != std::string_view::npos) {
    switch (itemsize) {
      case 1: readStrided<std::uint8_t>(data, count, stride, out); return true;
      case 2: readStrided<std::uint16_t>(data, count, stride, out); return true;
      case 4: readStrided<std::uint32_t>(data, count, stride, out); return true;
      default: readStrided<std::uint64_t>(data, count, stride, out); return true;
    }
  }
  return false;
}

// Reads a one-dimensional buffer of floats or integers in native byte order (numpy arrays of
// any stride, array.array, memoryview) without a Python object per element. False, with no
// error set, for anything else, which then converts as a sequence.
bool loadBuffer(PyObject* src, CalibrationReadings& readings) {
  std::shared_ptr<Py_buffer> buffer = exportBuffer(src);
  if (!buffer) {
    return false;
  }
  const Py_buffer& view = *buffer;
  const char code = nativeItemCode(view);
  if (code == '\0') {
    return false;
  }
  detail::PreparedReadings& out = readings.prepared;
  const auto* data = static_cast<const char*>(view.buf);
  const Py_ssize_t count = view.shape[0];
  const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
  switch (code == 'd' || code == 'f' ? -view.itemsize : view.itemsize) {
    case -8:
      if (!borrowSingleDoubles(buffer, data, count, stride, readings)) {
        readStrided<double>(data, count, stride, out);
      }
      return true;
    case -4: readStrided<float>(data, count, stride, out); return true;
    case 1:
    case 2:
    case 4:
    case 8: return readIntegers(code, view.itemsize, data, count, stride, out);
    default: return false;
  }
}

}  // namespace
}  // namespace libtern::sensors::ir::python

namespace pybind11::detail {

// Arrays are read through the buffer protocol; everything else converts exactly as a list of
// floats did before, with the same signature and the same errors.
template <>
struct type_caster<libtern::sensors::ir::python::CalibrationReadings> {
  PYBIND11_TYPE_CASTER(libtern::sensors::ir::python::CalibrationReadings,
                       make_caster<std::vector<float>>::name);

  bool load(handle src, bool convert) {
    value = {};
    if (libtern::sensors::ir::python::loadBuffer(src.ptr(), value)) {
      return true;
    }
    make_caster<std::vector<float>> list;
    if (!list.load(src, convert)) {
      return false;
    }
    value.prepared.list = std::move(cast_op<std::vector<float>&>(list));
    value.prepared.values = value.prepared.list;
    value.prepared.bounds = libtern::sensors::ir::detail::boundsOf(value.prepared.values);
    return true;
  }
};

}  // namespace pybind11::detail

namespace libtern::sensors::ir::python {
namespace {

// The four classification calls and `read` run in polling loops, once per control step and
// sensor. The binding layer's general dispatcher (overload resolution, argument vectors, keyword
// handling) costs more than the reading itself, so these argument-free methods are plain
// CPython methods that only convert `self` and the result. Each keeps pybind11's binding of the
// same member function, which takes the calls when the fast paths are switched off.
template <typename T, auto Method>
libtern::python::FastBinding* pollBinding = nullptr;

template <typename T, auto Method>
PyObject* poll(PyObject* self, PyObject* /*unused*/) {
  if (!libtern::python::fastCallsEnabled()) {
    return PyObject_CallOneArg(pollBinding<T, Method>->fallback, self);
  }
  T* sensor = libtern::python::constructedSelf<T>(self);
  if (sensor == nullptr) {
    return nullptr;
  }
  try {
    return py::cast((sensor->*Method)()).release().ptr();
  } catch (...) {
    libtern::python::setErrorFromCurrentException();
    return nullptr;
  }
}

// Adds the poll `name` to `cls`. The text signature makes inspect.signature() work; the methods
// carry no docstring.
template <typename T, auto Method, typename Class>
void addPoll(Class& cls, const char* name) {
  // Leaked on purpose, like the method table entry that points at it.
  const auto* doc = new std::string(std::string(name) + "($self, /)\n--\n\n");
  static libtern::python::FastBinding binding(
      name,
      py::cpp_function([](T& self) { return (self.*Method)(); }, py::name(name),
                       py::is_method(cls)),
      &poll<T, Method>, METH_NOARGS, doc->c_str());
  pollBinding<T, Method> = &binding;
  libtern::python::addMethod(cls, binding.def);
}

using hal::analog::AnalogSensor;

}  // namespace

void bind_sensors(py::module_& m) {
  // Base of IRSensor; no constructor of its own, sensors are made through their subclasses.
  py::class_<AnalogSensor> analogSensor(m, "AnalogSensor");
  analogSensor.def_readonly("port", &AnalogSensor::port);
  addPoll<AnalogSensor, &AnalogSensor::read>(analogSensor, "read");

  // The port is an int only: noconvert keeps floats and other number types from being
  // truncated into a port number.
  py::class_<IRSensor, AnalogSensor> sensor(m, "IRSensor");
  sensor.def(py::init<int>(), py::arg("port").noconvert())
      .def("setCalibration", &IRSensor::setCalibration, py::arg("black_threshold"),
           py::arg("white_threshold"))
      .def(
          "calibrate",
          [](IRSensor& self, const CalibrationReadings& values) {
            return detail::calibrate(self, values.prepared);
          },
          py::arg("values"))
      .def_readonly("blackThreshold", &IRSensor::blackThreshold)
      .def_readonly("whiteThreshold", &IRSensor::whiteThreshold);
  addPoll<IRSensor, &IRSensor::probabilityOfBlack>(sensor, "probabilityOfBlack");
  addPoll<IRSensor, &IRSensor::probabilityOfWhite>(sensor, "probabilityOfWhite");
  addPoll<IRSensor, &IRSensor::isOnBlack>(sensor, "isOnBlack");
  addPoll<IRSensor, &IRSensor::isOnWhite>(sensor, "isOnWhite");
}

}  // namespace libtern::sensors::ir::python
