#pragma once

// `FastMethod`: a native fast path in front of a Python method whose state is the instance's
// own attributes.
//
// A pure-Python class keeps its method as it is (docstring, signature, checks, errors) and wraps
// it with `FastMethod(kind, function, result_type)`: `kind` names a row of the module's table
// of handlers, which answers the usual calls natively, reading and writing the instance's
// attributes by name as the method's body does. The handler declines whatever it cannot answer
// bit for bit as the body would (an argument or attribute that is not a plain int or float, a
// result the body would raise on) before it changes anything, and the call goes to the method
// unchanged. So the class stays a plain Python class: its instances copy, pickle and subclass
// as before, and the switch (`fastCallsEnabled`) sends every call to the method.
//
// It shares FastCall's binding as a method, copied identity and result state (fast_call.hpp).

#include <pybind11/pybind11.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "fast_call.hpp"

namespace libtern::python {

/// One row of a module's table of fast methods: the kind by which `FastMethod` names it and the
/// handler, which gets the instance and the other arguments of a METH_FASTCALL | METH_KEYWORDS
/// call. It answers (`value` a new reference, or null with a Python error set) or declines. It
/// may throw: the exception is translated as pybind11 translates it.
struct FastMethodHandler {
  const char* kind;
  FastOutcome (*run)(FastCallState& state, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames);
};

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

/// A finite number as `float(obj)` gives it for an exact float or int; false, with no Python
/// error set, for anything else (a subclass may convert otherwise).
inline bool exactFiniteNumber(PyObject* obj, double& value) {
  if (PyLong_CheckExact(obj)) {
    value = PyLong_AsDouble(obj);  // rounded as float(int) rounds
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  return exactFloat(obj, value) && std::isfinite(value);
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

// The table of the module that added the type (one per extension module).
inline const FastMethodHandler* fastMethodHandlers = nullptr;
inline std::size_t fastMethodHandlerCount = 0;

struct FastMethodObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FastMethodHandler* handler;
  PyObject* function;
  PyObject* dict;
  FastCallState state;
};

inline FastMethodObject* asFastMethod(PyObject* self) {
  return reinterpret_cast<FastMethodObject*>(self);
}

// args[0] is the instance: called as a method (`obj.update(...)`, with or without a bound
// method in between) or through the class with the instance first.
inline PyObject* fastMethodVectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                      PyObject* kwnames) {
  FastMethodObject* self = asFastMethod(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (fastCallsEnabled() && nargs >= 1) {
    try {
      const FastOutcome fast =
          self->handler->run(self->state, args[0], args + 1, nargs - 1, kwnames);
      if (fast.answered) {
        return fast.value;
      }
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being ended goes on unwinding, as pybind11's dispatcher lets it
#endif
    } catch (...) {
      setErrorFromCurrentException();
      return nullptr;
    }
  }
  return PyObject_Vectorcall(self->function, args, nargsf, kwnames);
}

// `FastMethod(kind, function, result_type=None)`.
inline PyObject* fastMethodNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"kind", "function", "result_type", nullptr};
  const char* kindName = nullptr;
  PyObject* function = nullptr;
  PyObject* resultType = Py_None;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "sO|O:FastMethod", const_cast<char**>(keywords),
                                  &kindName, &function, &resultType) == 0) {
    return nullptr;
  }
  const FastMethodHandler* handler = nullptr;
  for (std::size_t i = 0; i < fastMethodHandlerCount; ++i) {
    if (std::string_view(kindName) == fastMethodHandlers[i].kind) {
      handler = &fastMethodHandlers[i];
    }
  }
  if (handler == nullptr) {
    PyErr_Format(PyExc_ValueError, "unknown fast method kind '%s'", kindName);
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
  FastMethodObject* self = asFastMethod(type->tp_alloc(type, 0));
  if (self == nullptr) {
    return nullptr;
  }
  // tp_alloc zeroes the object: every reference is null until set.
  self->vectorcall = &fastMethodVectorcall;
  self->handler = handler;
  self->function = Py_NewRef(function);
  if (resultType != Py_None) {
    self->state.resultType = reinterpret_cast<PyTypeObject*>(Py_NewRef(resultType));
  }
  self->dict = PyDict_New();
  if (self->dict == nullptr || copyIdentity(function, self->dict) < 0) {
    Py_DECREF(self);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(self);
}

// Every reference the object holds, for the collector's visit and its clearing.
inline int fastMethodTraverse(PyObject* self, visitproc visit, void* arg) {
  FastMethodObject* m = asFastMethod(self);
  for (PyObject* reference : {reinterpret_cast<PyObject*>(Py_TYPE(self)), m->function, m->dict,
                              reinterpret_cast<PyObject*>(m->state.resultType), m->state.kept}) {
    Py_VISIT(reference);
  }
  return 0;
}

inline int fastMethodClear(PyObject* self) {
  FastMethodObject* m = asFastMethod(self);
  Py_CLEAR(m->function);
  Py_CLEAR(m->dict);
  Py_CLEAR(m->state.resultType);
  Py_CLEAR(m->state.kept);
  return 0;
}

inline void fastMethodDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  fastMethodClear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

inline PyObject* fastMethodRepr(PyObject* self) {
  return PyUnicode_FromFormat("<%s of %R>", Py_TYPE(self)->tp_name, asFastMethod(self)->function);
}

inline PyMemberDef fastMethodMembers[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FastMethodObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FastMethodObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline constexpr const char* kFastMethodDoc =
    "FastMethod(kind, function, result_type=None)\n--\n\n"
    "The method `function` with a native fast path in front: the handler that `kind` names "
    "answers the calls it can answer exactly as `function` would, reading and writing the "
    "instance's attributes; every other call goes to `function` unchanged, which checks the "
    "arguments and raises the errors. Copies the name, docstring and module of `function`, "
    "which it keeps as `__wrapped__`, and binds as a method like a function does. "
    "`result_type`, a subclass of tuple, is the type of the tuples the handler returns.";

}  // namespace detail

/// Adds the type `name` (FastMethod under an underscore name, say) to `module`, with `handlers`
/// as the table that its kinds name. One table per extension module; it must outlive the
/// module.
template <std::size_t N>
void addFastMethodType(py::module_& module, const char* name,
                       const FastMethodHandler (&handlers)[N]) {
  detail::fastMethodHandlers = handlers;
  detail::fastMethodHandlerCount = N;
  const std::string qualified = std::string(PyModule_GetName(module.ptr())) + "." + name;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(detail::kFastMethodDoc)},
      {Py_tp_new, detail::slot(&detail::fastMethodNew)},
      {Py_tp_dealloc, detail::slot(&detail::fastMethodDealloc)},
      {Py_tp_traverse, detail::slot(&detail::fastMethodTraverse)},
      {Py_tp_clear, detail::slot(&detail::fastMethodClear)},
      {Py_tp_call, detail::slot(&detail::fastCallCall)},
      {Py_tp_descr_get, detail::slot(&detail::fastCallGet)},
      {Py_tp_repr, detail::slot(&detail::fastMethodRepr)},
      {Py_tp_members, detail::fastMethodMembers},
      {Py_tp_getset, detail::fastCallGetSet},
      {0, nullptr},
  };
  const unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                         Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  // The type copies the name and the slots; neither need outlive this call.
  PyType_Spec spec{qualified.c_str(), sizeof(detail::FastMethodObject), 0, flags, slots};
  PyObject* type = PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr);
  if (type == nullptr) {
    throw py::error_already_set();
  }
  module.add_object(name, py::reinterpret_steal<py::object>(type));
}

}  // namespace libtern::python
