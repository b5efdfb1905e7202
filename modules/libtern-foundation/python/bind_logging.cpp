// Placeholder: the logging interface is bound here.
#include "bindings.hpp"

namespace libtern::foundation::python {

void bind_logging(py::module_&) {}

}  // namespace libtern::foundation::python
