#pragma once

#include <pybind11/pybind11.h>

namespace libtern::hal::python {

/// Adds `FastCall`, `FastProperty` and `FAST_CALLS` (see internal/fast_call.hpp) with the
/// handlers of ternsim's hot calls, and `set_owner`, to `sim`, the `_sim` module.
void addFastCalls(pybind11::module_& sim);

/// Forgets the handle registered with `set_owner`: called whenever the platform's simulation
/// is replaced or detached, so a handle's fast calls never reach another simulation.
void clearFastOwner();

}  // namespace libtern::hal::python
