// Request clients: slots, connect limits, requests, timeouts and the reset.
#include "fixture.h"

#include <algorithm>
#include <atomic>
#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif
#include <thread>
#include <vector>

using namespace pelorin_test;

namespace {

// Returns the bytes it was given, the trailing NUL included, so a caller gets its text length plus
// one: "kept" comes back as 5.
std::string echo(const std::string &request)
{
    return request;
}

// A connected client and a raw REP socket bound where it connects, for
// tests that play the server's part by hand.
struct ClientAndRawServer {
    // Declared before the constructor body needs it: the same port text is used for the bind and
    // for the connect.
    std::string port = free_port();
    RawSocket server{ZMQ_REP};
    int client = -1;

    // Binding comes first, so the server already listens when the client connects. The connect is
    // checked with EXPECT because ASSERT returns from the enclosing function with a value, which a
    // constructor does not allow.
    ClientAndRawServer()
    {
        server.bind(loopback(port));
        client = Pelorin_client_create();
        EXPECT_EQ(Pelorin_client_connect(client, "127.0.0.1", port.c_str()), 0);
    }
};

class ClientTest : public LibraryTest {};

// A plain TEST that calls no Pelorin_init, so create has to refuse with a code of its own instead
// of handing out an id.
TEST(ClientWithoutContext, CreateFails)
{
    EXPECT_EQ(Pelorin_client_create(), -1);
    EXPECT_EQ(Pelorin_errno(), -20);
    EXPECT_STREQ(Pelorin_errdesc(), "CONTEXT NOT EXISTS");
}

TEST_F(ClientTest, TenSlotsThenFullAndTheLowestFreeIdIsReused)
{
    // The loop counter doubles as the expected id: with nothing destroyed yet, slots are handed
    // out in ascending order from 0 to 9, and the eleventh create fails.
    for (int id = 0; id < 10; ++id) {
        EXPECT_EQ(Pelorin_client_create(), id);
    }
    EXPECT_EQ(Pelorin_client_create(), -1);
    EXPECT_EQ(Pelorin_errno(), -21);
    EXPECT_STREQ(Pelorin_errdesc(), "MAX CLIENTS REACHED");

    // Freeing 3 before 7 tells two policies apart: reusing the most recently freed slot would give
    // 7 first, while the lowest free one gives 3 and then 7.
    ASSERT_EQ(Pelorin_client_destroy(3), 0);
    ASSERT_EQ(Pelorin_client_destroy(7), 0);
    EXPECT_EQ(Pelorin_client_create(), 3);
    EXPECT_EQ(Pelorin_client_create(), 7);
}

TEST_F(ClientTest, UnknownIdsAreRefusedByEveryClientCall)
{
    // Made and destroyed at once, so that id 0 below stands for a slot that was used and then
    // freed. Ids 10 and -1 lie just outside the ten slots, and 1 lies inside but was not created.
    ASSERT_EQ(Pelorin_client_create(), 0);
    ASSERT_EQ(Pelorin_client_destroy(0), 0);
    char response[8];
    for (int id : {-1, 10, 0 /* destroyed */, 1 /* never made */}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Pelorin_client_connect(id, "127.0.0.1", "1"), -1);
        EXPECT_EQ(Pelorin_errno(), -30);
        // The code is reset between calls because all three failures share -30: without it, the
        // next check could pass on the value left by connect even if the request had set nothing.
        Pelorin_init();  // clears the code without touching anything
        EXPECT_EQ(Pelorin_client_request(id, "x", response, sizeof response, 0), -1);
        EXPECT_EQ(Pelorin_errno(), -30);
        Pelorin_init();
        EXPECT_EQ(Pelorin_client_destroy(id), -1);
        EXPECT_EQ(Pelorin_errno(), -30);
        EXPECT_STREQ(Pelorin_errdesc(), "CLIENT NOT EXISTS");
    }
}

TEST_F(ClientTest, HostAndPortLengthLimits)
{
    // 14 characters, the longest host that fits; loopback, so nothing leaves
    // the machine.
    const int probe = Pelorin_client_create();
    // Connect succeeds although nothing listens there, because a ZeroMQ connect does not wait for
    // the other side. The result therefore tells about the text lengths and not about a server.
    EXPECT_EQ(Pelorin_client_connect(probe, "127.100.100.10", "5999"), 0);
    ASSERT_EQ(Pelorin_client_destroy(probe), 0);

    // A server that answers late, so that a request times out and the
    // client is rebuilt on the endpoint its slot remembers.
    const std::string port = free_port();
    // The delay of 300 ms is longer than the 50 ms that the first request below waits, so that
    // request times out by design.
    ReplyPeer peer(port, echo, 300);
    const int client = Pelorin_client_create();
    ASSERT_EQ(Pelorin_client_connect(client, "127.0.0.1", port.c_str()), 0);
    char response[16];
    // Sends two requests. The first gives up after 50 ms with -41, which makes the library rebuild
    // the socket from the stored host and port; the second then shows where the rebuilt socket
    // points. Its 3000 ms leave room for the peer to finish the lost request before it answers
    // this one. The result is that of the second request, and its reply is left in response.
    auto rebuild_then_ask = [&](const char *request) {
        EXPECT_EQ(Pelorin_client_request(client, "lost", response, sizeof response, 50), -1);
        EXPECT_EQ(Pelorin_errno(), -41);
        return Pelorin_client_request(client, request, response, sizeof response, 3000);
    };

    // Each row breaks one argument and keeps the other valid, so a refusal can be traced to that
    // argument. Null pointers are refused with the same code as texts that are too long.
    const struct {
        const char *host;
        const char *port;
    } too_long[] = {
        {"127.100.100.100", "5999"},  // 15 characters
        {"127.0.0.1", "1234567890"},  // 10 characters
        {nullptr, "5999"},
        {"127.0.0.1", nullptr},
    };
    for (const auto &row : too_long) {
        EXPECT_EQ(Pelorin_client_connect(client, row.host, row.port), -1);
        EXPECT_EQ(Pelorin_errno(), -31);
        EXPECT_STREQ(Pelorin_errdesc(), "CANT CREATE CONNECTION");
    }
    // Refused texts were not stored: the rebuilt client still reaches the peer.
    EXPECT_EQ(rebuild_then_ask("kept"), 5);
    EXPECT_STREQ(response, "kept");

    // Nine characters pass the length test, but no port has that number:
    // the connect is refused (libzmq alone would quietly connect to port
    // 52501), yet the slot stores what it was given, so the next rebuild
    // has no endpoint to connect to and the request after it cannot go out.
    EXPECT_EQ(Pelorin_client_connect(client, "127.0.0.1", "123456789"), -1);
    EXPECT_EQ(Pelorin_errno(), -31);
    // The lost request inside the helper still ends with -41, since the socket connected earlier
    // stays in use until the rebuild. The stored text matters from then on, so the second request
    // is the one that fails with -40.
    EXPECT_EQ(rebuild_then_ask("gone"), -1);
    EXPECT_EQ(Pelorin_errno(), -40);
    // A port such as 52501 becomes "000052501", which is nine characters and so still passes the
    // length test. The cut at nine keeps the text within that limit. This connect also replaces
    // the unusable endpoint left by the step before.
    EXPECT_EQ(Pelorin_client_connect(client, "127.0.0.1", ("0000" + port).substr(0, 9).c_str()), 0)
        << "leading zeros are still a port number";
    EXPECT_EQ(Pelorin_client_request(client, "zeros", response, sizeof response, 3000), 6);
}

TEST_F(ClientTest, RequestTravelsAsTextAndNulAndReturnsTheReplyCount)
{
    ClientAndRawServer pair;
    // The server's part runs on its own thread because the request blocks until the reply is in.
    // It must be joined before the thread object goes out of scope, or the program would
    // terminate.
    std::thread server([&] {
        EXPECT_EQ(pair.server.receive(), with_nul("client 0"));
        pair.server.send(with_nul("HELLO client 0 !!!"));
    });
    char response[50];
    // The text of 18 characters travels with its NUL, so the count is 19: it is the number of
    // bytes received and not the string length.
    EXPECT_EQ(Pelorin_client_request(pair.client, "client 0", response, sizeof response, 2000), 19);
    server.join();
    EXPECT_STREQ(response, "HELLO client 0 !!!");
    EXPECT_EQ(Pelorin_errno(), 0);
}

TEST_F(ClientTest, RepliesOfAnyShapeAreStoredWithANulBehindThem)
{
    // The counts are raw bytes, with no NUL assumed in the reply. The second row needs the
    // explicit length 5, because a std::string built from the bare literal would stop after "ab".
    // The last row is the limit for a buffer of 50: 49 bytes plus the NUL that the library adds.
    const struct {
        const char *name;
        std::string reply;
        int expected_count;
    } rows[] = {
        {"no NUL at the end", std::string("abc"), 3},
        {"a NUL in the middle", std::string("ab\0cd", 5), 5},
        {"zero bytes", std::string(), 0},
        {"exactly fills the buffer", std::string(49, 'x'), 49},
    };
    ClientAndRawServer pair;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::thread server([&] {
            pair.server.receive();
            pair.server.send(row.reply);
        });
        char response[50];
        // Filled with a visible byte so that the NUL found behind the reply must have been written
        // by this call. The buffer is fresh for each row, so nothing remains from a longer reply.
        std::memset(response, '#', sizeof response);
        EXPECT_EQ(Pelorin_client_request(pair.client, "q", response, sizeof response, 2000),
                  row.expected_count);
        server.join();
        // Compared by length and not as a C string, which would end at the NUL in the middle and
        // miss the "cd" behind it.
        EXPECT_EQ(std::string(response, row.reply.size()), row.reply);
        EXPECT_EQ(response[row.reply.size()], '\0');
    }
}

TEST_F(ClientTest, LongReplyIsCutInsideTheBufferAndReportsWhatWasStored)
{
    ClientAndRawServer pair;
    std::thread server([&] {
        pair.server.receive();
        pair.server.send(std::string(100, 'r'));
    });
    // The first 8 bytes are lent to the call and the other 16 are a guard area: a write past the
    // stated size would change one of its '#' characters.
    char memory[8 + 16];
    std::memset(memory, '#', sizeof memory);
    // Of the 100 bytes sent, 7 fit in front of the NUL, and the count tells what was stored, not
    // what arrived. A caller cannot see from it that the reply was cut.
    EXPECT_EQ(Pelorin_client_request(pair.client, "q", memory, 8, 2000), 7);
    server.join();
    EXPECT_EQ(std::string(memory, 8), std::string(7, 'r') + '\0');
    EXPECT_EQ(std::string(memory + 8, 16), std::string(16, '#')) << "written past the buffer";

    std::thread server_again([&] {
        pair.server.receive();
        pair.server.send("xyz");
    });
    char one[1] = {'#'};
    // With size 1 there is no room for data, so 0 is a success that stored nothing and differs
    // from the -1 of a failure. It also shows that the cut reply before it left the client ready
    // for another exchange.
    EXPECT_EQ(Pelorin_client_request(pair.client, "q", one, 1, 2000), 0);
    server_again.join();
    EXPECT_EQ(one[0], '\0') << "a one-byte buffer holds only the NUL";
}

TEST_F(ClientTest, BadArgumentsFailBeforeSendingAndTheClientStaysUsable)
{
    ClientAndRawServer pair;
    char response[16];
    // The smallest valid size is 1, as the one-byte case above shows, so 0 and negative sizes are
    // refused together with null pointers. One argument is bad in each row.
    const struct {
        const char *request;
        char *response;
        int size;
    } rows[] = {
        {nullptr, response, 16},
        {"q", nullptr, 16},
        {"q", response, 0},
        {"q", response, -5},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(Pelorin_client_request(pair.client, row.request, row.response, row.size, 100),
                  -1);
        EXPECT_EQ(Pelorin_errno(), -40);
        EXPECT_STREQ(Pelorin_errdesc(), "CANT SEND REQUEST");
    }
    EXPECT_FALSE(pair.server.readable(100)) << "nothing may have been sent";

    // The first message the server reads must be "fine". A REQ socket that had sent one of the bad
    // requests would be waiting for its reply and could not send this one.
    std::thread server([&] {
        EXPECT_EQ(pair.server.receive(), with_nul("fine"));
        pair.server.send(with_nul("ok"));
    });
    EXPECT_EQ(Pelorin_client_request(pair.client, "fine", response, sizeof response, 2000), 3);
    server.join();
}

TEST_F(ClientTest, NeverConnectedClientFailsAtOnceThenWorksOnceConnected)
{
    const int client = Pelorin_client_create();
    ASSERT_EQ(client, 0);
    char response[16];
    const Clock::time_point start = Clock::now();
    // The timeout of -1 sets no limit, so this request would hang for ever if it waited for a
    // connection. It has to notice beforehand that there is none and report -40, a failed send,
    // and not -41, a missing reply.
    EXPECT_EQ(Pelorin_client_request(client, "q", response, sizeof response, -1), -1);
    EXPECT_EQ(Pelorin_errno(), -40);
    EXPECT_LT(elapsed_ms(start), 500);

    const std::string port = free_port();
    ReplyPeer peer(port, echo);
    ASSERT_EQ(Pelorin_client_connect(client, "127.0.0.1", port.c_str()), 0);
    // Connecting the same id later is enough; the failed request did not spoil the slot. The count
    // is 6 for "again" and its NUL.
    EXPECT_EQ(Pelorin_client_request(client, "again", response, sizeof response, 2000), 6);
    EXPECT_STREQ(response, "again");
}

TEST_F(ClientTest, LostReplyTimesOutAndTheNextRequestGetsItsOwnReply)
{
    ClientAndRawServer pair;
    char response[32];

    // The server takes the first request but answers too late.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Pelorin_client_request(pair.client, "first", response, sizeof response, 200), -1);
    const long waited = elapsed_ms(start);
    EXPECT_EQ(Pelorin_errno(), -41);
    EXPECT_STREQ(Pelorin_errdesc(), "NO RESPONSE FROM SERVER");
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 1000);
    // The request was delivered before the client gave up, so it can still be read now. A REP
    // socket has to send before it may receive again, so the late answer must go out before the
    // server can take "second".
    EXPECT_EQ(pair.server.receive(), with_nul("first"));
    pair.server.send(with_nul("answer to first"));

    // Same id, rebuilt socket: the late answer must not surface here.
    std::thread server([&] {
        EXPECT_EQ(pair.server.receive(), with_nul("second"));
        pair.server.send(with_nul("answer to second"));
    });
    // The expected count tells the two answers apart: "answer to second" with its NUL is 17 bytes,
    // while the stale "answer to first" would be 16.
    EXPECT_EQ(Pelorin_client_request(pair.client, "second", response, sizeof response, 2000), 17);
    server.join();
    EXPECT_STREQ(response, "answer to second");
}

TEST_F(ClientTest, ServerStartedAfterATimeoutAnswersTheNextRequest)
{
    const std::string port = free_port();
    const int client = Pelorin_client_create();
    ASSERT_EQ(Pelorin_client_connect(client, "localhost", port.c_str()), 0)
        << "connecting where nothing listens yet succeeds";
    char response[32];
    // With no server present, ZeroMQ keeps the request queued on the client's socket, so this
    // fails with -41 after the timeout and not with -40.
    EXPECT_EQ(Pelorin_client_request(client, "early", response, sizeof response, 100), -1);
    EXPECT_EQ(Pelorin_errno(), -41);

    ReplyPeer peer(port, [](const std::string &request) { return "re:" + request; });
    EXPECT_EQ(Pelorin_client_request(client, "late", response, sizeof response, 3000), 8);
    EXPECT_STREQ(response, "re:late");
    // A count of 2 would mean that the queued "early" was delivered once the port opened. The
    // rebuild after the timeout has to discard it together with the old socket.
    EXPECT_EQ(peer.served(), 1) << "the timed-out request must not reach the new server";
}

// A name is looked up off libzmq's thread and libzmq gets the address; a
// host that libzmq reads as an address, or refuses, meets what it met
// before. localhost comes from the hosts file, so nothing leaves the
// machine.
TEST_F(ClientTest, HostTextsMeetWhatTheyMetBeforeAndNamesAreServed)
{
    const std::string port = free_port();
    ReplyPeer peer(port, echo);
    const struct {
        const char *host;
        int connected;
        int replied;
    } rows[] = {
        {"localhost", 0, 6},    {"127.0.0.1", 0, 6},    {"[127.0.0.1]", 0, 6},  {"127.1", 0, 6},
        {"local host", -1, -1}, {"-localhost", -1, -1}, {"local/host", -1, -1},
    };
    for (const auto &row : rows) {
        const int client = Pelorin_client_create();
        EXPECT_EQ(Pelorin_client_connect(client, row.host, port.c_str()), row.connected)
            << row.host;
        EXPECT_EQ(Pelorin_errno(), row.connected == 0 ? 0 : -31) << row.host;
        char response[16] = {};
        EXPECT_EQ(Pelorin_client_request(client, "named", response, sizeof response, 3000),
                  row.replied)
            << row.host;
        EXPECT_EQ(Pelorin_errno(), row.replied > 0 ? 0 : -40) << row.host;
        ASSERT_EQ(Pelorin_client_destroy(client), 0);
    }
}

// Ten clients on ten threads connect to one name at once and ask; each is
// served, whichever of them started the lookup the others joined.
TEST_F(ClientTest, ClientsOfOneNameOnManyThreadsAreAllServed)
{
    const std::string port = free_port();
    ReplyPeer peer(port, echo);
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 10; ++n) {
        threads.emplace_back([&] {
            const int client = Pelorin_client_create();
            char response[16] = {};
            if (Pelorin_client_connect(client, "localhost", port.c_str()) == 0 &&
                Pelorin_client_request(client, "many", response, sizeof response, 5000) == 5) {
                ++served;
            }
            Pelorin_client_destroy(client);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(served.load(), 10);
}

TEST_F(ClientTest, ZeroTimeoutDoesNotWait)
{
    const std::string port = free_port();
    ReplyPeer slow(port, echo, 300);
    const int client = Pelorin_client_create();
    ASSERT_EQ(Pelorin_client_connect(client, "127.0.0.1", port.c_str()), 0);
    char response[16];
    const Clock::time_point start = Clock::now();
    // The request is sent, so the failure is -41 and not -40. The limit of 200 ms lies below the
    // peer's delay of 300 ms, which rules out that its reply ended the call.
    EXPECT_EQ(Pelorin_client_request(client, "q", response, sizeof response, 0), -1);
    EXPECT_EQ(Pelorin_errno(), -41);
    EXPECT_LT(elapsed_ms(start), 200);
}

TEST_F(ClientTest, DestroyKeepsTheEndpointTextsAndNeedsNoConnection)
{
    EXPECT_EQ(Pelorin_client_destroy(Pelorin_client_create()), 0) << "never connected";

    const int client = Pelorin_client_create();
    ASSERT_EQ(Pelorin_client_connect(client, "127.0.0.1", "6001"), 0);
    ASSERT_EQ(Pelorin_client_destroy(client), 0);
    EXPECT_EQ(Pelorin_client_destroy(client), -1) << "the slot is free";

    // A new client in that slot, never connected, disconnects from the old
    // texts on destroy without harm.
    ASSERT_EQ(Pelorin_client_create(), client);
    EXPECT_EQ(Pelorin_client_destroy(client), 0);
    EXPECT_EQ(Pelorin_errno(), 0);
}

TEST_F(ClientTest, ClientsAreIndependentAcrossSlots)
{
    const std::string port = free_port();
    ReplyPeer peer(port, [](const std::string &request) { return "re:" + request; });
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Pelorin_client_create());
        ASSERT_EQ(Pelorin_client_connect(clients.back(), "127.0.0.1", port.c_str()), 0);
    }
    char response[32];
    // The clients take turns within each round, so each one's second request follows traffic on
    // the other two. The id and the round are part of the text, as in "c1r0", so a reply handed to
    // the wrong slot or left over from the first round would not match.
    for (int round = 0; round < 2; ++round) {
        for (int client : clients) {
            const std::string request = "c" + std::to_string(client) + "r" + std::to_string(round);
            ASSERT_GT(
                Pelorin_client_request(client, request.c_str(), response, sizeof response, 2000),
                0);
            EXPECT_EQ(std::string(response), "re:" + request);
        }
    }
}

TEST_F(ClientTest, MultiPartReplyYieldsItsFirstPartAndTheClientStaysUsable)
{
    ClientAndRawServer pair;
    char response[32];
    std::thread server([&] {
        EXPECT_EQ(pair.server.receive(), with_nul("one"));
        const std::string first = with_nul("part one");
        // Sent through the raw handle because ZMQ_SNDMORE is needed to join both parts into one
        // message. The first part carries its NUL and gives the count 9; the second is 8 bare
        // bytes that must not show up in the response.
        zmq_send(pair.server.handle(), first.data(), first.size(), ZMQ_SNDMORE);
        zmq_send(pair.server.handle(), "part two", 8, 0);
        EXPECT_EQ(pair.server.receive(), with_nul("two"));
        pair.server.send(with_nul("single"));
    });
    EXPECT_EQ(Pelorin_client_request(pair.client, "one", response, sizeof response, 2000), 9);
    EXPECT_STREQ(response, "part one");
    EXPECT_EQ(Pelorin_client_request(pair.client, "two", response, sizeof response, 2000), 7)
        << "the unread part must not block the next request";
    EXPECT_STREQ(response, "single");
    server.join();
}

TEST_F(ClientTest, RepliesUpToTheLargestAreTakenWholeAndLargerOnesAreLostReplies)
{
    // Sends reply as parts of part_size bytes (0: empty parts, then one
    // more with the rest), all of them one message.
    const auto send_in_parts = [](void *socket, const std::string &reply, std::size_t part_size,
                                  std::size_t empty_parts) {
        for (std::size_t i = 0; i < empty_parts; ++i) {
            zmq_send(socket, "", 0, ZMQ_SNDMORE);
        }
        std::size_t at = 0;
        // The loop body runs at least once, so an empty reply would still end the message with a
        // part that lacks ZMQ_SNDMORE. For most + 1 bytes in parts of most bytes, it sends most
        // bytes with the flag and then 1 byte without it.
        do {
            const std::size_t size = std::min(part_size, reply.size() - at);
            zmq_send(socket, reply.data() + at, size, at + size < reply.size() ? ZMQ_SNDMORE : 0);
            at += size;
        } while (at < reply.size());
    };
    constexpr std::size_t most = PELORIN_MAX_REPLY_SIZE;
    // Size is the sum of the bytes in all parts, so the limit is tested against the whole message.
    // The last row has just 16 bytes of data: it is the number of parts that makes it too large.
    const struct {
        const char *name;
        std::size_t size, part_size, empty_parts;
        bool taken;
        bool needs_libzmq_inside;
    } rows[] = {
        {"2 MiB in one part", 2 << 20, most, 0, true, false},
        {"the largest reply in one part", most, most, 0, true, false},
        {"one byte more in one part", most + 1, most + 1, 0, false, false},
        {"one byte more in two parts", most + 1, most, 0, false, true},
        {"one byte more in parts of 64 KiB", most + 1, 64 << 10, 0, false, true},
        {"a short reply behind 300,000 empty parts", 16, most, 300000, false, true},
    };
    ClientAndRawServer pair;
    // One byte more than the largest reply, to hold the NUL behind it. No accepted reply is cut by
    // the buffer, so the count can be compared with the full size.
    std::vector<char> response(most + 1);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
#ifndef ZMQ_INBOUND_PER_CONNECTION
        if (row.needs_libzmq_inside) {
            continue;  // the system's libzmq bounds each part alone
        }
#endif
        const std::string reply(row.size, 'r');
        std::thread server([&] {
            EXPECT_EQ(pair.server.receive(), with_nul("big"));
            send_in_parts(pair.server.handle(), reply, row.part_size, row.empty_parts);
        });
        // A reply over the limit is not reported as such: the client never sees it, waits out its
        // 5000 ms and ends with the same -41 as for a silent server.
        const int count = Pelorin_client_request(pair.client, "big", response.data(),
                                                 static_cast<std::int32_t>(response.size()), 5000);
        server.join();
        if (row.taken) {
            EXPECT_EQ(count, static_cast<int>(row.size));
            EXPECT_EQ(Pelorin_errno(), 0);
        } else {
            EXPECT_EQ(count, -1);
            EXPECT_EQ(Pelorin_errno(), -41);
        }
        // Whatever came before, the next request is answered.
        std::thread next([&] {
            EXPECT_EQ(pair.server.receive(), with_nul("next"));
            pair.server.send(with_nul("fine"));
        });
        EXPECT_EQ(Pelorin_client_request(pair.client, "next", response.data(), 64, 5000), 5);
        next.join();
    }
}

#ifndef _WIN32
// A host's signal handler without SA_RESTART ends every wait it interrupts
// early (EINTR); the request must wait on, neither failing nor shortening
// its timeout.
TEST_F(ClientTest, SignalsDuringTheWaitNeitherFailTheRequestNorShortenIt)
{
    // The peers first: the storm is for the library's waits alone.
    const std::string port = free_port();
    ReplyPeer server(port, [](const std::string &) { return with_nul("late"); }, 300);
    const int client = Pelorin_client_create();
    ASSERT_EQ(Pelorin_client_connect(client, "127.0.0.1", port.c_str()), 0);
    ClientAndRawServer silent;

    // The braces zero the structure, so sa_flags lacks SA_RESTART and an interrupted wait returns
    // early. The handler is an empty function and not SIG_IGN, because an ignored signal would
    // interrupt nothing.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    // Taken here and not inside the lambda, where it would name the storm thread. The signals have
    // to hit the thread that waits in the library.
    const pthread_t caller = pthread_self();
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread storm([&] {
        while (!done.load()) {
            pthread_kill(caller, SIGUSR1);
            sent.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    char response[32];
    // Results and codes are kept in locals and checked after the storm, since a later call on this
    // thread would replace the code. This wait lasts about 300 ms and the next one 400 ms, so a
    // signal every 3 ms gives roughly 230 interruptions, well above the 50 asked for.
    const int answered = Pelorin_client_request(client, "q", response, sizeof response, 5000);
    const int answered_code = Pelorin_errno();
    const auto start = std::chrono::steady_clock::now();
    const int timed_out = Pelorin_client_request(silent.client, "q", response, sizeof response, 400);
    const int timed_out_code = Pelorin_errno();
    const auto waited = std::chrono::steady_clock::now() - start;

    done.store(true);
    storm.join();
    // Restored after the join and not before: a signal sent once the old default action was back
    // would end the process.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(sent.load(), 50) << "the waits were interrupted";
    EXPECT_EQ(answered, 5);
    EXPECT_EQ(answered_code, 0);
    EXPECT_EQ(timed_out, -1);
    EXPECT_EQ(timed_out_code, -41);
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    Pelorin_client_destroy(client);
}
#endif

TEST_F(ClientTest, ATimedOutRequestHasWaitedItsWholeTimeout)
{
    // Timeouts on both sides of the library's internal wait slices.
    ClientAndRawServer pair;
    char response[8];
    for (int timeout_ms : {1, 49, 50, 51, 120, 260}) {
        SCOPED_TRACE(timeout_ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Pelorin_client_request(pair.client, "q", response, sizeof response, timeout_ms),
                  -1);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(Pelorin_errno(), -41);
        // The lower bound has no tolerance: returning even slightly early counts as a failure. The
        // 500 ms above it allow for rebuilding the socket and for a busy machine.
        EXPECT_GE(waited, std::chrono::milliseconds(timeout_ms));
        EXPECT_LT(waited, std::chrono::milliseconds(timeout_ms + 500));
        // A request that reached the silent server gets its reply late, into
        // the closed socket; with the shortest timeouts it may not even
        // have left before the client was rebuilt.
        if (pair.server.readable(300)) {
            // The answer is sent for the sake of the server's socket: without it the REP would
            // stay in its sending state and could not take the next round's request.
            EXPECT_EQ(pair.server.receive(0), with_nul("q"));
            pair.server.send(with_nul("late"));
        }
    }
}

}  // namespace
