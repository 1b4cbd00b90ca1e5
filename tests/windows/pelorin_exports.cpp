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
    if (loaded != nullptr) {
        *loaded = module;
    }
    bool ok = true;
    ok &= find(module, "Pelorin_init", exports.init);
    ok &= find(module, "Pelorin_deinit", exports.deinit);
    ok &= find(module, "Pelorin_errno", exports.error_code);
    ok &= find(module, "Pelorin_errdesc", exports.error_text);
    ok &= find(module, "Pelorin_client_create", exports.client_create);
    ok &= find(module, "Pelorin_client_connect", exports.client_connect);
    ok &= find(module, "Pelorin_client_request", exports.client_request);
    ok &= find(module, "Pelorin_client_destroy", exports.client_destroy);
    ok &= find(module, "Pelorin_server_create", exports.server_create);
    ok &= find(module, "Pelorin_server_request_available", exports.server_request_available);
    ok &= find(module, "Pelorin_server_get_request", exports.server_get_request);
    ok &= find(module, "Pelorin_server_send_response", exports.server_send_response);
    ok &= find(module, "Pelorin_server_destroy", exports.server_destroy);
    return ok;
}

}  // namespace host
