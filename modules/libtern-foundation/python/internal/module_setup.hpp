#pragma once

// Single-phase module set-up: the modules declare a state size of -1 and no method table, which
// PYBIND11_MODULE does not offer; the macro below repeats its version check, internals set-up
// and error translation around a module definition of our own.
// pybind11 is pinned to the exact version this was written and tested against (see
// pyproject.toml and requirements-dev.txt); a new version may change the details below.

#include <pybind11/pybind11.h>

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
