#pragma once

// `FastMethod`: a native fast path in front of a Python method whose state is the instance's
// own attributes.
//
// A pure-Python class keeps its method as it is (docstring, signature, checks, errors) and wraps
// it with `FastMethod(kind, function, result_type)`: `kind` names a row of the module's table
// of handlers, which answers the usual calls natively, reading and writing the instance's
// attributes by name as the method's body does. It reads the arguments by the toolkit's rules
// (`readArguments`: exact ints and floats, and values of the types that the package's checks
// have accepted, converted as they convert them) and declines whatever it cannot answer bit for
// bit as the body would (an argument the checks would refuse, an attribute that is not a plain
// int or float, a result the body would raise on) before it changes anything, and the call goes
// to the method unchanged. So the class stays a plain Python class: its instances copy, pickle and
// subclass as before, and the switch (`fastCallsEnabled`) sends every call to the method.
//
// A FastMethod is a FastCall object (fast_call.hpp) of no declared arguments, made and bound as
// a method as FastCall makes and binds one, whose calls go to its kind's handler with all their
// arguments.

#include <pybind11/pybind11.h>

#include <cfloat>
#include <climits>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>

#include "fast_call.hpp"

namespace libtern::python {

/// The handler of a fast method's kind: it gets the instance and the other arguments of a
/// METH_FASTCALL | METH_KEYWORDS call, and answers (`value` a new reference, or null with a
/// Python error set) or declines. Its work is Python's C API and plain arithmetic, which report
/// errors by their results: it throws nothing.
using FastMethodRun = FastOutcome (*)(FastCallState& state, PyObject* self, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) noexcept;

/// Matches a call with the `N` parameters of `names`, the last of which has a default: `out[N -
/// 1]` is null when the call leaves it out. False as `matchArguments` is.
template <std::size_t N>
bool matchWithOptionalLast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           const ArgumentNames<N>& names, PyObject* (&out)[N]) {
  if (matchArguments(args, nargs, kwnames, names, out)) {
    return true;
  }
  out[N - 1] = nullptr;
  return matchArguments(args, nargs, kwnames, N - 1, names.interned.data(), out);
}

/// An exact int that fits 64 bits. False, with no Python error set, for anything else.
inline bool exactCount(PyObject* obj, long long& value) {
  if (!PyLong_CheckExact(obj)) {
    return false;
  }
  int overflow = 0;
  value = PyLong_AsLongLongAndOverflow(obj, &overflow);
  return overflow == 0 && !(value == -1 && PyErr_Occurred() != nullptr);
}

/// An exact float, any value.
inline bool exactFloat(PyObject* obj, double& value) {
  if (!PyFloat_CheckExact(obj)) {
    return false;
  }
  value = PyFloat_AS_DOUBLE(obj);
  return true;
}

/// The rules by which a fast method reads its arguments (`readArguments`): a count, any int
/// that fits 64 bits; a finite number; a positive finite number. Besides exact ints and floats
/// they take the types that the package's checks have accepted (`FastAcceptedTypes`), converted
/// as the checks convert them.
static_assert(sizeof(long) == sizeof(long long), "FastArgument::integer holds a 64-bit count");
inline constexpr FastRule kCountRule{true, static_cast<double>(LONG_MIN),
                                     static_cast<double>(LONG_MAX)};
inline constexpr FastRule kFiniteRule{false, -DBL_MAX, DBL_MAX};
inline constexpr FastRule kPositiveRule{false, std::numeric_limits<double>::denorm_min(), DBL_MAX};

/// The count that the body keeps of the argument `obj`, read as `value` by kCountRule: `obj`
/// itself when it is an exact int, else the exact int that `int(obj)` gave (a new reference, or
/// null with a Python error set).
inline py::object keptCount(PyObject* obj, const FastArgument& value) {
  if (PyLong_CheckExact(obj)) {
    return py::reinterpret_borrow<py::object>(obj);
  }
  return py::reinterpret_steal<py::object>(PyLong_FromLong(value.integer));
}

/// The attributes named by `names` of `self`, as its body reads them (`self.name`). False, with
/// no Python error set, when one is missing or its lookup raises: the caller declines, and the
/// body raises as it would.
template <std::size_t N>
bool readAttributes(PyObject* self, const ArgumentNames<N>& names, py::object (&out)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(self, names.interned[i], &value) <= 0) {
      PyErr_Clear();
      return false;
    }
    out[i] = py::reinterpret_steal<py::object>(value);
  }
  return true;
}

/// Sets `self.name = value` for each pair in order, as the body's assignments do; stops at the
/// first that raises and returns false with its error set.
inline bool writeAttributes(PyObject* self,
                            std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
  for (const auto& [name, value] : items) {
    if (value == nullptr || PyObject_SetAttr(self, name, value) < 0) {
      return false;
    }
  }
  return true;
}

/// A new tuple of `type` (tuple itself when null) holding `values` as floats, allocated as
/// tuple's own constructor allocates a subclass: tp_alloc with the item count, then filled.
inline PyObject* floatTuple(PyTypeObject* type, std::initializer_list<double> values) {
  const auto size = static_cast<Py_ssize_t>(values.size());
  PyObject* result = type == nullptr ? PyTuple_New(size) : type->tp_alloc(type, size);
  if (result == nullptr) {
    return nullptr;
  }
  Py_ssize_t i = 0;
  for (const double value : values) {
    PyObject* item = PyFloat_FromDouble(value);
    if (item == nullptr) {
      Py_DECREF(result);
      return nullptr;
    }
    PyTuple_SET_ITEM(result, i++, item);
  }
  return result;
}

namespace detail {

// The handlers of the module's fast methods, by the row of its FastCall table (fastHandlers)
// that names their kind.
inline const FastMethodRun* fastMethodRuns = nullptr;

// args[0] is the instance: called as a method (`obj.update(...)`, with or without a bound
// method in between) or through the class with the instance first.
inline PyObject* fastMethodVectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                      PyObject* kwnames) {
  FastCallObject* self = asFastCall(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (fastCallsEnabled() && nargs >= 1) {
    const FastMethodRun run = fastMethodRuns[self->handler - fastHandlers];
    const FastOutcome fast = run(self->state, args[0], args + 1, nargs - 1, kwnames);
    if (fast.answered) {
      return fast.value;
    }
  }
  return PyObject_Vectorcall(self->function, args, nargsf, kwnames);
}

// `FastMethod(kind, function, result_type=None)`: FastCall's constructor, given no declared
// arguments, then the calls turned to fastMethodVectorcall.
inline PyObject* fastMethodNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"kind", "function", "result_type", nullptr};
  PyObject* kind = nullptr;
  PyObject* function = nullptr;
  PyObject* resultType = Py_None;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "UO|O:FastMethod", const_cast<char**>(keywords),
                                  &kind, &function, &resultType) == 0) {
    return nullptr;
  }
  PyObject* noParameters = PyTuple_New(0);
  PyObject* callArgs =
      noParameters == nullptr ? nullptr : PyTuple_Pack(4, kind, function, noParameters, resultType);
  Py_XDECREF(noParameters);
  if (callArgs == nullptr) {
    return nullptr;
  }
  PyObject* self = newFastCall(type, callArgs, nullptr, false);
  Py_DECREF(callArgs);
  if (self != nullptr) {
    asFastCall(self)->vectorcall = &fastMethodVectorcall;
  }
  return self;
}

// The documentation of the type and of the function that makes one, after their signature.
inline constexpr const char* kFastMethodDoc =
    "(kind, function, result_type=None)\n--\n\n"
    "The method `function` with a native fast path in front: the handler that `kind` names "
    "answers the calls it can answer exactly as `function` would, reading and writing the "
    "instance's attributes; every other call goes to `function` unchanged, which checks the "
    "arguments and raises the errors. Copies the name, docstring and module of `function`, "
    "which it keeps as `__wrapped__`, and binds as a method like a function does. "
    "`result_type`, a subclass of tuple, is the type of the tuples the handler returns.";

}  // namespace detail

/// A row of the FastCall table for a fast method's kind: a method of no declared arguments,
/// whose handler FastCall never calls (fastMethodVectorcall calls the kind's FastMethodRun).
constexpr FastHandler fastMethodKind(const char* kind) {
  return {kind, true, 0,
          [](FastCallState&, PyObject*, const FastArgument*) -> FastOutcome { return {}; }};
}

/// Adds `name(kind, function, result_type=None)` to `module`: a function that makes a
/// FastMethod (a type of the module's own, named by `name` in CamelCase, kept off the module so
/// that nothing there is a class without a C++ object), with `kinds` (rows made by
/// fastMethodKind) as the table that its kinds name and `runs` their handlers, row by row. The
/// module then has no FastCall types of its own (one table per extension module); both tables
/// must outlive it.
template <std::size_t N>
void addFastMethods(py::module_& module, const char* name, const char* typeName,
                    const FastHandler (&kinds)[N], const FastMethodRun (&runs)[N]) {
  detail::fastHandlers = kinds;
  detail::fastHandlerCount = N;
  detail::fastMethodRuns = runs;
  const std::string qualified = std::string(PyModule_GetName(module.ptr())) + "." + typeName;
  // Kept for the process: the function's method table entry points at its documentation.
  static const std::string typeDoc = typeName + std::string(detail::kFastMethodDoc);
  static const std::string functionDoc = name + std::string(detail::kFastMethodDoc);
  // FastCall's slots, but for the constructor and the documentation.
  PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(typeDoc.c_str())},
                         {Py_tp_new, detail::slot(&detail::fastMethodNew)},
                         {Py_tp_dealloc, detail::slot(&detail::fastCallDealloc)},
                         {Py_tp_traverse, detail::slot(&detail::fastCallTraverse)},
                         {Py_tp_clear, detail::slot(&detail::fastCallClear)},
                         {Py_tp_call, detail::slot(&detail::fastCallCall)},
                         {Py_tp_descr_get, detail::slot(&detail::fastCallGet)},
                         {Py_tp_repr, detail::slot(&detail::fastCallRepr)},
                         {Py_tp_members, detail::fastCallMembers},
                         {Py_tp_getset, detail::fastCallGetSet},
                         {0, nullptr}};
  const unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                         Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  PyType_Spec description{qualified.c_str(), sizeof(detail::FastCallObject), 0, flags, slots};
  PyObject* type = PyType_FromModuleAndSpec(module.ptr(), &description, nullptr);
  if (type == nullptr) {
    throw py::error_already_set();
  }
  // The function holds the type, in a tuple (its `self`; a class there would make it look like
  // a class method), for as long as the process runs.
  static PyMethodDef def{name,
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                             +[](PyObject* held, PyObject* args, PyObject* kwargs) {
                               return PyObject_Call(PyTuple_GET_ITEM(held, 0), args, kwargs);
                             })),
                         METH_VARARGS | METH_KEYWORDS, functionDoc.c_str()};
  PyObject* held = PyTuple_Pack(1, type);
  Py_DECREF(type);
  PyObject* function =
      held == nullptr ? nullptr : PyCFunction_NewEx(&def, held, module.attr("__name__").ptr());
  Py_XDECREF(held);
  if (function == nullptr) {
    throw py::error_already_set();
  }
  module.add_object(name, py::reinterpret_steal<py::object>(function));
}

}  // namespace libtern::python
