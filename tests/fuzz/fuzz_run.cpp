#include "fuzz_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz_run {

namespace {

const char *const *reached_names;
const unsigned long *reached_counts;
int reached_count;
unsigned long inputs_run;

void print_reached()
{
    if (inputs_run == 0) {
        return;
    }
    for (int i = 0; i < reached_count; ++i) {
        std::fprintf(stderr, "reached: %s: %lu\n", reached_names[i], reached_counts[i]);
    }
}

}  // namespace

bool flag(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void print_reached_at_exit(const char *const *names, const unsigned long *counts, int count)
{
    if (!flag("PELORIN_FUZZ_STATS")) {
        return;
    }
    reached_names = names;
    reached_counts = counts;
    reached_count = count;
    std::atexit(print_reached);
}

void count_input()
{
    ++inputs_run;
}

}  // namespace fuzz_run
