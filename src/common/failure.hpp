// The one error type of the program: main turns it into "dmcheck: <what>" and the status.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace dmcheck {

enum exit_status : int {
  exit_complete = 0,
  exit_failure = 1,  // a file or stream failed; the run's results cannot be trusted whole
  exit_usage = 2,
  exit_bad_input = 4,
};

class failure : public std::runtime_error {
 public:
  // usage: for a usage error, the usage lines to print after the message (empty: those of
  // the mode being run).
  failure(int status, const std::string& what, std::string usage = {})
      : std::runtime_error(what), status_(status), usage_(std::move(usage)) {}
  int status() const { return status_; }
  const std::string& usage() const { return usage_; }

 private:
  int status_;
  std::string usage_;
};

// The system's reason for errno value error_number, as strerror words it.
std::string system_reason(int error_number);

// The name of a stop signal (SIGHUP, SIGINT, SIGTERM) for the message of an interrupted run.
const char* signal_name(int signal_number);

}  // namespace dmcheck
