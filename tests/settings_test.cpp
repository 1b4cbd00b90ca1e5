// The settings file's parser: what a user writes, the mistakes it refuses
// with their line, and the example the release carries. Nothing here
// touches the system but its address parser, so the same tables run
// natively and, in the Windows builds, under Wine.
#include "allowlist.h"
#include "fixture.h"

#include <gtest/gtest.h>
#include <string>

using namespace pelorin_test;

namespace {

// ---------------------------------------------------------------- parser

struct GoodCase {
    const char *name;
    const char *text;
    int port;
    // The filters given to libzmq for that port, joined by spaces; "-" for
    // no list (every address).
    const char *filters;
};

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
        pelorin::SettingsFault fault{-1, ""};
        ASSERT_TRUE(pelorin::parse_settings(c.text, settings, fault))
            << "line " << fault.line << ": " << fault.what;
        EXPECT_EQ(filters_for(settings, c.port), c.filters);
    }
}

struct BadCase {
    const char *text;
    int line;
    const char *says;  // a part of the message
};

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

// The example the release archive carries works as the file it shows.
TEST(SettingsParser, TheReleasedExampleReadsAsItSays)
{
    const std::string text = read_file(PELORIN_EXAMPLE_SETTINGS);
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
