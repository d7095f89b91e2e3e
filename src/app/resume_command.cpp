#include "app/resume_command.hpp"

#include "common/shell_quote.hpp"
#include "sieve/sieve.hpp"

namespace dmcheck {

std::string program_word(const options& opts) {
  if (opts.program.find('/') == std::string::npos) return "dmcheck";
  return shell_quoted(opts.program);
}

std::string list_stdin_command(const options& opts) {
  std::string command = program_word(opts);
  for (const std::string& word : opts.option_words) command += ' ' + shell_quoted(word);
  return command + " -";
}

std::string user_from_environment_words(const options& opts, std::string_view user) {
  if (opts.range.user || user.empty()) return "";
  return " --user " + shell_quoted(user);
}

std::string search_resume_command(const options& opts, const search_resume& resume,
                                  std::uint64_t k) {
  std::string command = program_word(opts);
  if (resume.checkpointed) {
    // The checkpoint carries the progress: the same command goes on from it.
    for (const std::string& argument : opts.arguments) command += ' ' + shell_quoted(argument);
    return command + user_from_environment_words(opts, resume.user);
  }
  // The rest of the range, which a part's --part would cut again, and no checkpoint options
  // where the first run kept none.
  command += " search " + std::to_string(opts.range.n) + " " + std::to_string(k) + " " +
             to_decimal(resume.k_end) + " --sieve-limit " + std::to_string(resume.sieve_limit);
  if (opts.threads) command += " -t " + std::to_string(*opts.threads);
  if (opts.engine != engine_name::automatic) {
    command += std::string(" --engine ") + to_string(opts.engine);
  }
  if (opts.device) command += " --device " + std::to_string(*opts.device);
  if (opts.quiet) command += " -q";
  if (opts.range.print_candidates) command += " --print-candidates";
  if (opts.range.no_checkpoint) command += " --no-checkpoint";
  if (opts.progress) command += *opts.progress ? " --progress" : " --no-progress";
  // The names as given; the computer taken from the environment comes from it again, the
  // user not: the record of the rest is bound to its user, who is this run's.
  if (opts.range.user) command += " --user " + shell_quoted(*opts.range.user);
  command += user_from_environment_words(opts, resume.user);
  if (opts.range.computer) command += " --computer " + shell_quoted(*opts.range.computer);
  return command;
}

}  // namespace dmcheck
