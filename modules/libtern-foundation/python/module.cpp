#include "bindings.hpp"
#include "internal/module_setup.hpp"

namespace {

void populate(pybind11::module_& m) {
  using namespace libtern::foundation::python;
  // Defaults are converted at registration, so each record precedes the classes that use it.
  bind_pid(m);
  bind_logging(m);
  bind_feedforward(m);
  bind_geometry(m);
  bind_speed_mode(m);
  bind_transport(m);
  bind_drive(m);
}

}  // namespace

LIBTERN_SINGLE_PHASE_MODULE(foundation, "Python bindings for libtern-foundation", populate)
