#pragma once

#include <pybind11/pybind11.h>

namespace libtern::hal::python {

/// Registers the `_sim` submodule (mock platform and simulator access for the pure-Python
/// simulator package) on `m`. Compiled into the extension that owns the platform.
void bind_sim(pybind11::module_& m);

}  // namespace libtern::hal::python
