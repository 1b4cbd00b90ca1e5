// What the terminal's own memory looks like while the DLL works: how much
// the host can still allocate while peers on a server port announce huge
// messages, and whether the process grows with the number of threads that
// ever called in.
#include "terminal_host.h"

#include <psapi.h>

#include <cstdlib>
#include <cstring>

namespace terminal {

namespace {

constexpr SIZE_T MIB = 1024 * 1024;
// More than a 32-bit process can address, so the loop ends by failing.
constexpr int MAX_CHUNKS = 4096;

// How many MiB the host can still commit, in 1 MiB chunks, all given back
// before it returns.
long allocatable_mib()
{
    std::vector<void *> chunks;
    chunks.reserve(MAX_CHUNKS);
    while (chunks.size() < MAX_CHUNKS) {
        void *chunk = VirtualAlloc(nullptr, MIB, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (chunk == nullptr) {
            break;
        }
        chunks.push_back(chunk);
    }
    for (void *chunk : chunks) {
        VirtualFree(chunk, 0, MEM_RELEASE);
    }
    return static_cast<long>(chunks.size());
}

}  // namespace

void run_hostile(const char *port, const char *go_file)
{
    check(pelorin.init() == 0, "init");
    const std::int32_t server_id = pelorin.server_create(port);
    check(server_id >= 0, "a server on port " + std::string(port));
    std::printf("listening\n");
    // The test's peers connect and send while the host waits here.
    if (!wait_for_file(go_file, 60000)) {
        give_up("the test did not say go within 60 s");
    }
    figure("allocatable_mib", allocatable_mib());
    const int answered = serve(server_id, 1, 20000);
    check(answered == 1, "a proper request still gets its reply");
    check(pelorin.server_destroy(server_id) == 0, "the server is destroyed");
    check(pelorin.deinit() == 0, "deinit");
}

namespace {

constexpr int THREADS_AT_ONCE = 8;
constexpr std::int32_t CLIENT_NOT_EXISTS = -30;
constexpr std::int32_t SERVER_NOT_EXISTS = -60;
constexpr std::int32_t NO_SUCH_ID = 77;

struct ThreadTally {
    std::atomic<int> fresh_not_zero{0};
    std::atomic<int> wrong_code{0};
};

// One short-lived thread: it must find no code of its own yet, then read
// back the code of its one failing call. Odd and even threads fail with
// different codes, so a code shared between threads shows.
void one_call(int index, ThreadTally &tally)
{
    if (pelorin.error_code() != 0 || std::strcmp(pelorin.error_text(), "NO ERROR") != 0) {
        ++tally.fresh_not_zero;
    }
    const bool odd = index % 2 != 0;
    // An unknown id: the destroy fails with -1, the availability test says 0.
    const std::int32_t result =
        odd ? pelorin.client_destroy(NO_SUCH_ID) : pelorin.server_request_available(NO_SUCH_ID);
    const std::int32_t expected_result = odd ? -1 : 0;
    const std::int32_t code = odd ? CLIENT_NOT_EXISTS : SERVER_NOT_EXISTS;
    const char *text = odd ? "CLIENT NOT EXISTS" : "SERVER NOT EXISTS";
    Sleep(0);
    if (result != expected_result || pelorin.error_code() != code ||
        std::strcmp(pelorin.error_text(), text) != 0) {
        ++tally.wrong_code;
    }
}

// What a library that allocated per thread and never gave it back would
// leave: written to, so that it is committed and resident.
// The pointer escapes, so the compiler cannot drop the allocation.
std::atomic<void *> last_left_behind{nullptr};

void leave_behind(int bytes)
{
    if (bytes > 0) {
        void *block = std::malloc(static_cast<size_t>(bytes));
        if (block != nullptr) {
            std::memset(block, 1, static_cast<size_t>(bytes));
            last_left_behind = block;
        }
    }
}

void run_threads(int count, int leak_bytes, ThreadTally &tally)
{
    for (int first = 0; first < count; first += THREADS_AT_ONCE) {
        Threads wave;
        for (int index = first; index < first + THREADS_AT_ONCE && index < count; ++index) {
            wave.start([index, leak_bytes, &tally] {
                one_call(index, tally);
                leave_behind(leak_bytes);
            });
        }
        if (!wave.join(10000)) {
            give_up("a short-lived thread did not end within 10 s");
        }
    }
}

struct MemorySnapshot {
    // The commit charge: PagefileUsage, which Wine fills (PrivateUsage it
    // leaves at 0); on Windows the two are the same figure.
    long long commit_charge_kib;
    long long working_set_kib;
    long long committed_private_kib;
};

}  // namespace

long long committed_private_kib()
{
    long long bytes = 0;
    MEMORY_BASIC_INFORMATION region;
    const char *address = nullptr;
    while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            bytes += static_cast<long long>(region.RegionSize);
        }
        const char *next = static_cast<const char *>(region.BaseAddress) + region.RegionSize;
        if (next <= address) {
            break;
        }
        address = next;
    }
    return bytes / 1024;
}

namespace {

MemorySnapshot memory_now()
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return MemorySnapshot{static_cast<long long>(counters.PagefileUsage / 1024),
                          static_cast<long long>(counters.WorkingSetSize / 1024),
                          committed_private_kib()};
}

void report_memory(const MemorySnapshot &before, const MemorySnapshot &after)
{
    figure("commit_charge_kib_before", before.commit_charge_kib);
    figure("commit_charge_kib_after", after.commit_charge_kib);
    figure("working_set_kib_before", before.working_set_kib);
    figure("working_set_kib_after", after.working_set_kib);
    figure("committed_private_kib_before", before.committed_private_kib);
    figure("committed_private_kib_after", after.committed_private_kib);
}

}  // namespace

void run_short_lived_threads(int count, int warm_up, int leak_bytes)
{
    check(count > 0 && warm_up >= 0 && leak_bytes >= 0, "thread, warm-up and leak counts");
    check(pelorin.init() == 0, "init");
    ThreadTally tally;
    // The first threads grow what the process keeps for threads in general
    // (the loader's and the runtime's tables); only growth after them
    // would come from the threads' number.
    run_threads(warm_up, leak_bytes, tally);
    const MemorySnapshot before = memory_now();
    run_threads(count, leak_bytes, tally);
    const MemorySnapshot after = memory_now();
    report_memory(before, after);
    figure("threads", warm_up + count);
    figure("fresh_threads_not_reading_zero", tally.fresh_not_zero);
    figure("threads_reading_a_wrong_code", tally.wrong_code);
    check(tally.fresh_not_zero == 0, "every new thread reads 0, NO ERROR, before its first call");
    check(tally.wrong_code == 0, "every thread reads back the code of its own call");
    check(pelorin.deinit() == 0, "deinit");
}

}  // namespace terminal
