// Windows console facilities. On a console, keys come from the C runtime's
// console keyboard (_kbhit, _getch), which already reads single key presses
// without echo, so the console needs no setting up and nothing to give
// back. When standard input is a pipe or a file instead, each byte that
// arrives is a key and the end of input is reported as open() was told.
#include "console.h"

#include <atomic>
#include <conio.h>
#include <windows.h>

namespace console {

namespace {

constexpr int NO_KEY = -1;

enum class KeySource { console, stream };

KeySource key_source = KeySource::console;
InputEnd input_end_mode = InputEnd::means_no_key;

// Written by the console's control handler or the stream reader, both on
// threads of their own, and read by the program's loop.
std::atomic<bool> stop_requested{false};
std::atomic<bool> input_ended{false};
std::atomic<int> waiting_key{NO_KEY};
// Lets the stream reader go on to the next byte once a key is consumed.
HANDLE key_taken = nullptr;

BOOL WINAPI on_control_event(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        stop_requested = true;
        return TRUE;
    }
    return FALSE;
}

// Windows has no test that never waits for a byte on an anonymous pipe
// that works everywhere (Wine answers PeekNamedPipe on one with "not
// supported"), and a read on the main thread would stop the program's
// loop. So one thread reads a byte at a time, hands it over as the waiting
// key, and reads on only after the program has consumed it.
DWORD WINAPI read_stream(LPVOID input)
{
    for (;;) {
        unsigned char byte = 0;
        DWORD count = 0;
        if (!ReadFile(static_cast<HANDLE>(input), &byte, 1, &count, nullptr) || count == 0) {
            input_ended = true;
            return 0;
        }
        waiting_key = byte;
        WaitForSingleObject(key_taken, INFINITE);
    }
}

bool is_console(HANDLE input)
{
    DWORD mode = 0;
    return GetConsoleMode(input, &mode) != 0;
}

void start_stream_reader(HANDLE input)
{
    key_taken = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE reader =
        key_taken != nullptr ? CreateThread(nullptr, 0, read_stream, input, 0, nullptr) : nullptr;
    if (reader == nullptr) {
        input_ended = true;
        return;
    }
    // The reader is never joined: it may sit in a read until the process ends.
    CloseHandle(reader);
}

}  // namespace

void open(StopRequest stop, InputEnd input_end)
{
    input_end_mode = input_end;
    if (stop == StopRequest::counts_as_key) {
        SetConsoleCtrlHandler(on_control_event, TRUE);
    }
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input != nullptr && input != INVALID_HANDLE_VALUE && is_console(input)) {
        key_source = KeySource::console;
        return;
    }
    key_source = KeySource::stream;
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        // No standard input at all: no key will ever come.
        input_ended = true;
        return;
    }
    start_stream_reader(input);
}

bool key_pressed()
{
    if (stop_requested || waiting_key != NO_KEY) {
        return true;
    }
    if (key_source == KeySource::console) {
        return _kbhit() != 0;
    }
    return input_ended && input_end_mode == InputEnd::counts_as_key;
}

int read_key()
{
    while (!key_pressed()) {
        // Short naps rather than _getch, so that a stop request is noticed.
        Sleep(20);
    }
    if (stop_requested) {
        return NO_KEY;
    }
    if (key_source == KeySource::console) {
        const int key = _getch();
        // Arrows and function keys come as a prefix and a second code;
        // both go, so the second is not taken for another key later.
        if (key == 0 || key == 0xE0) {
            _getch();
        }
        return key;
    }
    const int key = waiting_key.exchange(NO_KEY);
    if (key != NO_KEY) {
        SetEvent(key_taken);
    }
    return key;
}

std::uint32_t tick_count_ms()
{
    return static_cast<std::uint32_t>(GetTickCount());
}

void sleep_ms(std::uint32_t ms)
{
    Sleep(static_cast<DWORD>(ms));
}

}  // namespace console
