// The settings file: the addresses a server admits and the CurveZMQ keys
// of servers and clients.
#include "allowlist.h"

#include "platform.h"
#include "state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pelorin {

namespace {

// Larger is surely no settings file of ours; reading stops there.
constexpr std::size_t MOST_SETTINGS_BYTES = 65536;

// Lines are split at \n alone, so the \r of a Windows line end is still there and has to count as
// space here, or it would stick to each value.
const char *const SPACE = " \t\r";

std::string trimmed(const std::string &text)
{
    // Text of nothing but spaces has no first character to keep and gives an empty string; past
    // this check last is sure to be found and is not before first.
    const std::size_t first = text.find_first_not_of(SPACE);
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t last = text.find_last_not_of(SPACE);
    return text.substr(first, last - first + 1);
}

bool all_digits(const std::string &text)
{
    // An empty text must fail here, since the loop below would let it through and strtol would
    // then read it as 0.
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// A decimal number from 0 to most without leading zeros, or -1. A leading
// zero is refused because some tools read "010" as eight.
long small_number(const std::string &text, long most)
{
    // Five digits are enough for the largest limit asked for, 65535, and keep the value at 99999
    // or less, so strtol cannot overflow whatever the file holds. "0" alone passes the
    // leading-zero test, while "00" and "080" do not.
    if (!all_digits(text) || text.size() > 5 || (text.size() > 1 && text[0] == '0')) {
        return -1;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value <= most ? value : -1;
}

// Our rules on top of the system's parser: only the characters of the
// form asked for, and decimal parts in dots without a leading zero, which
// some parsers take and read as octal ("010" as eight).
bool plain_dotted_decimal(const std::string &text)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot - start);
        if (part.size() > 1 && part[0] == '0') {
            return false;
        }
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

bool parse_ipv4(const std::string &text, std::uint8_t (&bytes)[4])
{
    // The two text checks come first, so the system's parser is handed only digits and dots. How
    // many parts there are and whether each fits a byte is left to that parser.
    return text.find_first_not_of("0123456789.") == std::string::npos &&
           plain_dotted_decimal(text) && parse_numeric_address(text, false, bytes);
}

// RFC 4291's text forms, an IPv4 tail in dots among them; no zone
// ("%eth0"), no brackets.
bool parse_ipv6(const std::string &text, std::uint8_t (&bytes)[16])
{
    if (text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
        return false;
    }
    const std::size_t last_colon = text.rfind(':');
    const std::string tail = last_colon == std::string::npos ? text : text.substr(last_colon + 1);
    return plain_dotted_decimal(tail) && parse_numeric_address(text, true, bytes);
}

bool bits_past_prefix(const AllowedRange &range)
{
    const int total = range.ipv6 ? 128 : 32;
    for (int bit = range.prefix; bit < total; ++bit) {
        if ((range.bytes[bit / 8] >> (7 - bit % 8)) & 1) {
            return true;
        }
    }
    return false;
}

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

// One entry of an allow list; an empty result is success.
std::string parse_range(const std::string &entry, AllowedRange &range)
{
    // Without a slash the whole entry is the address, since substr takes npos as "to the end".
    // Spaces around the slash are allowed, because both halves are trimmed.
    const std::size_t slash = entry.find('/');
    const std::string address = trimmed(entry.substr(0, slash));
    std::uint8_t v4[4];
    if (parse_ipv4(address, v4)) {
        range.ipv6 = false;
        // An IPv4 address fills only the first four bytes. The other twelve are cleared so that no
        // part of the range is left unset.
        std::memset(range.bytes, 0, sizeof range.bytes);
        std::memcpy(range.bytes, v4, sizeof v4);
    } else if (parse_ipv6(address, range.bytes)) {
        range.ipv6 = true;
    } else {
        return quoted(address) +
               " is no IPv4 or IPv6 address (write numbers: names are not looked up)";
    }
    // The family must be settled before this point: it decides whether a prefix may go up to 32 or
    // 128, and it is also the prefix of an entry without a slash, which then means that one
    // address.
    const int total = range.ipv6 ? 128 : 32;
    range.prefix = total;
    if (slash != std::string::npos) {
        const std::string bits = trimmed(entry.substr(slash + 1));
        const long prefix = small_number(bits, total);
        if (prefix < 0) {
            return quoted(entry) + ": the prefix after / must be a number from 0 to " +
                   std::to_string(total);
        }
        range.prefix = static_cast<int>(prefix);
    }
    // Runs last because it needs the address, the family and the prefix all in place.
    if (bits_past_prefix(range)) {
        return quoted(entry) + ": the address has bits set past its /" +
               std::to_string(range.prefix) + " (a range is named by its first address)";
    }
    return std::string();
}

// The addresses of one allow line; an empty result is success.
std::string parse_allow_value(const std::string &value, AllowList &list)
{
    // Checked before the loop so that "allow =" gets a message of its own. Without this, the first
    // entry would be empty and the report would speak of commas.
    if (value.empty()) {
        return "allow names no address";
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        const std::string entry = trimmed(value.substr(start, comma - start));
        if (entry.empty()) {
            return "an empty entry in the list (two commas, or one at an end)";
        }
        AllowedRange range;
        const std::string fault = parse_range(entry, range);
        if (!fault.empty()) {
            return fault;
        }
        // Ranges are added to what the list already holds, which is how several allow lines of one
        // section add up. A later entry that fails leaves the earlier ones in the list, so a
        // caller must drop the settings on a fault, as load_settings does.
        list.ranges.push_back(range);
        if (comma == std::string::npos) {
            return std::string();
        }
        start = comma + 1;
    }
}

// "[port N]": the port, -1 for any other section, 0 for a bad port.
long section_port(const std::string &inside)
{
    const std::string name = trimmed(inside);
    // The size test goes before name[4] is read. The space after the word is required, so
    // "port5555" is another kind of section and gives -1, as does "port" alone. strchr also finds
    // the end of SPACE, so a NUL would pass for a space here; parse_settings turns such lines away
    // first.
    if (name.compare(0, 4, "port") != 0 || name.size() < 5 ||
        std::strchr(SPACE, name[4]) == nullptr) {
        return -1;
    }
    const long port = small_number(trimmed(name.substr(4)), 65535);
    // Port 0 and text that is no number, which small_number gives as -1, both come out as 0. That
    // keeps -1 free to mean "not a port section" for open_section.
    return port > 0 ? port : 0;
}

// "[server HOST:PORT]": false for any other section; fills in host and
// port (0 for a bad one). The port follows the last colon, so an IPv6
// host keeps its own.
bool section_server(const std::string &inside, std::string &host, long &port)
{
    const std::string name = trimmed(inside);
    if (name.compare(0, 6, "server") != 0 || name.size() < 7 ||
        std::strchr(SPACE, name[6]) == nullptr) {
        return false;
    }
    const std::string target = trimmed(name.substr(6));
    // "server ::1:5555" splits into host "::1" and port 5555. The two halves are not trimmed, so a
    // space before the colon stays in the host, where open_section refuses it, and one after the
    // colon spoils the number.
    const std::size_t colon = target.rfind(':');
    // A target without a colon still counts as a server section. Its empty host makes open_section
    // report it, which is more use than "unknown section".
    host = colon == std::string::npos ? std::string() : target.substr(0, colon);
    port = colon == std::string::npos ? 0 : small_number(target.substr(colon + 1), 65535);
    return true;
}

// The line without its comment. A comment begins at ; or # outside
// quotes: Z85 keys hold # and =. False for a quote left open.
bool without_comment(const std::string &line, std::string &content)
{
    // Flips at each quote; there is no escape for a quote inside quotes. parse_settings passes the
    // same string as line and content, which works because content is written only when the scan
    // is over.
    bool quoted_text = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted_text = !quoted_text;
        } else if (!quoted_text && (line[i] == ';' || line[i] == '#')) {
            content = line.substr(0, i);
            return true;
        }
    }
    content = line;
    return !quoted_text;
}

std::string ordinal(std::size_t n)
{
    // The tens decide first for 11, 12 and 13: 1 gives "1st" and 21 "21st", but 11 and 111 give
    // "11th" and "111th".
    const char *const suffix = n % 10 == 1 && n % 100 != 11   ? "st"
                               : n % 10 == 2 && n % 100 != 12 ? "nd"
                               : n % 10 == 3 && n % 100 != 13 ? "rd"
                                                              : "th";
    return std::to_string(n) + suffix;
}

// One quoted key; an empty result is success. The words never repeat the
// text: what was meant as a key may be a secret one.
std::string parse_quoted_key(const std::string &entry, const std::string &which, CurveKey &key)
{
    // The size test refuses a lone quote, which is both front and back, and it must come first
    // because front and back need a text that is not empty. It also keeps size() - 2 below from
    // wrapping round.
    if (entry.size() < 2 || entry.front() != '"' || entry.back() != '"') {
        return which + " is not in quotes (Z85 keys hold # and =: write each one quoted)";
    }
    if (!decode_key(entry.substr(1, entry.size() - 2), key.data())) {
        return which + " is not 40 Z85 characters";
    }
    return std::string();
}

// The keys of a curve-allow line; an empty result is success.
std::string parse_key_list(const std::string &value, std::vector<CurveKey> &keys)
{
    if (value.empty()) {
        return "curve-allow names no key";
    }
    // Cutting at commas before looking at the quotes works because the comma is not one of the Z85
    // characters, so it cannot be part of a key.
    std::size_t start = 0;
    for (std::size_t n = 1;; ++n) {
        const std::size_t comma = value.find(',', start);
        const std::string entry = trimmed(value.substr(start, comma - start));
        if (entry.empty()) {
            return "an empty entry in the list (two commas, or one at an end)";
        }
        CurveKey key;
        // The key is named by its place in this line, as "the 2nd key", since its text must stay
        // out of the report. The count begins again at 1 on each curve-allow line.
        const std::string fault = parse_quoted_key(entry, "the " + ordinal(n) + " key", key);
        if (!fault.empty()) {
            return fault;
        }
        keys.push_back(key);
        if (comma == std::string::npos) {
            return std::string();
        }
        start = comma + 1;
    }
}

// A path: quoted, or bare as written.
std::string parse_path(const std::string &key, const std::string &value, int line,
                       PathSetting &setting)
{
    std::string path = value;
    // Quotes let a path hold ; or #, or begin and end with spaces, which would be cut off a bare
    // one.
    if (!path.empty() && path.front() == '"') {
        if (path.size() < 2 || path.back() != '"') {
            return key + ": text after the closing quote";
        }
        path = path.substr(1, path.size() - 2);
    }
    if (path.empty()) {
        return key + " names no file";
    }
    // An empty path stands for "not set yet", which holds because an empty one was refused just
    // above. So a second curve-secret-file in a section is a mistake and does not replace the
    // first.
    if (!setting.path.empty()) {
        return key + " again: the first is on line " + std::to_string(setting.line);
    }
    setting = PathSetting{line, path};
    return std::string();
}

// Where the parser stands. It begins in global, and open_section moves it only to port or server,
// so lines for every server have to come before the first section.
enum class Section { global, port, server };

// What the section that ends now must hold; an empty result is success.
// A port's section with key settings only keeps the global allow list.
std::string close_section(Section section, Settings &settings)
{
    if (section == Section::port) {
        AllowList &list = settings.ports.back();
        // The last server entry belongs to this section exactly when its port matches:
        // open_section refuses a second section for a port, and server_keys_of adds an entry only
        // for the section now open. Null means that the section had no key setting.
        ServerKeys *keys = !settings.servers.empty() && settings.servers.back().port == list.port
                               ? &settings.servers.back()
                               : nullptr;
        const std::string name = "[port " + std::to_string(list.port) + "]";
        if (keys != nullptr && keys->secret_file.path.empty()) {
            return name + " has curve-allow but no curve-secret-file: its server would not "
                          "check the keys";
        }
        // A folder is enough at this stage although it may hold no key. read_key_files looks again
        // once the folders are read.
        if (keys != nullptr && keys->allowed.empty() && keys->folders.empty()) {
            return name + " makes a CURVE server that admits no client: name its keys with "
                          "curve-allow or curve-allow-folder";
        }
        if (list.ranges.empty()) {
            if (keys == nullptr) {
                return name + " has no allow line and no curve setting";
            }
            // Dropping the empty list lets allowlist_for_port fall through to the global one. Were
            // it left in place, it would be found first and hide the global list. The reference
            // list is dead after this, so name was built before.
            settings.ports.pop_back();
        }
    }
    if (section == Section::server) {
        const ClientKeys &keys = settings.clients.back();
        // Both settings are needed: read_key_files later opens secret_file without asking whether
        // a path was given.
        if (!keys.has_server_key || keys.secret_file.path.empty()) {
            return "[server " + keys.host + ":" + std::to_string(keys.port) +
                   "] needs both curve-server-key and curve-secret-file";
        }
    }
    return std::string();
}

// The port's server keys, made on the section's first key setting.
ServerKeys &server_keys_of(Settings &settings, const AllowList &section)
{
    // The reference returned points into the vector and holds only until the next entry is added,
    // so callers use it at once and do not keep it.
    if (settings.servers.empty() || settings.servers.back().port != section.port) {
        settings.servers.emplace_back();
        settings.servers.back().port = section.port;
        settings.servers.back().line = section.line;
    }
    return settings.servers.back();
}

// One "key = value" line; an empty result is success.
std::string parse_setting(Section section, const std::string &key, const std::string &value,
                          bool spaced, int line, Settings &settings)
{
    if (key == "allow") {
        if (section == Section::server) {
            return "allow belongs in a [port N] section or at the top, not in [server ...]";
        }
        // The section's list was added by open_section, so back() is there. The global list lives
        // outside ports and is marked by has_global; its line is that of the first allow at the
        // top, and later ones leave it as it is.
        AllowList &list = section == Section::port ? settings.ports.back() : settings.global;
        if (section == Section::global && !settings.has_global) {
            settings.has_global = true;
            settings.global.line = line;
        }
        return parse_allow_value(value, list);
    }
    // curve-secret-file is in both groups, as servers and clients each need a key pair of their
    // own. The checks below therefore sort out only the keys that belong to one kind of section.
    const bool port_key =
        key == "curve-allow" || key == "curve-allow-folder" || key == "curve-secret-file";
    const bool server_key = key == "curve-server-key" || key == "curve-secret-file";
    if (!port_key && !server_key) {
        // A line with no space in it may be a key pasted whole, whose Z85
        // holds = too: its text stays out of the report.
        return "unknown key" + (spaced ? " " + quoted(key) : std::string(" on this line")) +
               " (the keys are allow, curve-secret-file, curve-allow, curve-allow-folder and "
               "curve-server-key)";
    }
    if (section == Section::global) {
        // Repeating the key's name is harmless from here on: it is known to be one of the setting
        // names and cannot be a pasted Z85 key.
        return key + " belongs in a [port N] or [server HOST:PORT] section";
    }
    if (section == Section::server) {
        ClientKeys &keys = settings.clients.back();
        if (key == "curve-secret-file") {
            return parse_path(key, value, line, keys.secret_file);
        }
        if (key != "curve-server-key") {
            return key + " belongs in a [port N] section, not in [server ...]";
        }
        if (keys.has_server_key) {
            return "curve-server-key again";
        }
        // Set before the key is decoded; a key that fails to decode ends the whole parse, so the
        // flag is not relied on without a key behind it.
        keys.has_server_key = true;
        return parse_quoted_key(value, "curve-server-key", keys.server_key);
    }
    if (!port_key) {
        return key + " belongs in a [server HOST:PORT] section, not in [port N]";
    }
    ServerKeys &keys = server_keys_of(settings, settings.ports.back());
    if (key == "curve-secret-file") {
        return parse_path(key, value, line, keys.secret_file);
    }
    if (key == "curve-allow-folder") {
        // A fresh setting each time keeps parse_path from seeing an earlier path, so
        // curve-allow-folder may be given more than once in a section, unlike curve-secret-file.
        PathSetting folder;
        const std::string fault = parse_path(key, value, line, folder);
        keys.folders.push_back(folder);
        return fault;
    }
    return parse_key_list(value, keys.allowed);
}

// A section's head; an empty result is success.
std::string open_section(const std::string &content, int line, Settings &settings,
                         std::vector<std::pair<std::string, int>> &seen, Section &section)
{
    // The caller has seen a [ at the front, so content is not empty. A lone "[" fails here, which
    // leaves at least two characters for the substr below.
    if (content.back() != ']') {
        return "a section must end with ]";
    }
    const std::string inside = content.substr(1, content.size() - 2);
    const long port = section_port(inside);
    std::string host;
    long server_port = 0;
    std::string name;
    // The order of these branches matters: section_port tells a bad port (0) from another kind of
    // section (-1), and only the latter may go on to section_server and then to the unknown kinds.
    if (port > 0) {
        name = "[port " + std::to_string(port) + "]";
    } else if (port == 0) {
        return quoted(content) + ": the port must be a number from 1 to 65535";
    } else if (section_server(inside, host, server_port)) {
        if (host.empty() || host.find_first_of(SPACE) != std::string::npos) {
            return quoted(content) + ": name the host as the client's connect does, then :PORT";
        }
        if (host.size() >= HOST_FIELD_SIZE) {
            return quoted(content) + ": a client's host has at most " +
                   std::to_string(HOST_FIELD_SIZE - 1) + " characters";
        }
        if (server_port <= 0) {
            return quoted(content) + ": the port must be a number from 1 to 65535";
        }
        // The name is rebuilt from the parsed values, so "[port 5555]" and "[ port   5555 ]"
        // compare equal below and count as the same section.
        name = "[server " + host + ":" + std::to_string(server_port) + "]";
    } else {
        // Z85 holds [ and ] too: a long line without a space is not repeated.
        const bool short_or_spaced =
            content.size() < 12 || content.find_first_of(SPACE) != std::string::npos;
        return "unknown section" + (short_or_spaced ? " " + quoted(content) : std::string()) +
               " (the kinds are [port N] and [server HOST:PORT])";
    }
    for (const auto &earlier : seen) {
        if (earlier.first == name) {
            return quoted(content) + " again: its first section is on line " +
                   std::to_string(earlier.second);
        }
    }
    seen.emplace_back(name, line);
    if (port > 0) {
        // The list starts empty and stays last in ports while the section is open; parse_setting
        // and close_section reach it through back().
        settings.ports.push_back(AllowList{static_cast<int>(port), line, {}});
        section = Section::port;
    } else {
        settings.clients.emplace_back();
        settings.clients.back().host = host;
        settings.clients.back().port = static_cast<int>(server_port);
        settings.clients.back().line = line;
        section = Section::server;
    }
    return std::string();
}

}  // namespace

// Goes through the text line by line, strips the comment and spaces, and hands what is left to
// open_section or parse_setting. Each section is checked by close_section when the next begins or
// the text ends. On false, settings may be half filled.
bool parse_settings(const std::string &text, Settings &settings, SettingsFault &fault)
{
    settings = Settings();
    Section section = Section::global;
    int section_line = 0;
    std::vector<std::pair<std::string, int>> seen;  // each section's name and line
    std::size_t start = 0;
    // Notepad puts a byte-order mark in front of a UTF-8 file.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        start = 3;
    }
    // The test on line lets an empty text through once, as one blank line. A newline at the very
    // end puts start at text.size() and so makes no further line.
    for (int line = 1; start < text.size() || line == 1; ++line) {
        const std::size_t end = text.find('\n', start);
        std::string content = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        fault.line = line;
        // Must come before the section parsing, whose strchr tests would take a NUL for a space.
        if (content.find('\0') != std::string::npos) {
            fault.what = "a NUL byte: this is no text file";
            return false;
        }
        if (!without_comment(content, content)) {
            fault.what = "a quote is opened and not closed";
            return false;
        }
        content = trimmed(content);
        if (content.empty()) {
            continue;
        }
        if (content[0] == '[') {
            // What a section lacks is reported at the section's own head and not at the next one,
            // so the line is switched for this check and set back before the new head is read.
            fault.line = section_line;
            fault.what = close_section(section, settings);
            if (!fault.what.empty()) {
                return false;
            }
            fault.line = line;
            fault.what = open_section(content, line, settings, seen, section);
            if (!fault.what.empty()) {
                return false;
            }
            section_line = line;
            continue;
        }
        // Split at the first equals sign: setting names hold none, while a Z85 key in the value
        // may. A line beginning with = gets an empty key and is reported as unknown.
        const std::size_t equals = content.find('=');
        if (equals == std::string::npos) {
            fault.what = "this line is neither \"key = value\" nor a section";
            return false;
        }
        fault.what = parse_setting(
            section, trimmed(content.substr(0, equals)), trimmed(content.substr(equals + 1)),
            content.find_first_of(SPACE) != std::string::npos, line, settings);
        if (!fault.what.empty()) {
            return false;
        }
    }
    // The last section has no head after it to close it, so it is checked here. Without this, a
    // file could end in a section that lacks its secret key file.
    fault.line = section_line;
    fault.what = close_section(section, settings);
    if (!fault.what.empty()) {
        return false;
    }
    fault = SettingsFault{0, std::string()};
    return true;
}

const AllowList *allowlist_for_port(const Settings &settings, int port)
{
    // A port's own list wins outright and is not joined with the global one. Ports here have at
    // least one range, since close_section removed those without. The pointer leads into settings
    // and is good only as long as that is unchanged.
    for (const AllowList &list : settings.ports) {
        if (list.port == port) {
            return &list;
        }
    }
    return settings.has_global ? &settings.global : nullptr;
}

bool names_ipv6(const AllowList &list)
{
    for (const AllowedRange &range : list.ranges) {
        if (range.ipv6) {
            return true;
        }
    }
    return false;
}

// Gives one text per range, in the list's order. The buffer is ample: eight groups of four digits,
// seven colons and "/128" make 43 characters.
std::vector<std::string> accept_filters(const AllowList &list, bool dual_stack)
{
    std::vector<std::string> filters;
    char text[64];
    for (const AllowedRange &range : list.ranges) {
        const std::uint8_t *b = range.bytes;
        if (range.ipv6) {
            std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x/%d", b[0] << 8 | b[1],
                          b[2] << 8 | b[3], b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9],
                          b[10] << 8 | b[11], b[12] << 8 | b[13], b[14] << 8 | b[15], range.prefix);
            filters.emplace_back(text);
            continue;
        }
        if (dual_stack) {
            std::snprintf(text, sizeof text, "0:0:0:0:0:ffff:%x:%x/%d", b[0] << 8 | b[1],
                          b[2] << 8 | b[3], 96 + range.prefix);
        } else {
            std::snprintf(text, sizeof text, "%u.%u.%u.%u/%d", b[0], b[1], b[2], b[3],
                          range.prefix);
        }
        filters.emplace_back(text);
    }
    return filters;
}

namespace {

// Whether path names a place of its own, not one beside the settings file:
// /..., \..., or a drive letter's C:\... (C:... alone too).
bool absolute_path(const std::string &path)
{
    // The path is expected not to be empty, which parse_path sees to for every path taken from the
    // file.
    if (path[0] == '/' || path[0] == '\\') {
        return true;
    }
    const char c = path[0];
    return path.size() >= 2 && path[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

std::string beside(const std::string &folder, const std::string &path)
{
    // Plain joining, with no separator put between: folder must end with its own or be empty, as
    // folder_of returns it.
    return absolute_path(path) ? path : folder + path;
}

// A certificate file's keys; an empty result is success.
std::string read_certificate(const std::string &path, bool secret, Certificate &certificate)
{
    std::string text;
    const FileRead read = read_whole_file(path, MOST_CERTIFICATE_BYTES, text);
    std::string fault;
    // Each fault is the end of a sentence, beginning with its verb, so that callers can put the
    // file's part in front: "the certificate file of curve-secret-file" + " " + "does not exist".
    switch (read) {
    case FileRead::absent:
        fault = "does not exist";
        break;
    case FileRead::too_large:
        fault =
            "is larger than " + std::to_string(MOST_CERTIFICATE_BYTES) + " bytes: no certificate";
        break;
    case FileRead::failed:
        fault = "cannot be read";
        break;
    case FileRead::read:
        fault = parse_certificate(text, certificate);
        if (fault.empty() && secret && !certificate.has_secret) {
            fault = "it holds no secret-key (a .key file is the public half: name the "
                    ".key_secret file)";
        }
        if (!fault.empty()) {
            fault = "cannot be used: " + fault;
        }
        break;
    }
    // Done on every way out, failures included, because the text may hold a secret key and should
    // not linger in freed memory.
    wipe_text(text);
    return fault;
}

// Keys a folder may give one server; more is surely no folder of keys.
constexpr std::size_t MOST_FOLDER_KEYS = 4096;

// The key pair that a curve-secret-file setting names, into public_key and
// secret_key; false with the fault when the file is missing or holds no
// secret key.
bool read_own_pair(const std::string &folder, const PathSetting &file, CurveKey &public_key,
                   SecretKey &secret_key, SettingsFault &fault)
{
    Certificate certificate;
    fault.line = file.line;
    // True asks for a secret key, so naming the public .key file by mistake is caught here and not
    // when a connection is made.
    fault.what = read_certificate(beside(folder, file.path), true, certificate);
    if (!fault.what.empty()) {
        fault.what = "the certificate file of curve-secret-file " + fault.what;
        return false;
    }
    public_key = certificate.public_key;
    secret_key = certificate.secret_key;
    return true;
}

}  // namespace

// Expects settings that parse_settings accepted, where each server and client entry has a secret
// key file. Adds to allowed and does not clear it first, so a second run on the same settings
// would add the folders' keys twice.
bool read_key_files(Settings &settings, const std::string &folder, SettingsFault &fault)
{
    Certificate certificate;
    for (ServerKeys &keys : settings.servers) {
        if (!read_own_pair(folder, keys.secret_file, keys.public_key, keys.secret_key, fault)) {
            return false;
        }
        for (const PathSetting &setting : keys.folders) {
            fault.line = setting.line;
            std::vector<std::string> names;
            if (!list_folder(beside(folder, setting.path), names)) {
                fault.what = "the folder of curve-allow-folder does not exist or cannot be read";
                return false;
            }
            // Sorted so that the order of the keys, and which of several bad files is reported, do
            // not hang on the order in which the system lists the folder.
            std::sort(names.begin(), names.end());
            for (const std::string &name : names) {
                // Takes only names with something before ".key". "client.key_secret" ends in
                // "cret" and is passed over, so secret halves kept in the same folder are not
                // read.
                if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".key") != 0) {
                    continue;
                }
                // The count is that of allowed as a whole, so keys from curve-allow and from
                // earlier folders use up the same 4096.
                if (keys.allowed.size() >= MOST_FOLDER_KEYS) {
                    fault.what = "the folder of curve-allow-folder holds more than " +
                                 std::to_string(MOST_FOLDER_KEYS) + " keys";
                    return false;
                }
                const std::string path = beside(folder, setting.path) + "/" + name;
                const std::string wrong = read_certificate(path, false, certificate);
                if (!wrong.empty()) {
                    // One bad certificate stops the server's settings altogether; skipping it
                    // would leave a client shut out with nothing to say why.
                    fault.what = "in the folder of curve-allow-folder, " + name + " " + wrong;
                    return false;
                }
                keys.allowed.push_back(certificate.public_key);
            }
        }
        // An empty list gets this far only when the section named folders and no curve-allow,
        // since close_section refuses a server with neither. The fault points at the section's
        // head, as no single setting is to blame.
        if (keys.allowed.empty()) {
            fault.line = keys.line;
            fault.what = "[port " + std::to_string(keys.port) +
                         "] makes a CURVE server that admits no client: its folders hold no "
                         ".key file";
            return false;
        }
    }
    for (ClientKeys &keys : settings.clients) {
        if (!read_own_pair(folder, keys.secret_file, keys.public_key, keys.secret_key, fault)) {
            return false;
        }
    }
    fault = SettingsFault{0, std::string()};
    return true;
}

const ServerKeys *server_keys_for_port(const Settings &settings, int port)
{
    for (const ServerKeys &keys : settings.servers) {
        if (keys.port == port) {
            return &keys;
        }
    }
    return nullptr;
}

const ClientKeys *client_keys_for(const Settings &settings, const std::string &host, int port)
{
    for (const ClientKeys &keys : settings.clients) {
        if (keys.port == port && keys.host == host) {
            return &keys;
        }
    }
    return nullptr;
}

std::string settings_report(const std::string &path, const SettingsFault &fault,
                            SettingsReader reader)
{
    std::string report = reader == SettingsReader::server
                             ? "Pelorin made no server: its settings file cannot be used.\n"
                             : "Pelorin connected no client: its settings file cannot be used.\n";
    report += "File: " + path + "\n";
    if (fault.line > 0) {
        report += "Line " + std::to_string(fault.line) + ": ";
    }
    report += fault.what + "\n";
    report += "Mend the file (or remove it) and create the server or connect the client\n"
              "again; this report is removed when that succeeds.\n";
    return report;
}

namespace {

// The folder of the file at path, with its separator; empty for none.
std::string folder_of(const std::string &path)
{
    // Both separators are looked for on every system. "conf/Pelorin.ini" gives "conf/", and a bare
    // file name gives an empty folder, which leaves relative paths as they were written.
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

}  // namespace

// Finds the file, reads it, then runs parse_settings and read_key_files in that order, since the
// second needs the paths found by the first. True with empty settings means that no file applies;
// a caller must tell this from false, where a file exists or was named but cannot be used.
bool load_settings(Settings &settings, SettingsReader reader)
{
    settings = Settings();
    bool named = false;
    const std::string path = settings_file_path(named);
    if (path.empty()) {
        // Where the library lies is unknown: nothing to read beside it.
        return true;
    }
    const std::string report_path = path + ".error";
    std::string text;
    SettingsFault fault{0, std::string()};
    switch (read_whole_file(path, MOST_SETTINGS_BYTES, text)) {
    case FileRead::absent:
        // A missing file is normal unless PELORIN_CONFIG names it. The old report goes too, since
        // removing the file is one of the remedies that the report offers.
        if (!named) {
            remove_file(report_path);
            return true;
        }
        fault.what = "there is no such file, and PELORIN_CONFIG names it";
        break;
    case FileRead::too_large:
        fault.what = "the file is larger than " + std::to_string(MOST_SETTINGS_BYTES) + " bytes";
        break;
    case FileRead::failed:
        fault.what = "the file cannot be read";
        break;
    case FileRead::read:
        if (parse_settings(text, settings, fault) &&
            read_key_files(settings, folder_of(path), fault)) {
            // The text may hold keys, so it is wiped here as well as on the way to failure below.
            wipe_text(text);
            remove_file(report_path);
            return true;
        }
        break;
    }
    wipe_text(text);
    // Throws away what was parsed before the mistake, so that a caller cannot go on with half an
    // allow list or with keys already read.
    settings = Settings();
    write_whole_file(report_path, settings_report(path, fault, reader));
    return false;
}

void report_refused_client(const std::string &host, const std::string &port,
                           const std::string &reason)
{
    bool named = false;
    const std::string path = settings_file_path(named);
    if (path.empty()) {
        return;
    }
    // Appends, so that refusals gather in the file and a settings report already there is kept.
    // They last until a later load_settings succeeds and removes the file, or fails and writes its
    // report there.
    append_to_file(path + ".error", "A client connecting to " + host + ":" + port +
                                        " was refused: " + reason + "\n");
}

}  // namespace pelorin
