// What every fuzz target does around its inputs: switches read from the
// environment, and the counts of what its inputs reached, printed at exit
// for scripts/fuzz.sh to show that a run got past the first refusals.
#ifndef PELORIN_FUZZ_FUZZ_RUN_H
#define PELORIN_FUZZ_FUZZ_RUN_H

namespace fuzz_run {

// Whether the environment variable name is set to "1".
bool flag(const char *name);

// With PELORIN_FUZZ_STATS=1, prints "reached: NAME: COUNT" for each of the
// count names and their counters when the process exits, if it ran an
// input: in -fork mode the parent runs none, and its children print into
// libFuzzer's job logs. Both arrays must outlive the process's exit.
void print_reached_at_exit(const char *const *names, const unsigned long *counts, int count);

// One more input run by this process.
void count_input();

}  // namespace fuzz_run

#endif
