// What the two peer-playing fuzz targets share when they play a script
// (peer_script.h): the raw connections the target holds as a peer, the
// peer writes and endings played on them, and how a broken promise of
// Pelorin.h ends the run. Each target adds how its connections come about
// (connecting to a server, accepting a client) and its own calls.
#ifndef PELORIN_FUZZ_PEER_FUZZING_H
#define PELORIN_FUZZ_PEER_FUZZING_H

#include "fuzz_run.h"
#include "peer_script.h"

#include <cstddef>
#include <vector>

namespace peer_fuzzing {

using peer_script::Op;
using peer_script::Reader;
using zmtp::Bytes;
using zmtp::Protocol;

// The actions of one input, at the most: a script longer than this is cut,
// so that one input stays within milliseconds.
constexpr int MOST_ACTIONS = 64;

// Stops the process with a line scripts/fuzz.sh names the finding by.
[[noreturn]] void broken(const char *what, long result);

// ZMTP 3.x has a handshake of commands; 2.0 and 1.0 have none.
bool speaks_zmtp3(Protocol protocol);

// A connection the target holds as a peer.
struct Connection {
    int fd;
    Protocol protocol;
};

// The target's open connections, oldest first, and those it has half
// closed: they read on, and are reset with the rest at the end of the input.
// T is a Connection, or one that knows more of itself.
template <typename T>
class Connections {
  public:
    Connections() = default;
    Connections(const Connections &) = delete;
    Connections &operator=(const Connections &) = delete;
    ~Connections() { end_all(); }

    bool empty() const { return open_.empty(); }
    std::size_t size() const { return open_.size(); }
    T &operator[](std::size_t index) { return open_[index]; }
    typename std::vector<T>::iterator begin() { return open_.begin(); }
    typename std::vector<T>::iterator end() { return open_.end(); }

    // Where most are open, resets the oldest to make room for one more.
    void make_room(std::size_t most)
    {
        if (open_.size() == most) {
            end_connection(0, zmtp::Ending::reset);
        }
    }

    void add(const T &connection) { open_.push_back(connection); }

    void end_connection(std::size_t index, zmtp::Ending how)
    {
        const int fd = zmtp::end_connection(open_[index].fd, how);
        if (fd >= 0) {
            half_closed_.push_back(fd);
        }
        open_.erase(open_.begin() + static_cast<long>(index));
    }

    void end_all()
    {
        while (!open_.empty()) {
            end_connection(0, zmtp::Ending::reset);
        }
        for (const int fd : half_closed_) {
            zmtp::end_connection(fd, zmtp::Ending::reset);
        }
        half_closed_.clear();
    }

  private:
    std::vector<T> open_;
    std::vector<int> half_closed_;
};

// Plays one peer action whose opcode has been read: reads which connection
// it is for, then how it ends or what it writes (a write to no connection
// still reads its operands, so that the rest of the script reads the same).
// A write must go out within write_ms, or the connection is of no more use
// to the script and is closed. before_write(connection, op, operands) sees
// each write before it goes, its operands still unread in operands;
// after_opening(fd) is what a well-behaved peer waits for once a ZMTP 3
// opening has gone out (libzmq ends a connection on which a message comes
// before its own READY: a peer that does not wait writes its opening as raw
// bytes). counter_start is for peer_script::decode_write.
template <typename T, typename BeforeWrite, typename AfterOpening>
void play_peer_action(Op op, Reader &in, Connections<T> &connections, long write_ms,
                      std::uint32_t counter_start, BeforeWrite before_write,
                      AfterOpening after_opening)
{
    const std::size_t which = in.u8();
    if (op == peer_script::OP_END) {
        const auto how = static_cast<zmtp::Ending>(in.u8() % 3);
        if (!connections.empty()) {
            connections.end_connection(which % connections.size(), how);
        }
        return;
    }
    const Protocol protocol =
        connections.empty() ? Protocol::zmtp31 : connections[which % connections.size()].protocol;
    const Reader operands = in;
    const Bytes bytes = peer_script::decode_write(op, in, protocol, counter_start);
    if (connections.empty() || bytes.empty()) {
        return;
    }
    const std::size_t index = which % connections.size();
    T &connection = connections[index];
    before_write(connection, op, operands);
    if (!zmtp::send_within(connection.fd, bytes, write_ms)) {
        connections.end_connection(index, zmtp::Ending::close);
    } else if (op == peer_script::OP_OPENING && speaks_zmtp3(connection.protocol)) {
        after_opening(connection.fd);
    }
}

// Plays one input on a Run of its own: run.start() (false: the input is
// skipped), then its actions, up to MOST_ACTIONS of them, each an opcode of
// op_count, a peer's (run.peer_action(op, in)) or the target's own
// (run.own_action(op, in)), which reads its operands; then
// run.end_of_script(). The Run ends with its destructor.
template <typename Run>
void play_input(const std::uint8_t *data, std::size_t size, std::uint8_t op_count)
{
    fuzz_run::count_input();
    Reader in(data, size);
    Run run;
    if (!run.start()) {
        return;
    }
    for (int action = 0; action < MOST_ACTIONS && !in.done(); ++action) {
        const auto op = static_cast<std::uint8_t>(in.u8() % op_count);
        if (op < peer_script::PEER_OP_COUNT) {
            run.peer_action(static_cast<Op>(op), in);
        } else {
            run.own_action(op, in);
        }
    }
    run.end_of_script();
}

// The protocol a new connection speaks, as an operand.
inline Protocol read_protocol(Reader &in)
{
    return peer_script::PROTOCOLS[in.u8() % std::size(peer_script::PROTOCOLS)];
}

}  // namespace peer_fuzzing

#endif
