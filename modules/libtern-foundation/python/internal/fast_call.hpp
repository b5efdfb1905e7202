#pragma once

// `FastCall` and `FastProperty`: a native fast path in front of a Python function.
//
// A pure-Python package declares the rules of its hot functions once, in Python, and wraps each
// function with `FastCall(kind, function, parameters)`: `parameters` passes each argument's
// rule (an int or a number within bounds) to the fast path, and `kind` names a row of the
// module's table of handlers, which does the call's work natively. A call whose arguments all
// pass their rules, by position or by keyword, is answered by the handler; every other call,
// and every call while the fast paths are switched off, goes to the function unchanged, which
// checks the arguments and raises the package's errors. The handler holds no rule of its own.
//
// Besides exact ints and floats, the fast path takes values of the types that the package's
// checks have accepted and registered with `accept_number_type` (numpy's scalars, say),
// converting them as the checks do: such a call costs a conversion more, not a Python frame.
//
// pybind11 is pinned to the exact version this was written and tested against (see
// pyproject.toml and requirements-dev.txt); a new version may change the details below.

#include <pybind11/pybind11.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include <array>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

#include "fast_paths.hpp"

namespace libtern::python {

/// The rule of one argument of a fast call, as the pure-Python package declares it: an int
/// within low..high (`integer`), or a number whose value as a double lies within low..high (so
/// never NaN). An exact int or float is read as it is; a value of a type the package's checks
/// have accepted (`FastAcceptedTypes`) is converted first, as `int()` and `float()` convert it.
/// Anything else is declined.
struct FastRule {
  bool integer = false;
  double low = 0.0;
  double high = 0.0;
};

/// An argument that passed its rule: `integer` for an int rule, `number` for a number rule.
struct FastArgument {
  long integer = 0;
  double number = 0.0;
};

/// The types besides int and float whose values the fast calls of a module take for one kind of
/// rule: each one the pure-Python package's checks have accepted for that kind of rule (a float
/// or int subclass, a type registered as a real or integral number), so that its values are
/// checked by converting them as the checks do. Holds a strong reference to each type, so that
/// no other type can take its address; never a bool.
struct FastAcceptedTypes {
  static constexpr std::size_t kCapacity = 64;
  PyTypeObject* types[kCapacity] = {};
  std::size_t count = 0;

  bool contains(const PyTypeObject* type) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (types[i] == type) {
        return true;
      }
    }
    return false;
  }

  /// Adds `type`; false when the table is full.
  bool add(PyTypeObject* type) {
    if (contains(type)) {
      return true;
    }
    if (count == kCapacity) {
      return false;
    }
    types[count++] = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
    return true;
  }
};

namespace detail {

// The accepted types of the module that added the types (one set per extension module), for
// number rules and for int rules.
inline FastAcceptedTypes acceptedNumberTypes;
inline FastAcceptedTypes acceptedIntegerTypes;

inline bool withinRule(const FastRule& rule, double value) {
  return value >= rule.low && value <= rule.high;
}

// Reads an int (exact or not) by an int rule.
inline bool readInteger(PyObject* obj, const FastRule& rule, FastArgument& out) {
  int overflow = 0;
  out.integer = PyLong_AsLongAndOverflow(obj, &overflow);
  return overflow == 0 && withinRule(rule, static_cast<double>(out.integer));
}

}  // namespace detail

/// Reads an exact int or float `obj` by `rule` into `out`: true when it passes. `pending` is set
/// instead when `obj` is of a type whose values `rule` takes after converting them
/// (`convertArgument`); false otherwise, with no Python error set.
inline bool readExactArgument(PyObject* obj, const FastRule& rule, FastArgument& out,
                              bool& pending) {
  PyTypeObject* type = Py_TYPE(obj);
  if (rule.integer) {
    if (type == &PyLong_Type) {
      return detail::readInteger(obj, rule, out);
    }
    pending = detail::acceptedIntegerTypes.contains(type);
    return false;
  }
  if (type == &PyFloat_Type) {
    out.number = PyFloat_AS_DOUBLE(obj);
  } else if (type == &PyLong_Type) {
    out.number = PyLong_AsDouble(obj);
    if (out.number == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return false;
    }
  } else {
    pending = detail::acceptedNumberTypes.contains(type);
    return false;
  }
  return detail::withinRule(rule, out.number);
}

/// Reads `obj`, of an accepted type, by `rule` into `out`: converted as the checks convert it
/// (`int(obj)`, PyNumber_Long, for an int rule; `float(obj)`, PyNumber_Float, for a number
/// rule), then bounded alike. False, with no Python error set, when the conversion fails or
/// the value does not pass: the checks then convert it again and raise their own error.
inline bool convertArgument(PyObject* obj, const FastRule& rule, FastArgument& out) {
  PyObject* converted = rule.integer ? PyNumber_Long(obj) : PyNumber_Float(obj);
  if (converted == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool passed = false;
  if (rule.integer) {
    passed = detail::readInteger(converted, rule, out);
  } else {
    out.number = PyFloat_AS_DOUBLE(converted);
    passed = detail::withinRule(rule, out.number);
  }
  Py_DECREF(converted);
  return passed;
}

/// The most arguments a fast call declares.
inline constexpr std::size_t kMaxFastArguments = 4;

/// Reads the `count` arguments `given` (at most kMaxFastArguments) by their `rules` into
/// `values`: true when each passes, false, with no Python error set, when one does not. Every
/// argument's type is looked at before any is converted, so that a call declined for its types
/// converts nothing: the checks then convert each value once, as before.
inline bool readArguments(PyObject* const* given, const FastRule* rules, std::size_t count,
                          FastArgument* values) {
  bool pending[kMaxFastArguments] = {};
  for (std::size_t i = 0; i < count; ++i) {
    if (!readExactArgument(given[i], rules[i], values[i], pending[i]) && !pending[i]) {
      return false;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (pending[i] && !convertArgument(given[i], rules[i], values[i])) {
      return false;
    }
  }
  return true;
}

/// What a handler keeps per wrapped function: the result type given when it was wrapped (a
/// subclass of tuple, or null), and a result it handed out before (a strong reference, or null).
struct FastCallState {
  PyTypeObject* resultType = nullptr;
  PyObject* kept = nullptr;
};

/// What a handler did with a call: answered it (`value` is the result, a new reference, or null
/// with a Python error set), or declined it, leaving it to the function.
struct FastOutcome {
  bool answered = false;
  PyObject* value = nullptr;
};

/// One row of a module's table of fast calls: the kind by which `FastCall` names it; whether it
/// is a method, whose first positional argument (the receiver) is passed apart; how many
/// declared arguments follow; and the handler. A handler may throw: the exception is translated
/// as pybind11 translates it.
struct FastHandler {
  const char* kind;
  bool method;
  std::size_t arity;
  FastOutcome (*run)(FastCallState& state, PyObject* receiver, const FastArgument* arguments);
};

namespace detail {

// The table of the module that added the types (one per extension module).
inline const FastHandler* fastHandlers = nullptr;
inline std::size_t fastHandlerCount = 0;

struct FastCallObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FastHandler* handler;
  PyObject* function;
  PyObject* dict;
  FastCallState state;
  std::size_t arity;
  PyObject* names[kMaxFastArguments];  // interned, strong references
  FastRule rules[kMaxFastArguments];
};

inline FastCallObject* asFastCall(PyObject* self) {
  return reinterpret_cast<FastCallObject*>(self);
}

// Runs the handler of `self` on a call whose declared arguments start at `args`, when each of
// them passes its rule.
inline FastOutcome runFast(FastCallObject* self, PyObject* receiver, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[kMaxFastArguments];
  FastArgument values[kMaxFastArguments];
  if (!matchArguments(args, nargs, kwnames, self->arity, self->names, given) ||
      !readArguments(given, self->rules, self->arity, values)) {
    return {};
  }
  try {
    return self->handler->run(self->state, receiver, values);
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being ended goes on unwinding, as pybind11's dispatcher lets it
#endif
  } catch (...) {
    setErrorFromCurrentException();
    return {true, nullptr};
  }
}

inline PyObject* fastCallVectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                    PyObject* kwnames) {
  FastCallObject* self = asFastCall(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (fastCallsEnabled()) {
    const bool method = self->handler->method;
    if (!method || nargs >= 1) {
      const Py_ssize_t skip = method ? 1 : 0;
      const FastOutcome fast =
          runFast(self, method ? args[0] : nullptr, args + skip, nargs - skip, kwnames);
      if (fast.answered) {
        return fast.value;
      }
    }
  }
  return PyObject_Vectorcall(self->function, args, nargsf, kwnames);
}

inline const FastHandler* findFastHandler(std::string_view kind) {
  for (std::size_t i = 0; i < fastHandlerCount; ++i) {
    if (kind == fastHandlers[i].kind) {
      return &fastHandlers[i];
    }
  }
  return nullptr;
}

// Copies what `functools.wraps` copies from `function` into `dict`, and sets `__wrapped__`.
inline int copyIdentity(PyObject* function, PyObject* dict) {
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

// Reads `parameters`, a sequence of (name, integer, low, high), into the names and rules of
// `self`. Handlers take ints as C ints, so an int rule must lie within their range.
inline int readParameters(FastCallObject* self, PyObject* parameters) {
  PyObject* items = PySequence_Fast(parameters, "parameters must be a sequence");
  if (items == nullptr) {
    return -1;
  }
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items);
  int status = 0;
  if (count != static_cast<Py_ssize_t>(self->handler->arity)) {
    PyErr_Format(PyExc_ValueError, "fast call kind '%s' takes %zu argument(s), got rules for %zd",
                 self->handler->kind, self->handler->arity, count);
    status = -1;
  }
  for (Py_ssize_t i = 0; status == 0 && i < count; ++i) {
    PyObject* name = nullptr;
    int integer = 0;
    FastRule& rule = self->rules[i];
    PyObject* item = PySequence_Fast_GET_ITEM(items, i);
    if (!PyTuple_Check(item)) {
      PyErr_Format(PyExc_TypeError, "a parameter is (name, integer, low, high), not %R", item);
      status = -1;
      break;
    }
    if (PyArg_ParseTuple(item, "Updd;a parameter is (name, integer, low, high)", &name, &integer,
                         &rule.low, &rule.high) == 0) {
      status = -1;
      break;
    }
    rule.integer = integer != 0;
    if (rule.integer && (rule.low < INT_MIN || rule.high > INT_MAX)) {
      PyErr_Format(PyExc_ValueError, "parameter %R: the bounds of an int must lie within a C int",
                   name);
      status = -1;
      break;
    }
    Py_INCREF(name);
    PyUnicode_InternInPlace(&name);
    self->names[i] = name;
    self->arity = static_cast<std::size_t>(i) + 1;
  }
  Py_DECREF(items);
  return status;
}

// `FastCall(kind, function, parameters=(), result_type=None)` and
// `FastProperty(kind, fget, result_type=None)`.
inline PyObject* newFastCall(PyTypeObject* type, PyObject* args, PyObject* kwargs, bool property) {
  static const char* callKeywords[] = {"kind", "function", "parameters", "result_type", nullptr};
  static const char* propertyKeywords[] = {"kind", "fget", "result_type", nullptr};
  const char* kindName = nullptr;
  PyObject* function = nullptr;
  PyObject* parameters = nullptr;
  PyObject* resultType = Py_None;
  const int parsed = property
                         ? PyArg_ParseTupleAndKeywords(args, kwargs, "sO|O:FastProperty",
                                                       const_cast<char**>(propertyKeywords),
                                                       &kindName, &function, &resultType)
                         : PyArg_ParseTupleAndKeywords(args, kwargs, "sO|OO:FastCall",
                                                       const_cast<char**>(callKeywords), &kindName,
                                                       &function, &parameters, &resultType);
  if (parsed == 0) {
    return nullptr;
  }
  const FastHandler* handler = findFastHandler(kindName);
  if (handler == nullptr) {
    PyErr_Format(PyExc_ValueError, "unknown fast call kind '%s'", kindName);
    return nullptr;
  }
  if (property && (!handler->method || handler->arity != 0)) {
    PyErr_Format(PyExc_ValueError, "a property needs a method kind without arguments, not '%s'",
                 kindName);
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
  auto* self = asFastCall(type->tp_alloc(type, 0));
  if (self == nullptr) {
    return nullptr;
  }
  // tp_alloc zeroes the object: every reference is null until set.
  self->vectorcall = &fastCallVectorcall;
  self->handler = handler;
  self->function = Py_NewRef(function);
  self->dict = PyDict_New();
  if (resultType != Py_None) {
    self->state.resultType = reinterpret_cast<PyTypeObject*>(Py_NewRef(resultType));
  }
  const py::tuple noParameters;
  if (self->dict == nullptr || copyIdentity(function, self->dict) < 0 ||
      readParameters(self, parameters != nullptr ? parameters : noParameters.ptr()) < 0) {
    Py_DECREF(self);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(self);
}

// The references of `self` that the garbage collector follows and clears (the interned names
// are left out: strings refer to nothing).
inline std::array<PyObject**, 4> collectedReferences(PyObject* self) {
  FastCallObject* f = asFastCall(self);
  return {&f->function, &f->dict, reinterpret_cast<PyObject**>(&f->state.resultType),
          &f->state.kept};
}

inline int fastCallTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  for (PyObject** reference : collectedReferences(self)) {
    Py_VISIT(*reference);
  }
  return 0;
}

inline int fastCallClear(PyObject* self) {
  for (PyObject** reference : collectedReferences(self)) {
    Py_CLEAR(*reference);
  }
  return 0;
}

inline void fastCallDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  fastCallClear(self);
  FastCallObject* f = asFastCall(self);
  for (std::size_t i = 0; i < f->arity; ++i) {
    Py_CLEAR(f->names[i]);
  }
  type->tp_free(self);
  Py_DECREF(type);
}

inline PyObject* fastCallNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return newFastCall(type, args, kwargs, false);
}

inline PyObject* fastPropertyNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return newFastCall(type, args, kwargs, true);
}

// A call with a tuple and a dict, through the vectorcall entry.
inline PyObject* fastCallCall(PyObject* self, PyObject* args, PyObject* kwargs) {
  return PyVectorcall_Call(self, args, kwargs);
}

// Binds like a Python function: looked up on an instance it becomes a method of it.
inline PyObject* fastCallGet(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
  if (instance == nullptr || instance == Py_None) {
    return Py_NewRef(self);
  }
  return PyMethod_New(self, instance);
}

inline PyObject* fastCallRepr(PyObject* self) {
  return PyUnicode_FromFormat("<%s of %R>", Py_TYPE(self)->tp_name, asFastCall(self)->function);
}

// Reads like a property: on an instance the fast path or `fget` gives the value.
inline PyObject* fastPropertyGet(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
  if (instance == nullptr || instance == Py_None) {
    return Py_NewRef(self);
  }
  FastCallObject* f = asFastCall(self);
  if (fastCallsEnabled()) {
    const FastOutcome fast = runFast(f, instance, nullptr, 0, nullptr);
    if (fast.answered) {
      return fast.value;
    }
  }
  return PyObject_CallOneArg(f->function, instance);
}

// Refuses to set or delete the value, with the words of a property that has no setter.
inline int fastPropertySet(PyObject* self, PyObject* instance, PyObject* value) {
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

inline PyMemberDef fastCallMembers[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FastCallObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FastCallObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyGetSetDef fastCallGetSet[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <typename T>
void* slot(T function) {
  return reinterpret_cast<void*>(function);
}

inline constexpr const char* kFastCallDoc =
    "FastCall(kind, function, parameters=(), result_type=None)\n--\n\n"
    "`function` with a native fast path in front: a call whose arguments, by position or by "
    "keyword, each pass the rule that `parameters` declares for it ((name, integer, low, high): "
    "an int, or a float or int, within low..high; an int or float itself, or a value of a type "
    "given to accept_number_type, converted by int() or float()) is answered natively by the "
    "handler that `kind` names; every other call goes to `function` unchanged, which checks the "
    "arguments and raises the errors. Copies the name, docstring and module of `function`, "
    "which it keeps as `__wrapped__`, and binds as a method like a function does. "
    "`result_type`, a subclass of tuple, is the type of the tuples the handler returns.";

inline constexpr const char* kFastPropertyDoc =
    "FastProperty(kind, fget, result_type=None)\n--\n\n"
    "A read-only property whose value on an instance comes from the native handler that `kind` "
    "names or, when it declines, from `fget(instance)`. Copies the name, docstring and module "
    "of `fget`, which it keeps as `__wrapped__`.";

// `accept_number_type(kind, integer)`.
inline bool acceptNumberType(const py::handle& kind, bool integer) {
  if (PyType_Check(kind.ptr()) == 0) {
    throw py::type_error("kind must be a type, not " + py::repr(kind).cast<std::string>());
  }
  auto* type = reinterpret_cast<PyTypeObject*>(kind.ptr());
  if (type == &PyBool_Type || (integer && type == &PyFloat_Type)) {
    throw py::value_error(std::string(type->tp_name) + " is never taken as " +
                          (integer ? "an int" : "a number"));
  }
  if (type == &PyLong_Type || type == &PyFloat_Type) {
    return true;  // read as they are
  }
  return (integer ? acceptedIntegerTypes : acceptedNumberTypes).add(type);
}

inline constexpr const char* kAcceptNumberTypeDoc =
    "Lets the fast calls take values of the type `kind` for int rules (`integer`) or number "
    "rules: converted by int() or float() as the checks convert them, then bounded by the rule. "
    "For the types the pure-Python package's checks have accepted for that kind of rule (never "
    "bool: ValueError). False when the table of accepted types is full.";

inline PyObject* makeFastType(PyObject* module, bool property) {
  const std::string name =
      std::string(PyModule_GetName(module)) + (property ? ".FastProperty" : ".FastCall");
  PyType_Slot callSlots[] = {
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
  PyType_Slot propertySlots[] = {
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
  const unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                         (property ? 0 : Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR);
  // The type copies the name and the slots; neither need outlive this call.
  PyType_Spec typeSpec{name.c_str(), sizeof(FastCallObject), 0, flags,
                       property ? propertySlots : callSlots};
  return PyType_FromModuleAndSpec(module, &typeSpec, nullptr);
}

}  // namespace detail

/// Adds `name(kind, integer)` to `module`: the function by which the pure-Python package's checks
/// hand the module's table of accepted types (`FastAcceptedTypes`) each type they accept.
inline void addAcceptNumberType(py::module_& module, const char* name) {
  module.def(name, &detail::acceptNumberType, py::arg("kind"), py::arg("integer"),
             detail::kAcceptNumberTypeDoc);
}

/// Adds `FastCall`, `FastProperty` and `FAST_CALLS` (whether the fast paths are on) to `module`,
/// with `handlers` as the table that their kinds name. One table per extension module; it must
/// outlive the module.
template <std::size_t N>
void addFastCallTypes(py::module_& module, const FastHandler (&handlers)[N]) {
  detail::fastHandlers = handlers;
  detail::fastHandlerCount = N;
  module.attr("FAST_CALLS") = fastCallsEnabled();
  addAcceptNumberType(module, "accept_number_type");
  for (const bool property : {false, true}) {
    PyObject* type = detail::makeFastType(module.ptr(), property);
    if (type == nullptr) {
      throw py::error_already_set();
    }
    module.add_object(property ? "FastProperty" : "FastCall",
                      py::reinterpret_steal<py::object>(type));
  }
}

}  // namespace libtern::python
