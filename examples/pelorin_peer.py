#!/usr/bin/env python3
"""A peer for the terminal's Pelorin programs, written with pyzmq.

    pelorin_peer.py client [--host H] [--port P] [--count N] [--timeout-ms T]
        asks PelorinEchoExpert (or any Pelorin server) N times and prints
        each reply, or "no reply" when none came within T ms
    pelorin_peer.py server [--port P] [--count N]
        answers PelorinRequestScript (or any Pelorin client) like the echo
        server, N requests or until Ctrl+C

A Pelorin text travels as one message with its NUL at the end; the peer
sends its texts that way and shows what it gets without the NUL.

It needs Python 3 and pyzmq. On Windows: `py -m pip install pyzmq`, then
`py pelorin_peer.py client` (or `server`); Debian ships pyzmq as
python3-zmq.
"""

import argparse
import sys

import zmq


def text_of(message):
    return message[:-1].decode("utf-8", "replace") if message.endswith(b"\0") else message.decode("utf-8", "replace")


def bytes_of(text):
    return text.encode("utf-8") + b"\0"


def new_request_socket(context, endpoint):
    socket = context.socket(zmq.REQ)
    socket.setsockopt(zmq.LINGER, 0)
    socket.connect(endpoint)
    return socket


def run_client(context, host, port, count, timeout_ms):
    """Returns how many requests got no reply."""
    endpoint = f"tcp://{host}:{port}"
    socket = new_request_socket(context, endpoint)
    lost = 0
    for number in range(count):
        request = f"peer {number}"
        socket.send(bytes_of(request))
        if socket.poll(timeout_ms):
            print(f"{request} -> {text_of(socket.recv())}", flush=True)
            continue
        # A REQ socket that sent without an answer can send nothing more:
        # start afresh, as the DLL does after a lost reply. An expert being
        # re-initialised (a chart change) drops what it had not answered.
        print(f"{request}: no reply", flush=True)
        lost += 1
        socket.close()
        socket = new_request_socket(context, endpoint)
    socket.close()
    return lost


def run_server(context, port, count):
    socket = context.socket(zmq.REP)
    socket.setsockopt(zmq.LINGER, 0)
    socket.bind(f"tcp://*:{port}")
    print(f"serving port {port}", flush=True)
    answered = 0
    while count is None or answered < count:
        request = text_of(socket.recv())
        socket.send(bytes_of(f"HELLO {request} !!!"))
        print(f"answered {request}", flush=True)
        answered += 1
    socket.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["client", "server"])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5555)
    parser.add_argument("--count", type=int, default=None, help="client default 10; server: no limit")
    parser.add_argument("--timeout-ms", type=int, default=1000)
    args = parser.parse_args(argv)
    context = zmq.Context()
    try:
        if args.mode == "client":
            return 1 if run_client(context, args.host, args.port, args.count or 10, args.timeout_ms) else 0
        run_server(context, args.port, args.count)
        return 0
    except KeyboardInterrupt:
        return 0
    finally:
        context.destroy(linger=0)


if __name__ == "__main__":
    sys.exit(main())
