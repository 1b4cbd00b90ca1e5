// The settings file and the addresses a server admits.
#include "allowlist.h"

#include "platform.h"

#include <cstdio>
#include <cstring>

namespace pelorin {

namespace {

// Larger is surely no settings file of ours; reading stops there.
constexpr std::size_t MOST_SETTINGS_BYTES = 65536;

const char *const SPACE = " \t\r";

std::string trimmed(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(SPACE);
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t last = text.find_last_not_of(SPACE);
    return text.substr(first, last - first + 1);
}

bool all_digits(const std::string &text)
{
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
    const std::size_t slash = entry.find('/');
    const std::string address = trimmed(entry.substr(0, slash));
    std::uint8_t v4[4];
    if (parse_ipv4(address, v4)) {
        range.ipv6 = false;
        std::memset(range.bytes, 0, sizeof range.bytes);
        std::memcpy(range.bytes, v4, sizeof v4);
    } else if (parse_ipv6(address, range.bytes)) {
        range.ipv6 = true;
    } else {
        return quoted(address) +
               " is no IPv4 or IPv6 address (write numbers: names are not looked up)";
    }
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
    if (bits_past_prefix(range)) {
        return quoted(entry) + ": the address has bits set past its /" +
               std::to_string(range.prefix) + " (a range is named by its first address)";
    }
    return std::string();
}

// The addresses of one allow line; an empty result is success.
std::string parse_allow_value(const std::string &value, AllowList &list)
{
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
    if (name.compare(0, 4, "port") != 0 || name.size() < 5 ||
        std::strchr(SPACE, name[4]) == nullptr) {
        return -1;
    }
    const long port = small_number(trimmed(name.substr(4)), 65535);
    return port > 0 ? port : 0;
}

}  // namespace

bool parse_settings(const std::string &text, Settings &settings, SettingsFault &fault)
{
    settings = Settings();
    AllowList *current = nullptr;  // the section being read, null for global
    std::size_t start = 0;
    // Notepad puts a byte-order mark in front of a UTF-8 file.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        start = 3;
    }
    for (int line = 1; start < text.size() || line == 1; ++line) {
        const std::size_t end = text.find('\n', start);
        std::string content = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        fault.line = line;
        if (content.find('\0') != std::string::npos) {
            fault.what = "a NUL byte: this is no text file";
            return false;
        }
        content = trimmed(content.substr(0, content.find_first_of(";#")));
        if (content.empty()) {
            continue;
        }
        if (content[0] == '[') {
            if (content.back() != ']') {
                fault.what = "a section must end with ]";
                return false;
            }
            const long port = section_port(content.substr(1, content.size() - 2));
            if (port < 0) {
                fault.what = "unknown section " + quoted(content) + " (the one kind is [port N])";
                return false;
            }
            if (port == 0) {
                fault.what = quoted(content) + ": the port must be a number from 1 to 65535";
                return false;
            }
            for (const AllowList &earlier : settings.ports) {
                if (earlier.port == port) {
                    fault.what = quoted(content) + " again: its first section is on line " +
                                 std::to_string(earlier.line);
                    return false;
                }
            }
            if (current != nullptr && current->ranges.empty()) {
                fault.line = current->line;
                fault.what = "[port " + std::to_string(current->port) + "] has no allow line";
                return false;
            }
            settings.ports.push_back(AllowList{static_cast<int>(port), line, {}});
            current = &settings.ports.back();
            continue;
        }
        const std::size_t equals = content.find('=');
        if (equals == std::string::npos) {
            fault.what = quoted(content) + " is neither \"allow = ...\" nor a [port N] section";
            return false;
        }
        const std::string key = trimmed(content.substr(0, equals));
        if (key != "allow") {
            fault.what = "unknown key " + quoted(key) + " (the one key is allow)";
            return false;
        }
        AllowList &list = current != nullptr ? *current : settings.global;
        if (current == nullptr && !settings.has_global) {
            settings.has_global = true;
            settings.global.line = line;
        }
        fault.what = parse_allow_value(trimmed(content.substr(equals + 1)), list);
        if (!fault.what.empty()) {
            return false;
        }
    }
    if (current != nullptr && current->ranges.empty()) {
        fault.line = current->line;
        fault.what = "[port " + std::to_string(current->port) + "] has no allow line";
        return false;
    }
    fault = SettingsFault{0, std::string()};
    return true;
}

const AllowList *allowlist_for_port(const Settings &settings, int port)
{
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

std::string settings_report(const std::string &path, const SettingsFault &fault)
{
    std::string report = "Pelorin made no server: its settings file cannot be used.\n";
    report += "File: " + path + "\n";
    if (fault.line > 0) {
        report += "Line " + std::to_string(fault.line) + ": ";
    }
    report += fault.what + "\n";
    report += "Mend the file (or remove it) and create the server again; this report is\n"
              "removed when a server is made.\n";
    return report;
}

bool load_settings(Settings &settings)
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
        if (parse_settings(text, settings, fault)) {
            remove_file(report_path);
            return true;
        }
        break;
    }
    settings = Settings();
    write_whole_file(report_path, settings_report(path, fault));
    return false;
}

}  // namespace pelorin
