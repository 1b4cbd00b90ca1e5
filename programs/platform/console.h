// The few console facilities PelorinServer and PelorinClient need from the
// operating system: a key test that never waits, a key read, a millisecond
// tick count and a sleep. One implementation per platform sits beside this
// header (console_posix.cpp, console_windows.cpp); the programs use only
// what is declared here and carry no platform conditionals of their own.
#ifndef PELORIN_CONSOLE_H
#define PELORIN_CONSOLE_H

#include <cstdint>

namespace console {

// What a request to stop from outside the program (Ctrl+C, a termination
// signal) does while the program runs.
enum class StopRequest {
    // Ends the program abruptly, the platform's default.
    default_action,
    // Reads as a key press, so the program leaves its loop and tears down
    // as it would for a key.
    counts_as_key,
};

// What the end of a non-interactive key input (a pipe or file that closes)
// means for the key test.
enum class InputEnd {
    // No key will ever come: the key test stays false from then on.
    means_no_key,
    // Reads as a key press, so a wait for a key ends instead of hanging.
    counts_as_key,
};

// Prepares the console for single key presses without echo and without
// Enter, and arranges for the console's settings to be given back on every
// way out of the program. Call once, first thing in main, before the
// other functions.
void open(StopRequest stop, InputEnd input_end);

// True when a key press (or what open() lets count as one) is waiting to be
// read. Never waits, and is cheap enough to call on every pass of a loop
// that spins.
bool key_pressed();

// Consumes the key that key_pressed() reported and returns its code, or -1
// when what ended the wait was a stop request or the end of input. Called
// without a key waiting, it waits for one.
int read_key();

// Milliseconds since an arbitrary fixed point such as system start, as an
// unsigned 32-bit count that wraps: only differences between two readings
// mean anything.
std::uint32_t tick_count_ms();

// Sleeps for at least ms milliseconds.
void sleep_ms(std::uint32_t ms);

}  // namespace console

#endif
