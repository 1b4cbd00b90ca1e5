// checked_call for 64-bit Windows: the x64 convention, where the first four
// argument words go in rcx, rdx, r8 and r9, the rest on the stack above 32
// bytes of shadow space, and the callee keeps rsp, rbx, rbp, rsi, rdi and
// r12 to r15.
#include "call_check.h"
#include "check_line.h"

#include <cstdio>

namespace {

struct CallReport {
    std::int64_t moved_stack;
    std::uint64_t kept[7];  // rbx, rsi, rdi, r12, r13, r14, r15 after the call
};
constexpr const char *KEPT_NAMES[7] = {"rbx", "rsi", "rdi", "r12", "r13", "r14", "r15"};
constexpr std::uint64_t KEPT_PATTERNS[7] = {
    0x5a5a5a5a5a5a5a5a, 0x3c3c3c3c3c3c3c3c, 0x6969696969696969, 0x1212121212121212,
    0x1313131313131313, 0x1414141414141414, 0x1515151515151515};

}  // namespace

// Frame: rbp, seven saved registers, the report pointer, then 96 bytes of
// shadow space and room for eight stack arguments; rsp stays 16-aligned at
// the call, as the convention wants.
extern "C" std::uint64_t x64_checked_call(const void *fn, const std::uint64_t *words,
                                          std::uint64_t count, CallReport *report);
// Breaks the convention on purpose: rbx comes back zero.
extern "C" std::int64_t x64_clobbers_rbx(std::int64_t a);
asm(R"(
    .text
    .globl x64_checked_call
x64_checked_call:
    pushq %rbp
    movq  %rsp, %rbp
    pushq %rbx
    pushq %rsi
    pushq %rdi
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq %r9
    subq  $96, %rsp
    movq  %rcx, %rax
    movq  %rdx, %r10
    movq  %r8, %r11
    movq  $4, %rcx
1:  cmpq  %r11, %rcx
    jae   2f
    movq  (%r10,%rcx,8), %rdx
    movq  %rdx, (%rsp,%rcx,8)
    incq  %rcx
    jmp   1b
2:  movq  (%r10), %rcx
    movq  8(%r10), %rdx
    movq  16(%r10), %r8
    movq  24(%r10), %r9
    movabsq $0x5a5a5a5a5a5a5a5a, %rbx
    movabsq $0x3c3c3c3c3c3c3c3c, %rsi
    movabsq $0x6969696969696969, %rdi
    movabsq $0x1212121212121212, %r12
    movabsq $0x1313131313131313, %r13
    movabsq $0x1414141414141414, %r14
    movabsq $0x1515151515151515, %r15
    call  *%rax
    movq  -64(%rbp), %r10
    leaq  -160(%rbp), %r11
    subq  %rsp, %r11
    movq  %r11, (%r10)
    movq  %rbx, 8(%r10)
    movq  %rsi, 16(%r10)
    movq  %rdi, 24(%r10)
    movq  %r12, 32(%r10)
    movq  %r13, 40(%r10)
    movq  %r14, 48(%r10)
    movq  %r15, 56(%r10)
    leaq  -56(%rbp), %rsp
    popq  %r15
    popq  %r14
    popq  %r13
    popq  %r12
    popq  %rdi
    popq  %rsi
    popq  %rbx
    popq  %rbp
    ret

    .globl x64_clobbers_rbx
x64_clobbers_rbx:
    movq  %rcx, %rax
    xorl  %ebx, %ebx
    ret
)");

namespace {

std::string describe(const CallReport &report)
{
    std::string broken;
    if (report.moved_stack != 0) {
        broken += "moved rsp by " + std::to_string(report.moved_stack) + " bytes; ";
    }
    for (int i = 0; i < 7; ++i) {
        if (report.kept[i] != KEPT_PATTERNS[i]) {
            char text[48];
            std::snprintf(text, sizeof text, "%s came back %016llx; ", KEPT_NAMES[i],
                          static_cast<unsigned long long>(report.kept[i]));
            broken += text;
        }
    }
    return broken;
}

// Five arguments: the fifth travels on the stack.
std::int64_t five_argument_probe(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d,
                                 std::int64_t e)
{
    return a - b + c - d + 100 * e;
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
    const Word result = x64_checked_call(fn, words, count, &report);
    return CallOutcome{result, describe(report)};
}

Word int_word(std::int32_t value)
{
    return 0xa5a5a5a500000000ULL | static_cast<std::uint32_t>(value);
}

int check_the_checker()
{
    const Word words[] = {50, 20, 7, 3, 2};
    const CallOutcome kept =
        checked_call(reinterpret_cast<const void *>(&five_argument_probe), words, 5);
    int failures =
        check(kept.result == 234 && kept.broken.empty(),
              "a function of five arguments gets all five and keeps the registers", kept.broken);
    const CallOutcome broken =
        checked_call(reinterpret_cast<const void *>(&x64_clobbers_rbx), words, 1);
    failures +=
        check(broken.result == 50 && broken.broken.find("rbx came back") != std::string::npos,
              "a function that clobbers rbx is caught: ", broken.broken);
    return failures;
}

}  // namespace host
