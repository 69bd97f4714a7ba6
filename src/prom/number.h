#pragma once
#include <string>

namespace prom {

// A sample value as the text format writes it: the shortest digits that read
// back to the same double, plain while the decimal exponent is from -4 to 5
// ("25", "123456", "0.001"), else in exponent form ("1e+06", "1e-05");
// "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& out, double v);

}  // namespace prom
