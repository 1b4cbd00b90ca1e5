// Presses a key in the console of a running program, as the keyboard would:
// a key-down and a key-up record written into that console's input. Wine
// passes keys typed on its terminal only to a program that reads the
// console, so a program that merely polls _kbhit needs its key delivered
// this way.
//
// Usage: inject_key.exe PROGRAM.exe [CHARACTER]
// Finds the running process by its file name, attaches to its console and
// presses CHARACTER (default q). Exit code 0 when the key went in.
#include <cstdio>
#include <cstring>
#include <windows.h>

// Needs the types of windows.h.
#include <tlhelp32.h>

namespace {

DWORD find_process(const char *exe_name)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = Process32First(snapshot, &entry); more && found == 0;
         more = Process32Next(snapshot, &entry)) {
        if (_stricmp(entry.szExeFile, exe_name) == 0) {
            found = entry.th32ProcessID;
        }
    }
    CloseHandle(snapshot);
    return found;
}

INPUT_RECORD key_record(char character, BOOL down)
{
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = static_cast<WORD>(VkKeyScanA(character) & 0xff);
    record.Event.KeyEvent.wVirtualScanCode =
        static_cast<WORD>(MapVirtualKeyA(record.Event.KeyEvent.wVirtualKeyCode, 0));
    record.Event.KeyEvent.uChar.AsciiChar = character;
    return record;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::printf("usage: inject_key PROGRAM.exe [CHARACTER]\n");
        return 2;
    }
    const char character = argc > 2 ? argv[2][0] : 'q';
    const DWORD pid = find_process(argv[1]);
    if (pid == 0) {
        std::printf("no process %s\n", argv[1]);
        return 1;
    }
    FreeConsole();
    if (!AttachConsole(pid)) {
        std::printf("cannot attach to the console of %lu: error %lu\n", pid, GetLastError());
        return 1;
    }
    HANDLE input =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    const INPUT_RECORD records[] = {key_record(character, TRUE), key_record(character, FALSE)};
    DWORD written = 0;
    const BOOL ok =
        input != INVALID_HANDLE_VALUE && WriteConsoleInputA(input, records, 2, &written);
    FreeConsole();
    if (!ok || written != 2) {
        return 1;
    }
    return 0;
}
