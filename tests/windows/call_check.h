// How the terminal stand-in calls an export: the argument words go in the
// way the platform's one convention for DLL calls puts them (stdcall on
// 32-bit Windows, the x64 convention on 64-bit), from assembly, so that no
// compiler can tidy up behind a callee that breaks it; afterwards the
// stack and the registers a caller relies on are checked.
#ifndef PELORIN_TESTS_WINDOWS_CALL_CHECK_H
#define PELORIN_TESTS_WINDOWS_CALL_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// One argument or result as it travels: a machine word.
using Word = std::uintptr_t;

struct CallOutcome {
    Word result;
    // What the callee left wrong, in words; empty when it kept the convention.
    std::string broken;
};

// Calls fn with count argument words (at most 8). words must hold at least
// four entries: x64 loads four registers whatever the count.
CallOutcome checked_call(const void *fn, const Word *words, std::size_t count);

// The word of an int argument. On x64 its upper half holds junk, as a
// caller that declared the argument int is free to leave there.
Word int_word(std::int32_t value);

// Proves on probes of its own that checked_call sees a broken convention;
// prints PASS or FAIL lines and returns the number of failures.
int check_the_checker();

}  // namespace host

#endif
