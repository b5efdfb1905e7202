// The handlers of ternsim's hot calls: reading a port, sleeping, driving, sampling a sensor,
// reading the pose, answered without a Python frame (see FastCall in
// internal/fast_call.hpp).
//
// The pure-Python package declares each call's argument rules and passes them to FastCall when
// it wraps its checking function; a handler here receives only arguments that passed them and
// calls the same function as the call's `_sim` binding (bind_sim.hpp), so it holds no rule of
// its own. What the package checks once, when it attaches a simulation (which handle it is,
// which motors a differential drive uses), is registered with `set_owner`, so a call on the
// handle only compares a pointer.
#include "fast_calls.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "bind_sim.hpp"
#include "internal/fast_call.hpp"

namespace libtern::hal::python {
namespace {

namespace py = pybind11;

using libtern::python::FastArgument;
using libtern::python::FastCallState;
using libtern::python::FastHandler;
using libtern::python::FastOutcome;

// The handle that the pure-Python package attached, and the command indices of its differential
// drive (-1 for another drive).
struct Owner {
  PyObject* handle = nullptr;  // a strong reference
  long leftMotor = -1;
  long rightMotor = -1;
};
Owner owner;

FastOutcome answer(PyObject* value) { return {true, value}; }

FastOutcome answerNone() { return {true, Py_NewRef(Py_None)}; }

// Refills `kept` with `values` when nobody else holds it, as `zip` reuses its result tuple:
// allocating and freeing an instance of a tuple subclass costs several times what refilling one
// does. An item that only the tuple holds is out of everyone else's reach too and takes its new
// value in place; one that a program kept (by unpacking the pose, say) is replaced.
bool refill(PyObject* kept, const double (&values)[3]) {
  if (kept == nullptr || Py_REFCNT(kept) != 1) {
    return false;
  }
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyObject* item = PyTuple_GET_ITEM(kept, i);
    if (PyFloat_CheckExact(item) && Py_REFCNT(item) == 1) {
      reinterpret_cast<PyFloatObject*>(item)->ob_fval = values[i];
      continue;
    }
    PyObject* fresh = PyFloat_FromDouble(values[i]);
    if (fresh == nullptr) {
      return false;  // the tuple stays whole; the caller allocates a new one, which fails too
    }
    PyTuple_SET_ITEM(kept, i, fresh);
    Py_DECREF(item);  // a float others still hold: nothing is freed
  }
  return true;
}

// The pose as a tuple of the state's result type (tuple itself when none was given). The pose
// returned last is kept, and refilled and returned again when nobody else holds it.
PyObject* poseTuple(const hal::sim::SimPose& pose, FastCallState& state) {
  const double values[] = {pose.x, pose.y, pose.theta};
  if (refill(state.kept, values)) {
    return Py_NewRef(state.kept);
  }
  // A tuple subclass is allocated as tuple's own constructor allocates it: tp_alloc with the
  // item count, then filled.
  PyTypeObject* type = state.resultType;
  PyObject* result = type == nullptr ? PyTuple_New(3) : type->tp_alloc(type, 3);
  if (result == nullptr) {
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) {
      Py_DECREF(result);
      return nullptr;
    }
    PyTuple_SET_ITEM(result, i, item);
  }
  Py_XSETREF(state.kept, Py_NewRef(result));
  return result;
}

// A port or motor index: the package's rule has bounded it to a C int.
int asInt(const FastArgument& argument) { return static_cast<int>(argument.integer); }

// The handle's own calls: declined unless the handle is the one attached.
bool isOwner(PyObject* handle) { return handle != nullptr && handle == owner.handle; }

// Every hot call, by the kind that FastCall names it with: whether it is a method of the
// simulation handle, how many arguments it declares, and its handler.
const FastHandler kHandlers[] = {
    {"analog_read", false, 1,
     [](FastCallState&, PyObject*, const FastArgument* a) {
       return answer(PyLong_FromLong(hot::analogRead(asInt(a[0]))));
     }},
    {"analog_value", false, 1,
     [](FastCallState&, PyObject*, const FastArgument* a) {
       return answer(PyLong_FromLong(hot::analogValue(asInt(a[0]))));
     }},
    {"set_analog_value", false, 2,
     [](FastCallState&, PyObject*, const FastArgument* a) {
       hot::setAnalogValue(asInt(a[0]), asInt(a[1]));
       return answerNone();
     }},
    {"sleep", false, 1,
     [](FastCallState&, PyObject*, const FastArgument* a) {
       hot::sleep(a[0].number);
       return answerNone();
     }},
    {"now", false, 0,
     [](FastCallState&, PyObject*, const FastArgument*) {
       return answer(PyFloat_FromDouble(hot::now()));
     }},
    {"read_encoder", false, 1,
     [](FastCallState&, PyObject*, const FastArgument* a) {
       return answer(PyLong_FromLongLong(hot::readEncoder(asInt(a[0]))));
     }},
    {"read_gyro", false, 0,
     [](FastCallState&, PyObject*, const FastArgument*) {
       return answer(PyFloat_FromDouble(hot::readGyro()));
     }},
    {"Simulation.sample", true, 1,
     [](FastCallState&, PyObject* handle, const FastArgument* a) {
       if (!isOwner(handle)) {
         return FastOutcome{};
       }
       const std::optional<std::uint16_t> reading = hot::sample(asInt(a[0]));
       return reading ? answer(PyLong_FromLong(*reading)) : answerNone();
     }},
    {"Simulation.set_motor", true, 2,
     [](FastCallState&, PyObject* handle, const FastArgument* a) {
       if (!isOwner(handle)) {
         return FastOutcome{};
       }
       hot::setMotorCommand(asInt(a[0]), a[1].number);
       return answerNone();
     }},
    {"Simulation.drive", true, 2,
     [](FastCallState&, PyObject* handle, const FastArgument* a) {
       if (!isOwner(handle) || owner.leftMotor < 0) {
         return FastOutcome{};
       }
       hot::setDriveCommands(static_cast<int>(owner.leftMotor), a[0].number,
                             static_cast<int>(owner.rightMotor), a[1].number);
       return answerNone();
     }},
    {"Simulation.pose", true, 0,
     [](FastCallState& state, PyObject* handle, const FastArgument*) {
       if (!isOwner(handle)) {
         return FastOutcome{};
       }
       return answer(poseTuple(hot::pose(), state));
     }},
};

// `set_owner(handle, left_motor, right_motor)`.
void setOwner(py::object handle, long leftMotor, long rightMotor) {
  const bool differential = leftMotor >= 0 && rightMotor >= 0;
  owner.leftMotor = differential ? leftMotor : -1;
  owner.rightMotor = differential ? rightMotor : -1;
  Py_XSETREF(owner.handle, handle.is_none() ? nullptr : handle.release().ptr());
}

}  // namespace

void addFastCalls(py::module_& sim) {
  libtern::python::addFastCallTypes(sim, kHandlers);
  sim.def("set_owner", &setOwner, py::arg("handle"), py::arg("left_motor"), py::arg("right_motor"),
          "Registers `handle`, a pure-Python simulation handle, as the one attached, and the "
          "command indices of its differential drive (-1 for none, checked by the package): "
          "the fast calls of the kinds named 'Simulation.*' answer calls on that handle and "
          "decline all others. None forgets the handle; attaching or detaching a simulation "
          "forgets it too.");
}

void clearFastOwner() {
  owner.leftMotor = -1;
  owner.rightMotor = -1;
  Py_CLEAR(owner.handle);
}

}  // namespace libtern::hal::python
