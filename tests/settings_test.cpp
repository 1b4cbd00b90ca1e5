// The settings file's parser: what a user writes, the mistakes it refuses
// with their line, and the example the release carries. Nothing here
// touches the system but its address parser, so the same tables run
// natively and, in the Windows builds, under Wine.
#include "allowlist.h"
#include "fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>

using namespace pelorin_test;

namespace {

// ---------------------------------------------------------------- parser

// Keys for the tables: RFC 26's example pairs (public, and well known, as
// test keys go), and one that holds # and = where a comment would begin.
#define SERVER_PUBLIC "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7"
// The keys are macros holding string literals, not constants, because the tables join them at
// compile time with the settings text on either side. A std::string or a char array could not
// stand in those places.
#define SERVER_SECRET "JTKVSB%%)wK0E.X)V>+}o?pNmC{O&4W4b!Ni{Lh6"
#define CLIENT_PUBLIC "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID"
// Used only as a secret pasted where a public key belongs, and in the search for key text in
// messages. No certificate in these tests holds it.
#define CLIENT_SECRET "D:)Q[IlAW!ahhC2ac:9*A}h:p?([4%wOTJ%JR%cs"
#define HASH_KEY "0000#0000=0000#0000=0000#0000=0000#0000="

// One settings text that must be accepted, with the list it gives for one port.
struct GoodCase {
    const char *name;
    const char *text;
    // The port asked about, which the text need not name: the row that defines [port 5555] and
    // asks for 5556 shows that the global list still holds there.
    int port;
    // The filters given to libzmq for that port, joined by spaces; "-" for
    // no list (every address).
    const char *filters;
};

// Turns the list that applies to port into one line of text, so that a row can state entries,
// order and notation in a single string. The list is looked up by allowlist_for_port, which
// chooses between the port's section and the global lines, and written by accept_filters.
std::string filters_for(const pelorin::Settings &settings, int port)
{
    const pelorin::AllowList *list = pelorin::allowlist_for_port(settings, port);
    if (list == nullptr) {
        return "-";
    }
    std::string joined;
    for (const std::string &filter : pelorin::accept_filters(*list, pelorin::names_ipv6(*list))) {
        joined += (joined.empty() ? "" : " ") + filter;
    }
    return joined;
}

// Each text is parsed and then asked for one port's filters, so the table covers both the reading
// of the file and the choice of list. The expected strings are exact: entries keep the order of
// the file, and IPv6 addresses come out in lower case with all eight groups and no :: shortening.
TEST(SettingsParser, ReadsWhatAUserWrites)
{
    const GoodCase cases[] = {
        {"empty file admits all", "", 5555, "-"},
        {"only comments admit all", "; nothing yet\n# allow = 1.2.3.4\n\n", 5555, "-"},
        {"one IPv4 address", "allow = 127.0.0.1\n", 5555, "127.0.0.1/32"},
        {"CRLF, tabs, no spaces", "allow=\t10.0.0.1 ,10.0.0.2\r\n", 1, "10.0.0.1/32 10.0.0.2/32"},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "allow = 1.2.3.4",
         7, "1.2.3.4/32"},
        {"IPv4 range", "allow = 192.168.1.0/24", 80, "192.168.1.0/24"},
        {"every IPv4 address", "allow = 0.0.0.0/0", 80, "0.0.0.0/0"},
        {"inline comments", "allow = 10.1.0.0/16 ; office\nallow = ::1 # me\n", 80,
         "0:0:0:0:0:ffff:a01:0/112 0:0:0:0:0:0:0:1/128"},
        {"IPv6 names IPv4 entries mapped", "allow = 127.0.0.1, ::1", 80,
         "0:0:0:0:0:ffff:7f00:1/128 0:0:0:0:0:0:0:1/128"},
        {"IPv6 forms", "allow = 2001:DB8::/32, fe80::1:2, 1:2:3:4:5:6:7:8, ::ffff:10.0.0.1", 80,
         "2001:db8:0:0:0:0:0:0/32 fe80:0:0:0:0:0:1:2/128 1:2:3:4:5:6:7:8/128 "
         "0:0:0:0:0:ffff:a00:1/128"},
        {"every IPv6 address", "allow = ::/0", 80, "0:0:0:0:0:0:0:0/0"},
        {"port section replaces global", "allow = 10.0.0.1\n[port 5555]\nallow = 10.0.0.2\n", 5555,
         "10.0.0.2/32"},
        {"other ports keep the global list", "allow = 10.0.0.1\n[port 5555]\nallow = 10.0.0.2\n",
         5556, "10.0.0.1/32"},
        {"a port without a section and no global list", "[port 5555]\nallow = 10.0.0.2\n", 6000,
         "-"},
        {"allow lines of a section add up", "[ port 6000 ]\nallow = 10.0.0.1\nallow = 10.0.0.3\n",
         6000, "10.0.0.1/32 10.0.0.3/32"},
        {"a global line after a section belongs to the section",
         "[port 1]\nallow = 10.0.0.1\nallow = 10.0.0.9\n", 2, "-"},
    };
    for (const GoodCase &c : cases) {
        SCOPED_TRACE(c.name);
        pelorin::Settings settings;
        // Starts at -1, which no row expects, so a parser that fails without setting the line
        // cannot pass for one that names it.
        pelorin::SettingsFault fault{-1, ""};
        // ASSERT leaves the test at the first text that is refused, since the filters of a
        // half-read file would say nothing. The rows after it are then not run.
        ASSERT_TRUE(pelorin::parse_settings(c.text, settings, fault))
            << "line " << fault.line << ": " << fault.what;
        EXPECT_EQ(filters_for(settings, c.port), c.filters);
    }
}

// One settings text that must be refused. Both tables of mistakes use it, the one for addresses
// and the one for keys.
struct BadCase {
    const char *text;
    // Counted from 1, with comments and blank lines included. A mistake that shows only once a
    // section is complete, such as a missing allow line, is reported at the section's header and
    // not where the section ends.
    int line;
    const char *says;  // a part of the message
};

// A refusal must name the right line and the right reason, not merely fail. Only a part of the
// message is compared, so its wording may change around that part, but a row whose part is changed
// in the parser has to be changed here too.
TEST(SettingsParser, RefusesMistakesWithTheirLine)
{
    const BadCase cases[] = {
        {"alow = 127.0.0.1", 1, "unknown key \"alow\""},
        {"; fine\n\nAllow = 1.2.3.4", 3, "unknown key \"Allow\""},
        {"127.0.0.1", 1, "neither"},
        {"allow =", 1, "names no address"},
        {"allow = 1.2.3.4,", 1, "empty entry"},
        {"allow = 1.2.3.4,,1.2.3.5", 1, "empty entry"},
        {"allow = 192.168.1.300", 1, "\"192.168.1.300\" is no IPv4 or IPv6 address"},
        {"allow = 1.2.3", 1, "no IPv4 or IPv6"},
        {"allow = 1.2.3.4.5", 1, "no IPv4 or IPv6"},
        {"allow = 01.2.3.4", 1, "no IPv4 or IPv6"},
        {"allow = ::ffff:10.0.0.01", 1, "no IPv4 or IPv6"},
        {"allow = localhost", 1, "names are not looked up"},
        {"allow = *", 1, "no IPv4 or IPv6"},
        {"allow = 1:2:3:4:5:6:7", 1, "no IPv4 or IPv6"},
        {"allow = 1:2:3:4:5:6:7:8:9", 1, "no IPv4 or IPv6"},
        {"allow = 1::2::3", 1, "no IPv4 or IPv6"},
        {"allow = :::1", 1, "no IPv4 or IPv6"},
        {"allow = 12345::1", 1, "no IPv4 or IPv6"},
        {"allow = fe80::1%eth0", 1, "no IPv4 or IPv6"},
        {"allow = [::1]", 1, "no IPv4 or IPv6"},
        {"allow = 1.2.3.4::", 1, "no IPv4 or IPv6"},
        {"allow = 10.0.0.0/33", 1, "from 0 to 32"},
        {"allow = ::/129", 1, "from 0 to 128"},
        {"allow = 10.0.0.0/", 1, "prefix"},
        {"allow = 10.0.0.0/24x", 1, "prefix"},
        {"allow = 10.0.0.0/-8", 1, "prefix"},
        {"allow = 10.0.0.0/08", 1, "prefix"},
        {"allow = 192.168.1.1/24", 1, "bits set past its /24"},
        {"allow = 2001:db8::1/32", 1, "bits set past its /32"},
        {"allow = 10.0.0.1\n[port 5555\n", 2, "must end with ]"},
        {"[server]\nallow = 10.0.0.1", 1, "unknown section \"[server]\""},
        {"[port]\nallow = 10.0.0.1", 1, "unknown section"},
        {"[port 0]\nallow = 10.0.0.1", 1, "from 1 to 65535"},
        {"[port 65536]\nallow = 10.0.0.1", 1, "from 1 to 65535"},
        {"[port 55x]\nallow = 10.0.0.1", 1, "from 1 to 65535"},
        {"[port 5555]\nallow = 10.0.0.1\n\n[port 5555]\nallow = 10.0.0.2", 4,
         "first section is on line 1"},
        {"[port 5555]\n; nothing here\n[port 6000]\nallow = 10.0.0.2", 1, "has no allow line"},
        {"allow = 10.0.0.1\n[port 6000]\n", 2, "has no allow line"},
        {"allow = 10.0.0.1\n\nallow = 10.0.0.\xff", 3, "no IPv4 or IPv6"},
    };
    // EXPECT is used throughout, so one row that goes wrong does not hide the rows after it.
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.text);
        pelorin::Settings settings;
        pelorin::SettingsFault fault{-1, ""};
        EXPECT_FALSE(pelorin::parse_settings(c.text, settings, fault));
        EXPECT_EQ(fault.line, c.line);
        EXPECT_NE(fault.what.find(c.says), std::string::npos) << fault.what;
    }
    // A NUL cannot travel in the table's C strings.
    pelorin::Settings settings;
    pelorin::SettingsFault fault{-1, ""};
    EXPECT_FALSE(pelorin::parse_settings(std::string("allow = 1.2.3.4\n\0", 17), settings, fault));
    EXPECT_EQ(fault.line, 2);
    EXPECT_NE(fault.what.find("NUL"), std::string::npos) << fault.what;
}

// What the key settings of a file give: for the server on port, "null" or
// "curve <secret file> <listed keys> keys <folders> folders", and for
// connect (host, port), "null" or "curve <secret file> <server key>".
std::string keys_for(const pelorin::Settings &settings, int port, const char *host)
{
    if (host == nullptr) {
        const pelorin::ServerKeys *keys = pelorin::server_keys_for_port(settings, port);
        if (keys == nullptr) {
            return "null";
        }
        std::string folders;
        for (const pelorin::PathSetting &folder : keys->folders) {
            // Each folder brings its own leading space, so a server without folders ends in "keys"
            // with nothing after it, and one with folders a and b ends in "keys a b".
            folders += " " + folder.path;
        }
        // The count covers only keys written in the settings text. Parsing does not open the
        // folders, so a section with a folder alone gives "0 keys"; their keys are added later by
        // read_key_files, which the KeyFiles tests cover.
        return "curve " + keys->secret_file.path + " " + std::to_string(keys->allowed.size()) +
               " keys" + folders;
    }
    const pelorin::ClientKeys *keys = pelorin::client_keys_for(settings, host, port);
    if (keys == nullptr) {
        return "null";
    }
    // The parser keeps the key decoded, so it is encoded again here. Getting the same 40
    // characters back shows that no part of it was lost, cut at a # or = or taken from another
    // section.
    return "curve " + keys->secret_file.path + " " + pelorin::encode_key(keys->server_key.data());
}

// One settings text with the keys and the address filters it must give together.
struct KeyCase {
    const char *name;
    const char *text;
    int port;
    const char *host;     // null: the server on port
    const char *keys;     // keys_for's text
    // Looked up by port even when host is set, so the rows about client sections expect "-" unless
    // the text also has an allow list for that port.
    const char *filters;  // filters_for's text for port
};

// Key settings and address lists are read from the same sections but must not disturb each other.
// A section that has only keys keeps the global allow list, while one with an allow line of its
// own replaces it, and each row checks both answers.
TEST(SettingsParser, ReadsTheKeySettings)
{
    // The rows with HASH_KEY matter for comments: # inside quotes is part of the key, while the #
    // after the closing quote starts a comment. In [server ::1:2] the last colon divides host from
    // port, which leaves ::1 as the host.
    const KeyCase cases[] = {
        {"no key settings: a NULL server", "allow = 127.0.0.1\n", 5556, nullptr, "null",
         "127.0.0.1/32"},
        {"a CURVE server with a list",
         "[port 5556]\ncurve-secret-file = server.key_secret\ncurve-allow = \"" CLIENT_PUBLIC
         "\", \"" SERVER_PUBLIC "\"\n",
         5556, nullptr, "curve server.key_secret 2 keys", "-"},
        {"keys holding # and = are taken whole, comments after them are not",
         "[port 5556]\ncurve-secret-file = s.key_secret ; mine\ncurve-allow = \"" HASH_KEY
         "\" # one\n",
         5556, nullptr, "curve s.key_secret 1 keys", "-"},
        {"lines of keys add up, folders too",
         "[port 9]\ncurve-secret-file = \"my keys/s.key_secret\"\ncurve-allow = \"" HASH_KEY
         "\"\ncurve-allow = \"" CLIENT_PUBLIC "\"\ncurve-allow-folder = a\n"
         "curve-allow-folder = b\n",
         9, nullptr, "curve my keys/s.key_secret 2 keys a b", "-"},
        {"a folder alone", "[port 9]\ncurve-secret-file = s\ncurve-allow-folder = clients\n", 9,
         nullptr, "curve s 0 keys clients", "-"},
        {"a key-only section keeps the global allow list",
         "allow = 127.0.0.1\n[port 9]\ncurve-secret-file = s\ncurve-allow = \"" HASH_KEY "\"\n", 9,
         nullptr, "curve s 1 keys", "127.0.0.1/32"},
        {"a section's own allow replaces it, and is kept with keys",
         "allow = 127.0.0.1\n[port 9]\nallow = 10.0.0.1\ncurve-secret-file = s\ncurve-allow = "
         "\"" HASH_KEY "\"\n",
         9, nullptr, "curve s 1 keys", "10.0.0.1/32"},
        {"keys of one port are not another's",
         "[port 9]\ncurve-secret-file = s\ncurve-allow = \"" HASH_KEY "\"\n", 10, nullptr, "null",
         "-"},
        {"a client section",
         "[server 10.0.0.7:5556]\ncurve-server-key = \"" SERVER_PUBLIC
         "\"\ncurve-secret-file = terminal.key_secret\n",
         5556, "10.0.0.7", "curve terminal.key_secret " SERVER_PUBLIC, "-"},
        {"a client section is for that host text only",
         "[server 10.0.0.7:5556]\ncurve-server-key = \"" SERVER_PUBLIC
         "\"\ncurve-secret-file = t\n",
         5556, "10.0.0.07", "null", "-"},
        {"and that port only",
         "[server 10.0.0.7:5556]\ncurve-server-key = \"" SERVER_PUBLIC
         "\"\ncurve-secret-file = t\n",
         5557, "10.0.0.7", "null", "-"},
        {"a host name, and IPv6 keeps its colons",
         "[server broker.lan:1]\ncurve-server-key = \"" SERVER_PUBLIC "\"\ncurve-secret-file = a\n"
         "[server ::1:2]\ncurve-server-key = \"" HASH_KEY "\"\ncurve-secret-file = b\n",
         2, "::1", "curve b " HASH_KEY, "-"},
        {"a server and a client section on one port",
         "[port 5556]\ncurve-secret-file = s\ncurve-allow = \"" CLIENT_PUBLIC "\"\n"
         "[server 127.0.0.1:5556]\ncurve-secret-file = c\ncurve-server-key = \"" SERVER_PUBLIC
         "\"\n",
         5556, "127.0.0.1", "curve c " SERVER_PUBLIC, "-"},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        pelorin::Settings settings;
        pelorin::SettingsFault fault{-1, ""};
        ASSERT_TRUE(pelorin::parse_settings(c.text, settings, fault))
            << "line " << fault.line << ": " << fault.what;
        EXPECT_EQ(keys_for(settings, c.port, c.host), c.keys);
        EXPECT_EQ(filters_for(settings, c.port), c.filters);
    }
}

// Messages about keys have a second duty besides line and reason: they may reach a log or a
// screen, so they must not repeat what was typed where a key could be. Each row is therefore also
// searched for pieces of the test keys.
TEST(SettingsParser, RefusesKeyMistakesWithTheirLineAndNeverTheirText)
{
    // The lengths are tried from both sides, with 39 and 41 characters, and one key has 40
    // characters but a space among them. A key without quotes is refused even when it is otherwise
    // right. Faults of a whole section, such as a list with no secret file, are expected on its
    // header line, and a repeated setting on the line of the repetition.
    const BadCase cases[] = {
        {"[port 1]\ncurve-secret-file = s\ncurve-allow = " CLIENT_PUBLIC "\n", 3, "not in quotes"},
        {"[port 1]\ncurve-secret-file = s\ncurve-allow = \"" CLIENT_PUBLIC "\", " HASH_KEY "\n", 3,
         "the 2nd key is not in quotes"},
        {"[port 1]\ncurve-secret-file = s\ncurve-allow = "
         "\"Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hI\"\n",
         3, "is not 40 Z85 characters"},
        {"[port 1]\ncurve-secret-file = s\ncurve-allow = "
         "\"Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hIDx\"\n",
         3, "is not 40 Z85 characters"},
        {"[port 1]\ncurve-secret-file = s\ncurve-allow = \"Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{h "
         "D\"\n",
         3, "is not 40 Z85 characters"},
        // Each group of five is at most 2^32 - 1: "%%%%%" is past it.
        {"[port 1]\ncurve-secret-file = s\ncurve-allow = "
         "\"%%%%%w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID\"\n",
         3, "is not 40 Z85 characters"},
        {"[port 1]\ncurve-secret-file = s\ncurve-allow = \"" CLIENT_PUBLIC "\",\n", 3,
         "empty entry"},
        {"[port 1]\ncurve-secret-file = s\ncurve-allow =\n", 3, "names no key"},
        {"[port 1]\ncurve-secret-file = s\ncurve-allow = \"" CLIENT_PUBLIC "\n", 3,
         "quote is opened and not closed"},
        {"[port 1]\ncurve-allow = \"" CLIENT_PUBLIC "\"\n", 1, "no curve-secret-file"},
        {"[port 1]\ncurve-secret-file = s\n\n[port 2]\nallow = 10.0.0.1\n", 1, "admits no client"},
        {"[port 1]\ncurve-secret-file = s\ncurve-secret-file = t\ncurve-allow-folder = f\n", 3,
         "again: the first is on line 2"},
        {"[port 1]\ncurve-secret-file =\ncurve-allow-folder = f\n", 2, "names no file"},
        {"[port 1]\ncurve-secret-file = \"s\" x\ncurve-allow-folder = f\n", 2,
         "after the closing quote"},
        {"[port 1]\ncurve-server-key = \"" SERVER_PUBLIC "\"\n", 2, "belongs in a [server"},
        {"curve-allow = \"" CLIENT_PUBLIC "\"\n", 1, "belongs in a [port N] or [server"},
        {"curve-secret-file = s\n", 1, "belongs in a [port N] or [server"},
        {"[port 1]\ncurve-secret-file = s\ncurve-alow = \"" CLIENT_PUBLIC "\"\n", 3,
         "unknown key \"curve-alow\""},
        {"[server 10.0.0.7:5556]\ncurve-server-key = " SERVER_PUBLIC "\ncurve-secret-file = t\n", 2,
         "curve-server-key is not in quotes"},
        {"[server 10.0.0.7:5556]\ncurve-server-key = \"" SERVER_PUBLIC
         "x\"\ncurve-secret-file = t\n",
         2, "not 40 Z85"},
        {"[server 10.0.0.7:5556]\ncurve-secret-file = t\n", 1,
         "needs both curve-server-key and curve-secret-file"},
        {"[server 10.0.0.7:5556]\ncurve-server-key = \"" SERVER_PUBLIC
         "\"\n\n[port 1]\nallow = 10.0.0.1\n",
         1, "needs both"},
        {"[server 10.0.0.7:5556]\nallow = 10.0.0.1\n", 2, "allow belongs in a [port N]"},
        {"[server 10.0.0.7:5556]\ncurve-allow-folder = f\n", 2, "belongs in a [port N] section"},
        {"[server 10.0.0.7]\n", 1, "then :PORT"},
        {"[server 10.0.0.7:0]\n", 1, "port must be a number"},
        {"[server :5556]\n", 1, "name the host"},
        {"[server a host:5556]\n", 1, "name the host"},
        {"[server a-host-name-too-long:5556]\n", 1, "at most 14 characters"},
        {"[server h:1]\ncurve-server-key = \"" SERVER_PUBLIC "\"\ncurve-secret-file = t\n"
         "[server h:1]\n",
         4, "first section is on line 1"},
        {"[server h:1]\ncurve-server-key = \"" SERVER_PUBLIC "\"\ncurve-server-key = \"" HASH_KEY
         "\"\ncurve-secret-file = t\n",
         3, "curve-server-key again"},
        {"[port 1]\n[port 2]\nallow = 10.0.0.1\n", 1, "has no allow line and no curve setting"},
        {"[port 1]\ncurve-secret-file = s\ncurve-allow = \"" SERVER_SECRET "\" \"" CLIENT_SECRET
         "\"\n",
         3, "not 40 Z85"},
        // Secret keys pasted as lines of their own: nothing of them is repeated.
        {"JTKVSB%%)wK0E=X)V>+}o?pNmC{O&4W4b!Ni{Lh6\n", 1, "unknown key on this line"},
        {"[TKVSB%%)wK0E.X)V>+}o?pNmC{O&4W4b!Ni{Lh]\n", 1, "unknown section (the kinds"},
        {"D:)Q[IlAW!ahhC2ac:9*A}h:p?([4%wOTJ%JR%cs\n", 1, "neither"},
    };
    for (std::size_t row = 0; row < sizeof cases / sizeof cases[0]; ++row) {
        const BadCase &c = cases[row];
        // The row's number, not its text: some rows hold secret keys.
        SCOPED_TRACE("row " + std::to_string(row));
        pelorin::Settings settings;
        pelorin::SettingsFault fault{-1, ""};
        EXPECT_FALSE(pelorin::parse_settings(c.text, settings, fault));
        EXPECT_EQ(fault.line, c.line);
        EXPECT_NE(fault.what.find(c.says), std::string::npos) << fault.what;
        // No message repeats five characters of a key from the table.
        for (const std::string key : {SERVER_PUBLIC, SERVER_SECRET, CLIENT_PUBLIC, CLIENT_SECRET,
                                      "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hI"}) {
            // Slides a window of five characters over the key, so that a message quoting only a
            // part of it is caught too. A key of 40 characters gives 36 windows, the last starting
            // at 35. Adding to i rather than subtracting from size() keeps the unsigned arithmetic
            // from wrapping for a key shorter than five.
            for (std::size_t i = 0; i + 5 <= key.size(); ++i) {
                EXPECT_EQ(fault.what.find(key.substr(i, 5)), std::string::npos) << "row " << row;
            }
        }
    }
}

// ------------------------------------------------------------- key files

class KeyFiles : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The test's name is part of the path, so the tests of this fixture do not share a folder.
        // The same path can come up again in a later run, which is why anything left there is
        // removed before it is created.
        folder_ =
            std::filesystem::temp_directory_path() /
            ("pelorin-keys-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    // Runs after a failed ASSERT as well, so a test that stops early still leaves nothing behind.
    void TearDown() override { std::filesystem::remove_all(folder_); }
    void write(const std::string &name, const std::string &text)
    {
        // The name may lead into a subfolder, as clients/a.key does, and opening a file for
        // writing does not create its folder.
        std::filesystem::create_directories((folder_ / name).parent_path());
        // Binary mode keeps \n as it is on Windows, so the files hold the same bytes on each
        // platform. The stream is a temporary that closes at the end of the statement, so the text
        // is on disk before anything reads it.
        std::ofstream(folder_ / name, std::ios::binary) << text;
    }
    // Handed to read_key_files as the place of the settings file: the relative names in the
    // settings, such as server.key_secret and clients, are found under it.
    std::string folder() const { return folder_.string() + "/"; }

    std::filesystem::path folder_;
};

// A full pair, with the comment line and the metadata section that a reader has to pass over
// before it comes to the keys.
const char SERVER_CERTIFICATE[] = "#   ****  Generated on 2027-01-03 by pyzmq  ****\n"
                                  "metadata\n"
                                  "curve\n"
                                  "    public-key = \"" SERVER_PUBLIC "\"\n"
                                  "    secret-key = \"" SERVER_SECRET "\"\n";
// Has the public key only. That makes it right for a .key file in an allowed folder and wrong as a
// curve-secret-file, and the table uses it in both ways.
const char CLIENT_CERTIFICATE[] = "metadata\ncurve\n    public-key = \"" CLIENT_PUBLIC "\"\n";

// The files on disk and the settings that name them. What says means depends on line: with 0 it is
// the number of keys admitted, otherwise a part of the fault's message.
struct FileCase {
    const char *name;
    std::map<std::string, std::string> files;  // beside the settings file
    const char *settings;
    int line;          // 0: the keys are read
    const char *says;  // the fault, or the admitted keys' count
};

// The second stage after parsing: every settings text here is valid, and what can be wrong is in
// the files it names. The fault still points into the settings file, at the line that names the
// bad file or folder, because that is where the user has to look first.
TEST_F(KeyFiles, ReadsCertificatesAndFoldersOrSaysWhichLineIsWrong)
{
    const FileCase cases[] = {
        {"a listed key",
         {{"server.key_secret", SERVER_CERTIFICATE}},
         "[port 7]\ncurve-secret-file = server.key_secret\ncurve-allow = \"" CLIENT_PUBLIC "\"\n",
         0,
         "1"},
        {"a folder of .key files, others ignored",
         {{"server.key_secret", SERVER_CERTIFICATE},
          {"clients/a.key", CLIENT_CERTIFICATE},
          {"clients/b.key", "curve\n    public-key = '" HASH_KEY "'\n"},
          {"clients/a.key_secret", "not a key"},
          {"clients/notes.txt", "not a key"}},
         "[port 7]\ncurve-secret-file = server.key_secret\ncurve-allow-folder = clients\n",
         0,
         "2"},
        {"a secret file with no public key: derived",
         {{"server.key_secret", "curve\n    secret-key = \"" SERVER_SECRET "\"\n"}},
         "[port 7]\ncurve-secret-file = server.key_secret\ncurve-allow = \"" CLIENT_PUBLIC "\"\n",
         0,
         "1"},
        {"a missing certificate",
         {},
         "[port 7]\ncurve-secret-file = server.key_secret\ncurve-allow = \"" CLIENT_PUBLIC "\"\n",
         2,
         "does not exist"},
        {"a public certificate named as the secret one",
         {{"server.key", CLIENT_CERTIFICATE}},
         "[port 7]\ncurve-secret-file = server.key\ncurve-allow = \"" CLIENT_PUBLIC "\"\n",
         2,
         "holds no secret-key"},
        {"a pair that does not match",
         {{"server.key_secret", "curve\n    public-key = \"" CLIENT_PUBLIC
                                "\"\n    secret-key = \"" SERVER_SECRET "\"\n"}},
         "[port 7]\ncurve-secret-file = server.key_secret\ncurve-allow = \"" CLIENT_PUBLIC "\"\n",
         2,
         "does not match"},
        {"a secret key cut short",
         {{"server.key_secret",
           "curve\n    secret-key = \"JTKVSB%%)wK0E.X)V>+}o?pNmC{O&4W4b!Ni{Lh\"\n"}},
         "[port 7]\ncurve-secret-file = server.key_secret\ncurve-allow = \"" CLIENT_PUBLIC "\"\n",
         2,
         "secret-key is not 40 Z85"},
        {"no curve section",
         {{"server.key_secret", "public-key = \"" SERVER_PUBLIC "\"\n"}},
         "[port 7]\ncurve-secret-file = server.key_secret\ncurve-allow = \"" CLIENT_PUBLIC "\"\n",
         2,
         "holds no key"},
        {"a missing folder",
         {{"server.key_secret", SERVER_CERTIFICATE}},
         "[port 7]\ncurve-secret-file = server.key_secret\ncurve-allow-folder = nowhere\n",
         3,
         "does not exist"},
        {"a folder with no .key file",
         {{"server.key_secret", SERVER_CERTIFICATE}, {"clients/readme.txt", "x"}},
         "[port 7]\ncurve-secret-file = server.key_secret\ncurve-allow-folder = clients\n",
         1,
         "admits no client"},
        {"a bad .key file in the folder",
         {{"server.key_secret", SERVER_CERTIFICATE},
          {"clients/a.key", "curve\n    public-key = \"x\"\n"}},
         "[port 7]\ncurve-secret-file = server.key_secret\ncurve-allow-folder = clients\n",
         3,
         "a.key cannot be used"},
        {"a client's certificate",
         {{"terminal.key_secret", SERVER_CERTIFICATE}},
         "[server h:1]\ncurve-server-key = \"" SERVER_PUBLIC
         "\"\ncurve-secret-file = terminal.key_secret\n",
         0,
         "0"},
        {"a client's missing certificate",
         {},
         "[server h:1]\ncurve-server-key = \"" SERVER_PUBLIC
         "\"\ncurve-secret-file = t.key_secret\n",
         3,
         "does not exist"},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the test and not for each row. Without this, the row about a missing
        // certificate would find the server.key_secret that an earlier row wrote.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        for (const auto &file : c.files) {
            write(file.first, file.second);
        }
        pelorin::Settings settings;
        pelorin::SettingsFault fault{-1, ""};
        // A refusal at this stage would mean that the row itself is wrong, so it ends the test
        // before the files are read.
        ASSERT_TRUE(pelorin::parse_settings(c.settings, settings, fault)) << fault.what;
        const bool read = pelorin::read_key_files(settings, folder(), fault);
        if (c.line == 0) {
            ASSERT_TRUE(read) << "line " << fault.line << ": " << fault.what;
            // A client section makes no entry in servers, so its row expects 0. For [port 7] the
            // count is taken after the folders were read and includes their keys: two .key files
            // give 2, and the .key_secret and .txt files beside them add nothing.
            const std::size_t admitted =
                settings.servers.empty() ? 0 : settings.servers[0].allowed.size();
            EXPECT_EQ(std::to_string(admitted), c.says);
            continue;
        }
        EXPECT_FALSE(read);
        EXPECT_EQ(fault.line, c.line);
        EXPECT_NE(fault.what.find(c.says), std::string::npos) << fault.what;
        EXPECT_EQ(fault.what.find(SERVER_SECRET), std::string::npos);
        // The beginning is searched for as well as the whole key, since the row with the shortened
        // secret does not hold the whole one and the check above could not catch it.
        EXPECT_EQ(fault.what.find("JTKVSB"), std::string::npos);
    }
}

// The keys read are the keys written: a server's pair from its file, and
// the client's public key the server admits.
TEST_F(KeyFiles, ReadsThePairsAndWritesThemBack)
{
    write("server.key_secret", SERVER_CERTIFICATE);
    write("clients/c.key", CLIENT_CERTIFICATE);
    pelorin::Settings settings;
    pelorin::SettingsFault fault{-1, ""};
    ASSERT_TRUE(pelorin::parse_settings(
        "[port 7]\ncurve-secret-file = server.key_secret\ncurve-allow-folder = clients\n", settings,
        fault));
    ASSERT_TRUE(pelorin::read_key_files(settings, folder(), fault)) << fault.what;
    // A reference into settings, valid as long as its servers are not changed. The text has one
    // [port 7] section, so index 0 is that server.
    const pelorin::ServerKeys &keys = settings.servers[0];
    EXPECT_EQ(pelorin::encode_key(keys.public_key.data()), SERVER_PUBLIC);
    // The settings list no key themselves, so this one can only have come from clients/c.key.
    EXPECT_EQ(pelorin::encode_key(keys.allowed[0].data()), CLIENT_PUBLIC);
    // EXPECT_TRUE reports the expression and not the values, so a failure does not print the
    // secret as EXPECT_EQ would.
    EXPECT_TRUE(pelorin::encode_key(keys.secret_key.data()) == SERVER_SECRET);

    pelorin::Certificate written;
    // The pair is written as a certificate and parsed again, which ties the writer to the reader:
    // a change of format in only one of them fails here.
    ASSERT_EQ(pelorin::parse_certificate(
                  pelorin::certificate_text(keys.public_key, &keys.secret_key), written),
              "");
    EXPECT_TRUE(written.has_secret);
    EXPECT_TRUE(written.public_key == keys.public_key);
    // Compares the 32 raw bytes of the key, which are the 40 characters of its encoded form.
    EXPECT_TRUE(std::equal(written.secret_key.data(), written.secret_key.data() + 32,
                           keys.secret_key.data()));
    // A null secret asks for the certificate that may be given away, so its text must not even
    // hold the name of the secret-key entry.
    const std::string public_text = pelorin::certificate_text(keys.public_key, nullptr);
    EXPECT_EQ(public_text.find("secret-key"), std::string::npos);
    ASSERT_EQ(pelorin::parse_certificate(public_text, written), "");
    // written is used a second time and still had has_secret set from the pair above, so this also
    // shows that parsing clears what an earlier certificate left.
    EXPECT_FALSE(written.has_secret);
}

// The example the release archive carries works as the file it shows.
TEST(SettingsParser, TheReleasedExampleReadsAsItSays)
{
    const std::string text = read_file(PELORIN_EXAMPLE_SETTINGS);
    // An empty text would parse without a fault, as the first row of ReadsWhatAUserWrites shows,
    // so a file that gave no text is stopped here.
    ASSERT_FALSE(text.empty());
    pelorin::Settings settings;
    pelorin::SettingsFault fault{-1, ""};
    ASSERT_TRUE(pelorin::parse_settings(text, settings, fault))
        << "line " << fault.line << ": " << fault.what;
    EXPECT_EQ(filters_for(settings, 5555),
              "0:0:0:0:0:ffff:7f00:1/128 0:0:0:0:0:0:0:1/128 0:0:0:0:0:ffff:c0a8:100/120");
    EXPECT_EQ(filters_for(settings, 5556), "127.0.0.1/32");
}

}  // namespace
