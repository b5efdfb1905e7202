// The calls a robot program makes once per control step (reading a port, sleeping, driving,
// sampling a sensor, reading the pose), answered in plain CPython.
//
// Two kinds of entry point share the work here:
//  - The hot `_sim` functions themselves. pybind11's general dispatcher costs about as much as
//    the work they do, so plain in-range arguments are answered here and every other call goes
//    to the pybind11 binding they replace, whose conversions and errors stay as they were.
//  - `FastCall`, which the pure-Python package wraps around its own checking functions: the same
//    fast paths, with every other call handed unchanged to the Python function, which checks
//    the arguments and raises the package's errors. What the package checks once, when it
//    attaches a simulation (which handle it is, which motors a differential drive uses), is
//    registered with `set_owner`, so a call on the handle only compares a pointer.
#include "fast_calls.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "libtern/hal/MockPlatform.hpp"
#include "libtern/hal/Simulation.hpp"
#include "libtern/hal/Time.hpp"
#include "libtern/python/internals.hpp"

namespace libtern::hal::python {
namespace {

using hal::MockPlatform;
using hal::sim::SimPose;
using hal::sim::Simulation;

// The handle that the pure-Python package attached, and the command indices of its differential
// drive (-1 for another drive).
struct Owner {
  PyObject* handle = nullptr;  // a strong reference
  long leftMotor = -1;
  long rightMotor = -1;
};
Owner owner;

// What a fast path did with a call: answered it (`value` is the result, or null with a Python
// error set), or declined it and left it to the fallback.
struct Outcome {
  bool answered;
  PyObject* value;
};
constexpr Outcome kDeclined{false, nullptr};

constexpr long kPortMin = MockPlatform::kAnalogPortMin;
constexpr long kPortMax = MockPlatform::kAnalogPortMax;
constexpr long kStoredValueMax = std::numeric_limits<std::uint16_t>::max();
constexpr double kFloatMax = std::numeric_limits<float>::max();
// Sleeps up to this long convert to nanoseconds without clamping; longer ones, clamped to the
// longest sleep there is, are left to the fallback.
constexpr double kLongestFastSleep = 9.0e9;

// An exact int (no subclass, no bool) within low..high.
bool intIn(PyObject* obj, long low, long high, long& out) {
  if (!PyLong_CheckExact(obj)) {
    return false;
  }
  int overflow = 0;
  out = PyLong_AsLongAndOverflow(obj, &overflow);
  return overflow == 0 && out >= low && out <= high;
}

// An exact float or int whose value as a double lies within low..high (so it is not NaN).
bool numberIn(PyObject* obj, double low, double high, double& out) {
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
  } else if (PyLong_CheckExact(obj)) {
    out = PyLong_AsDouble(obj);
    if (out == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return false;
    }
  } else {
    return false;
  }
  return out >= low && out <= high;
}

// Sets the Python error for the C++ exception being handled, as pybind11 translates it.
void setErrorFromException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::logic_error& e) {  // invalid_argument, domain_error, length_error
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

// Answers a call with the result of `fn`, which returns a new reference (or null with an error
// set) and may throw.
template <typename Fn>
Outcome answer(Fn&& fn) {
  try {
    return {true, fn()};
  } catch (...) {
    setErrorFromException();
    return {true, nullptr};
  }
}

PyObject* none() { return Py_NewRef(Py_None); }

// Runs `fn` on the attached simulation under the platform's lock, then answers with
// `result()`. Declines when no simulation is attached, so that the fallback raises its own error.
template <typename Fn, typename Result>
Outcome onSimulation(Fn&& fn, Result&& result) {
  try {
    if (!MockPlatform::instance().withSimulation(std::forward<Fn>(fn))) {
      return kDeclined;
    }
  } catch (...) {
    setErrorFromException();
    return {true, nullptr};
  }
  return {true, result()};
}

Outcome analogRead(PyObject* const* args) {
  long port = 0;
  if (!intIn(args[0], kPortMin, kPortMax, port)) {
    return kDeclined;
  }
  return answer([port] {
    return PyLong_FromLong(MockPlatform::instance().analogRead(static_cast<std::uint8_t>(port)));
  });
}

Outcome analogValue(PyObject* const* args) {
  long port = 0;
  if (!intIn(args[0], kPortMin, kPortMax, port)) {
    return kDeclined;
  }
  return answer([port] {
    return PyLong_FromLong(MockPlatform::instance().analogValue(static_cast<int>(port)));
  });
}

Outcome setAnalogValue(PyObject* const* args) {
  long port = 0;
  long value = 0;
  if (!intIn(args[0], kPortMin, kPortMax, port) || !intIn(args[1], 0, kStoredValueMax, value)) {
    return kDeclined;
  }
  return answer([port, value] {
    MockPlatform::instance().setAnalogValue(static_cast<int>(port),
                                            static_cast<std::uint16_t>(value));
    return none();
  });
}

// Sleeps on the clock in use with the interpreter released, then steps the simulation up to
// now; answers with the number of steps taken or with None.
Outcome sleep(PyObject* const* args, bool countSteps) {
  double seconds = 0.0;
  if (!numberIn(args[0], 0.0, kLongestFastSleep, seconds)) {
    return kDeclined;
  }
  const auto ns = static_cast<std::int64_t>(seconds * 1e9);
  std::uint64_t steps = 0;
  std::exception_ptr error;
  Py_BEGIN_ALLOW_THREADS;
  try {
    hal::timeSource().sleepNanoseconds(ns);
    steps = MockPlatform::instance().catchUpSimulation();
  } catch (...) {
    error = std::current_exception();
  }
  Py_END_ALLOW_THREADS;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      setErrorFromException();
      return {true, nullptr};
    }
  }
  return {true, countSteps ? PyLong_FromUnsignedLongLong(steps) : none()};
}

Outcome now() {
  return answer([] { return PyFloat_FromDouble(hal::timeSourceSeconds()); });
}

Outcome sample(PyObject* portArg) {
  long port = 0;
  if (!intIn(portArg, kPortMin, kPortMax, port)) {
    return kDeclined;
  }
  std::optional<std::uint16_t> reading;
  return onSimulation(
      [&reading, port](Simulation& sim) {
        reading = sim.sampleAnalog(static_cast<std::uint8_t>(port));
      },
      [&reading] { return reading ? PyLong_FromLong(*reading) : none(); });
}

Outcome setMotorCommand(PyObject* indexArg, PyObject* commandArg) {
  long index = 0;
  double command = 0.0;
  if (!intIn(indexArg, hal::sim::kMotorIndexMin, hal::sim::kMotorIndexMax, index) ||
      !numberIn(commandArg, -kFloatMax, kFloatMax, command)) {
    return kDeclined;
  }
  return onSimulation(
      [index, command](Simulation& sim) {
        sim.motorCommands[static_cast<std::size_t>(index)] = static_cast<float>(command);
      },
      none);
}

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

// The pose as a tuple of `type` (a subclass of tuple, or null for tuple itself). `kept`, when
// given, holds the pose returned last, which is refilled and returned again when nobody else
// holds it.
PyObject* poseTuple(const SimPose& pose, PyTypeObject* type, PyObject** kept) {
  const double values[] = {pose.x, pose.y, pose.theta};
  if (kept != nullptr && refill(*kept, values)) {
    return Py_NewRef(*kept);
  }
  // A tuple subclass is allocated as tuple's own constructor allocates it: tp_alloc with the
  // item count, then filled.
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
  if (kept != nullptr) {
    Py_XSETREF(*kept, Py_NewRef(result));
  }
  return result;
}

Outcome pose(PyTypeObject* type, PyObject** kept) {
  SimPose current;
  return onSimulation([&current](Simulation& sim) { current = sim.pose; },
                      [&current, type, kept] { return poseTuple(current, type, kept); });
}

// The handle's own calls: declined unless the handle is the one attached.
bool isOwner(PyObject* handle) { return handle == owner.handle; }

Outcome drive(PyObject* const* args) {
  double left = 0.0;
  double right = 0.0;
  if (!isOwner(args[0]) || owner.leftMotor < 0 || !numberIn(args[1], -kFloatMax, kFloatMax, left) ||
      !numberIn(args[2], -kFloatMax, kFloatMax, right)) {
    return kDeclined;
  }
  const auto leftIndex = static_cast<std::size_t>(owner.leftMotor);
  const auto rightIndex = static_cast<std::size_t>(owner.rightMotor);
  return onSimulation(
      [=](Simulation& sim) {
        sim.motorCommands[leftIndex] = static_cast<float>(left);
        sim.motorCommands[rightIndex] = static_cast<float>(right);
      },
      none);
}

// Every fast path, by the name `FastCall` knows it by, with its number of arguments.
enum class Kind {
  kAnalogRead,
  kAnalogValue,
  kSetAnalogValue,
  kSleep,
  kSleepSteps,
  kNow,
  kSample,
  kSetMotorCommand,
  kPose,
  kHandleSample,
  kHandleSetMotor,
  kHandleDrive,
  kHandlePose,
};

struct KindInfo {
  const char* name;
  Kind kind;
  Py_ssize_t arity;
};

constexpr KindInfo kKinds[] = {
    {"analog_read", Kind::kAnalogRead, 1},
    {"analog_value", Kind::kAnalogValue, 1},
    {"set_analog_value", Kind::kSetAnalogValue, 2},
    {"sleep", Kind::kSleep, 1},
    {"sleep_steps", Kind::kSleepSteps, 1},
    {"now", Kind::kNow, 0},
    {"sample", Kind::kSample, 1},
    {"set_motor_command", Kind::kSetMotorCommand, 2},
    {"pose", Kind::kPose, 0},
    {"Simulation.sample", Kind::kHandleSample, 2},
    {"Simulation.set_motor", Kind::kHandleSetMotor, 3},
    {"Simulation.drive", Kind::kHandleDrive, 3},
    {"Simulation.pose", Kind::kHandlePose, 1},
};

constexpr bool kindsInOrder() {
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(kindsInOrder(), "kKinds is indexed by Kind: list the kinds in its order");

constexpr const KindInfo& info(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// `resultType` and `kept` are those of poseTuple.
Outcome run(Kind kind, PyObject* const* args, PyTypeObject* resultType, PyObject** kept) {
  switch (kind) {
    case Kind::kAnalogRead: return analogRead(args);
    case Kind::kAnalogValue: return analogValue(args);
    case Kind::kSetAnalogValue: return setAnalogValue(args);
    case Kind::kSleep: return sleep(args, false);
    case Kind::kSleepSteps: return sleep(args, true);
    case Kind::kNow: return now();
    case Kind::kSample: return sample(args[0]);
    case Kind::kSetMotorCommand: return setMotorCommand(args[0], args[1]);
    case Kind::kPose: return pose(resultType, kept);
    case Kind::kHandleSample: return isOwner(args[0]) ? sample(args[1]) : kDeclined;
    case Kind::kHandleSetMotor:
      return isOwner(args[0]) ? setMotorCommand(args[1], args[2]) : kDeclined;
    case Kind::kHandleDrive: return drive(args);
    case Kind::kHandlePose: return isOwner(args[0]) ? pose(resultType, kept) : kDeclined;
  }
  return kDeclined;
}

// Answers a call that passes the kind's arguments by position, when its fast path does.
Outcome tryFast(Kind kind, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyTypeObject* resultType = nullptr, PyObject** kept = nullptr) {
  if (!libtern::python::fastCallsEnabled() || kwnames != nullptr || nargs != info(kind).arity) {
    return kDeclined;
  }
  return run(kind, args, resultType, kept);
}

// The `_sim` functions: each replaces the pybind11 binding of the same name, its fallback.

struct SimFunction {
  const char* name;
  Kind kind;
};

constexpr SimFunction kSimFunctions[] = {
    {"analog_read", Kind::kAnalogRead},
    {"analog_value", Kind::kAnalogValue},
    {"set_analog_value", Kind::kSetAnalogValue},
    {"sleep", Kind::kSleepSteps},
    {"now", Kind::kNow},
    {"sample", Kind::kSample},
    {"set_motor_command", Kind::kSetMotorCommand},
    {"pose", Kind::kPose},
};
constexpr std::size_t kSimFunctionCount = std::size(kSimFunctions);

PyObject* simFallbacks[kSimFunctionCount] = {};
PyMethodDef simDefs[kSimFunctionCount] = {};

template <std::size_t I>
PyObject* simFunction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Outcome fast = tryFast(kSimFunctions[I].kind, args, nargs, kwnames);
  if (fast.answered) {
    return fast.value;
  }
  return PyObject_Vectorcall(simFallbacks[I], args, static_cast<std::size_t>(nargs), kwnames);
}

// Replaces the binding of `sim` named by kSimFunctions[index] with a plain function calling
// `fast`, which takes the binding's docstring and keeps the binding as its fallback.
int replaceBinding(PyObject* sim, PyObject* moduleName, std::size_t index, PyCFunction fast) {
  const char* name = kSimFunctions[index].name;
  PyObject* binding = PyObject_GetAttrString(sim, name);
  if (binding == nullptr) {
    return -1;
  }
  simFallbacks[index] = binding;  // kept until the process ends, like the module
  PyObject* doc = PyObject_GetAttrString(binding, "__doc__");
  if (doc == nullptr) {
    return -1;
  }
  const char* text = PyUnicode_Check(doc) ? PyUnicode_AsUTF8(doc) : "";
  // Leaked on purpose: the method table entry outlives the module.
  auto* kept = text != nullptr ? new std::string(text) : nullptr;
  Py_DECREF(doc);
  if (kept == nullptr) {
    return -1;
  }
  simDefs[index] = PyMethodDef{name, fast, METH_FASTCALL | METH_KEYWORDS, kept->c_str()};
  PyObject* function = PyCFunction_NewEx(&simDefs[index], nullptr, moduleName);
  if (function == nullptr) {
    return -1;
  }
  const int status = PyObject_SetAttrString(sim, name, function);
  Py_DECREF(function);
  return status;
}

template <std::size_t... I>
int replaceBindings(PyObject* sim, PyObject* moduleName, std::index_sequence<I...>) {
  const PyCFunction functions[] = {
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&simFunction<I>))...};
  for (std::size_t i = 0; i < kSimFunctionCount; ++i) {
    if (replaceBinding(sim, moduleName, i, functions[i]) < 0) {
      return -1;
    }
  }
  return 0;
}

// `set_owner(handle, left_motor, right_motor)`.

PyObject* setOwner(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError,
                 "set_owner() takes 3 arguments (handle, left_motor, right_motor), got %zd", nargs);
    return nullptr;
  }
  const long left = PyLong_AsLong(args[1]);
  const long right = left == -1 && PyErr_Occurred() != nullptr ? -1 : PyLong_AsLong(args[2]);
  if (PyErr_Occurred() != nullptr) {
    return nullptr;
  }
  const bool differential = left >= hal::sim::kMotorIndexMin && left <= hal::sim::kMotorIndexMax &&
                            right >= hal::sim::kMotorIndexMin && right <= hal::sim::kMotorIndexMax;
  owner.leftMotor = differential ? left : -1;
  owner.rightMotor = differential ? right : -1;
  Py_XSETREF(owner.handle, args[0] == Py_None ? nullptr : Py_NewRef(args[0]));
  Py_RETURN_NONE;
}

PyMethodDef setOwnerDef{
    "set_owner", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&setOwner)),
    METH_FASTCALL,
    "set_owner(handle, left_motor, right_motor)\n--\n\n"
    "Registers `handle`, a pure-Python simulation handle, as the one attached, and the command "
    "indices of its differential drive (-1 for none): the FastCall kinds named 'Simulation.*' "
    "answer calls on that handle and decline all others. None forgets the handle; attaching or "
    "detaching a simulation forgets it too."};

// `FastCall(kind, function, result_type=None)`.

struct FastCall {
  PyObject_HEAD vectorcallfunc vectorcall;
  Kind kind;
  PyObject* function;
  PyTypeObject* resultType;  // null for plain tuples
  PyObject* dict;
  PyObject* lastPose;  // the pose returned last, or null
};

FastCall* asFastCall(PyObject* self) { return reinterpret_cast<FastCall*>(self); }

PyObject* fastCallVectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                             PyObject* kwnames) {
  FastCall* self = asFastCall(callable);
  const Outcome fast = tryFast(self->kind, args, PyVectorcall_NARGS(nargsf), kwnames,
                               self->resultType, &self->lastPose);
  if (fast.answered) {
    return fast.value;
  }
  return PyObject_Vectorcall(self->function, args, nargsf, kwnames);
}

const KindInfo* findKind(std::string_view name) {
  for (const KindInfo& k : kKinds) {
    if (name == k.name) {
      return &k;
    }
  }
  return nullptr;
}

// Copies what `functools.wraps` copies from `function` into `dict`, and sets `__wrapped__`.
int copyIdentity(PyObject* function, PyObject* dict) {
  for (const char* name : {"__module__", "__name__", "__qualname__", "__doc__"}) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(function, name, &value) < 0) {
      return -1;
    }
    if (value != nullptr) {
      const int status = PyDict_SetItemString(dict, name, value);
      Py_DECREF(value);
      if (status < 0) {
        return -1;
      }
    }
  }
  return PyDict_SetItemString(dict, "__wrapped__", function);
}

// `FastCall(kind, function, result_type=None)` and `FastProperty(kind, fget, result_type=None)`.
PyObject* newFastCall(PyTypeObject* type, PyObject* args, PyObject* kwargs, bool property) {
  static const char* callKeywords[] = {"kind", "function", "result_type", nullptr};
  static const char* propertyKeywords[] = {"kind", "fget", "result_type", nullptr};
  const char* kindName = nullptr;
  PyObject* function = nullptr;
  PyObject* resultType = Py_None;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, property ? "sO|O:FastProperty" : "sO|O:FastCall",
                                  const_cast<char**>(property ? propertyKeywords : callKeywords),
                                  &kindName, &function, &resultType) == 0) {
    return nullptr;
  }
  const KindInfo* kind = findKind(kindName);
  if (kind == nullptr) {
    PyErr_Format(PyExc_ValueError, "unknown fast call kind '%s'", kindName);
    return nullptr;
  }
  if (property && kind->arity != 1) {
    PyErr_Format(PyExc_ValueError, "a property needs a kind of one argument, not '%s'", kindName);
    return nullptr;
  }
  if (PyCallable_Check(function) == 0) {
    PyErr_Format(PyExc_TypeError, "function must be callable, not %T", function);
    return nullptr;
  }
  if (resultType != Py_None &&
      (!PyType_Check(resultType) ||
       !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(resultType), &PyTuple_Type))) {
    PyErr_Format(PyExc_TypeError, "result_type must be a subclass of tuple or None, not %R",
                 resultType);
    return nullptr;
  }
  PyObject* dict = PyDict_New();
  if (dict == nullptr || copyIdentity(function, dict) < 0) {
    Py_XDECREF(dict);
    return nullptr;
  }
  auto* self = asFastCall(type->tp_alloc(type, 0));
  if (self == nullptr) {
    Py_DECREF(dict);
    return nullptr;
  }
  self->vectorcall = &fastCallVectorcall;
  self->kind = kind->kind;
  self->function = Py_NewRef(function);
  self->resultType =
      resultType == Py_None ? nullptr : reinterpret_cast<PyTypeObject*>(Py_NewRef(resultType));
  self->dict = dict;
  self->lastPose = nullptr;
  return reinterpret_cast<PyObject*>(self);
}

PyObject* fastCallNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return newFastCall(type, args, kwargs, false);
}

PyObject* fastPropertyNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return newFastCall(type, args, kwargs, true);
}

int fastCallTraverse(PyObject* self, visitproc visit, void* arg) {
  FastCall* f = asFastCall(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->function);
  Py_VISIT(f->resultType);
  Py_VISIT(f->dict);
  Py_VISIT(f->lastPose);
  return 0;
}

int fastCallClear(PyObject* self) {
  FastCall* f = asFastCall(self);
  Py_CLEAR(f->function);
  Py_CLEAR(f->resultType);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->lastPose);
  return 0;
}

void fastCallDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  fastCallClear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A call with a tuple and a dict, through the vectorcall entry. (A call rather than the address
// of the interpreter's function: addresses are resolved when the module is loaded.)
PyObject* fastCallCall(PyObject* self, PyObject* args, PyObject* kwargs) {
  return PyVectorcall_Call(self, args, kwargs);
}

// Binds like a Python function: looked up on an instance it becomes a method of it.
PyObject* fastCallGet(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) {
    return Py_NewRef(self);
  }
  return PyMethod_New(self, instance);
}

PyObject* fastCallRepr(PyObject* self) {
  return PyUnicode_FromFormat("<%s of %R>", Py_TYPE(self)->tp_name, asFastCall(self)->function);
}

// Reads like a property: on an instance the fast path or `fget` gives the value.
PyObject* fastPropertyGet(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) {
    return Py_NewRef(self);
  }
  FastCall* f = asFastCall(self);
  PyObject* args[] = {instance};
  const Outcome fast = tryFast(f->kind, args, 1, nullptr, f->resultType, &f->lastPose);
  if (fast.answered) {
    return fast.value;
  }
  return PyObject_CallOneArg(f->function, instance);
}

// Refuses to set or delete the value, with the words of a property that has no setter.
int fastPropertySet(PyObject* self, PyObject* instance, PyObject* value) {
  PyObject* name = PyDict_GetItemString(asFastCall(self)->dict, "__name__");  // borrowed
  PyObject* typeName = PyType_GetQualName(Py_TYPE(instance));
  if (typeName != nullptr) {
    PyErr_Format(PyExc_AttributeError, "property %R of %R object has no %s",
                 name != nullptr ? name : Py_None, typeName,
                 value != nullptr ? "setter" : "deleter");
    Py_DECREF(typeName);
  }
  return -1;
}

PyMemberDef fastCallMembers[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FastCall, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FastCall, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef fastCallGetSet[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kFastCallDoc =
    "FastCall(kind, function, result_type=None)\n--\n\n"
    "`function` with a native fast path in front: a call that passes plain in-range arguments "
    "by position (exact ints and floats) is answered natively, as `kind` names it; every other "
    "call goes to `function` unchanged, which checks the arguments and raises the errors. "
    "Copies the name, docstring and module of `function`, which it keeps as `__wrapped__`, and "
    "binds as a method like a function does. `result_type`, a subclass of tuple, is the type of "
    "the poses that the pose kinds return.";

template <typename T>
void* slot(T function) {
  return reinterpret_cast<void*>(function);
}

constexpr const char* kFastPropertyDoc =
    "FastProperty(kind, fget, result_type=None)\n--\n\n"
    "A read-only property whose value on an instance comes from a native fast path, as `kind` "
    "names it, or, when the fast path declines, from `fget(instance)`. Copies the name, "
    "docstring and module of `fget`, which it keeps as `__wrapped__`.";

PyObject* makeFastPropertyType(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kFastPropertyDoc)},
      {Py_tp_new, slot(&fastPropertyNew)},
      {Py_tp_dealloc, slot(&fastCallDealloc)},
      {Py_tp_traverse, slot(&fastCallTraverse)},
      {Py_tp_clear, slot(&fastCallClear)},
      {Py_tp_descr_get, slot(&fastPropertyGet)},
      {Py_tp_descr_set, slot(&fastPropertySet)},
      {Py_tp_repr, slot(&fastCallRepr)},
      {Py_tp_members, fastCallMembers + 1},  // the dict offset
      {Py_tp_getset, fastCallGetSet},
      {0, nullptr},
  };
  PyType_Spec definition{"opticline._sim.FastProperty", sizeof(FastCall), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return PyType_FromModuleAndSpec(module, &definition, nullptr);
}

PyObject* makeFastCallType(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kFastCallDoc)},
      {Py_tp_new, slot(&fastCallNew)},
      {Py_tp_dealloc, slot(&fastCallDealloc)},
      {Py_tp_traverse, slot(&fastCallTraverse)},
      {Py_tp_clear, slot(&fastCallClear)},
      {Py_tp_call, slot(&fastCallCall)},
      {Py_tp_descr_get, slot(&fastCallGet)},
      {Py_tp_repr, slot(&fastCallRepr)},
      {Py_tp_members, fastCallMembers},
      {Py_tp_getset, fastCallGetSet},
      {0, nullptr},
  };
  PyType_Spec definition{"opticline._sim.FastCall", sizeof(FastCall), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
                         slots};
  return PyType_FromModuleAndSpec(module, &definition, nullptr);
}

// Adds `type`, a new reference or null with an error set, to `module` as `name`.
int addType(PyObject* module, const char* name, PyObject* type) {
  const int added = type != nullptr ? PyModule_AddObjectRef(module, name, type) : -1;
  Py_XDECREF(type);
  return added;
}

}  // namespace

int addFastCalls(PyObject* sim) {
  PyObject* moduleName = PyModule_GetNameObject(sim);
  if (moduleName == nullptr) {
    return -1;
  }
  const int status = [&] {
    if (PyModule_AddObjectRef(sim, "FAST_CALLS",
                              libtern::python::fastCallsEnabled() ? Py_True : Py_False) < 0 ||
        addType(sim, "FastCall", makeFastCallType(sim)) < 0 ||
        addType(sim, "FastProperty", makeFastPropertyType(sim)) < 0 ||
        replaceBindings(sim, moduleName, std::make_index_sequence<kSimFunctionCount>{}) < 0) {
      return -1;
    }
    PyObject* function = PyCFunction_NewEx(&setOwnerDef, nullptr, moduleName);
    if (function == nullptr) {
      return -1;
    }
    const int added = PyModule_AddObjectRef(sim, "set_owner", function);
    Py_DECREF(function);
    return added;
  }();
  Py_DECREF(moduleName);
  return status;
}

void clearFastOwner() {
  owner.leftMotor = -1;
  owner.rightMotor = -1;
  Py_CLEAR(owner.handle);
}

}  // namespace libtern::hal::python
