// Reply servers: creation limits, the availability test, reading and
// answering requests from independent ZeroMQ peers.
#include "fixture.h"

#include <future>
#include <vector>

using namespace pelorin_test;

namespace {

// A server of the library and a raw REQ socket connected to it.
struct ServerAndRawClient {
    // Members are initialised in the order they are declared: port must stand before server, whose
    // initialiser reads it.
    std::string port = free_port();
    int server = Pelorin_server_create(port.c_str());
    RawSocket client{ZMQ_REQ};

    ServerAndRawClient()
    {
        // EXPECT rather than ASSERT, because ASSERT returns from the function and does not compile
        // in a constructor.
        EXPECT_GE(server, 0);
        client.connect(loopback(port));
    }

    // Bounded wait until the library sees a request waiting.
    bool wait_for_request(int timeout_ms = 5000)
    {
        // The qualification is needed: inside the struct the bare name finds this member, which
        // takes no server id.
        return pelorin_test::wait_for_request(server, timeout_ms);
    }
};

// The tests on this fixture create servers without calling Pelorin_init themselves, so they rely
// on the base class for the context.
class ServerTest : public LibraryTest {};

// A plain TEST without the fixture, because it needs a library with no context. A bad port gives
// -50 even then, and only a good one gets as far as the missing context and -20.
TEST(ServerWithoutContext, PortIsJudgedBeforeTheContext)
{
    // Eleven characters, too long for any port number.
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
    // Ids are handed out in rising order from 0, so the loop counter is also the id expected; the
    // eleventh create finds no slot.
    for (int id = 0; id < 10; ++id) {
        EXPECT_EQ(Pelorin_server_create(free_port().c_str()), id);
    }
    EXPECT_EQ(Pelorin_server_create(free_port().c_str()), -1);
    EXPECT_EQ(Pelorin_errno(), -51);
    EXPECT_STREQ(Pelorin_errdesc(), "MAX SERVERS REACHED");

    // With all ten slots taken, 4 becomes the one free slot, so the next create must return
    // exactly 4.
    ASSERT_EQ(Pelorin_server_destroy(4), 0);
    EXPECT_EQ(Pelorin_server_create(free_port().c_str()), 4);
}

TEST_F(ServerTest, BindFailuresLeaveTheSlotFree)
{
    const std::string port = free_port();
    // Server 0 stays up through the whole loop below, which is what makes its own port a taken
    // one.
    ASSERT_EQ(Pelorin_server_create(port.c_str()), 0);
    // Taken, then texts that are no port number: libzmq alone would bind
    // "99999" to port 34463 and "6000x" to port 6000.
    for (const char *bad : {port.c_str(), "notaport", "", "0", "65536", "99999", "6000x", "-1"}) {
        // Names the text being tried in the failure message. The wrapped number for "99999" is
        // 99999 - 65536 = 34463.
        SCOPED_TRACE(bad);
        EXPECT_EQ(Pelorin_server_create(bad), -1);
        EXPECT_EQ(Pelorin_errno(), -50);
        // Slot 1 is the one a create would take while server 0 lives, so a destroy that succeeded
        // here would reveal a half-made server left behind.
        EXPECT_EQ(Pelorin_server_destroy(1), -1) << "slot 1 must have stayed free";
    }
    // After all the failures a good port still gets id 1, so no slot was used up.
    EXPECT_EQ(Pelorin_server_create(free_port().c_str()), 1);
}

TEST_F(ServerTest, DestroyGivesUpThePort)
{
    const std::string port = free_port();
    ASSERT_EQ(Pelorin_server_create(port.c_str()), 0);
    ASSERT_EQ(Pelorin_server_destroy(0), 0);
    // libzmq closes the listener on its I/O thread, a moment after the close.
    int id = -1;
    // Tries again every 10 ms for up to about 2 s. A create that fails leaves its slot free, so
    // the one that succeeds gets id 0 however many tries came before.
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
    // Ids run from 0 to 9, so -1 and 10 lie just outside the range, while 0 and 2 are inside it
    // but name no live server.
    for (int id : {-1, 10, 0 /* destroyed */, 2 /* never made */}) {
        SCOPED_TRACE(id);
        // This call answers 0 for an unknown id, not -1, the same as for a server with nothing
        // waiting; only the error code tells the two apart.
        EXPECT_EQ(Pelorin_server_request_available(id), 0);
        EXPECT_EQ(Pelorin_errno(), -60);
        Pelorin_init();  // clears the code without touching anything
        EXPECT_EQ(Pelorin_server_get_request(id, request, sizeof request, 0), -1);
        EXPECT_EQ(Pelorin_errno(), -60);
        // Without a reset between calls, the -60 left by the call before would satisfy the next
        // check even if that call set no code.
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
    // Counts the NUL that came with the message: 8 characters and 1 make 9.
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
    // A REP socket must receive before it may send, so a reply with no request read is refused.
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

    // A NULL text is refused without using up the turn to send, so the request can still be
    // answered by the next call.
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
    // Both bad buffers must be refused before anything is taken from the socket; otherwise the
    // request would be lost and the checks below would find nothing to read.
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
    // 300 bytes with no NUL among them, so the terminator found in the buffer must have been put
    // there by the library.
    pair.client.send(std::string(300, 'q'));
    ASSERT_TRUE(pair.wait_for_request());
    // 100 bytes are offered to the library and the 16 behind them are filled with a mark that must
    // survive.
    char memory[100 + 16];
    std::memset(memory, '#', sizeof memory);
    // 99 bytes of the message fit beside the added NUL, and that NUL is not counted, unlike one
    // that arrives as part of the message.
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
        // All four send before the server reads anything, so their requests wait together. Each
        // carries its own token, because the order in which they are served is not fixed.
        clients.back()->send(with_nul(("token-" + std::to_string(i)).c_str()));
    }
    char request[32];
    for (int served = 0; served < 4; ++served) {
        int waited = 0;
        // Gives up after about 5 s, so a lost request ends in a failed assertion below and not in
        // an endless wait.
        while (Pelorin_server_request_available(server) != 1 && waited < 5000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            waited += 5;
        }
        ASSERT_GT(Pelorin_server_get_request(server, request, sizeof request, 0), 0);
        // The reply repeats the token just read, which ties it to one sender.
        ASSERT_GT(Pelorin_server_send_response(server, (std::string("re:") + request).c_str()), 0);
    }
    for (int i = 0; i < 4; ++i) {
        // Client i must get token i back, in whatever order the server took the requests; a reply
        // sent to the wrong peer shows up as a foreign token.
        EXPECT_EQ(clients[i]->receive(), with_nul(("re:token-" + std::to_string(i)).c_str()));
    }
}

// Peers that do not speak REQ as the library's clients do.

// Sends the parts as one multi-part message.
void send_parts(RawSocket &socket, std::initializer_list<std::string> parts)
{
    std::size_t left = parts.size();
    for (const std::string &part : parts) {
        // Every part but the last carries ZMQ_SNDMORE. With three parts left counts down 2, 1, 0,
        // so the third goes out with no flag and closes the message.
        const int flags = --left > 0 ? ZMQ_SNDMORE : 0;
        ASSERT_EQ(zmq_send(socket.handle(), part.data(), part.size(), flags),
                  static_cast<int>(part.size()));
    }
}

TEST_F(ServerTest, AnnouncedRequestThatIsMalformedFailsAtOnceInsteadOfBlocking)
{
    // A DEALER that sends a lone frame: no empty delimiter, so the REP
    // socket drops it once it reads it, after saying a message is there.
    const std::string port = free_port();
    const int server = Pelorin_server_create(port.c_str());
    ASSERT_GE(server, 0);
    RawSocket dealer(ZMQ_DEALER);
    dealer.connect(loopback(port));
    dealer.send(with_nul("no envelope"));
    ASSERT_TRUE(wait_for_request(server));

    char request[32];
    const auto start = std::chrono::steady_clock::now();
    // Runs on a second thread so that the test can put a time limit on a call that might block.
    // The error code is read there too, right after the call, and being negative it cannot be
    // mistaken for a byte count.
    std::future<int> get = std::async(std::launch::async, [&] {
        const int count = Pelorin_server_get_request(server, request, sizeof request, 0);
        return count == -1 ? Pelorin_errno() : count;
    });
    ASSERT_EQ(get.wait_for(std::chrono::seconds(3)), std::future_status::ready)
        << "get blocked after the availability test said yes";
    EXPECT_EQ(get.get(), -61);
    // Stricter than the 3 s wait above: the failure must also come quickly, not after some timeout
    // inside the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // The next well-formed request is served as usual.
    RawSocket client(ZMQ_REQ);
    client.connect(loopback(port));
    client.send(with_nul("proper"));
    ASSERT_TRUE(wait_for_request(server));
    // The dropped message must leave the socket ready to receive: "proper" and its NUL make 7.
    EXPECT_EQ(Pelorin_server_get_request(server, request, sizeof request, 0), 7);
    EXPECT_STREQ(request, "proper");
    EXPECT_EQ(Pelorin_server_send_response(server, "ok"), 3);
    EXPECT_EQ(client.receive(), with_nul("ok"));
}

TEST_F(ServerTest, MultiPartRequestYieldsItsFirstPartAndTheReplyReachesItsSender)
{
    ServerAndRawClient pair;
    send_parts(pair.client, {with_nul("first"), "second", "third"});
    ASSERT_TRUE(pair.wait_for_request());
    char request[32];
    // Only the first part counts, 5 characters and its NUL; the parts behind it are neither joined
    // to it nor returned by a later read.
    EXPECT_EQ(Pelorin_server_get_request(pair.server, request, sizeof request, 0), 6);
    EXPECT_STREQ(request, "first");
    EXPECT_EQ(Pelorin_server_send_response(pair.server, "got it"), 7)
        << "the unread parts must not keep the socket from answering";
    EXPECT_EQ(pair.client.receive(), with_nul("got it"));
    EXPECT_FALSE(pair.client.readable(100)) << "one reply, in one part";
}

TEST_F(ServerTest, MessagesOverTheSizeLimitCostTheSenderItsConnectionOnly)
{
    const std::string port = free_port();
    const int server = Pelorin_server_create(port.c_str());
    ASSERT_GE(server, 0);
    char request[64];

    // Exactly the limit still arrives, cut to the buffer as any long request.
    RawSocket at_limit(ZMQ_REQ);
    at_limit.connect(loopback(port));
    at_limit.send(std::string(PELORIN_MAX_REQUEST_SIZE, 'a'));
    ASSERT_TRUE(wait_for_request(server));
    // The 64-byte buffer holds 63 bytes of the message and the added NUL.
    EXPECT_EQ(Pelorin_server_get_request(server, request, sizeof request, 0), 63);
    EXPECT_EQ(Pelorin_server_send_response(server, "big"), 4);
    EXPECT_EQ(at_limit.receive(), with_nul("big"));

    // One byte more, and the peer is cut off before the request surfaces.
    RawSocket over_limit(ZMQ_REQ);
    over_limit.connect(loopback(port));
    over_limit.send(std::string(PELORIN_MAX_REQUEST_SIZE + 1, 'b'));
    RawSocket neighbour(ZMQ_REQ);
    neighbour.connect(loopback(port));
    // Sent after the oversized message and from another connection, so its arrival shows that the
    // server still serves other peers.
    neighbour.send(with_nul("small"));
    ASSERT_TRUE(wait_for_request(server));
    // 6 is "small" with its NUL; the oversized request would have filled the buffer and returned
    // 63.
    EXPECT_EQ(Pelorin_server_get_request(server, request, sizeof request, 0), 6);
    EXPECT_STREQ(request, "small");
    EXPECT_EQ(Pelorin_server_send_response(server, "fine"), 5);
    EXPECT_EQ(neighbour.receive(), with_nul("fine"));
    // Looks 20 times, 25 ms apart, so an oversized request that surfaced late, within about half a
    // second, would still be caught.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Pelorin_server_request_available(server), 0) << "the oversized request arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace
