#pragma once

#include <string>

namespace sonaro {

// The shortest decimal text that reads back as the same number, in the style of the package's
// log lines: "0.0", "1.5", "1e-05", "1e+16", "nan", "inf".
std::string numberText(double value);
std::string numberText(float value);

// printf-style fixed formatting ("%.2f" and friends).
std::string fixedText(double value, int decimals);

}  // namespace sonaro
