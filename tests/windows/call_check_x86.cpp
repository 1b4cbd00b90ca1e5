// checked_call for 32-bit Windows: stdcall, where the callee takes its
// argument words off the stack and keeps ebx, esi, edi and ebp.
#include "call_check.h"
#include "check_line.h"

#include <cstdio>

namespace {

// The assembly below fills this by fixed offsets (0, 4, 8, 12), so the order and size of the
// fields must match its stores.
struct CallReport {
    // Expected esp minus actual esp after the call: 0 when the callee popped its arguments,
    // positive when words remain, negative when it popped too many.
    std::int32_t left_on_stack;
    std::uint32_t ebx, esi, edi;
};
// The assembly loads these same values as literals before the call; change both together, or every
// call reads as broken.
constexpr std::uint32_t EBX_PATTERN = 0x5a5a5a5a;
constexpr std::uint32_t ESI_PATTERN = 0x3c3c3c3c;
constexpr std::uint32_t EDI_PATTERN = 0x69696969;

}  // namespace

// Pushes count words (words[0] last, so it is the first argument), calls fn
// and measures the stack against where it was before the pushes.
extern "C" std::uint32_t stack_checked_call(const void *fn, const std::uint32_t *words,
                                            std::uint32_t count, CallReport *report);
// Arguments are pushed from the last index down, and a count of zero pushes none. Both the
// expected esp and the final reset come from ebp, so the saved registers pop correctly even when
// the callee leaves its arguments behind.
asm(R"(
    .text
    .globl _stack_checked_call
_stack_checked_call:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  16(%ebp), %ecx
    movl  12(%ebp), %edx
1:  testl %ecx, %ecx
    jz    2f
    decl  %ecx
    pushl (%edx,%ecx,4)
    jmp   1b
2:  movl  $0x5a5a5a5a, %ebx
    movl  $0x3c3c3c3c, %esi
    movl  $0x69696969, %edi
    call  *8(%ebp)
    leal  -12(%ebp), %ecx
    subl  %esp, %ecx
    movl  20(%ebp), %edx
    movl  %ecx, (%edx)
    movl  %ebx, 4(%edx)
    movl  %esi, 8(%edx)
    movl  %edi, 12(%edx)
    leal  -12(%ebp), %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
)");

namespace {

std::string describe(const CallReport &report)
{
    if (report.left_on_stack == 0 && report.ebx == EBX_PATTERN && report.esi == ESI_PATTERN &&
        report.edi == EDI_PATTERN) {
        // Empty means the convention was kept; callers test for exactly that.
        return "";
    }
    char text[120];
    std::snprintf(text, sizeof text, "left %d bytes on the stack (ebx %08x esi %08x edi %08x)",
                  static_cast<int>(report.left_on_stack), report.ebx, report.esi, report.edi);
    return text;
}

// Pops its own 8 argument bytes on return.
std::int32_t __stdcall stdcall_probe(std::int32_t a, std::int32_t b)
{
    return a - b;
}
// Leaves its arguments for the caller to remove, which is the breach the checker must notice.
std::int32_t __cdecl cdecl_probe(std::int32_t a, std::int32_t b)
{
    return a - b;
}

int check(bool ok, const char *what, const std::string &detail)
{
    return check_line(ok, what + detail) ? 0 : 1;
}

}  // namespace

namespace host {

CallOutcome checked_call(const void *fn, const Word *words, std::size_t count)
{
    CallReport report{};
    const Word result = stack_checked_call(fn, words, static_cast<std::uint32_t>(count), &report);
    return CallOutcome{result, describe(report)};
}

Word int_word(std::int32_t value)
{
    // A word is 32 bits here, so no upper half exists to fill; -1 becomes 0xffffffff.
    return static_cast<std::uint32_t>(value);
}

int check_the_checker()
{
    // 7 - 5 gives 2, while swapped arguments would give -2. The zeros make up the four entries
    // checked_call asks for.
    const Word words[] = {7, 5, 0, 0};
    const CallOutcome kept = checked_call(reinterpret_cast<const void *>(&stdcall_probe), words, 2);
    int failures = check(kept.result == 2 && kept.broken.empty(),
                         "a stdcall function of 8 argument bytes balances", kept.broken);
    const CallOutcome broken = checked_call(reinterpret_cast<const void *>(&cdecl_probe), words, 2);
    // Two unpopped words of 4 bytes make the 8.
    failures += check(broken.broken.find("left 8 bytes") != std::string::npos,
                      "a cdecl function is caught: ", broken.broken);
    return failures;
}

}  // namespace host
