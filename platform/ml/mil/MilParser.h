#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/ml/mil/MilProgram.h"

namespace velto::platform::ml::mil {

// A program text that cannot be read; the message starts with "line L, column C: ".
class MilParseError : public std::runtime_error {
public:
    MilParseError(int line, int column, const std::string& message);
    int line;
    int column;
};

// Reads the text of "model.mil" into a program. Untrusted text: nesting is bounded
// (maxNesting), every literal holds exactly the elements its type declares, and nothing is
// allocated beyond what the text itself spells out.
class MilParser {
public:
    static constexpr int maxNesting = 64;
    static constexpr int maxRank = 32;

    static Program parse(std::string_view text);
};

}  // namespace velto::platform::ml::mil
