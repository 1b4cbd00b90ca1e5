// Windows side of the platform seam.
#include "platform.h"
#include "platform_resolver.h"

// Winsock's headers before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <vector>

namespace pelorin {

namespace {

// One TLS index for the process, holding the code itself rather than a
// pointer to storage: nothing is allocated per thread, so the host's
// threads can come and go all day. mingw's thread_local would allocate a
// block per thread and rely on thread-exit hooks to free it.
DWORD error_index()
{
    static const DWORD index = TlsAlloc();
    return index;
}

}  // namespace

bool parse_numeric_address(const std::string &text, bool ipv6, std::uint8_t *bytes)
{
    // InetPtonW is ws2_32's, which libzmq links already; it needs no
    // WSAStartup. Our callers hand it ASCII only, so widening is a copy.
    wchar_t wide[64];
    if (text.size() >= sizeof wide / sizeof wide[0]) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0 || c > 0x7F) {
            return false;
        }
        wide[i] = static_cast<wchar_t>(c);
    }
    wide[text.size()] = L'\0';
    return InetPtonW(ipv6 ? AF_INET6 : AF_INET, wide, bytes) == 1;
}

std::int8_t thread_error_code()
{
    const DWORD index = error_index();
    if (index == TLS_OUT_OF_INDEXES) {
        return 0;
    }
    // A thread that never stored a code reads null: 0, "NO ERROR".
    const auto stored = reinterpret_cast<INT_PTR>(TlsGetValue(index));
    return static_cast<std::int8_t>(stored);
}

void set_thread_error_code(std::int8_t code)
{
    const DWORD index = error_index();
    if (index != TLS_OUT_OF_INDEXES) {
        TlsSetValue(index, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(code)));
    }
}

void pin_library()
{
    // Looked up by an address inside this module: the DLL when built as
    // one, the executable when built in (pinning that is harmless).
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pin_library), &self);
}

void yield_processor()
{
    // SwitchToThread rather than Sleep(0): it also gives way to threads of a
    // lower priority, and returns at once when none is ready on this
    // processor.
    SwitchToThread();
}

bool look_up_host(const char *name, HostAddress &address)
{
    // A startup of its own: the lookup may outlive the context whose
    // WSACleanup would otherwise leave it without Winsock.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return false;
    }
    const bool written = resolve_host(name, address);
    WSACleanup();
    return written;
}

namespace {

struct DetachedWork {
    void (*work)(void *);
    void *argument;
};

DWORD WINAPI run_detached(LPVOID task)
{
    const DetachedWork work = *static_cast<DetachedWork *>(task);
    delete static_cast<DetachedWork *>(task);
    work.work(work.argument);
    return 0;
}

// Enough for getaddrinfo; the executable's default reservation (often
// 1 MiB or more) is address space a 32-bit terminal may miss.
constexpr SIZE_T DETACHED_STACK_SIZE = 512 * 1024;

}  // namespace

bool start_detached_thread(void (*work)(void *), void *argument)
{
    auto *task = new DetachedWork{work, argument};
    const HANDLE thread = CreateThread(nullptr, DETACHED_STACK_SIZE, run_detached, task,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        delete task;
        return false;
    }
    CloseHandle(thread);
    return true;
}

namespace {

// Paths travel as UTF-8 inside the library and as UTF-16 to Windows: a
// terminal's data folder lies under the user's profile, whose name may be
// in any script.
std::wstring wide(const std::string &text)
{
    const int count = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (count <= 0) {
        return std::wstring();
    }
    std::vector<wchar_t> buffer(static_cast<std::size_t>(count));
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, buffer.data(), count);
    return std::wstring(buffer.data());
}

std::string utf8(const wchar_t *text)
{
    const int count = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (count <= 0) {
        return std::string();
    }
    std::vector<char> buffer(static_cast<std::size_t>(count));
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer.data(), count, nullptr, nullptr);
    return std::string(buffer.data());
}

// The file that holds this code: Pelorin.dll, or the program it is built into.
std::wstring own_file()
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&settings_file_path), &self)) {
        return std::wstring();
    }
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::wstring();
        }
        if (length < path.size()) {
            return std::wstring(path.data(), length);
        }
        if (path.size() >= 32768) {
            return std::wstring();
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

std::string settings_file_path(bool &named)
{
    // An environment variable holds at most 32767 characters.
    std::vector<wchar_t> given(32768);
    const DWORD length = GetEnvironmentVariableW(L"PELORIN_CONFIG", given.data(), 32768);
    named = length > 0 && length < 32768;
    if (named) {
        return utf8(given.data());
    }
    const std::wstring file = own_file();
    const std::size_t slash = file.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return std::string();
    }
    return utf8((file.substr(0, slash + 1) + L"Pelorin.ini").c_str());
}

FileRead read_whole_file(const std::string &path, std::size_t most, std::string &text)
{
    const HANDLE file =
        CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        return why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND ? FileRead::absent
                                                                          : FileRead::failed;
    }
    text.assign(most + 1, '\0');
    std::size_t count = 0;
    bool failed = false;
    while (count < text.size()) {
        DWORD got = 0;
        if (!ReadFile(file, &text[count], static_cast<DWORD>(text.size() - count), &got, nullptr)) {
            failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        count += got;
    }
    CloseHandle(file);
    if (failed) {
        return FileRead::failed;
    }
    if (count > most) {
        return FileRead::too_large;
    }
    text.resize(count);
    return FileRead::read;
}

namespace {

// text into a file opened with access and disposition, with Windows' line
// ends: older Notepads show a file without them as one line.
void write_lines(const std::string &path, DWORD access, DWORD share, DWORD disposition,
                 const std::string &text)
{
    const HANDLE file = CreateFileW(wide(path).c_str(), access, share, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    std::string lines;
    for (const char c : text) {
        if (c == '\n') {
            lines += '\r';
        }
        lines += c;
    }
    DWORD written = 0;
    WriteFile(file, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

void write_whole_file(const std::string &path, const std::string &text)
{
    write_lines(path, GENERIC_WRITE, 0, CREATE_ALWAYS, text);
}

void remove_file(const std::string &path)
{
    DeleteFileW(wide(path).c_str());
}

void append_to_file(const std::string &path, const std::string &text)
{
    write_lines(path, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS, text);
}

bool list_folder(const std::string &path, std::vector<std::string> &names)
{
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return false;
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(wide(path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    do {
        const std::string name = utf8(found.cFileName);
        if (name != "." && name != ".." &&
            (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

FileMade make_new_file(const std::string &path, const std::string &text, bool owner_only)
{
    (void)owner_only;
    const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_EXISTS ? FileMade::exists : FileMade::failed;
    }
    DWORD written = 0;
    const bool wrote =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size();
    return CloseHandle(file) && wrote ? FileMade::made : FileMade::failed;
}

}  // namespace pelorin
