// The thirteen exports as a host sees them: found by plain name in a DLL
// loaded at run time, and called through pointers of the exact signatures
// (stdcall on 32-bit Windows; x64 has its one convention and ignores the
// word), with nothing of the library's own header.
#ifndef PELORIN_TESTS_WINDOWS_EXPORTS_H
#define PELORIN_TESTS_WINDOWS_EXPORTS_H

#include "export_list.h"

#include <cstdint>
#include <windows.h>

namespace host {

using Query = std::int32_t(__stdcall *)();
using TextQuery = const char *(__stdcall *)();
using IdCall = std::int32_t(__stdcall *)(std::int32_t);
using ClientConnect = std::int32_t(__stdcall *)(std::int32_t, const char *, const char *);
using ClientRequest = std::int32_t(__stdcall *)(std::int32_t, const char *, char *, std::int32_t,
                                                std::int32_t);
using ServerCreate = std::int32_t(__stdcall *)(const char *);
using ServerGetRequest = std::int32_t(__stdcall *)(std::int32_t, char *, std::int32_t,
                                                   std::int32_t);
using ServerSendResponse = std::int32_t(__stdcall *)(std::int32_t, const char *);

struct Exports {
#define PELORIN_EXPORT_MEMBER(member, name, type) type member;
    PELORIN_EXPORT_LIST(PELORIN_EXPORT_MEMBER)
#undef PELORIN_EXPORT_MEMBER
};

// Loads dll_name the way the terminal does (by name, from the program's
// folder first) and finds every export by its plain name. Returns false,
// after printing which part failed, when the DLL or a name is missing.
bool load_exports(const char *dll_name, Exports &exports, HMODULE *module = nullptr);

}  // namespace host

#endif
