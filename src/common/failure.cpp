#include "common/failure.hpp"

#include <cstring>

namespace dmcheck {

std::string system_reason(int error_number) {
  return std::strerror(error_number);
}

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case 1:
      return "SIGHUP";
    case 2:
      return "SIGINT";
    case 15:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

}  // namespace dmcheck
