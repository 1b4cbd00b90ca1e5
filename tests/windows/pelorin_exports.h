// The thirteen exports as a host sees them: found by plain name in a DLL
// loaded at run time, and called through stdcall pointers of the exact
// signatures, with nothing of the library's own header.
#ifndef PELORIN_TESTS_WINDOWS_EXPORTS_H
#define PELORIN_TESTS_WINDOWS_EXPORTS_H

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
    Query init;
    Query deinit;
    Query error_code;
    TextQuery error_text;
    Query client_create;
    ClientConnect client_connect;
    ClientRequest client_request;
    IdCall client_destroy;
    ServerCreate server_create;
    IdCall server_request_available;
    ServerGetRequest server_get_request;
    ServerSendResponse server_send_response;
    IdCall server_destroy;
};

// Loads dll_name the way the terminal does (by name, from the program's
// folder first) and finds every export by its plain name. Returns false,
// after printing which part failed, when the DLL or a name is missing.
bool load_exports(const char *dll_name, Exports &exports, HMODULE *module = nullptr);

}  // namespace host

#endif
