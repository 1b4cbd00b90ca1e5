// POSIX console facilities. Keys come from standard input: on a terminal
// the terminal is switched to single key presses without echo (and given
// back on every way out); otherwise each byte that arrives is a key, and
// the end of input is reported as open() was told.
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace console {

namespace {

constexpr int KEY_INPUT = STDIN_FILENO;
constexpr int NO_KEY = -1;

InputEnd input_end_mode = InputEnd::means_no_key;
bool input_is_terminal = false;
bool input_ended = false;
int waiting_key = NO_KEY;

// The user's terminal settings, and whether ours are in force; both are read
// by signal handlers, so the flag is set before ours go in and the saved
// settings never change once handlers can see them.
termios saved_settings;
volatile std::sig_atomic_t key_mode_set = 0;
volatile std::sig_atomic_t stop_requested = 0;

// A process in the background of its controlling terminal is stopped by
// the system when it reads the terminal or changes its settings. A terminal
// that is not the controlling one has no foreground, so it is always ours.
// Async-signal-safe.
bool in_foreground()
{
    const pid_t group = tcgetpgrp(KEY_INPUT);
    return group == -1 || group == getpgrp();
}

// Async-signal-safe: called from signal handlers as well as at exit. In the
// background the terminal belongs to the shell, which put its own settings
// back when it took the terminal; touching them would also stop the program
// (SIGTTOU) instead of letting it end.
void restore_terminal()
{
    if (key_mode_set && in_foreground()) {
        tcsetattr(KEY_INPUT, TCSANOW, &saved_settings);
        key_mode_set = 0;
    }
}

bool in_key_mode(const termios &settings)
{
    return (settings.c_lflag & (ICANON | ECHO)) == 0 && settings.c_cc[VMIN] == 1 &&
           settings.c_cc[VTIME] == 0;
}

// True when the terminal is ready for single key reads. Checked on every
// key test rather than once, because a shell that stops the program
// (Ctrl+Z) puts its own settings back, and the program must take the
// terminal again when it returns to the foreground.
bool terminal_ready()
{
    if (!in_foreground()) {
        return false;
    }
    termios current;
    if (tcgetattr(KEY_INPUT, &current) != 0) {
        return false;
    }
    if (in_key_mode(current)) {
        return true;
    }
    termios keys = saved_settings;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    key_mode_set = 1;
    return tcsetattr(KEY_INPUT, TCSANOW, &keys) == 0;
}

void on_stop_request(int)
{
    stop_requested = 1;
}

// Gives the terminal back, then lets the signal have its default effect.
void on_fatal_signal(int signal_number)
{
    restore_terminal();
    std::raise(signal_number);
}

void install(int signal_number, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

bool ignored(int signal_number)
{
    struct sigaction current = {};
    sigaction(signal_number, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

// Every signal whose default effect ends the program gets the terminal back
// first; one that the program was started with ignored stays ignored, as
// without the handler.
void restore_terminal_on_fatal_signals(StopRequest stop)
{
    const int asynchronous[] = {SIGHUP, SIGQUIT, SIGPIPE, SIGINT, SIGTERM};
    for (const int signal_number : asynchronous) {
        const bool caught = stop == StopRequest::counts_as_key &&
                            (signal_number == SIGINT || signal_number == SIGTERM);
        if (!caught && !ignored(signal_number)) {
            install(signal_number, on_fatal_signal, SA_RESETHAND);
        }
    }
    const int faults[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
    for (const int signal_number : faults) {
        install(signal_number, on_fatal_signal, SA_RESETHAND);
    }
}

// Reads what arrived on the key input: one byte is one key, except that on
// a terminal the rest of a key's escape sequence (arrows, function keys)
// goes with it instead of reaching the shell after the program.
void take_input()
{
    unsigned char bytes[16];
    const ssize_t count = read(KEY_INPUT, bytes, input_is_terminal ? sizeof bytes : 1);
    if (count > 0) {
        waiting_key = bytes[0];
    } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_ended = true;
    }
}

void poll_key_input()
{
    if (input_is_terminal && !terminal_ready()) {
        return;
    }
    pollfd item = {KEY_INPUT, POLLIN, 0};
    if (poll(&item, 1, 0) != 1) {
        return;
    }
    if ((item.revents & (POLLERR | POLLNVAL)) != 0) {
        input_ended = true;
        return;
    }
    take_input();
}

}  // namespace

void open(StopRequest stop, InputEnd input_end)
{
    input_end_mode = input_end;
    if (stop == StopRequest::counts_as_key) {
        // Caught even when started ignored (as a background job of a script
        // is), so that the program can always be stopped cleanly.
        install(SIGINT, on_stop_request, 0);
        install(SIGTERM, on_stop_request, 0);
    }
    input_is_terminal = isatty(KEY_INPUT) == 1 && tcgetattr(KEY_INPUT, &saved_settings) == 0;
    if (!input_is_terminal) {
        return;
    }
    restore_terminal_on_fatal_signals(stop);
    std::atexit(restore_terminal);
    // Taken now rather than at the first key test, so that keys pressed
    // while the program works are not echoed into its output.
    terminal_ready();
}

bool key_pressed()
{
    if (stop_requested || waiting_key != NO_KEY) {
        return true;
    }
    if (!input_ended) {
        poll_key_input();
    }
    if (waiting_key != NO_KEY) {
        return true;
    }
    return input_ended && input_end_mode == InputEnd::counts_as_key;
}

int read_key()
{
    while (!key_pressed()) {
        // Short naps rather than a blocking read, so that a stop request or
        // a return to the foreground is noticed.
        sleep_ms(20);
    }
    const int key = waiting_key;
    waiting_key = NO_KEY;
    return key;
}

std::uint32_t tick_count_ms()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

void sleep_ms(std::uint32_t ms)
{
    timespec remaining = {static_cast<time_t>(ms / 1000u),
                          static_cast<long>(ms % 1000u) * 1000000L};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

}  // namespace console
