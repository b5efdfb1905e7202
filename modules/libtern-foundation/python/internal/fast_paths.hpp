#pragma once

// What every fast path shares: the switch that turns them all off, the matching of a vectorcall's
// arguments with declared parameter names, and pybind11's translation of C++ exceptions.
//
// The calls made once per control step (sensor reads, PID updates, dropped log lines) are plain
// CPython methods, because pybind11's general dispatcher (overload resolution, argument vectors,
// keyword matching) costs several times the work they do. They translate C++ exceptions the way
// pybind11 does, through its internal API.
// pybind11 is pinned to the exact version this was written and tested against (see
// pyproject.toml and requirements-dev.txt); a new version may change the details below.

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string_view>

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

}  // namespace libtern::python
