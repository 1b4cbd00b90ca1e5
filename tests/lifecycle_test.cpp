// Lifecycle and the error queries.
#include "errors.h"
#include "fixture.h"

using namespace pelorin_test;

namespace {

TEST(FreshThread, ErrorQueriesBeforeAnyCallReadNoError)
{
    // The code is kept per thread: a new thread has made no call yet,
    // whatever ran before it in this process.
    int code = -1;
    // The starting values -1 and null are ones no check below accepts, so the test fails if the
    // thread never stores its results.
    const char *text = nullptr;
    // The join comes before the checks: it makes the thread's writes visible here, and the text
    // has to stay readable after the thread that asked for it has ended.
    std::thread([&] {
        code = Pelorin_errno();
        text = Pelorin_errdesc();
    }).join();
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(text, "NO ERROR");
}

// This test calls init and deinit itself and has no fixture. It needs a process without a context
// at its start, or the first deinit would not fail with -72.
TEST(Lifecycle, DeinitWithoutContextFailsAndInitAfterDeinitStartsClean)
{
    EXPECT_EQ(Pelorin_deinit(), -1);
    EXPECT_EQ(Pelorin_errno(), -72);
    EXPECT_STREQ(Pelorin_errdesc(), "CANT DESTROY CONTEXT");

    ASSERT_EQ(Pelorin_init(), 0);
    EXPECT_EQ(Pelorin_errno(), 0);
    EXPECT_EQ(Pelorin_deinit(), 0);
    EXPECT_EQ(Pelorin_deinit(), -1) << "a second deinit has no context to destroy";
    EXPECT_EQ(Pelorin_errno(), -72);

    ASSERT_EQ(Pelorin_init(), 0);
    EXPECT_EQ(Pelorin_client_create(), 0) << "a new context starts with empty tables";
    EXPECT_EQ(Pelorin_server_create(free_port().c_str()), 0);
    // Both go before the deinit, which refuses with -70 or -71 while a client or a server is left.
    EXPECT_EQ(Pelorin_client_destroy(0), 0);
    EXPECT_EQ(Pelorin_server_destroy(0), 0);
    EXPECT_EQ(Pelorin_deinit(), 0);
}

TEST_F(LibraryTest, SecondInitKeepsClientsAndServers)
{
    ASSERT_EQ(Pelorin_client_create(), 0);
    ASSERT_EQ(Pelorin_server_create(free_port().c_str()), 0);

    EXPECT_EQ(Pelorin_init(), 0);
    EXPECT_EQ(Pelorin_client_create(), 1) << "client 0 must still be in use";
    EXPECT_EQ(Pelorin_server_destroy(0), 0);
}

TEST_F(LibraryTest, DeinitRefusesClientsBeforeServersAndKeepsTheContext)
{
    ASSERT_EQ(Pelorin_client_create(), 0);
    ASSERT_EQ(Pelorin_server_create(free_port().c_str()), 0);

    EXPECT_EQ(Pelorin_deinit(), -1);
    EXPECT_EQ(Pelorin_errno(), -70);
    EXPECT_STREQ(Pelorin_errdesc(), "THERE ARE ACTIVE CLIENTS");

    // With a client and a server both open the code was -70; taking away the client alone turns it
    // into -71, which shows the order of the two checks.
    ASSERT_EQ(Pelorin_client_destroy(0), 0);
    EXPECT_EQ(Pelorin_deinit(), -1);
    EXPECT_EQ(Pelorin_errno(), -71);
    EXPECT_STREQ(Pelorin_errdesc(), "THERE ARE ACTIVE SERVERS");

    EXPECT_EQ(Pelorin_client_create(), 0) << "the context survives a refused deinit";
}

TEST_F(LibraryTest, QueriesAndAvailabilityTestLeaveTheCodeAlone)
{
    const int server = Pelorin_server_create(free_port().c_str());
    ASSERT_EQ(server, 0);
    EXPECT_EQ(Pelorin_server_request_available(server), 0);
    EXPECT_EQ(Pelorin_errno(), 0) << "as the create left it";

    // Fails on purpose, as no client 7 was created. The 0 seen above could also come from a call
    // that resets the code; a -30 that stays cannot.
    EXPECT_EQ(Pelorin_client_destroy(7), -1);
    // Repeated so that a query which cleared the code would show in the next round.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Pelorin_server_request_available(server), 0);
        EXPECT_EQ(Pelorin_errno(), -30);
        EXPECT_STREQ(Pelorin_errdesc(), "CLIENT NOT EXISTS");
    }
    EXPECT_EQ(Pelorin_server_destroy(server), 0);
    EXPECT_EQ(Pelorin_errno(), 0) << "a successful call clears the code";
}

TEST(ErrorTexts, EveryCodeHasItsTextAndUnknownCodesReadNoError)
{
    const struct {
        int code;
        const char *text;
    } rows[] = {
        {0, "NO ERROR"},
        {-11, "CANT CREATE CONTEXT"},
        {-20, "CONTEXT NOT EXISTS"},
        {-21, "MAX CLIENTS REACHED"},
        {-22, "CANT CREATE CLIENT"},
        {-30, "CLIENT NOT EXISTS"},
        {-31, "CANT CREATE CONNECTION"},
        {-40, "CANT SEND REQUEST"},
        {-41, "NO RESPONSE FROM SERVER"},
        {-50, "CANT CREATE SERVER"},
        {-51, "MAX SERVERS REACHED"},
        {-52, "CANT BIND SERVER"},
        {-60, "SERVER NOT EXISTS"},
        {-61, "CANT PROCESS REQUEST"},
        {-62, "CANT SEND RESPONSE"},
        {-70, "THERE ARE ACTIVE CLIENTS"},
        {-71, "THERE ARE ACTIVE SERVERS"},
        {-72, "CANT DESTROY CONTEXT"},
        {-1, "NO ERROR"},
        {-128, "NO ERROR"},
        {5, "NO ERROR"},
    };
    for (const auto &row : rows) {
        // Each code in the table fits in eight bits, down to the lowest, -128, so the cast changes
        // none. The message prints the int, since an int8_t would be streamed as a character.
        EXPECT_STREQ(pelorin::error_text(static_cast<std::int8_t>(row.code)), row.text)
            << "code " << row.code;
    }
}

}  // namespace
