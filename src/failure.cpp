/*
 * Turns an errno value into message text.
 */
#include "failure.hpp"

#include <cstring>

namespace dmcheck {

std::string system_reason(int error_number) {
  // Returned as a copy: later strerror calls may overwrite its buffer.
  return std::strerror(error_number);
}

}  // namespace dmcheck
