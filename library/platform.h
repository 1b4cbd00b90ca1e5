// What the library needs of the operating system, behind one seam:
// platform_posix.cpp and platform_windows.cpp.
#ifndef PELORIN_PLATFORM_H
#define PELORIN_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelorin {

// The calling thread's error code: 0 on a thread that never set one.
// Storing it allocates nothing, so threads that come and go cost nothing.
std::int8_t thread_error_code();
void set_thread_error_code(std::int8_t code);

// Keeps the library mapped until the process ends, whatever the host
// unloads: libzmq's I/O threads run our code and libzmq's for as long as a
// context lives, and a host may unload the library without a deinit.
void pin_library();

// Hands the rest of this thread's time slice to another thread that is ready
// to run on the same processor, and returns at once when there is none. A
// caller that polls in a loop calls it after a pass that found nothing, so
// that libzmq's I/O thread, which carries every message, is not kept off a
// processor it shares with the loop until the loop's time slice runs out.
void yield_processor();

// A numeric address through the system's own parser: an IPv4 address in
// dots into 4 bytes, or an IPv6 address in RFC 4291's text forms into 16,
// in network order. Names are not looked up; false for anything else.
bool parse_numeric_address(const std::string &text, bool ipv6, std::uint8_t *bytes);

// The settings file's path (UTF-8): the one PELORIN_CONFIG names when it is
// set and not empty (named is then true), else Pelorin.ini in the folder of
// the module that holds this code: the DLL, libPelorin.so, or the program
// the library is built into. Empty when that folder cannot be found out.
std::string settings_file_path(bool &named);

// True when the system reads text as a numeric address (IPv4 or IPv6,
// without brackets or a zone) without asking any resolver.
bool numeric_host(const char *text);

// The longest address text look_up_host gives: an IPv6 address with a zone.
constexpr std::size_t ADDRESS_TEXT_SIZE = 96;
struct HostAddress {
    char text[ADDRESS_TEXT_SIZE];
    bool ipv6;
};
// Asks the system's resolver for name's address, an IPv4 one when it has
// one, and waits as long as the resolver does (its DNS may never answer).
// Owns what it needs for the call (on Windows its own WSAStartup), so it
// may run on a thread that outlives every context and the library's use.
bool look_up_host(const char *name, HostAddress &address);

// Runs work(argument) on a new thread of its own with a small stack, which
// nobody joins; false when none could start (work then never runs).
bool start_detached_thread(void (*work)(void *), void *argument);

enum class FileRead { read, absent, too_large, failed };
// The whole file at path into text, if it has at most most bytes.
FileRead read_whole_file(const std::string &path, std::size_t most, std::string &text);
// Best effort: a report that cannot be written leaves the error code alone.
void write_whole_file(const std::string &path, const std::string &text);
void remove_file(const std::string &path);
// Best effort too: adds text at the end of the file, making it if need be.
void append_to_file(const std::string &path, const std::string &text);

// The names of the files in the folder at path (no . or ..); false when it
// is no folder or cannot be read.
bool list_folder(const std::string &path, std::vector<std::string> &names);

enum class FileMade { made, exists, failed };
// Makes a file that must not exist yet, readable by its owner only when
// owner_only (on Windows the folder's permissions apply).
FileMade make_new_file(const std::string &path, const std::string &text, bool owner_only);

}  // namespace pelorin

#endif
