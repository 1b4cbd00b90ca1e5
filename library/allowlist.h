// The addresses a server admits, from the settings file beside the library
// (Pelorin.ini). Internal: nothing here is exported.
//
// The file, INI-like:
//   ; a comment (also #, and after a value)
//   allow = 127.0.0.1, 192.168.1.0/24, ::1     <- every server
//   [port 5555]
//   allow = 10.0.0.7                           <- the server on 5555 only
// A port's section replaces the global list for that port; several allow
// lines of one section add up. No list for a port admits every address.
#ifndef PELORIN_ALLOWLIST_H
#define PELORIN_ALLOWLIST_H

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin {

// One address or range: the address's bytes (4 of them for IPv4) and how
// many leading bits a peer must share with it.
struct AllowedRange {
    bool ipv6;
    std::uint8_t bytes[16];
    int prefix;
};

struct AllowList {
    int port;  // 0 for the global list
    int line;  // where the list begins
    std::vector<AllowedRange> ranges;
};

struct Settings {
    bool has_global = false;
    AllowList global{0, 0, {}};
    std::vector<AllowList> ports;
};

// What is wrong with a settings file: the line (0 for the whole file) and
// a sentence for a person.
struct SettingsFault {
    int line;
    std::string what;
};

// Parses the whole file's text; false, with fault filled in, at the first
// mistake.
bool parse_settings(const std::string &text, Settings &settings, SettingsFault &fault);

// The list that applies to the server on port, or null: every address.
const AllowList *allowlist_for_port(const Settings &settings, int port);

// The list as libzmq's ZMQ_TCP_ACCEPT_FILTER texts ("address/bits").
// An IPv6 entry needs the server's socket to take IPv6 (dual_stack). Such a
// socket sees an IPv4 peer as ::ffff:a.b.c.d, and libzmq 4.3.4, which reads
// filters with the socket's IPv6 setting, turns an IPv4 filter into that
// form but keeps its bits: "127.0.0.1/32" would become ::/32 and admit
// every IPv4 peer and ::1. So there each IPv4 range is named as the
// IPv4-mapped range, its bits counted from 96.
std::vector<std::string> accept_filters(const AllowList &list, bool dual_stack);
bool names_ipv6(const AllowList &list);

// The settings that apply to a server made now: read from the settings
// file if there is one. Returns false when the file cannot be read or is
// wrong; a report naming the file and the mistake is written beside it (its
// name with ".error" added), and a stale report is removed on success.
bool load_settings(Settings &settings);

// The report's text, for the file at path.
std::string settings_report(const std::string &path, const SettingsFault &fault);

}  // namespace pelorin

#endif
