// The addresses a server admits: where the settings file is looked for,
// and servers that admit and refuse real TCP peers from loopback aliases
// (all of 127.0.0.0/8 is loopback on Linux) and from ::1. The parser's own
// tables are in settings_test.cpp.
//
// This program runs from a folder of its own, so that the Pelorin.ini it
// writes beside itself reaches no other test program.
#include "allowlist.h"
#include "fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace pelorin_test;

namespace {

// ---------------------------------------------------------------- peers

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string own_folder()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return std::string();
    }
    path[length] = '\0';
    std::string file(path);
    return file.substr(0, file.rfind('/') + 1);
}

// A raw TCP connection from source to target:port (IPv4 or IPv6 by the
// texts), or -1. Bounded by a send timeout on the blocking connect.
int connect_from(const char *source, const char *target, int port)
{
    const bool v6 = std::strchr(target, ':') != nullptr;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_storage from{};
    sockaddr_storage to{};
    socklen_t size;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&from);
        auto *b = reinterpret_cast<sockaddr_in6 *>(&to);
        a->sin6_family = b->sin6_family = AF_INET6;
        inet_pton(AF_INET6, source, &a->sin6_addr);
        inet_pton(AF_INET6, target, &b->sin6_addr);
        b->sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof(sockaddr_in6);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&from);
        auto *b = reinterpret_cast<sockaddr_in *>(&to);
        a->sin_family = b->sin_family = AF_INET;
        inet_pton(AF_INET, source, &a->sin_addr);
        inet_pton(AF_INET, target, &b->sin_addr);
        b->sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), size) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

enum class Met { greeting, closed_silently, no_connection, nothing };

const char *met_name(Met met)
{
    switch (met) {
    case Met::greeting: return "greeting";
    case Met::closed_silently: return "closed without a byte";
    case Met::no_connection: return "no connection";
    case Met::nothing: return "nothing within 5 s";
    }
    return "?";
}

// What a connected peer meets first: libzmq's greeting (its first byte is
// 0xFF), or an end of stream with no byte before it.
Met first_meeting(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 5000) != 1) {
        return Met::nothing;
    }
    unsigned char byte = 0;
    const ssize_t got = recv(fd, &byte, 1, 0);
    if (got == 1) {
        return byte == 0xFF ? Met::greeting : Met::nothing;
    }
    return Met::closed_silently;
}

Met meet(const char *source, const char *target, int port)
{
    const int fd = connect_from(source, target, port);
    if (fd < 0) {
        return Met::no_connection;
    }
    const Met met = first_meeting(fd);
    close(fd);
    return met;
}

// Each test writes its settings into a folder of its own and names the
// file in PELORIN_CONFIG; whatever it changed is put back.
class AllowlistTest : public LibraryTest {
  protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        char pattern[] = "/tmp/pelorin-allow-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ini_ = folder_ + "/Pelorin.ini";
        setenv("PELORIN_CONFIG", ini_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PELORIN_CONFIG");
        std::remove(ini_.c_str());
        std::remove((ini_ + ".error").c_str());
        rmdir(folder_.c_str());
        LibraryTest::TearDown();
    }
    void settings(const std::string &text) { write_file(ini_, text); }

    std::string folder_;
    std::string ini_;
};

struct Admission {
    const char *allow;
    const char *source;
    const char *target;
    bool admitted;
};

TEST_F(AllowlistTest, AdmitsTheNamedAddressesAndClosesOthersBeforeAnyGreeting)
{
    const Admission cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", "127.0.0.1", false},
        {"127.0.0.1", "::1", "::1", false},  // IPv4 only: nothing listens on ::1
        {"127.0.0.2", "127.0.0.2", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", "127.0.0.1", false},
        {"127.0.0.0/30", "127.0.0.3", "127.0.0.1", true},
        {"127.0.0.0/30", "127.0.0.4", "127.0.0.1", false},
        {"127.0.0.4/30, 127.0.0.9", "127.0.0.9", "127.0.0.9", true},
        {"127.0.0.4/30, 127.0.0.9", "127.0.0.8", "127.0.0.9", false},
        {"::1", "::1", "::1", true},
        {"::1", "127.0.0.1", "127.0.0.1", false},
        {"::1, 127.0.0.1", "127.0.0.1", "127.0.0.1", true},
        {"::1, 127.0.0.1", "::1", "::1", true},
        {"::1, 127.0.0.1", "127.0.0.2", "127.0.0.1", false},
        {"::2, 127.0.0.1", "::1", "::1", false},
        {"::1, 127.0.0.0/24", "127.0.0.200", "127.0.0.1", true},
        {"::1, 127.0.0.0/24", "127.0.1.1", "127.0.0.1", false},
        {"::1, 127.0.0.0/24", "::2", "::1", false},
        {"::ffff:127.0.0.2", "127.0.0.2", "127.0.0.1", true},
        {"::ffff:127.0.0.2", "127.0.0.1", "127.0.0.1", false},
    };
    for (const Admission &c : cases) {
        SCOPED_TRACE(std::string("allow = ") + c.allow + ", peer " + c.source);
        settings(std::string("allow = ") + c.allow + "\n");
        const std::string port = free_port();
        const int server = Pelorin_server_create(port.c_str());
        ASSERT_GE(server, 0);
        const Met met = meet(c.source, c.target, std::atoi(port.c_str()));
        EXPECT_TRUE(c.admitted ? met == Met::greeting
                               : met == Met::closed_silently || met == Met::no_connection)
            << met_name(met);
        ASSERT_EQ(Pelorin_server_destroy(server), 0);
    }
}

// A real REQ peer from a refused address gets no request through; one from
// an admitted address is served by the same server meanwhile.
TEST_F(AllowlistTest, RefusedRequestsNeverReachTheServer)
{
    settings("allow = 127.0.0.1\n");
    const std::string port = free_port();
    const int server = Pelorin_server_create(port.c_str());
    ASSERT_GE(server, 0);
    RawSocket stranger(ZMQ_REQ);
    stranger.connect("tcp://127.0.0.2:0;127.0.0.1:" + port);
    stranger.send(with_nul("from afar"));
    RawSocket friendly(ZMQ_REQ);
    friendly.connect(loopback(port));
    friendly.send(with_nul("from here"));
    char request[64];
    ASSERT_TRUE(wait_for_request(server));
    ASSERT_EQ(Pelorin_server_get_request(server, request, sizeof request, 0), 10);
    EXPECT_STREQ(request, "from here");
    ASSERT_EQ(Pelorin_server_send_response(server, "ok"), 3);
    EXPECT_EQ(friendly.receive(), with_nul("ok"));
    EXPECT_FALSE(wait_for_request(server, 500));
    EXPECT_FALSE(stranger.readable(0));
}

TEST_F(AllowlistTest, APortsSectionAppliesToThatPortAlone)
{
    const std::string sectioned = free_port();
    settings("allow = 127.0.0.2\n\n[port " + sectioned + "]\nallow = 127.0.0.1\n");
    const int a = Pelorin_server_create(sectioned.c_str());
    const std::string other = free_port();
    const int b = Pelorin_server_create(other.c_str());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(meet("127.0.0.1", "127.0.0.1", std::atoi(sectioned.c_str())), Met::greeting);
    EXPECT_EQ(meet("127.0.0.2", "127.0.0.1", std::atoi(sectioned.c_str())),
              Met::closed_silently);
    EXPECT_EQ(meet("127.0.0.2", "127.0.0.1", std::atoi(other.c_str())), Met::greeting);
    EXPECT_EQ(meet("127.0.0.1", "127.0.0.1", std::atoi(other.c_str())), Met::closed_silently);
}

// The settings are read when a server is made: a server made before a
// change keeps what it was made with.
TEST_F(AllowlistTest, EachServerReadsTheFileWhenItIsMade)
{
    settings("allow = 127.0.0.1\n");
    const std::string first = free_port();
    ASSERT_EQ(Pelorin_server_create(first.c_str()), 0);
    settings("allow = 127.0.0.2\n");
    const std::string second = free_port();
    ASSERT_EQ(Pelorin_server_create(second.c_str()), 1);
    EXPECT_EQ(meet("127.0.0.2", "127.0.0.1", std::atoi(first.c_str())), Met::closed_silently);
    EXPECT_EQ(meet("127.0.0.2", "127.0.0.1", std::atoi(second.c_str())), Met::greeting);
}

struct Broken {
    const char *name;
    const char *text;  // null: the path is a folder
    const char *report_says;
};

TEST_F(AllowlistTest, ABrokenFileMakesNoServerAndSaysWhyBesideIt)
{
    const Broken cases[] = {
        {"a bad address", "; mine\nallow = 127.0.0.1\nallow = 127.0.0.256\n",
         "Line 3: \"127.0.0.256\" is no IPv4 or IPv6 address"},
        {"an unknown key", "deny = 10.0.0.1\n", "Line 1: unknown key \"deny\""},
        {"a file too large", nullptr, "larger than 65536 bytes"},
    };
    for (const Broken &c : cases) {
        SCOPED_TRACE(c.name);
        settings(c.text != nullptr ? c.text : std::string(70000, ';'));
        EXPECT_EQ(Pelorin_server_create(free_port().c_str()), -1);
        EXPECT_EQ(Pelorin_errno(), -50);
        EXPECT_STREQ(Pelorin_errdesc(), "CANT CREATE SERVER");
        const std::string report = read_file(ini_ + ".error");
        EXPECT_NE(report.find("File: " + ini_ + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find(c.report_says), std::string::npos) << report;
    }
    // Mended, the next server is made (in the lowest slot: none was taken)
    // and the stale report goes.
    settings("allow = 127.0.0.1\n");
    EXPECT_EQ(Pelorin_server_create(free_port().c_str()), 0);
    EXPECT_FALSE(exists(ini_ + ".error"));
}

TEST_F(AllowlistTest, AFileThatCannotBeReadMakesNoServer)
{
    ASSERT_EQ(mkdir(ini_.c_str(), 0700), 0);  // a folder by the file's name
    EXPECT_EQ(Pelorin_server_create(free_port().c_str()), -1);
    EXPECT_EQ(Pelorin_errno(), -50);
    EXPECT_NE(read_file(ini_ + ".error").find("cannot be read"), std::string::npos);
    rmdir(ini_.c_str());
}

TEST_F(AllowlistTest, AFileNamedByTheEnvironmentMustExist)
{
    // No file where PELORIN_CONFIG points: the user named one, so its
    // absence is a mistake, not "admit everyone".
    EXPECT_EQ(Pelorin_server_create(free_port().c_str()), -1);
    EXPECT_EQ(Pelorin_errno(), -50);
    EXPECT_NE(read_file(ini_ + ".error").find("PELORIN_CONFIG names it"), std::string::npos);
}

// ------------------------------------------- without PELORIN_CONFIG

// Pelorin.ini beside this program, which has the library built in.
class BesideTheProgramTest : public LibraryTest {
  protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        unsetenv("PELORIN_CONFIG");
        ini_ = own_folder() + "Pelorin.ini";
        ASSERT_FALSE(exists(ini_)) << ini_ << " is left from elsewhere";
    }
    void TearDown() override
    {
        std::remove(ini_.c_str());
        std::remove((ini_ + ".error").c_str());
        LibraryTest::TearDown();
    }
    std::string ini_;
};

TEST_F(BesideTheProgramTest, NoFileAdmitsEveryIPv4AddressAsBefore)
{
    const std::string port = free_port();
    ASSERT_EQ(Pelorin_server_create(port.c_str()), 0);
    for (const char *source : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(meet(source, "127.0.0.1", std::atoi(port.c_str())), Met::greeting);
    }
    EXPECT_EQ(meet("::1", "::1", std::atoi(port.c_str())), Met::no_connection);
}

TEST_F(BesideTheProgramTest, TheFileBesideTheProgramCounts)
{
    write_file(ini_, "allow = 127.0.0.3\n");
    const std::string port = free_port();
    ASSERT_EQ(Pelorin_server_create(port.c_str()), 0);
    EXPECT_EQ(meet("127.0.0.3", "127.0.0.1", std::atoi(port.c_str())), Met::greeting);
    EXPECT_EQ(meet("127.0.0.2", "127.0.0.1", std::atoi(port.c_str())), Met::closed_silently);
    write_file(ini_, "allow = 127.0.0.3/8\n");
    EXPECT_EQ(Pelorin_server_create(free_port().c_str()), -1);
    EXPECT_NE(read_file(ini_ + ".error").find("Line 1:"), std::string::npos);
}

// The shared library looks beside itself, not beside the program that
// loads it: a copy of libPelorin.so in a folder of its own, with a broken
// Pelorin.ini there and a good one beside this program.
TEST(SharedLibrary, LooksBesideItself)
{
    const char *original = std::getenv("PELORIN_SHARED_LIBRARY");
    ASSERT_NE(original, nullptr);
    unsetenv("PELORIN_CONFIG");
    char pattern[] = "/tmp/pelorin-so-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string copy = folder + "/libPelorin.so";
    write_file(copy, read_file(original));
    write_file(folder + "/Pelorin.ini", "allow = 10.0.0.0/33\n");
    const std::string beside_program = own_folder() + "Pelorin.ini";
    write_file(beside_program, "allow = 127.0.0.1\n");

    void *library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Call = std::int32_t (*)();
    using Create = std::int32_t (*)(const char *);
    const auto init = reinterpret_cast<Call>(dlsym(library, "Pelorin_init"));
    const auto deinit = reinterpret_cast<Call>(dlsym(library, "Pelorin_deinit"));
    const auto code = reinterpret_cast<Call>(dlsym(library, "Pelorin_errno"));
    const auto create = reinterpret_cast<Create>(dlsym(library, "Pelorin_server_create"));
    ASSERT_TRUE(init && deinit && code && create);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(create(free_port().c_str()), -1);
    EXPECT_EQ(code(), -50);
    EXPECT_NE(read_file(folder + "/Pelorin.ini.error").find("Line 1: \"10.0.0.0/33\""),
              std::string::npos);
    EXPECT_EQ(deinit(), 0);
    // libPelorin.so stays mapped (-z nodelete); its files can go.
    dlclose(library);
    for (const char *name : {"/libPelorin.so", "/Pelorin.ini", "/Pelorin.ini.error"}) {
        std::remove((folder + name).c_str());
    }
    rmdir(folder.c_str());
    std::remove(beside_program.c_str());
}

// ---------------------------------------------------------------- attack

// Many raw connections from one address, all held open by the attacker;
// what each of them met first.
struct Attack {
    std::vector<int> fds;
    int refused_at_connect = 0;

    void open(const char *source, int port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connect_from(source, "127.0.0.1", port);
            if (fd < 0) {
                ++refused_at_connect;
            } else {
                fds.push_back(fd);
            }
        }
    }
    // How many met each outcome.
    int count(Met wanted) const
    {
        int met = 0;
        for (const int fd : fds) {
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, 0) != 1) {
                met += wanted == Met::nothing;
                continue;
            }
            unsigned char byte;
            const ssize_t got = recv(fd, &byte, 1, MSG_PEEK);
            met += wanted == (got == 1 ? Met::greeting : Met::closed_silently);
        }
        return met;
    }
    ~Attack()
    {
        for (const int fd : fds) {
            close(fd);
        }
    }
};

// A server answering every request, as an expert's timer would.
class Answering {
  public:
    explicit Answering(int server) : thread_([this, server] { run(server); }) {}
    ~Answering()
    {
        stop_ = true;
        thread_.join();
    }

  private:
    void run(int server)
    {
        char request[256];
        while (!stop_) {
            if (Pelorin_server_request_available(server) == 1 &&
                Pelorin_server_get_request(server, request, sizeof request, 0) >= 0) {
                Pelorin_server_send_response(server, request);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One request of a new client from 127.0.0.1; its round trip in ms, or -1.
long served_within(const std::string &port, int timeout_ms)
{
    const int client = Pelorin_client_create();
    if (client < 0 || Pelorin_client_connect(client, "127.0.0.1", port.c_str()) != 0) {
        return -1;
    }
    char reply[64];
    const Clock::time_point start = Clock::now();
    const int count = Pelorin_client_request(client, "hello", reply, sizeof reply, timeout_ms);
    const long took = elapsed_ms(start);
    Pelorin_client_destroy(client);
    return count == 6 && std::strcmp(reply, "hello") == 0 ? took : -1;
}

constexpr int ATTACK_CONNECTIONS = 2000;
static_assert(ATTACK_CONNECTIONS > PELORIN_MAX_CONNECTIONS, "the attack must pass the limit");

// Without a list, the same attack costs the server a handshake for each
// connection and holds every place its share of the connections gives it;
// the places give way to a new client, which has to push one of them out:
// the attack below is one that would cost the server.
TEST_F(BesideTheProgramTest, WithoutAListTheAttackTakesTheServersConnections)
{
#ifndef ZMQ_CONNECTIONS_MAX
    GTEST_SKIP() << "the system's libzmq has no connection limit for the attack to fill";
#endif
    const std::string port = free_port();
    const int server = Pelorin_server_create(port.c_str());
    ASSERT_GE(server, 0);
    const Answering answering(server);
    {
        Attack attack;
        attack.open("127.0.0.2", std::atoi(port.c_str()), ATTACK_CONNECTIONS);
        for (int waited = 0; waited < 10000 && attack.count(Met::nothing) > 0; waited += 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GE(attack.count(Met::greeting), PELORIN_SERVER_MAX_CONNECTIONS - 10);
        // A new client gets in: an attacker's connection gives way to it.
        long took = -1;
        for (int tries = 0; tries < 20 && took < 0; ++tries) {
            took = served_within(port, 1000);
        }
        EXPECT_GE(took, 0) << "a new client was shut out";
    }
    // The attack gone, its connections are given back (bounded wait), so
    // that the tests after this one find the limit as it was.
    long took = -1;
    for (int tries = 0; tries < 20 && took < 0; ++tries) {
        took = served_within(port, 1000);
    }
    EXPECT_GE(took, 0);
}

TEST_F(AllowlistTest, TwoThousandRefusedConnectionsCostTheServerNothing)
{
    settings("allow = 127.0.0.1\n");
    const std::string port = free_port();
    const int server = Pelorin_server_create(port.c_str());
    ASSERT_GE(server, 0);
    const Answering answering(server);
    Attack attack;
    // A client of the server is served while the attack runs...
    std::atomic<bool> attacking{true};
    std::atomic<long> slowest{0};
    std::atomic<int> failed{0};
    std::atomic<int> served{0};
    std::thread legitimate([&] {
        while (attacking) {
            const long took = served_within(port, 5000);
            if (took < 0) {
                ++failed;
            } else {
                ++served;
                slowest = std::max(slowest.load(), took);
            }
        }
    });
    attack.open("127.0.0.2", std::atoi(port.c_str()), ATTACK_CONNECTIONS);
    attacking = false;
    legitimate.join();
    // ...every attacking connection was closed before a byte reached it...
    for (int waited = 0; waited < 10000 && attack.count(Met::nothing) > 0; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(attack.count(Met::closed_silently) + attack.refused_at_connect, ATTACK_CONNECTIONS);
    EXPECT_EQ(attack.count(Met::greeting), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(served.load(), 0);
    // ...and, with more refused connections than the process may hold, all
    // still open on the attacker's side, a new client gets in at once.
    const long took = served_within(port, 5000);
    EXPECT_GE(took, 0);
    std::printf("refused %zu connections (%d at connect); %d requests served during the attack, "
                "slowest %ld ms; a new client after it: %ld ms\n",
                attack.fds.size(), attack.refused_at_connect, served.load(), slowest.load(), took);
}

}  // namespace
