#pragma once

#include <Python.h>

namespace libtern::hal::python {

/// Replaces the hot functions of `sim`, the `_sim` module, with plain CPython functions that
/// answer plain in-range arguments themselves and hand every other call to the binding they
/// replace; adds `FastCall` and `set_owner`. Returns -1 with a Python error set on failure.
int addFastCalls(PyObject* sim);

/// Forgets the handle registered with `set_owner`: called whenever the platform's simulation
/// is replaced or detached, so a handle's fast calls never reach another simulation.
void clearFastOwner();

}  // namespace libtern::hal::python
