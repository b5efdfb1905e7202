// Placeholder until this registration step lands.
#include "bindings.hpp"

namespace libtern::sensors::ir::python {

void bind_sensors(py::module_&) {}

}  // namespace libtern::sensors::ir::python
