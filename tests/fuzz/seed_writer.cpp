// Writes the seed inputs of the peer-playing fuzz targets, in their own
// encoding (peer_script.h): for the server target every attack of
// tests/support/attacks.py (sizes cut to what one input sends within
// milliseconds, the shapes kept) and a well-behaved exchange in each
// protocol; for the client target the same shapes from a hostile server.
//
//   pelorin_fuzz_seeds DIR    writes DIR/server/* and DIR/client/*
#include "peer_script.h"

#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace {

using namespace peer_script;

// 2^20 bytes, below MOST_BYTES_PER_ACTION (2^20 + 2^18), so a frame of this size, or a little over
// it, can be sent whole by one action.
constexpr std::uint32_t REQUEST_LIMIT = 1048576;  // PELORIN_MAX_REQUEST_SIZE
// Indexes into PROTOCOLS of peer_script.h, in that array's order: reordering it would change which
// protocol each seed speaks, with no error from the compiler.
constexpr std::uint8_t PROTOCOL_31 = 0, PROTOCOL_30 = 1, PROTOCOL_20 = 2, PROTOCOL_10 = 3;

// ---- The server target's actions ----

struct ServerScript : Script {
    ServerScript &connect(std::uint8_t protocol)
    {
        // The writers inherited from Script return Script &, so their chain cannot be the return
        // value: returning *this keeps the ServerScript type, and connect(...).opening(...) goes
        // on compiling.
        u8(OP_CONNECT).u8(protocol);
        return *this;
    }
    // As libzmq's REQ opens: Socket-Type REQ and an empty identity.
    ServerScript &opening(std::uint8_t which, const char *type = "REQ",
                          IdentityKind identity = ID_EMPTY)
    {
        // The type travels as its index in SOCKET_TYPES; a name not in the table becomes the last
        // entry, the empty name. Nothing is written after the kind, which suits ID_NONE and
        // ID_EMPTY: the other two kinds have operands of their own, and named() writes those.
        u8(OP_OPENING).u8(which).u8(socket_type_index(type)).u8(identity);
        return *this;
    }
    // A REQ that names itself: with a number in the form the REP socket
    // gives anonymous peers, or with any bytes.
    ServerScript &named(std::uint8_t which, std::uint8_t offset)
    {
        // The offset is not the number itself: decode_write adds offset % 8 to the counter start
        // its caller gives it, and puts the sum after a zero byte.
        u8(OP_OPENING).u8(which).u8(socket_type_index("REQ")).u8(ID_COUNTER_FORM).u8(offset);
        return *this;
    }
    ServerScript &named(std::uint8_t which, const Bytes &identity)
    {
        u8(OP_OPENING).u8(which).u8(socket_type_index("REQ")).u8(ID_BYTES);
        // The length is a single byte, so an identity may have at most 255 bytes. With a longer
        // one the length would wrap, and the bytes left over would be read as further actions.
        u8(static_cast<std::uint8_t>(identity.size())).bytes(identity);
        return *this;
    }
    ServerScript &available()
    {
        u8(OP_AVAILABLE);
        return *this;
    }
    ServerScript &frame(std::uint8_t which, std::uint8_t flags, std::uint32_t announced,
                        std::uint32_t sent, char fill)
    {
        // One fill byte stands for the whole body, so a frame costs 12 bytes of seed even when it
        // sends a mebibyte. decode_write cuts sent down to announced; with sent below announced
        // the frame stays unfinished on the wire.
        u8(OP_FRAME).u8(which).u8(flags).u32(announced).u32(sent).u8(static_cast<std::uint8_t>(fill));
        return *this;
    }
    // The empty first part that precedes a body, written apart from message() so that a frame of
    // any shape can follow it.
    ServerScript &delimiter(std::uint8_t which) { return frame(which, zmtp::FLAG_MORE, 0, 0, 0); }
    ServerScript &message(std::uint8_t which, const Bytes &body, std::uint8_t options = 0)
    {
        // With options 0, decode_write puts the delimiter in front of the body itself, so no
        // delimiter() belongs before this call. The length has 16 bits: a body over 65535 bytes
        // needs frame().
        u8(OP_MESSAGE).u8(which).u8(options).u16_bytes(body);
        return *this;
    }
    ServerScript &parts(std::uint8_t which, std::uint16_t count, std::uint8_t size,
                        std::uint8_t options)
    {
        // The reader takes count modulo 8193, so 8192 is the most parts one action can make.
        // Unless the options say otherwise, a delimiter comes first and the last part ends the
        // message.
        u8(OP_PARTS).u8(which).u16(count).u8(size).u8(options);
        return *this;
    }
    ServerScript &raw(std::uint8_t which, const Bytes &bytes)
    {
        u8(OP_RAW).u8(which).u16_bytes(bytes);
        return *this;
    }
    ServerScript &end(std::uint8_t which, zmtp::Ending how)
    {
        u8(OP_END).u8(which).u8(static_cast<std::uint8_t>(how));
        return *this;
    }
    ServerScript &settle(std::uint8_t ms)
    {
        u8(OP_SETTLE).u8(ms);
        return *this;
    }
    // What the paced server does on its timer: whatever is waiting, read
    // and answered.
    ServerScript &serve(int rounds)
    {
        // The longer settle gives what the peers wrote before it time to arrive; the short one in
        // each round does the same for what the answer sets off.
        settle(20);
        for (int i = 0; i < rounds; ++i) {
            u8(OP_AVAILABLE).u8(OP_GET).u16(4095).u8(OP_RESPOND).u8(6).bytes("served");
            settle(2);
        }
        return *this;
    }
};

// ---- The client target's actions ----

struct ClientScript : Script {
    ClientScript &call(std::uint8_t timeout_ms, std::uint16_t size, const Bytes &request)
    {
        // The reader adds one to the size after taking it modulo 4096, so size - 1 is written:
        // 4096 goes out as 4095 and comes back as 4096. Sizes from 1 to 4096 survive the trip. The
        // timeout is read modulo 81, so 80 ms is the longest that can be asked for.
        u8(OP_CALL).u8(timeout_ms).u16(size - 1).u8(static_cast<std::uint8_t>(request.size())).bytes(request);
        return *this;
    }
    ClientScript &accept(std::uint8_t protocol)
    {
        u8(OP_ACCEPT).u8(protocol);
        return *this;
    }
    ClientScript &wait(std::uint8_t ms)
    {
        // Read modulo 41: 40 is the longest wait, and 41 would come back as 0.
        u8(OP_WAIT).u8(ms);
        return *this;
    }
    ClientScript &opening(const char *type = "REP", IdentityKind identity = ID_NONE)
    {
        // The helpers here all address connection 0. The client target erases a connection when it
        // ends, so the one accepted after that takes number 0 again, and no script has to count.
        u8(OP_OPENING).u8(0).u8(socket_type_index(type)).u8(identity);
        return *this;
    }
    ClientScript &frame(std::uint8_t flags, std::uint32_t announced, std::uint32_t sent)
    {
        u8(OP_FRAME).u8(0).u8(flags).u32(announced).u32(sent).u8('r');
        return *this;
    }
    ClientScript &reply(const Bytes &body, std::uint8_t options = 0)
    {
        u8(OP_MESSAGE).u8(0).u8(options).u16_bytes(body);
        return *this;
    }
    ClientScript &parts(std::uint16_t count, std::uint8_t size, std::uint8_t options)
    {
        u8(OP_PARTS).u8(0).u16(count).u8(size).u8(options);
        return *this;
    }
    ClientScript &raw(const Bytes &bytes)
    {
        u8(OP_RAW).u8(0).u16_bytes(bytes);
        return *this;
    }
    ClientScript &command(std::uint8_t name, const Bytes &body)
    {
        // The name is an index into COMMANDS, not the text of the command.
        u8(OP_COMMAND).u8(0).u8(name).u16_bytes(body);
        return *this;
    }
    ClientScript &end(zmtp::Ending how)
    {
        u8(OP_END).u8(0).u8(static_cast<std::uint8_t>(how));
        return *this;
    }
    // A client's call, its connection accepted and its greeting read.
    ClientScript &asked(std::uint8_t protocol, std::uint8_t timeout_ms = 60)
    {
        // The call comes first because it runs on its own thread, and the script goes on while it
        // waits for a reply. What follows in a seed has to reach the client within timeout_ms to
        // count as an answer to it.
        return call(timeout_ms, 4096, "hello").accept(protocol).wait(5);
    }
};

// Set by main before the first seed: write_seed builds its paths from it.
std::string folder;
int written = 0;

void write_seed(const std::string &target, const std::string &name, const Bytes &data)
{
    // Any failure ends the program with status 1, so a truncated seed does not pass unnoticed.
    // fclose is checked as well, since buffered bytes may reach the disk only then.
    const std::string path = folder + "/" + target + "/" + name;
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data.data(), 1, data.size(), file) != data.size() ||
        std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ++written;
}

void server_seeds()
{
    using S = ServerScript;
    const auto seed = [](const char *name, const S &script) { write_seed("server", name, script.data); };
    for (const auto &[name, protocol] :
         {std::pair{"exchange-zmtp31", PROTOCOL_31}, {"exchange-zmtp30", PROTOCOL_30},
          {"exchange-zmtp20", PROTOCOL_20}, {"exchange-zmtp10", PROTOCOL_10}}) {
        seed(name, S().connect(protocol).opening(0).message(0, Bytes("hello", 6)).serve(1).settle(5));
    }
    // Each attack of attacks.py's table, on one or a few connections.
    seed("announced-requests",
         S().connect(PROTOCOL_31).opening(0).delimiter(0).frame(0, 0, REQUEST_LIMIT, 1024, 'r').serve(1));
    seed("announced-requests-zmtp10", S()
                                          .connect(PROTOCOL_31).opening(0).delimiter(0)
                                          .frame(0, 0, REQUEST_LIMIT, 1024, 'r')
                                          .connect(PROTOCOL_10).opening(1).delimiter(1)
                                          .frame(1, 0, REQUEST_LIMIT, 1024, 'r')
                                          .serve(1));
    seed("first-parts-only",
         S().connect(PROTOCOL_31).opening(0).delimiter(0)
             .frame(0, zmtp::FLAG_MORE, REQUEST_LIMIT, REQUEST_LIMIT, 'p').serve(1));
    seed("first-parts-only-zmtp10", S()
                                        .connect(PROTOCOL_31).opening(0).delimiter(0)
                                        .frame(0, zmtp::FLAG_MORE, 65536, 65536, 'p')
                                        .connect(PROTOCOL_10).opening(1).delimiter(1)
                                        .frame(1, zmtp::FLAG_MORE, 65536, 65536, 'p')
                                        .serve(1));
    S endless;
    endless.connect(PROTOCOL_31).opening(0).delimiter(0);
    for (int i = 0; i < 17; ++i) {
        endless.frame(0, zmtp::FLAG_MORE, 65536, 65536, 'e');
    }
    seed("endless-message-64k-parts", endless.serve(1));
    S endless_v1;
    endless_v1.connect(PROTOCOL_10).opening(0).delimiter(0);
    for (int i = 0; i < 17; ++i) {
        endless_v1.frame(0, zmtp::FLAG_MORE, 65536, 65536, 'e');
    }
    seed("endless-message-zmtp10", endless_v1.serve(1));
    seed("endless-message-empty-parts", S()
                                            .connect(PROTOCOL_31).opening(0)
                                            .parts(0, 8192, 0, LAST_PART_MORE)
                                            .parts(0, 8192, 0, LAST_PART_MORE | WITHOUT_DELIMITER)
                                            .serve(1));
    S queued;
    queued.connect(PROTOCOL_31).opening(0);
    for (int i = 0; i < 3; ++i) {
        queued.delimiter(0).frame(0, 0, REQUEST_LIMIT - 1, REQUEST_LIMIT - 1, 'w');
    }
    seed("whole-requests-queued", queued.serve(3));
    S many;
    for (std::uint8_t peer = 0; peer < 4; ++peer) {
        many.connect(PROTOCOL_31).opening(peer);
        for (int i = 0; i < 4; ++i) {
            many.delimiter(peer).frame(peer, 0, 65535, 65535, 'w');
        }
    }
    seed("whole-requests-many-connections", many.serve(4));
    seed("announced-commands", S()
                                   .connect(PROTOCOL_31).opening(0)
                                   .raw(0, zmtp::frame_header(REQUEST_LIMIT, zmtp::FLAG_COMMAND) +
                                               "\x07X-Large" + Bytes(1016, 'c'))
                                   .serve(1));
    Bytes ready_body = Bytes("\x05READY") + zmtp::property("Socket-Type", "REQ") + "\x08X-Filler";
    zmtp::put_be(ready_body, REQUEST_LIMIT - ready_body.size() - 4, 4);
    seed("announced-ready",
         S().connect(PROTOCOL_31)
             .raw(0, zmtp::greeting3(3, 1, "NULL", false) +
                         zmtp::frame_header(REQUEST_LIMIT, zmtp::FLAG_COMMAND) + ready_body +
                         Bytes(1024 - ready_body.size(), 'f'))
             .serve(1));
    S idle;
    for (std::uint8_t peer = 0; peer < 8; ++peer) {
        idle.connect(peer % 3 == 0 ? PROTOCOL_10 : PROTOCOL_31).opening(peer);
    }
    seed("idle-connections", idle.serve(1));
    S waiting;
    for (std::uint8_t peer = 0; peer < 8; ++peer) {
        waiting.connect(PROTOCOL_31).opening(peer).delimiter(peer).frame(peer, 0, 2048, 2048, 'k');
    }
    seed("a-request-waiting-on-each-connection", waiting.serve(8));
    S left;
    for (std::uint8_t round = 0; round < 2; ++round) {
        for (std::uint8_t peer = 0; peer < 2; ++peer) {
            left.connect(PROTOCOL_31).opening(0);
            for (int i = 0; i < 4; ++i) {
                left.delimiter(0).frame(0, 0, 2048, 2048, 'w');
            }
            left.end(0, zmtp::Ending::half_close).settle(2);
        }
        left.serve(2);
    }
    seed("requests-left-behind-by-peers-that-go", left);
    // Connections parked inside a request, more than the share of the
    // endpoint the target's peers reach.
    S parked, trickled, ended_each_time, empty_parts;
    for (std::uint8_t peer = 0; peer < 6; ++peer) {
        parked.connect(PROTOCOL_31).opening(peer).delimiter(peer);
        trickled.connect(PROTOCOL_31).opening(peer).delimiter(peer).frame(peer, 0, 4096, 1, 'r');
        ended_each_time.connect(PROTOCOL_31).opening(peer).parts(peer, 40, 0, 0);
        ended_each_time.parts(peer, 4, 0, LAST_PART_MORE);
        empty_parts.connect(PROTOCOL_31).opening(peer).parts(peer, 8, 0, LAST_PART_MORE);
    }
    seed("one-empty-part-then-silence", parked.settle(20).serve(1));
    seed("a-byte-of-a-4k-part", trickled.settle(20).serve(1));
    seed("empty-parts-requests-ended", ended_each_time.settle(20).serve(6));
    seed("empty-parts-flagged-more", empty_parts.settle(20).serve(1));
    // Beyond attacks.py: peers that name themselves, in the form the REP
    // socket names anonymous peers (a zero byte and a number) or with an
    // identity another peer already has, beside anonymous peers.
    seed("a-peer-named-as-anonymous-peers-are", S()
                                                   .connect(PROTOCOL_31).named(0, 1).settle(5).available()
                                                   .connect(PROTOCOL_31).opening(1).settle(5).serve(1));
    seed("two-peers-with-one-identity", S()
                                            .connect(PROTOCOL_20).named(0, "twin").settle(5).available()
                                            .connect(PROTOCOL_31).named(1, "twin").settle(5).serve(1));
}

void client_seeds()
{
    using C = ClientScript;
    const auto seed = [](const char *name, const C &script) { write_seed("client", name, script.data); };
    for (const auto &[name, protocol] :
         {std::pair{"served-zmtp31", PROTOCOL_31}, {"served-zmtp30", PROTOCOL_30},
          {"served-zmtp20", PROTOCOL_20}, {"served-zmtp10", PROTOCOL_10}}) {
        seed(name, C().asked(protocol).opening().reply(Bytes("served", 7)).wait(20));
    }
    seed("router-replies", C().asked(PROTOCOL_31).opening("ROUTER", ID_BYTES).reply(Bytes("r", 2)).wait(20));
    seed("wrong-socket-type", C().asked(PROTOCOL_31).opening("PUB").reply("x").wait(20));
    seed("reply-without-delimiter",
         C().asked(PROTOCOL_31).opening().reply("bare", WITHOUT_DELIMITER).wait(20));
    // Options 0 put a delimiter first and let the last part end the message, so this is a complete
    // reply of 4000 parts and 40000 bytes.
    seed("reply-of-many-parts", C().asked(PROTOCOL_31).opening().parts(4000, 10, 0).wait(30));
    seed("reply-of-many-parts-then-reset",
         C().asked(PROTOCOL_31).opening().parts(4000, 0, 0).end(zmtp::Ending::reset).wait(30));
    // The same shape without an end: the last of the 8192 empty parts still has MORE set.
    seed("endless-reply", C().asked(PROTOCOL_31).opening().parts(8192, 0, LAST_PART_MORE).wait(30));
    seed("reply-announced-never-sent", C()
                                           .asked(PROTOCOL_31).opening()
                                           .frame(zmtp::FLAG_MORE, 0, 0)
                                           .frame(0, REQUEST_LIMIT, 1024)
                                           .end(zmtp::Ending::close).wait(30));
    // 1052672 bytes, sent in full because that is still under MOST_BYTES_PER_ACTION; beyond that
    // cap the body would be cut and the reply left unfinished.
    seed("reply-over-a-mib", C()
                                 .asked(PROTOCOL_31).opening()
                                 .frame(zmtp::FLAG_MORE, 0, 0)
                                 .frame(0, REQUEST_LIMIT + 4096, REQUEST_LIMIT + 4096)
                                 .wait(40));
    // asked() fixes the buffer at 4096, so its steps are spelled out here with a size of 8. Of the
    // 300 bytes, 7 and a NUL fit, and a result of 7, size - 1, is what the target counts as a cut
    // reply.
    seed("reply-cut-to-a-small-buffer",
         C().call(60, 8, "hello").accept(PROTOCOL_31).wait(5).opening().reply(Bytes(300, 'c')).wait(20));
    seed("garbage-greeting", C().asked(PROTOCOL_31).raw("\xff\x00\x00garbage").wait(10));
    // Index 3 in COMMANDS is ERROR, and the leading byte 5 is the length of the reason text after
    // it.
    seed("error-command", C().asked(PROTOCOL_31).opening().command(3, "\x05" "later").wait(10));
    // The second call joins the first before it starts, so the new request is made only once the
    // 30 ms one has ended. The connection accepted next is then answered as usual.
    seed("reset-then-served-again", C()
                                        .asked(PROTOCOL_31, 30).end(zmtp::Ending::reset)
                                        .wait(40)
                                        .asked(PROTOCOL_31).opening().reply(Bytes("again", 6))
                                        .wait(20));
    // The second reply answers no request. The later call gets none written for it, so the seed
    // shows what the client does with the one left over.
    seed("two-replies-to-one-request",
         C().asked(PROTOCOL_31).opening().reply(Bytes("one", 4)).reply(Bytes("two", 4)).wait(20)
             .call(40, 64, "next").wait(30));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    folder = argv[1];
    // The empty entry makes DIR itself and has to come first, since mkdir creates one level at a
    // time. Its result is ignored because the folders may already exist; if one could not be made,
    // write_seed fails on opening its first file there.
    for (const std::string sub : {"", "/server", "/client"}) {
        mkdir((folder + sub).c_str(), 0755);
    }
    server_seeds();
    client_seeds();
    std::printf("%d seeds in %s\n", written, folder.c_str());
    return 0;
}
