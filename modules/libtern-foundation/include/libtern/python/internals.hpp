#pragma once

// Every place where this project's bindings reach past pybind11's documented interface, kept
// in this one header. pybind11 is pinned to the exact version these were written and tested
// against (see pyproject.toml and requirements-dev.txt); a new version may change any of the
// details below, and this file is where to look first.
//
// Why each one is needed:
//  - Single-phase module set-up: the modules declare a state size of -1 and no method table,
//    which PYBIND11_MODULE does not offer; the macro below repeats its version check, internals
//    set-up and error translation around a module definition of our own.
//  - Fast methods: the calls made once per control step (sensor reads, PID updates, dropped log
//    lines) are plain CPython methods, because pybind11's general dispatcher (overload
//    resolution, argument vectors, keyword matching) costs several times the work they do.
//    They find the C++ object inside a pybind11 instance and translate C++ exceptions the way
//    pybind11 does, both through its internal API. `FastCall` puts the same kind of fast path
//    in front of a pure-Python function, with the argument rules that function declares. One
//    switch (`fastCallsEnabled`) turns every fast path off.
//  - Objects made by `Cls.__new__(Cls)` without `__init__` have storage but no constructed C++
//    object. pybind11 would hand that storage to any bound member, so every bound class gets
//    a caster that looks at the instance's holder flag first and refuses such an object.
//  - Read-only numpy views: clearing an array's writeable flag without a Python attribute call.
//  - Releasing the interpreter lock: pybind11's gil_scoped_release takes it back in a destructor
//    that may not throw, and while the interpreter finalizes, Python 3.13 ends a thread that
//    asks for the lock by unwinding its stack (pthread_exit): through that destructor, which
//    aborts the process. `InterpreterLockReleased` takes the lock back in a way that survives it.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

namespace libtern::python {

namespace py = pybind11;

/// Whether the fast paths answer calls. False when the environment variable LIBTERN_FAST_CALLS
/// is "0" as the module is imported (the first call reads it, and the module's set-up makes
/// that call): then every fast path declines and each call takes the checked path it stands in
/// front of, so that the whole test suite can prove both paths alike.
inline bool fastCallsEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("LIBTERN_FAST_CALLS");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

/// Suspends the calling thread until the process ends, touching nothing: for a thread that the
/// interpreter has ended while it was in native code, which must neither run Python nor return
/// into code that would.
[[noreturn]] inline void parkThreadForever() noexcept {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

/// Lets go of the interpreter lock for the life of the object, for native work that touches no
/// Python object (a sleep, a simulation catch-up), and takes it back at the end. In place of
/// pybind11's gil_scoped_release, for any code that may still run when the interpreter exits.
///
/// When the program ends while a daemon thread is inside such a scope, the interpreter finalizes
/// without it; Python 3.13 then ends a thread that asks for the lock back by unwinding its stack
/// from inside PyEval_RestoreThread (pthread_exit, a forced unwind), and later versions may park
/// it there instead. The unwind must not cross a frame that may not throw (a destructor: the
/// process would abort), nor the C++ frames above (their clean-ups would run without the lock,
/// on a finalized interpreter). So the destructor catches it and parks the thread for good,
/// where it stays until the process exits. A test of `Py_IsFinalizing` first would not do:
/// finalization may begin while the thread waits for the lock, and the finalizing thread itself
/// (an `atexit` handler or a destructor that sleeps) must get the lock as usual.
///
/// Whatever the released code reaches must stay valid until the process exits: process-wide
/// native objects are never destroyed (the mock platform, its time sources).
class InterpreterLockReleased {
 public:
  InterpreterLockReleased() : state(PyEval_SaveThread()) {}

  ~InterpreterLockReleased() {
    try {
      PyEval_RestoreThread(state);
    } catch (...) {
      // The interpreter ended this thread (glibc's abi::__forced_unwind). Never leaving the
      // handler means never rethrowing, which glibc requires only of a handler that returns.
      parkThreadForever();
    }
  }

  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

 private:
  PyThreadState* state;
};

/// The pybind11 type record of the bound class `T`, or null while `T` is not bound.
template <typename T>
const py::detail::type_info* typeInfo() {
  static const py::detail::type_info* info = nullptr;
  if (info == nullptr) {
    info = py::detail::get_type_info(typeid(T));
  }
  return info;
}

/// True when the C++ object of `inst`, a pybind11 instance, has not been constructed: the
/// object was made by `__new__` without `__init__`, which gives an owning instance with no
/// object in it (pybind11 would allocate raw storage for it on first use). Views made by
/// returning a reference do not own their object and hold no holder, but have one to show.
inline bool isUnconstructed(const py::detail::instance* inst) {
  if (!inst->owned) {
    return false;
  }
  if (inst->simple_layout) {
    return !inst->simple_holder_constructed;
  }
  for (const auto& vh : py::detail::values_and_holders(const_cast<py::detail::instance*>(inst))) {
    if (!vh.holder_constructed()) {
      return true;
    }
  }
  return false;
}

/// True when `obj` is an instance of the bound class `T` (or of a subclass) whose C++ object
/// has not been constructed. False for everything else, other types included.
template <typename T>
bool isUnconstructedInstance(PyObject* obj) {
  const py::detail::type_info* info = typeInfo<T>();
  return info != nullptr && PyObject_TypeCheck(obj, info->type) &&
         isUnconstructed(reinterpret_cast<const py::detail::instance*>(obj));
}

/// Sets TypeError "<type>.__init__() has not been called on this object" for `obj`.
inline void setUnconstructedError(PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "%s.__init__() has not been called on this object",
               Py_TYPE(obj)->tp_name);
}

/// The C++ object of `self`, an instance of the bound class `T` or of a subclass. Returns null
/// with TypeError set when its `__init__` has not run or it is not a `T`.
template <typename T>
T* constructedSelf(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  const py::detail::type_info* info = typeInfo<T>();
  // The common case: exactly the bound class, one C++ value in the instance.
  if (Py_TYPE(self) == info->type && inst->simple_layout) {
    if (isUnconstructed(inst) || inst->simple_value_holder[0] == nullptr) {
      setUnconstructedError(self);
      return nullptr;
    }
    return static_cast<T*>(inst->simple_value_holder[0]);
  }
  py::detail::type_caster_generic caster(info);
  if (!PyObject_TypeCheck(self, info->type) || isUnconstructed(inst) || !caster.load(self, false) ||
      caster.value == nullptr) {
    setUnconstructedError(self);
    return nullptr;
  }
  return static_cast<T*>(caster.value);
}

/// The C++ object of `obj` when it is exactly an instance of the bound class `T` (no subclass)
/// with its object constructed; null otherwise, with no Python error set. For fast argument
/// checks that leave every other case to pybind11's own conversion.
template <typename T>
T* exactInstanceValue(PyObject* obj) {
  const py::detail::type_info* info = typeInfo<T>();
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  if (info == nullptr || Py_TYPE(obj) != info->type || !inst->simple_layout ||
      isUnconstructed(inst)) {
    return nullptr;
  }
  return static_cast<T*>(inst->simple_value_holder[0]);
}

/// Turns the C++ exception being handled into the pending Python error, as pybind11's own
/// dispatcher does. Call only from inside a catch block.
inline void setErrorFromCurrentException() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
}

/// Adds `def` to the bound class `cls` as a plain CPython method. `def` must outlive the class.
inline void addMethod(py::handle cls, PyMethodDef& def) {
  PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def);
  if (descriptor == nullptr) {
    throw py::error_already_set();
  }
  py::setattr(cls, def.ml_name, py::reinterpret_steal<py::object>(descriptor));
}

/// Adds `def` to `module` as a plain CPython function. `def` must outlive the module.
inline void addFunction(py::module_& module, PyMethodDef& def) {
  PyObject* function = PyCFunction_NewEx(&def, nullptr, module.attr("__name__").ptr());
  if (function == nullptr) {
    throw py::error_already_set();
  }
  module.add_object(def.ml_name, py::reinterpret_steal<py::object>(function));
}

/// The parameter names of a fast call, with their interned Python strings: keyword names in a
/// call are nearly always the interned constants of the calling code, so identity decides.
template <std::size_t N>
struct ArgumentNames {
  explicit ArgumentNames(const std::array<const char*, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      interned[i] = PyUnicode_InternFromString(names[i]);  // kept until the process ends
    }
  }

  std::array<PyObject*, N> interned{};
};

/// Matches the arguments of a METH_FASTCALL | METH_KEYWORDS call (or a vectorcall) with the
/// `count` parameters named by the interned strings `names`, by position or by keyword, into
/// `out`. False when the call does not pass exactly those parameters (too many or too few, an
/// unknown or repeated keyword): the caller then declines the call, and the checked path
/// raises its usual error.
inline bool matchArguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           std::size_t count, PyObject* const* names, PyObject** out) {
  if (nargs > static_cast<Py_ssize_t>(count)) {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  }
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      std::size_t slot = 0;
      while (slot < count && key != names[slot]) {
        ++slot;
      }
      // Keyword names are always str, so the comparison cannot fail.
      for (std::size_t i = 0; slot == count && i < count; ++i) {
        if (PyUnicode_Compare(key, names[i]) == 0) {
          slot = i;
        }
      }
      if (slot == count || out[slot] != nullptr) {
        return false;
      }
      out[slot] = args[nargs + k];
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (out[i] == nullptr) {
      return false;
    }
  }
  return true;
}

template <std::size_t N>
bool matchArguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const ArgumentNames<N>& names, PyObject* (&out)[N]) {
  return matchArguments(args, nargs, kwnames, N, names.interned.data(), out);
}

/// A float argument as pybind11 takes it without conversion: a float (or subclass) or an exact
/// int that fits a double. False otherwise, with no Python error set.
inline bool plainDouble(PyObject* obj, double& value) {
  if (PyFloat_Check(obj)) {
    value = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  if (PyLong_CheckExact(obj)) {
    value = PyLong_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  return false;
}

/// Calls `function`, pybind11's binding of a method, with `self` followed by the arguments of
/// a METH_FASTCALL | METH_KEYWORDS call.
inline PyObject* callMethod(PyObject* function, PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<PyObject*> all(static_cast<std::size_t>(nargs + keywords + 1));
  all[0] = self;
  for (Py_ssize_t i = 0; i < nargs + keywords; ++i) {
    all[static_cast<std::size_t>(i + 1)] = args[i];
  }
  return PyObject_Vectorcall(function, all.data(), static_cast<std::size_t>(nargs + 1), kwnames);
}

/// A plain CPython method or function that stands in for a pybind11 binding: its PyMethodDef
/// (name and the binding's own docstring, signature line included, unless a docstring is
/// given) and the binding itself, which takes every call that the fast path declines. Both
/// live until the process ends. Reads the fast-path switch, so that it is read at import.
struct FastBinding {
  PyMethodDef def{};
  PyObject* fallback = nullptr;

  /// Takes the name and docstring of `binding` (or `doc`) and keeps it as the fallback.
  FastBinding(const char* name, py::object binding, PyCFunction fast, int flags,
              const char* doc = nullptr) {
    fastCallsEnabled();
    fallback = binding.release().ptr();
    if (doc == nullptr) {
      // Leaked on purpose: the method table entry must outlive the class or module.
      doc = (new std::string(py::str(py::handle(fallback).attr("__doc__"))))->c_str();
    }
    def = PyMethodDef{name, fast, flags, doc};
  }

  /// Hands a METH_FASTCALL | METH_KEYWORDS method call to the binding.
  PyObject* declineMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) const {
    return callMethod(fallback, self, args, nargs, kwnames);
  }

  /// Hands a METH_FASTCALL | METH_KEYWORDS function call to the binding.
  PyObject* declineFunction(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    return PyObject_Vectorcall(fallback, args, static_cast<std::size_t>(nargs), kwnames);
  }
};

// ---------------------------------------------------------------------------------------------
// FastCall and FastProperty: a native fast path in front of a Python function.
//
// A pure-Python package declares the rules of its hot functions once, in Python, and wraps each
// function with `FastCall(kind, function, parameters)`: `parameters` passes each argument's
// rule (an int or a number within bounds) to the fast path, and `kind` names a row of the
// module's table of handlers, which does the call's work natively. A call whose arguments all
// pass their rules, by position or by keyword, is answered by the handler; every other call,
// and every call while the fast paths are switched off, goes to the function unchanged, which
// checks the arguments and raises the package's errors. The handler holds no rule of its own.

/// The rule of one argument of a fast call, as the pure-Python package declares it: an exact
/// int within low..high (`integer`), or a number, an exact float or int whose value as a double
/// lies within low..high (so never NaN). Anything else is declined.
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

/// Reads `obj` by `rule` into `out`. False, with no Python error set, when it does not pass.
inline bool readArgument(PyObject* obj, const FastRule& rule, FastArgument& out) {
  if (rule.integer) {
    if (!PyLong_CheckExact(obj)) {
      return false;
    }
    int overflow = 0;
    out.integer = PyLong_AsLongAndOverflow(obj, &overflow);
    return overflow == 0 && static_cast<double>(out.integer) >= rule.low &&
           static_cast<double>(out.integer) <= rule.high;
  }
  if (PyFloat_CheckExact(obj)) {
    out.number = PyFloat_AS_DOUBLE(obj);
  } else if (PyLong_CheckExact(obj)) {
    out.number = PyLong_AsDouble(obj);
    if (out.number == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return false;
    }
  } else {
    return false;
  }
  return out.number >= rule.low && out.number <= rule.high;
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

/// The most arguments a fast call declares.
inline constexpr std::size_t kMaxFastArguments = 4;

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
  if (!matchArguments(args, nargs, kwnames, self->arity, self->names, given)) {
    return {};
  }
  for (std::size_t i = 0; i < self->arity; ++i) {
    if (!readArgument(given[i], self->rules[i], values[i])) {
      return {};
    }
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

inline int fastCallTraverse(PyObject* self, visitproc visit, void* arg) {
  FastCallObject* f = asFastCall(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->function);
  Py_VISIT(f->dict);
  Py_VISIT(f->state.resultType);
  Py_VISIT(f->state.kept);
  return 0;
}

inline int fastCallClear(PyObject* self) {
  FastCallObject* f = asFastCall(self);
  Py_CLEAR(f->function);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->state.resultType);
  Py_CLEAR(f->state.kept);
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
    "an exact int, or an exact float or int, within low..high) is answered natively by the "
    "handler that `kind` names; every other call goes to `function` unchanged, which checks the "
    "arguments and raises the errors. Copies the name, docstring and module of `function`, "
    "which it keeps as `__wrapped__`, and binds as a method like a function does. "
    "`result_type`, a subclass of tuple, is the type of the tuples the handler returns.";

inline constexpr const char* kFastPropertyDoc =
    "FastProperty(kind, fget, result_type=None)\n--\n\n"
    "A read-only property whose value on an instance comes from the native handler that `kind` "
    "names or, when it declines, from `fget(instance)`. Copies the name, docstring and module "
    "of `fget`, which it keeps as `__wrapped__`.";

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

/// Adds `FastCall`, `FastProperty` and `FAST_CALLS` (whether the fast paths are on) to `module`,
/// with `handlers` as the table that their kinds name. One table per extension module; it must
/// outlive the module.
template <std::size_t N>
void addFastCallTypes(py::module_& module, const FastHandler (&handlers)[N]) {
  detail::fastHandlers = handlers;
  detail::fastHandlerCount = N;
  module.attr("FAST_CALLS") = fastCallsEnabled();
  for (const bool property : {false, true}) {
    PyObject* type = detail::makeFastType(module.ptr(), property);
    if (type == nullptr) {
      throw py::error_already_set();
    }
    module.add_object(property ? "FastProperty" : "FastCall",
                      py::reinterpret_steal<py::object>(type));
  }
}

/// Clears the writeable flag of `array` in place.
inline void markReadOnly(py::array& array) {
  py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

/// The conversion of every bound class of this project: pybind11's own, after refusing an
/// instance whose `__init__` has not run with the TypeError of `setUnconstructedError`.
/// Declared per class with LIBTERN_REFUSE_UNCONSTRUCTED, before the class is first used.
template <typename T>
class ConstructedCaster : public py::detail::type_caster_base<T> {
 public:
  bool load(py::handle src, bool convert) {
    if (src && isUnconstructedInstance<T>(src.ptr())) {
      setUnconstructedError(src.ptr());
      throw py::error_already_set();
    }
    return py::detail::type_caster_base<T>::load(src, convert);
  }
};

}  // namespace libtern::python

/// Makes every conversion of the bound class `Type` refuse objects made without `__init__`.
/// Use at global scope, in every translation unit that binds or converts `Type`.
#define LIBTERN_REFUSE_UNCONSTRUCTED(Type)                                        \
  namespace pybind11::detail {                                                    \
  template <>                                                                     \
  class type_caster<Type> : public ::libtern::python::ConstructedCaster<Type> {}; \
  }

/// Defines `PyInit_<name>` for a single-phase extension module (state size -1, no method table,
/// no docstring in the definition): checks the interpreter version, creates the module, sets
/// `__doc__` and runs `populate(module)`. A failure releases the module and raises ImportError.
#define LIBTERN_SINGLE_PHASE_MODULE(name, doc, populate)                                       \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                       \
    PYBIND11_CHECK_PYTHON_VERSION                                                              \
    PYBIND11_ENSURE_INTERNALS_READY                                                            \
    static PyModuleDef definition{};                                                           \
    try {                                                                                      \
      /* create_extension_module hands back a borrowed view of a new reference. */             \
      auto module = ::pybind11::module_::create_extension_module(#name, nullptr, &definition); \
      try {                                                                                    \
        module.attr("__doc__") = doc;                                                          \
        populate(module);                                                                      \
      } catch (...) {                                                                          \
        module.dec_ref();                                                                      \
        throw;                                                                                 \
      }                                                                                        \
      return module.ptr();                                                                     \
    }                                                                                          \
    PYBIND11_CATCH_INIT_EXCEPTIONS                                                             \
    return nullptr;                                                                            \
  }
