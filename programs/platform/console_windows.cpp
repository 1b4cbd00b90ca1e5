// Windows console facilities: the C runtime's console keyboard, the system
// tick count and Sleep. Ctrl+C and a closed console keep their default
// effect; key input here is always the console's keyboard, not a pipe.
#include "console.h"

#include <conio.h>
#include <windows.h>

namespace console {

void open(StopRequest, InputEnd) {}

bool key_pressed()
{
    return _kbhit() != 0;
}

int read_key()
{
    return _getch();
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
