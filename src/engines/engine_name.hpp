// The names of the arithmetic engines, apart from the engines themselves: the command line
// needs the names without the kernels and GMP behind them. Each has its entry in
// engines/engine_table.cpp, which spells it.
#pragma once

#include <optional>
#include <string_view>

namespace dmcheck {

enum class engine_name { automatic, reference, scalar, avx2, ifma, opencl };

// Defined in engine_table.cpp.
std::optional<engine_name> parse_engine_name(std::string_view text);
const char* to_string(engine_name engine);

}  // namespace dmcheck
