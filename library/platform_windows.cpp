// Windows side of the platform seam.
#include "platform.h"

#include <windows.h>

namespace pelorin {

namespace {

// One TLS index for the process, holding the code itself rather than a
// pointer to storage: nothing is allocated per thread, so the host's
// threads can come and go all day. mingw's thread_local would allocate a
// block per thread and rely on thread-exit hooks to free it.
DWORD error_index()
{
    static const DWORD index = TlsAlloc();
    return index;
}

}  // namespace

std::int8_t thread_error_code()
{
    const DWORD index = error_index();
    if (index == TLS_OUT_OF_INDEXES) {
        return 0;
    }
    // A thread that never stored a code reads null: 0, "NO ERROR".
    const auto stored = reinterpret_cast<INT_PTR>(TlsGetValue(index));
    return static_cast<std::int8_t>(stored);
}

void set_thread_error_code(std::int8_t code)
{
    const DWORD index = error_index();
    if (index != TLS_OUT_OF_INDEXES) {
        TlsSetValue(index, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(code)));
    }
}

void pin_library()
{
    // Looked up by an address inside this module: the DLL when built as
    // one, the executable when built in (pinning that is harmless).
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pin_library), &self);
}

void yield_processor()
{
    // SwitchToThread rather than Sleep(0): it also gives way to threads of a
    // lower priority, and returns at once when none is ready on this
    // processor.
    SwitchToThread();
}

}  // namespace pelorin
