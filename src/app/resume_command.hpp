// The commands that a stopped run prints for going on where it stopped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/options.hpp"

namespace dmcheck {

// The program in a printed command: the path it was started by when that holds a '/'
// (build/dmcheck), since a shell would not find it by name; else dmcheck.
std::string program_word(const options& opts);

// The command that checks a list from standard input with this run's options.
std::string list_stdin_command(const options& opts);

// What a search needs to say how to go on from k.
struct search_resume {
  std::uint64_t sieve_limit;
  k_bound k_end;            // of the range searched, a part's own
  bool checkpointed;        // the checkpoint holds the progress
  std::string_view user{};  // searched for, from --user or the environment ("": none)
};

// " --user NAME" for a user that came from the environment (DMCHECK_USER) rather than the
// command line, else "": a checkpoint's witnesses are selected for its user, and a resume in
// another environment must not search for another.
std::string user_from_environment_words(const options& opts, std::string_view user);

// The command that searches the rest of the range from k on, with the same settings.
std::string search_resume_command(const options& opts, const search_resume& resume,
                                  std::uint64_t k);

}  // namespace dmcheck
