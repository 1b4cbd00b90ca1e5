// POSIX side of the platform seam.
#include "platform.h"
#include "platform_resolver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelorin {

namespace {
// Static TLS for the executables; a dlopen'ed libPelorin.so gets its block
// from the dynamic loader, which frees it when the thread ends.
thread_local std::int8_t error_code = 0;
}  // namespace

std::int8_t thread_error_code()
{
    return error_code;
}

void set_thread_error_code(std::int8_t code)
{
    error_code = code;
}

void pin_library()
{
    // libPelorin.so is linked with -z nodelete: dlclose never unmaps it.
}

bool parse_numeric_address(const std::string &text, bool ipv6, std::uint8_t *bytes)
{
    return inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), bytes) == 1;
}

void yield_processor()
{
    // Nothing to report: with no other thread ready, the call just returns.
    sched_yield();
}

bool look_up_host(const char *name, HostAddress &address)
{
    return resolve_host(name, address);
}

namespace {

struct DetachedWork {
    void (*work)(void *);
    void *argument;
};

void *run_detached(void *task)
{
    const DetachedWork work = *static_cast<DetachedWork *>(task);
    delete static_cast<DetachedWork *>(task);
    work.work(work.argument);
    return nullptr;
}

// Enough for getaddrinfo and the resolver modules it loads, also under the
// sanitizers; the default of 8 MiB per thread is address space a host may
// miss.
constexpr std::size_t DETACHED_STACK_SIZE = 512 * 1024;

}  // namespace

bool start_detached_thread(void (*work)(void *), void *argument)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, DETACHED_STACK_SIZE);
    auto *task = new DetachedWork{work, argument};
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, run_detached, task) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        delete task;
    }
    return started;
}

namespace {

// The path of the file that holds this code: libPelorin.so, or the program
// it is built into. For a program dladdr gives argv[0], which need not be a
// path at all, so the program is recognised by its base address and named
// by the kernel.
std::string own_file()
{
    Dl_info ours{};
    Dl_info program{};
    if (dladdr(reinterpret_cast<void *>(&settings_file_path), &ours) == 0) {
        return std::string();
    }
    const auto headers = reinterpret_cast<void *>(getauxval(AT_PHDR));
    const bool in_program = ours.dli_fname == nullptr || ours.dli_fname[0] == '\0' ||
                            (headers != nullptr && dladdr(headers, &program) != 0 &&
                             program.dli_fbase == ours.dli_fbase);
    char path[PATH_MAX];
    if (in_program) {
        const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        if (length <= 0) {
            return std::string();
        }
        path[length] = '\0';
        return path;
    }
    if (realpath(ours.dli_fname, path) == nullptr) {
        return ours.dli_fname;
    }
    return path;
}

}  // namespace

std::string settings_file_path(bool &named)
{
    const char *given = std::getenv("PELORIN_CONFIG");
    named = given != nullptr && given[0] != '\0';
    if (named) {
        return given;
    }
    const std::string file = own_file();
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    return file.substr(0, slash + 1) + "Pelorin.ini";
}

FileRead read_whole_file(const std::string &path, std::size_t most, std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return errno == ENOENT ? FileRead::absent : FileRead::failed;
    }
    text.assign(most + 1, '\0');
    const std::size_t count = std::fread(&text[0], 1, text.size(), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        return FileRead::failed;
    }
    if (count > most) {
        return FileRead::too_large;
    }
    text.resize(count);
    return FileRead::read;
}

void write_whole_file(const std::string &path, const std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

void remove_file(const std::string &path)
{
    std::remove(path.c_str());
}

void append_to_file(const std::string &path, const std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "ab");
    if (file != nullptr) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

bool list_folder(const std::string &path, std::vector<std::string> &names)
{
    DIR *folder = opendir(path.c_str());
    if (folder == nullptr) {
        return false;
    }
    while (const dirent *entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(folder);
    return true;
}

FileMade make_new_file(const std::string &path, const std::string &text, bool owner_only)
{
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd == -1) {
        return errno == EEXIST ? FileMade::exists : FileMade::failed;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0 && errno != EINTR) {
            close(fd);
            return FileMade::failed;
        }
        done += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
    return close(fd) == 0 ? FileMade::made : FileMade::failed;
}

}  // namespace pelorin
