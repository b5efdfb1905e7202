// Placeholder: control primitives are bound here.
#include "bindings.hpp"

namespace libtern::foundation::python {

void bind_pid(py::module_&) {}
void bind_feedforward(py::module_&) {}
void bind_geometry(py::module_&) {}
void bind_speed_mode(py::module_&) {}
void bind_transport(py::module_&) {}

}  // namespace libtern::foundation::python
