// The ZAP handler (RFC 27) of the CURVE servers: a thread of the library
// that answers libzmq's requests on inproc://zeromq.zap.01 from the keys
// each server admits. It runs while at least one CURVE server exists, and
// is the one thread the library starts of its own. Internal: nothing here
// is exported.
#ifndef PELORIN_ZAP_H
#define PELORIN_ZAP_H

#include "keys.h"

#include <string>
#include <vector>

namespace pelorin {

// The ZAP domain that server_id's socket names, so that keys admitted on
// one server are refused on another.
std::string zap_domain(int server_id);

// Admits keys for server_id's domain, starting the handler in context if
// it is not running. The caller holds table_lock. False when the handler
// cannot be started.
bool zap_admit(void *context, int server_id, const std::vector<CurveKey> &keys);

// Forgets server_id's keys; the handler stops, and is joined, when no
// server is left to answer for. The caller holds table_lock.
void zap_forget(int server_id);

}  // namespace pelorin

#endif
