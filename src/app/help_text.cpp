// The help texts and usage lines; docs/dmcheck.1 says the same at length (tests/manpage_test.sh
// checks that it documents every option these list).
#include "app/help_text.hpp"

#include <iterator>
#include <string>

#include "engines/engine_table.hpp"

namespace dmcheck {
namespace {

// The texts are this many columns wide at most.
constexpr std::size_t help_width = 90;

// The --engine line: head, then "arithmetic: " and the table's engines in the given style,
// then tail, wrapped at spaces under the column where the text begins.
std::string engine_option(const std::string& head, choice_style style, const char* tail = "") {
  const std::string text = "arithmetic: " + engine_choices(style) + tail;
  std::string out = head;
  std::size_t column = head.size();
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    const std::size_t word = end - begin;
    if (column > head.size() && column + 1 + word > help_width) {
      out += '\n';
      out.append(head.size(), ' ');
      column = head.size();
    } else if (column > head.size()) {
      out += ' ';
      ++column;
    }
    out.append(text, begin, word);
    column += word;
    begin = end + 1;
  }
  return out + "\n";
}

const char* search_help_text() {
  static const std::string text =
      R"(Usage: dmcheck search N KMIN KMAX [OPTIONS]
       dmcheck search N --bits B1 B2 [OPTIONS]
Searches 2^(2^N-1)-1 for factors q = 2*k*(2^N-1)+1 with KMIN <= k < KMAX: every k that
survives an exact sieve by the primes up to the sieve limit is tested, every find printed
and appended to dm_factors.txt, and a complete range recorded in dm_results.jsonl.
Numbers: decimal, AeB (5460e9), 2^B or A*2^B; KMAX up to 2^64; N from 2 to 4294967295.

Options:
  -t, --threads N       search with N threads (default: every CPU this process may use)
  -q, --quiet           print no header
)" + engine_option("      --engine NAME     ", choice_style::with_default) +
      R"(      --device N        with --engine opencl: the OpenCL device of that index, as dmcheck
                        devices lists them (default: the first GPU, else the first device)
      --sieve-limit P   sieve with the primes up to P (default: the measured best for N)
      --bits B1 B2      search the q with 2^B1 <= q < 2^B2 instead of KMIN KMAX: the
                        range of k they make (B2 up to N+64, where k reaches 2^64)
      --part I/N        search only the I-th of N consecutive sub-ranges of the range
      --print-candidates  write the sieve's survivors as a candidate list and test nothing
      --checkpoint FILE   keep the search's progress in FILE (default:
                          dm_search_N_KMIN_KMAX.ckp, naming a part's own sub-range); the
                          same command run again resumes from it
      --no-checkpoint     keep no checkpoint
      --checkpoint-interval S  save the checkpoint at least every S seconds (default 60)
      --user NAME       name the user in the result record, whose witnesses are selected
                        for that user (default: $DMCHECK_USER, else none; "" names none)
      --computer NAME   name the computer in the result record (default:
                        $DMCHECK_COMPUTER, else the host name; "" names none)
      --progress, --no-progress  live status on standard error (default: on when standard
                        error is a terminal, unless a candidate list is printed there too)
  -h, --help            show this help and exit

Exit status: 0 the range was searched and every find and the result recorded; 1 a file or
stream failed or a record could not be saved; 2 usage error; 128+N interrupted by signal N
(standard error says how to go on).
)";
  return text.c_str();
}

const char* coverage_help_text() {
  return R"(Usage: dmcheck coverage N KMIN KMAX FILE... [--svg MAP [--scale linear|log]] [--max-seconds S]
Reads the result records of searches (dm_results.jsonl files, "-": standard input) and
checks that those of exponent N cover KMIN <= k < KMAX exactly once: prints every gap,
overlap (naming its first five records) and harmless duplicate record (with the user and
computer of the records named), every line that is not a record, the factors, the
candidates (and each user's), a note for records without witnesses, and as the last line
"covered: ..." or "NOT covered: ...". Every factor is confirmed with the reference engine,
a line longer than 1 MiB is not a record, and a file given twice is read once.
Numbers: decimal, AeB (5460e9), 2^B or A*2^B; KMAX up to 2^64. A record whose factors
would take more than S seconds or 1 GiB of memory to confirm is "too costly to confirm"
and does not count.

Options:
      --svg MAP         also draw the coverage as an SVG picture in the file MAP
      --scale SCALE     the map's axis: linear (the default: every k as wide, so a gap
                        looks its size) or log (of k + 1, for ranges over decades)
      --max-seconds S   the most a record's confirmation may be estimated to take, whole
                        seconds (default 10)
  -h, --help            show this help and exit

Exit status: 0 the range is covered exactly once; 1 gaps or overlaps, or a file could not
be read or the map written; 2 usage error; 4 a line that is not a result record, or a
record too costly to confirm.
)";
}

const char* verify_help_text() {
  return R"(Usage: dmcheck verify FILE... [--max-seconds S]
Reads the result records of searches (dm_results.jsonl files, "-": standard input) and
checks each one in about a second without searching again, trusting nothing in it: every
witness lies in the range, survives the record's sieve and has the x recomputed from the
definition; every factor is confirmed with the reference engine; the candidate count is
the one the range holds (counted by the sieve up to 2^27 k, estimated beyond); and the
number of witnesses is what that many candidates give (a binomial test at 1e-4).
Prints "verified: ..." or "FAILED: ..." for each record, every line that is not a record,
and a verdict as the last line. A record without witnesses is unverifiable. A record
estimated to take more than S seconds, or more than 1 GiB of memory, is "too costly to
verify" and refused unchecked.

Options:
      --max-seconds S   the most a record's check may be estimated to take, whole seconds
                        (default 10: a record of a default search at n <= 1285 is under 3)
  -h, --help            show this help and exit

Exit status: 0 every record verified; 1 a record failed or a file could not be read;
2 usage error; 4 a line that is not a result record, or a record too costly to verify.
)";
}

const char* work_help_text() {
  static const std::string text =
      R"(Usage: dmcheck work FILE [OPTIONS]
Runs the assignments of the work file FILE one after another, each as dmcheck search runs
it, with its checkpoint, its finds in dm_factors.txt and its record in dm_results.jsonl,
and removes each assignment's line from FILE once its record is written. A line is
  MMFactor=N,B1,B2                      the q with 2^B1 <= q < 2^B2 (as search --bits)
  search N KMIN KMAX [--sieve-limit P]  as the search command takes them
or blank, or a comment starting with '#' (kept). Every line is checked before any work.
FILE is locked (by FILE.lock beside it) while a worker runs it; lines may be added to it
meanwhile. Stopped (SIGINT, SIGTERM, SIGHUP) or killed, the same command goes on where it
stopped.

Options:
  -t, --threads N       search with N threads (default: every CPU this process may use)
  -q, --quiet           print no headers
)" + engine_option("      --engine NAME     ", choice_style::with_default) +
      R"(      --device N        with --engine opencl: the OpenCL device of that index, as dmcheck
                        devices lists them (default: the first GPU, else the first device)
      --user NAME       name the user in every record, its witnesses selected for that
                        user (default: $DMCHECK_USER, else none)
      --computer NAME   name the computer in every record (default: $DMCHECK_COMPUTER,
                        else the host name)
      --progress, --no-progress  live status on standard error (default: on when standard
                        error is a terminal)
  -h, --help            show this help and exit

Exit status: 0 no assignment left; 1 a file failed, a record could not be saved, or FILE
is in use by another worker; 2 usage error; 4 a line that is not an assignment; 128+N
interrupted by signal N (standard error says how to go on).
)";
  return text.c_str();
}

const char* devices_help_text() {
  return R"(Usage: dmcheck devices
Lists every OpenCL platform's devices, each with its index (the device number that a list,
search or work run of the opencl engine takes), type (GPU, CPU, accelerator), name,
platform, driver version, compute units and memory, and marks the one such a run takes by
default: the first GPU, else the first device.
The OpenCL loader (libOpenCL.so.1) is opened when the list is made: without it, or without
any platform, the command says what to install.

Options:
  -h, --help            show this help and exit

Exit status: 0 at least one device listed; 1 no loader, no platform or no device; 2 usage
error.
)";
}

const char* list_help_text() {
  static const std::string text =
      R"(Usage: dmcheck [OPTIONS] LIST
       dmcheck search N KMIN KMAX [OPTIONS]   (see dmcheck search --help)
       dmcheck coverage N KMIN KMAX FILE...   (see dmcheck coverage --help)
       dmcheck verify FILE...                 (see dmcheck verify --help)
       dmcheck work FILE [OPTIONS]            (see dmcheck work --help)
       dmcheck devices                        (see dmcheck devices --help)
Checks each term q = 2*k*(2^n-1)+1 of the candidate list LIST ("-": standard input) for
dividing the double Mersenne number 2^(2^n-1)-1, prints every find and appends it to
dm_factors.txt in the working directory.

Options:
  -t, --threads N     test with N threads (default: every CPU this process may use)
  -q, --quiet         print no "testing k" progress lines
)" +
      engine_option("      --engine NAME   ", choice_style::with_notes,
                    "; see --version for this CPU's engines") +
      R"(      --device N      with --engine opencl: the OpenCL device of that index (dmcheck
                      devices lists them; default: the first GPU, else the first device)
      --progress      live status on standard error (default: on when standard error is a
                      terminal and either standard output is not or --quiet is given)
      --no-progress   no live status
      --self-test     check every engine this CPU can run against the reference and exit
      --seed N        with --self-test: the seed of its random sieve range (default: the
                      clock), as its output names it, to repeat a run
  -h, --help          show this help and exit
  -V, --version       show the version and this CPU's engines and exit
  --                  end of options

Exit status: 0 the whole list was checked and every find logged; 1 a file or stream failed
or a find could not be logged; 2 usage error; 4 a malformed line or mixed exponents;
128+N interrupted by signal N (standard error says how to resume).
)";
  return text.c_str();
}

// Every command once, in the order of the enum: its --help text, and the usage lines printed
// after a usage error.
struct command_texts {
  command c;
  const char* (*help)();
  const char* usage;
};

constexpr command_texts texts[] = {
    {command::list, list_help_text,
     "usage: dmcheck [OPTIONS] LIST\nTry 'dmcheck --help' for more information.\n"},
    {command::search, search_help_text,
     "usage: dmcheck search N KMIN KMAX [OPTIONS]\nTry 'dmcheck search --help' for more "
     "information.\n"},
    {command::coverage, coverage_help_text,
     "usage: dmcheck coverage N KMIN KMAX FILE...\nTry 'dmcheck coverage --help' for more "
     "information.\n"},
    {command::verify, verify_help_text,
     "usage: dmcheck verify FILE...\nTry 'dmcheck verify --help' for more information.\n"},
    {command::work, work_help_text,
     "usage: dmcheck work FILE [OPTIONS]\nTry 'dmcheck work --help' for more information.\n"},
    {command::devices, devices_help_text,
     "usage: dmcheck devices\nTry 'dmcheck devices --help' for more information.\n"},
};

constexpr bool in_command_order() {
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (texts[i].c != static_cast<command>(i)) return false;
  }
  return std::size(texts) == static_cast<std::size_t>(command::devices) + 1;
}
static_assert(in_command_order(), "one row for each command, in the enum's order");

const command_texts& texts_of(command c) {
  return texts[static_cast<std::size_t>(c)];
}

}  // namespace

const char* every_usage() {
  return "usage: dmcheck [OPTIONS] LIST\n"
         "       dmcheck search N KMIN KMAX [OPTIONS]\n"
         "       dmcheck search N --bits B1 B2 [OPTIONS]\n"
         "       dmcheck work FILE [OPTIONS]\n"
         "       dmcheck coverage N KMIN KMAX FILE... [--svg MAP]\n"
         "       dmcheck verify FILE...\n"
         "       dmcheck devices\n"
         "Try 'dmcheck --help' for more information, 'dmcheck MODE --help' for a mode's.\n";
}

const char* help_text_of(command c) {
  return texts_of(c).help();
}

const char* usage_of(command c) {
  return texts_of(c).usage;
}

}  // namespace dmcheck
