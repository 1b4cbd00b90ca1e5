// Reply servers: creation limits, the availability test, reading and
// answering requests from independent ZeroMQ peers.
#include "fixture.h"

#include <vector>

using namespace pelorin_test;

namespace {

// A server of the library and a raw REQ socket connected to it.
struct ServerAndRawClient {
    std::string port = free_port();
    int server = Pelorin_server_create(port.c_str());
    RawSocket client{ZMQ_REQ};

    ServerAndRawClient()
    {
        EXPECT_GE(server, 0);
        client.connect(loopback(port));
    }

    // Bounded wait until the library sees a request waiting.
    bool wait_for_request(int timeout_ms = 5000)
    {
        for (int waited = 0; waited < timeout_ms; waited += 5) {
            if (Pelorin_server_request_available(server) == 1) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

class ServerTest : public LibraryTest {};

TEST(ServerWithoutContext, PortIsJudgedBeforeTheContext)
{
    EXPECT_EQ(Pelorin_server_create("12345678901"), -1);
    EXPECT_EQ(Pelorin_errno(), -50);
    EXPECT_STREQ(Pelorin_errdesc(), "CANT CREATE SERVER");
    EXPECT_EQ(Pelorin_server_create(nullptr), -1);
    EXPECT_EQ(Pelorin_errno(), -50);
    EXPECT_EQ(Pelorin_server_create("5999"), -1);
    EXPECT_EQ(Pelorin_errno(), -20);
    EXPECT_STREQ(Pelorin_errdesc(), "CONTEXT NOT EXISTS");
}

TEST_F(ServerTest, TenSlotsThenFullAndTheLowestFreeIdIsReused)
{
    for (int id = 0; id < 10; ++id) {
        EXPECT_EQ(Pelorin_server_create(free_port().c_str()), id);
    }
    EXPECT_EQ(Pelorin_server_create(free_port().c_str()), -1);
    EXPECT_EQ(Pelorin_errno(), -51);
    EXPECT_STREQ(Pelorin_errdesc(), "MAX SERVERS REACHED");

    ASSERT_EQ(Pelorin_server_destroy(4), 0);
    EXPECT_EQ(Pelorin_server_create(free_port().c_str()), 4);
}

TEST_F(ServerTest, BindFailuresLeaveTheSlotFree)
{
    const std::string port = free_port();
    ASSERT_EQ(Pelorin_server_create(port.c_str()), 0);
    // Taken, then texts that are no port number: libzmq alone would bind
    // "99999" to port 34463 and "6000x" to port 6000.
    for (const char *bad : {port.c_str(), "notaport", "", "0", "65536", "99999", "6000x", "-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Pelorin_server_create(bad), -1);
        EXPECT_EQ(Pelorin_errno(), -50);
        EXPECT_EQ(pelorin::server_slots[1].socket, nullptr);
    }
    EXPECT_EQ(Pelorin_server_create(free_port().c_str()), 1);
}

TEST_F(ServerTest, DestroyGivesUpThePort)
{
    const std::string port = free_port();
    ASSERT_EQ(Pelorin_server_create(port.c_str()), 0);
    ASSERT_EQ(Pelorin_server_destroy(0), 0);
    // libzmq closes the listener on its I/O thread, a moment after the close.
    int id = -1;
    for (int waited = 0; waited < 2000 && id < 0; waited += 10) {
        id = Pelorin_server_create(port.c_str());
        if (id < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(id, 0);
}

TEST_F(ServerTest, UnknownIdsAreRefusedByEveryServerCall)
{
    ASSERT_EQ(Pelorin_server_create(free_port().c_str()), 0);
    ASSERT_EQ(Pelorin_server_destroy(0), 0);
    char request[8];
    for (int id : {-1, 10, 0 /* destroyed */, 2 /* never made */}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Pelorin_server_request_available(id), 0);
        EXPECT_EQ(Pelorin_errno(), -60);
        Pelorin_init();  // clears the code without touching anything
        EXPECT_EQ(Pelorin_server_get_request(id, request, sizeof request, 0), -1);
        EXPECT_EQ(Pelorin_errno(), -60);
        Pelorin_init();
        EXPECT_EQ(Pelorin_server_send_response(id, "x"), -1);
        EXPECT_EQ(Pelorin_errno(), -60);
        Pelorin_init();
        EXPECT_EQ(Pelorin_server_destroy(id), -1);
        EXPECT_EQ(Pelorin_errno(), -60);
        EXPECT_STREQ(Pelorin_errdesc(), "SERVER NOT EXISTS");
    }
}

TEST_F(ServerTest, RequestIsReadAndAnsweredWithTextAndNul)
{
    ServerAndRawClient pair;
    EXPECT_EQ(Pelorin_server_request_available(pair.server), 0);

    pair.client.send(with_nul("client 0"));
    ASSERT_TRUE(pair.wait_for_request());
    char request[100];
    EXPECT_EQ(Pelorin_server_get_request(pair.server, request, sizeof request, 12345), 9);
    EXPECT_STREQ(request, "client 0");
    EXPECT_EQ(Pelorin_errno(), 0);
    EXPECT_EQ(Pelorin_server_request_available(pair.server), 0) << "the request was taken";

    EXPECT_EQ(Pelorin_server_send_response(pair.server, "HELLO"), 6);
    EXPECT_EQ(pair.client.receive(), with_nul("HELLO"));
}

TEST_F(ServerTest, RepSocketAlternatesStrictly)
{
    ServerAndRawClient pair;
    EXPECT_EQ(Pelorin_server_send_response(pair.server, "unasked"), -1);
    EXPECT_EQ(Pelorin_errno(), -62);
    EXPECT_STREQ(Pelorin_errdesc(), "CANT SEND RESPONSE");

    pair.client.send(with_nul("q"));
    ASSERT_TRUE(pair.wait_for_request());
    char request[16];
    ASSERT_EQ(Pelorin_server_get_request(pair.server, request, sizeof request, 0), 2);
    EXPECT_EQ(Pelorin_server_get_request(pair.server, request, sizeof request, 0), -1)
        << "a response is owed";
    EXPECT_EQ(Pelorin_errno(), -61);
    EXPECT_STREQ(Pelorin_errdesc(), "CANT PROCESS REQUEST");

    EXPECT_EQ(Pelorin_server_send_response(pair.server, nullptr), -1);
    EXPECT_EQ(Pelorin_errno(), -62);
    EXPECT_EQ(Pelorin_server_send_response(pair.server, "a"), 2) << "still owed after a NULL";
    EXPECT_EQ(pair.client.receive(), with_nul("a"));
}

TEST_F(ServerTest, BadBufferFailsBeforeReceivingAndTheRequestWaits)
{
    ServerAndRawClient pair;
    pair.client.send(with_nul("kept"));
    ASSERT_TRUE(pair.wait_for_request());
    char request[16];
    EXPECT_EQ(Pelorin_server_get_request(pair.server, nullptr, 16, 0), -1);
    EXPECT_EQ(Pelorin_errno(), -61);
    EXPECT_EQ(Pelorin_server_get_request(pair.server, request, 0, 0), -1);
    EXPECT_EQ(Pelorin_errno(), -61);

    EXPECT_EQ(Pelorin_server_request_available(pair.server), 1);
    EXPECT_EQ(Pelorin_server_get_request(pair.server, request, sizeof request, 0), 5);
    EXPECT_STREQ(request, "kept");
    EXPECT_EQ(Pelorin_server_send_response(pair.server, ""), 1) << "an empty text is its NUL";
    EXPECT_EQ(pair.client.receive(), std::string(1, '\0'));
}

TEST_F(ServerTest, LongRequestIsCutInsideTheBuffer)
{
    ServerAndRawClient pair;
    pair.client.send(std::string(300, 'q'));
    ASSERT_TRUE(pair.wait_for_request());
    char memory[100 + 16];
    std::memset(memory, '#', sizeof memory);
    EXPECT_EQ(Pelorin_server_get_request(pair.server, memory, 100, 0), 99);
    EXPECT_EQ(std::string(memory, 100), std::string(99, 'q') + '\0');
    EXPECT_EQ(std::string(memory + 100, 16), std::string(16, '#')) << "written past the buffer";
    EXPECT_EQ(Pelorin_server_send_response(pair.server, "cut"), 4);
    EXPECT_EQ(pair.client.receive(), with_nul("cut"));
}

TEST_F(ServerTest, EachReplyGoesToTheClientWhoseRequestWasReadLast)
{
    const std::string port = free_port();
    const int server = Pelorin_server_create(port.c_str());
    ASSERT_EQ(server, 0);
    std::vector<std::unique_ptr<RawSocket>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawSocket>(ZMQ_REQ));
        clients.back()->connect(loopback(port));
        clients.back()->send(with_nul(("token-" + std::to_string(i)).c_str()));
    }
    char request[32];
    for (int served = 0; served < 4; ++served) {
        int waited = 0;
        while (Pelorin_server_request_available(server) != 1 && waited < 5000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            waited += 5;
        }
        ASSERT_GT(Pelorin_server_get_request(server, request, sizeof request, 0), 0);
        ASSERT_GT(Pelorin_server_send_response(server, (std::string("re:") + request).c_str()), 0);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(clients[i]->receive(), with_nul(("re:token-" + std::to_string(i)).c_str()));
    }
}

}  // namespace
