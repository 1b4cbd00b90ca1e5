// Load entry of the Windows DLL. Loading makes nothing: the context comes
// from Pelorin_init alone, and unloading cleans nothing up, since a loader
// lock is held here and the caller owns the order of teardown.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
