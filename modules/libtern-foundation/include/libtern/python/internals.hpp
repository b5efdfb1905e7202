#pragma once

// Every place where this project's bindings reach past pybind11's documented interface, kept
// in this one header. pybind11 is pinned to the major version these were written and tested
// against (3.x, see pyproject.toml and requirements-dev.txt); a new major version may change
// any of the details below, and this file is where to look first.
//
// Why each one is needed:
//  - Single-phase module set-up: the modules declare a state size of -1 and no method table,
//    which PYBIND11_MODULE does not offer; the macro below repeats its version check, internals
//    set-up and error translation around a module definition of our own.
//  - Fast methods: the calls made once per control step (sensor reads, PID updates, dropped log
//    lines) are plain CPython methods, because pybind11's general dispatcher (overload
//    resolution, argument vectors, keyword matching) costs several times the work they do.
//    They find the C++ object inside a pybind11 instance and translate C++ exceptions the way
//    pybind11 does, both through its internal API.
//  - Objects made by `Cls.__new__(Cls)` without `__init__` have storage but no constructed C++
//    object. pybind11 would hand that storage to any bound member, so every bound class gets
//    a caster that looks at the instance's holder flag first and refuses such an object.
//  - Read-only numpy views: clearing an array's writeable flag without a Python attribute call.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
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
  explicit ArgumentNames(const std::array<const char*, N>& names) : text(names) {
    for (std::size_t i = 0; i < N; ++i) {
      interned[i] = PyUnicode_InternFromString(text[i]);  // kept until the process ends
    }
  }

  std::array<const char*, N> text;
  std::array<PyObject*, N> interned{};
};

/// Matches the arguments of a METH_FASTCALL | METH_KEYWORDS call with the parameters `names`,
/// by position or by keyword, into `out`. False when the call does not pass exactly those
/// parameters (too many or too few, an unknown or repeated keyword): the caller then hands the
/// call to pybind11's binding of the same function, which raises pybind11's usual error.
template <std::size_t N>
bool matchArguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const ArgumentNames<N>& names, PyObject* (&out)[N]) {
  if (nargs > static_cast<Py_ssize_t>(N)) {
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  }
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      std::size_t slot = 0;
      while (slot < N && key != names.interned[slot]) {
        ++slot;
      }
      for (std::size_t i = 0; slot == N && i < N; ++i) {
        if (PyUnicode_EqualToUTF8(key, names.text[i]) != 0) {
          slot = i;
        }
      }
      if (slot == N || out[slot] != nullptr) {
        return false;
      }
      out[slot] = args[nargs + k];
    }
  }
  for (PyObject* arg : out) {
    if (arg == nullptr) {
      return false;
    }
  }
  return true;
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
