// The settings file beside the library (Pelorin.ini): the addresses a
// server admits, and the CurveZMQ keys of servers and clients. Internal:
// nothing here is exported.
//
// The file, INI-like:
//   ; a comment (also #, and after a value, outside quotes)
//   allow = 127.0.0.1, 192.168.1.0/24, ::1     <- every server
//   [port 5555]
//   allow = 10.0.0.7                           <- the server on 5555 only
//   curve-secret-file = server.key_secret      <- a CURVE server, admitting
//   curve-allow = "<Z85 public key>", "..."       exactly these clients
//   curve-allow-folder = clients               <- and every *.key in there
//   [server 10.0.0.7:5556]                     <- connect (id, "10.0.0.7", "5556")
//   curve-server-key = "<Z85 public key>"
//   curve-secret-file = terminal.key_secret
// A port's section with allow lines replaces the global list for that
// port; several allow lines of one section add up. No list for a port
// admits every address. Relative paths are relative to the file's folder.
#ifndef PELORIN_ALLOWLIST_H
#define PELORIN_ALLOWLIST_H

#include "keys.h"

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

// A path as the file names it, and its line.
struct PathSetting {
    int line = 0;
    std::string path;
};

// The keys of a CURVE server: what the file names, then (read_key_files)
// what the certificate files hold.
struct ServerKeys {
    int port = 0;
    int line = 0;
    PathSetting secret_file;
    std::vector<CurveKey> allowed;  // listed, then from the folders too
    std::vector<PathSetting> folders;
    CurveKey public_key{};
    SecretKey secret_key;
};

// The keys a client uses for connect (id, host, port).
struct ClientKeys {
    std::string host;
    int port = 0;
    int line = 0;
    bool has_server_key = false;
    CurveKey server_key{};
    PathSetting secret_file;
    CurveKey public_key{};
    SecretKey secret_key;
};

struct Settings {
    bool has_global = false;
    AllowList global{0, 0, {}};
    std::vector<AllowList> ports;
    std::vector<ServerKeys> servers;
    std::vector<ClientKeys> clients;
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

// Reads the certificate files and the folders that settings name, paths
// relative to folder (which ends with its separator, or is empty): fills in
// the keys, or gives the first mistake with its line.
bool read_key_files(Settings &settings, const std::string &folder, SettingsFault &fault);

// The keys of the server on port, or null: a NULL server.
const ServerKeys *server_keys_for_port(const Settings &settings, int port);
// The keys for connect (id, host, port), or null: a NULL client.
const ClientKeys *client_keys_for(const Settings &settings, const std::string &host, int port);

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

// Who reads the file: what a wrong file stops.
enum class SettingsReader { server, client };

// The settings that apply to a server made now, or a client connecting
// now: read from the settings file if there is one, with the key files it
// names. Returns false when the file cannot be read or is wrong; a report
// naming the file and the mistake is written beside it (its name with
// ".error" added), and a stale report is removed on success.
bool load_settings(Settings &settings, SettingsReader reader = SettingsReader::server);

// The report's text, for the file at path. No report repeats a value the
// file holds: a key, or what was meant to be one, stays out of it.
std::string settings_report(const std::string &path, const SettingsFault &fault,
                            SettingsReader reader = SettingsReader::server);

// Adds a line to the report beside the settings file, when a handshake
// tells why a client was refused: host, port and reason, nothing secret.
void report_refused_client(const std::string &host, const std::string &port,
                           const std::string &reason);

}  // namespace pelorin

#endif
