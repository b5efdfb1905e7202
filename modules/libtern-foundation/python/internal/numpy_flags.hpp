#pragma once

// Read-only numpy views: clearing an array's writeable flag without a Python attribute call.
// pybind11 is pinned to the exact version this was written and tested against (see
// pyproject.toml and requirements-dev.txt); a new version may change the details below.

#include <pybind11/numpy.h>

namespace libtern::python {

namespace py = pybind11;

/// Clears the writeable flag of `array` in place.
inline void markReadOnly(py::array& array) {
  py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

}  // namespace libtern::python
