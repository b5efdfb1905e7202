#pragma once

// `FastBinding`: a plain CPython method or function in front of a pybind11 binding, which takes
// every call the fast path declines. It finds the C++ object inside a pybind11 instance through
// `constructedSelf` (unconstructed.hpp).
// pybind11 is pinned to the exact version this was written and tested against (see
// pyproject.toml and requirements-dev.txt); a new version may change the details below.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fast_paths.hpp"

namespace libtern::python {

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

/// Calls `function`, pybind11's binding of a method, with `self` followed by the arguments of
/// a METH_FASTCALL | METH_KEYWORDS call.
inline PyObject* callMethod(PyObject* function, PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  const auto count =
      static_cast<std::size_t>(nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0) + 1);
  // A declined call of a method with a few arguments allocates nothing.
  constexpr std::size_t kOnStack = 8;
  PyObject* onStack[kOnStack];
  std::vector<PyObject*> onHeap(count > kOnStack ? count : 0);
  PyObject** all = count > kOnStack ? onHeap.data() : onStack;
  all[0] = self;
  for (std::size_t i = 1; i < count; ++i) {
    all[i] = args[i - 1];
  }
  return PyObject_Vectorcall(function, all, static_cast<std::size_t>(nargs + 1), kwnames);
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

}  // namespace libtern::python
