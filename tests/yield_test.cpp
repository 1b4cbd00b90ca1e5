// The availability test and the scheduler: a test that finds nothing gives
// way to a thread that shares the caller's processor, the way libzmq's I/O
// thread shares it with a polling loop on a small host.
#include "fixture.h"

#include <pthread.h>
#include <sched.h>

using namespace pelorin_test;

namespace {

// Puts the calling thread, and every thread it starts from now on, on one
// processor; gives the old set back on destruction.
class OnOneProcessor {
  public:
    OnOneProcessor()
    {
        pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
        int last = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                last = cpu;
            }
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(last, &one);
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~OnOneProcessor() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
    OnOneProcessor(const OnOneProcessor &) = delete;
    OnOneProcessor &operator=(const OnOneProcessor &) = delete;
    bool pinned() const { return pinned_; }

  private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

// A thread that is always ready to run and notes whether it got the
// processor while the other thread was inside a call.
class ReadySibling {
  public:
    ReadySibling()
        : thread_([this] {
              started_ = true;
              while (!stop_) {
                  if (inside_call_) {
                      ran_inside_call_ = true;
                  }
              }
          })
    {
    }
    ~ReadySibling()
    {
        stop_ = true;
        thread_.join();
    }
    ReadySibling(const ReadySibling &) = delete;
    ReadySibling &operator=(const ReadySibling &) = delete;

    void wait_until_started()
    {
        for (int turn = 0; turn < 100000 && !started_; ++turn) {
            sched_yield();
        }
    }

    // Calls call() and tells whether this thread ran while it was inside.
    template <typename Call>
    bool ran_during(Call call)
    {
        ran_inside_call_ = false;
        inside_call_ = true;
        call();
        inside_call_ = false;
        return ran_inside_call_;
    }

    // How many of trials calls of call() let this thread run inside them.
    template <typename Call>
    int runs_during(int trials, Call call)
    {
        int ran = 0;
        for (int trial = 0; trial < trials; ++trial) {
            ran += ran_during(call) ? 1 : 0;
        }
        return ran;
    }

  private:
    std::atomic<bool> started_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> inside_call_{false};
    std::atomic<bool> ran_inside_call_{false};
    std::thread thread_;
};

class YieldTest : public LibraryTest {};

TEST_F(YieldTest, ATestThatFindsNothingGivesTheProcessorToAThreadReadyBesideIt)
{
    const std::string port = free_port();
    const int server = Pelorin_server_create(port.c_str());
    ASSERT_GE(server, 0);
    OnOneProcessor pin;
    ASSERT_TRUE(pin.pinned());
    ReadySibling sibling;
    sibling.wait_until_started();
    // Without the yield the sibling gets the processor only when the
    // caller's time slice ends, which a call of a few microseconds almost
    // never spans; with it, nearly every call hands over. Half the trials
    // leaves room for other load on the same processor.
    constexpr int TRIALS = 40;
    const int handed_over = sibling.runs_during(
        TRIALS, [&] { EXPECT_EQ(Pelorin_server_request_available(server), 0); });
    EXPECT_GE(handed_over, TRIALS / 2) << handed_over << " of " << TRIALS << " calls gave way";
}

TEST_F(YieldTest, ATestThatFindsARequestKeepsTheProcessor)
{
    const std::string port = free_port();
    const int server = Pelorin_server_create(port.c_str());
    ASSERT_GE(server, 0);
    RawSocket client{ZMQ_REQ};
    client.connect(loopback(port));
    client.send(std::string("ping", 5));
    ASSERT_TRUE(wait_for_request(server));
    OnOneProcessor pin;
    ASSERT_TRUE(pin.pinned());
    ReadySibling sibling;
    sibling.wait_until_started();
    // A request is waiting: the caller goes on to read it at once, and
    // nothing is handed over on the way.
    constexpr int TRIALS = 40;
    const int handed_over = sibling.runs_during(
        TRIALS, [&] { EXPECT_EQ(Pelorin_server_request_available(server), 1); });
    EXPECT_LT(handed_over, TRIALS / 2) << handed_over << " of " << TRIALS << " calls gave way";
}

}  // namespace
