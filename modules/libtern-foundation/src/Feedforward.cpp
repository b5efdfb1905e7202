/*
 * Builds the one-line text form of a feedforward record by appending its three values in turn to a
 * single string through the shared number helper.
 */
#include "libtern/foundation/Feedforward.hpp"

#include "libtern/foundation/detail/NumberFormat.hpp"

namespace libtern::foundation {

std::string to_string(const Feedforward& feedforward) {
  using detail::append_number;
  std::string out = "Feedforward(kS=";
  append_number(out, feedforward.kS);
  out += ", kV=";
  append_number(out, feedforward.kV);
  out += ", kA=";
  append_number(out, feedforward.kA);
  out += ')';
  return out;
}

}  // namespace libtern::foundation
