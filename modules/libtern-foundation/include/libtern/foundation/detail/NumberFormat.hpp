#pragma once

#include <string>

namespace libtern::foundation::detail {

/// Appends `value` to `out` as a default-configured std::ostream writes a double: general
/// format, six significant digits, trailing zeros removed ("1", "0.01", "2e+06", "-nan").
void append_number(std::string& out, double value);

/// `value` in the format of append_number.
std::string format_number(double value);

}  // namespace libtern::foundation::detail
