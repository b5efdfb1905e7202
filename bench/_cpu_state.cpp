// Test and benchmark helper: whether the calling thread's vector registers have their upper
// halves in use. Native code that leaves them in use makes every later SSE instruction without
// the VEX prefix in the thread (the interpreter's float code, the C maths library) slower.
#include <pybind11/pybind11.h>

#include "../modules/libtern-sensor-ir/src/Clustering.hpp"

PYBIND11_MODULE(_cpu_state, m) {
  namespace detail = libtern::sensors::ir::detail;
  m.doc() = "The calling thread's vector register state, for tests and benchmarks";
  m.def("supported", &detail::vectorStateReadable,
        "Whether this processor reports which register state is in use");
  m.def("upper_halves_in_use", &detail::vectorUpperHalvesInUse,
        "Whether the upper halves of the 256-bit registers are in use (False when unsupported)");
}
