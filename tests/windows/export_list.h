// The thirteen exports, listed once for every Windows test program:
// X(member, export name, pointer type of host::Exports). The structure, the
// lookup by name and the stand-in's call tally are all made from it, and
// test_exports.py holds it against library/Pelorin.def.
#ifndef PELORIN_TESTS_WINDOWS_EXPORT_LIST_H
#define PELORIN_TESTS_WINDOWS_EXPORT_LIST_H

#define PELORIN_EXPORT_LIST(X)                                                                     \
    X(init, Pelorin_init, Query)                                                                   \
    X(deinit, Pelorin_deinit, Query)                                                               \
    X(error_code, Pelorin_errno, Query)                                                            \
    X(error_text, Pelorin_errdesc, TextQuery)                                                      \
    X(client_create, Pelorin_client_create, Query)                                                 \
    X(client_connect, Pelorin_client_connect, ClientConnect)                                       \
    X(client_request, Pelorin_client_request, ClientRequest)                                       \
    X(client_destroy, Pelorin_client_destroy, IdCall)                                              \
    X(server_create, Pelorin_server_create, ServerCreate)                                          \
    X(server_request_available, Pelorin_server_request_available, IdCall)                          \
    X(server_get_request, Pelorin_server_get_request, ServerGetRequest)                            \
    X(server_send_response, Pelorin_server_send_response, ServerSendResponse)                      \
    X(server_destroy, Pelorin_server_destroy, IdCall)

#endif
