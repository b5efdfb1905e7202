#include "libtern/foundation/detail/NumberFormat.hpp"

#include <charconv>

namespace libtern::foundation::detail {

void append_number(std::string& out, double value) {
  // to_chars with an explicit precision is specified as printf("%.6g") in the C locale, which is
  // what std::num_put does for a default stream, without the stream's allocation and locale.
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  out.append(buffer, result.ptr);
}

std::string format_number(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

}  // namespace libtern::foundation::detail
