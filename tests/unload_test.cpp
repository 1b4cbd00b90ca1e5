// The shared library as a host that unloads it uses it: dlclose with a live
// context, a peer writing to the server while the library is unloaded,
// then a dlopen that must find the same state.
//
// Built without the library's code: every Pelorin call goes through
// dlopen and dlsym of the file named by PELORIN_SHARED_LIBRARY.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <zmq.h>

namespace {

using Action = std::int32_t (*)();
using WithId = std::int32_t (*)(std::int32_t);
using WithText = std::int32_t (*)(const char *);
using GetRequest = std::int32_t (*)(std::int32_t, char *, std::int32_t, std::int32_t);
using SendResponse = std::int32_t (*)(std::int32_t, const char *);

struct Library {
    void *handle = nullptr;

    explicit Library(const char *path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}

    template <typename Function>
    Function get(const char *name) const
    {
        return reinterpret_cast<Function>(dlsym(handle, name));
    }
};

// A context of its own, ended before the port is used: libzmq gives up a
// closed socket's port only when its I/O thread gets to it.
std::string free_loopback_endpoint()
{
    void *context = zmq_ctx_new();
    void *probe = zmq_socket(context, ZMQ_REP);
    zmq_bind(probe, "tcp://127.0.0.1:*");
    char endpoint[64] = {};
    size_t size = sizeof endpoint;
    zmq_getsockopt(probe, ZMQ_LAST_ENDPOINT, endpoint, &size);
    zmq_close(probe);
    zmq_ctx_term(context);
    return endpoint;
}

TEST(Unload, DlcloseKeepsTheLibraryAndItsServerAlive)
{
    const char *path = std::getenv("PELORIN_SHARED_LIBRARY");
    ASSERT_NE(path, nullptr) << "set PELORIN_SHARED_LIBRARY to libPelorin.so";

    const std::string endpoint = free_loopback_endpoint();
    void *peer_context = zmq_ctx_new();
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);

    {
        Library first(path);
        ASSERT_NE(first.handle, nullptr) << dlerror();
        ASSERT_EQ(first.get<Action>("Pelorin_init")(), 0);
        ASSERT_EQ(first.get<WithText>("Pelorin_server_create")(port.c_str()), 0);
        ASSERT_EQ(dlclose(first.handle), 0);
    }
    EXPECT_NE(dlopen(path, RTLD_NOW | RTLD_NOLOAD), nullptr) << "dlclose unmapped the library";

    // Traffic while no one holds the library: libzmq's I/O thread takes it.
    void *client = zmq_socket(peer_context, ZMQ_REQ);
    const int linger = 0;
    zmq_setsockopt(client, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(client, endpoint.c_str()), 0);
    ASSERT_EQ(zmq_send(client, "again", 6, 0), 6);

    Library second(path);
    ASSERT_NE(second.handle, nullptr) << dlerror();
    EXPECT_EQ(second.get<Action>("Pelorin_init")(), 0);
    const auto available = second.get<WithId>("Pelorin_server_request_available");
    for (int waited = 0; available(0) != 1 && waited < 5000; waited += 10) {
        zmq_poll(nullptr, 0, 10);
    }
    char request[16];
    EXPECT_EQ(second.get<GetRequest>("Pelorin_server_get_request")(0, request, sizeof request, 0),
              6)
        << "server 0 from before the unload must still be there";
    EXPECT_STREQ(request, "again");
    EXPECT_EQ(second.get<SendResponse>("Pelorin_server_send_response")(0, "back"), 5);
    zmq_pollitem_t item = {client, 0, ZMQ_POLLIN, 0};
    ASSERT_EQ(zmq_poll(&item, 1, 5000), 1);
    char reply[8] = {};
    EXPECT_EQ(zmq_recv(client, reply, sizeof reply, 0), 5);
    EXPECT_STREQ(reply, "back");

    EXPECT_EQ(second.get<WithId>("Pelorin_server_destroy")(0), 0);
    EXPECT_EQ(second.get<Action>("Pelorin_deinit")(), 0);
    zmq_close(client);
    zmq_ctx_term(peer_context);
}

}  // namespace
