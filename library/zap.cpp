// The ZAP handler of the CURVE servers.
#include "zap.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <zmq.h>

namespace pelorin {

namespace {

const char ZAP_ENDPOINT[] = "inproc://zeromq.zap.01";
const char STOP_ENDPOINT[] = "inproc://pelorin.zap.stop";

// Frames of a ZAP request: version, request id, domain, address, routing
// id, mechanism, then the mechanism's credentials (CURVE: one, the
// client's 32-byte public key).
constexpr int REQUEST_FRAMES = 7;
// A frame longer than any of those is not read into memory whole.
constexpr std::size_t MOST_FRAME_BYTES = 256;

// Guards admitted, which the handler reads while calls change it. Made
// once and never destroyed, as the thread below is: a host that ends
// without a deinit runs the static destructors while the handler may still
// be answering, and a joinable std::thread's destructor ends the process.
std::mutex keys_lock;
auto &admitted = *new std::map<std::string, std::set<CurveKey>>();

// Touched only with table_lock held by the caller.
std::thread *handler = nullptr;
void *stop_sender = nullptr;

struct Request {
    int frames = 0;
    std::string part[REQUEST_FRAMES];
};

// The whole multipart request, each frame cut to MOST_FRAME_BYTES; false
// when the socket fails.
bool receive_request(void *socket, Request &request)
{
    int more = 1;
    while (more != 0) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        if (zmq_msg_recv(&frame, socket, 0) == -1) {
            zmq_msg_close(&frame);
            return false;
        }
        if (request.frames < REQUEST_FRAMES) {
            const std::size_t size = zmq_msg_size(&frame);
            request.part[request.frames].assign(static_cast<const char *>(zmq_msg_data(&frame)),
                                                size < MOST_FRAME_BYTES ? size : MOST_FRAME_BYTES);
        }
        ++request.frames;
        more = zmq_msg_more(&frame);
        zmq_msg_close(&frame);
    }
    return true;
}

bool admits(const Request &request)
{
    if (request.frames != REQUEST_FRAMES || request.part[0] != "1.0" ||
        request.part[5] != "CURVE" || request.part[6].size() != CURVE_KEY_SIZE) {
        return false;
    }
    CurveKey key;
    std::memcpy(key.data(), request.part[6].data(), key.size());
    const std::lock_guard<std::mutex> hold(keys_lock);
    const auto found = admitted.find(request.part[2]);
    return found != admitted.end() && found->second.count(key) == 1;
}

// Every request gets a reply, or its REP socket would take no other.
void answer(void *socket, const Request &request)
{
    const bool yes = admits(request);
    const std::string &id = request.frames > 1 ? request.part[1] : request.part[0];
    const std::string status = request.frames > 0 && request.part[0] != "1.0" ? "500"
                               : yes                                          ? "200"
                                                                              : "400";
    const std::string text = yes ? "OK" : "key not admitted";
    zmq_send(socket, "1.0", 3, ZMQ_SNDMORE);
    zmq_send(socket, id.data(), id.size(), ZMQ_SNDMORE);
    zmq_send(socket, status.data(), status.size(), ZMQ_SNDMORE);
    zmq_send(socket, text.data(), text.size(), ZMQ_SNDMORE);
    zmq_send(socket, "", 0, ZMQ_SNDMORE);
    zmq_send(socket, "", 0, 0);
}

// The handler's thread: it owns both sockets from here on. It waits
// without a timeout, as it has nothing to do but answer, and the one way to
// end it is the message zap_forget sends before it joins.
void serve(void *zap, void *stop)
{
    zmq_pollitem_t items[2] = {{zap, 0, ZMQ_POLLIN, 0}, {stop, 0, ZMQ_POLLIN, 0}};
    for (;;) {
        if (zmq_poll(items, 2, -1) == -1) {
            if (zmq_errno() == EINTR) {
                continue;
            }
            break;
        }
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            break;
        }
        Request request;
        if ((items[0].revents & ZMQ_POLLIN) != 0 && receive_request(zap, request)) {
            answer(zap, request);
        }
    }
    zmq_close(zap);
    zmq_close(stop);
}

void close_all(void *a, void *b, void *c)
{
    for (void *socket : {a, b, c}) {
        if (socket != nullptr) {
            zmq_close(socket);
        }
    }
}

bool start(void *context)
{
    void *zap = zmq_socket(context, ZMQ_REP);
    void *sender = zmq_socket(context, ZMQ_PAIR);
    void *receiver = zmq_socket(context, ZMQ_PAIR);
    const int linger = 0;
    if (zap == nullptr || sender == nullptr || receiver == nullptr ||
        zmq_setsockopt(zap, ZMQ_LINGER, &linger, sizeof linger) == -1 ||
        zmq_setsockopt(sender, ZMQ_LINGER, &linger, sizeof linger) == -1 ||
        zmq_setsockopt(receiver, ZMQ_LINGER, &linger, sizeof linger) == -1 ||
        zmq_bind(zap, ZAP_ENDPOINT) == -1 || zmq_bind(sender, STOP_ENDPOINT) == -1 ||
        zmq_connect(receiver, STOP_ENDPOINT) == -1) {
        close_all(zap, sender, receiver);
        return false;
    }
    try {
        // Starting the thread is the barrier that hands it the sockets.
        handler = new std::thread(serve, zap, receiver);
    } catch (...) {
        close_all(zap, sender, receiver);
        return false;
    }
    stop_sender = sender;
    return true;
}

void stop()
{
    zmq_send(stop_sender, "", 0, 0);
    handler->join();
    delete handler;
    handler = nullptr;
    zmq_close(stop_sender);
    stop_sender = nullptr;
}

}  // namespace

std::string zap_domain(int server_id)
{
    return "pelorin-server-" + std::to_string(server_id);
}

bool zap_admit(void *context, int server_id, const std::vector<CurveKey> &keys)
{
    if (stop_sender == nullptr && !start(context)) {
        return false;
    }
    const std::lock_guard<std::mutex> hold(keys_lock);
    admitted[zap_domain(server_id)] = std::set<CurveKey>(keys.begin(), keys.end());
    return true;
}

void zap_forget(int server_id)
{
    bool none_left = false;
    {
        const std::lock_guard<std::mutex> hold(keys_lock);
        admitted.erase(zap_domain(server_id));
        none_left = admitted.empty();
    }
    if (none_left && stop_sender != nullptr) {
        stop();
    }
}

}  // namespace pelorin
