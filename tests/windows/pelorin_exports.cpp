/*
 * Loads the DLL, then expands the export list into one find call per entry, each filling its typed
 * pointer in Exports.
 */
#include "pelorin_exports.h"

#include <cstdio>

namespace host {

namespace {

template <typename Fn>
bool find(HMODULE module, const char *name, Fn &fn)
{
    FARPROC address = GetProcAddress(module, name);
    if (address == nullptr) {
        std::printf("FAIL GetProcAddress(%s): error %lu\n", name, GetLastError());
        return false;
    }
    fn = reinterpret_cast<Fn>(reinterpret_cast<void *>(address));
    return true;
}

}  // namespace

bool load_exports(const char *dll_name, Exports &exports, HMODULE *loaded)
{
    HMODULE module = LoadLibraryA(dll_name);
    if (module == nullptr) {
        std::printf("FAIL LoadLibrary(%s): error %lu\n", dll_name, GetLastError());
        return false;
    }
    // Set before the lookups, so the caller holds the module even when a missing name makes the
    // result false.
    if (loaded != nullptr) {
        *loaded = module;
    }
    bool ok = true;
// &= does not short-circuit: after one missing name the rest are still looked up, and each failure
// prints its own line.
#define PELORIN_FIND_EXPORT(member, name, type) ok &= find(module, #name, exports.member);
    PELORIN_EXPORT_LIST(PELORIN_FIND_EXPORT)
#undef PELORIN_FIND_EXPORT
    return ok;
}

}  // namespace host
