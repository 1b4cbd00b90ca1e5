#!/usr/bin/env python3
"""A peer for the terminal's Pelorin programs, written with pyzmq.

    pelorin_peer.py client [--host H] [--port P] [--count N] [--timeout-ms T]
        asks PelorinEchoExpert (or any Pelorin server) N times and prints
        each reply, or "no reply" when none came within T ms
    pelorin_peer.py server [--port P] [--count N]
        answers PelorinRequestScript (or any Pelorin client) like the echo
        server, N requests or until Ctrl+C

    --curve OWN.key_secret --peer-key PEER.key   (client)
    --curve OWN.key_secret --allow-folder FOLDER (server)
        CurveZMQ with the certificate files PelorinKeygen (or pyzmq's
        zmq.auth.create_certificates) writes: the client names its own
        pair and the server's public file; the server names its own pair
        and the folder of the .key files of the clients it admits

A Pelorin text travels as one message with its NUL at the end; the peer
sends its texts that way and shows what it gets without the NUL.

It needs Python 3 and pyzmq. On Windows: `py -m pip install pyzmq`, then
`py pelorin_peer.py client` (or `server`); Debian ships pyzmq as
python3-zmq.
"""

import argparse
import sys

import zmq
import zmq.auth
from zmq.auth.thread import ThreadAuthenticator


def text_of(message):
    return message[:-1].decode("utf-8", "replace") if message.endswith(b"\0") else message.decode("utf-8", "replace")


def bytes_of(text):
    return text.encode("utf-8") + b"\0"


class Curve:
    """The keys of a CURVE peer, from certificate files; none: NULL."""

    def __init__(self, own_secret_file=None, peer_public_file=None):
        self.own = zmq.auth.load_certificate(own_secret_file) if own_secret_file else None
        self.peer = zmq.auth.load_certificate(peer_public_file)[0] if peer_public_file else None

    def client(self, socket):
        if self.own:
            socket.curve_publickey, socket.curve_secretkey = self.own
            socket.curve_serverkey = self.peer

    def server(self, socket):
        if self.own:
            socket.curve_server = True
            socket.curve_publickey, socket.curve_secretkey = self.own


def new_request_socket(context, endpoint, curve):
    socket = context.socket(zmq.REQ)
    socket.setsockopt(zmq.LINGER, 0)
    curve.client(socket)
    socket.connect(endpoint)
    return socket


def run_client(context, host, port, count, timeout_ms, curve):
    """Returns how many requests got no reply."""
    endpoint = f"tcp://{host}:{port}"
    socket = new_request_socket(context, endpoint, curve)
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
        socket = new_request_socket(context, endpoint, curve)
    socket.close()
    return lost


def run_server(context, port, count, curve):
    socket = context.socket(zmq.REP)
    socket.setsockopt(zmq.LINGER, 0)
    curve.server(socket)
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
    parser.add_argument("--curve", metavar="OWN.key_secret", help="CurveZMQ with this key pair")
    parser.add_argument("--peer-key", metavar="PEER.key", help="client: the server's public key file")
    parser.add_argument("--allow-folder", metavar="FOLDER", help="server: the .key files of admitted clients")
    args = parser.parse_args(argv)
    if args.curve and args.mode == "client" and not args.peer_key:
        parser.error("--curve needs --peer-key, the server's .key file, for a client")
    if args.curve and args.mode == "server" and not args.allow_folder:
        parser.error("--curve needs --allow-folder for a server: without it, it would admit nobody")
    curve = Curve(args.curve, args.peer_key if args.mode == "client" else None)
    context = zmq.Context()
    auth = None
    try:
        if args.mode == "client":
            return 1 if run_client(context, args.host, args.port, args.count or 10, args.timeout_ms, curve) else 0
        if args.curve:
            # zmq.auth's handler admits exactly the keys in the folder.
            auth = ThreadAuthenticator(context)
            auth.start()
            auth.configure_curve(domain="*", location=args.allow_folder)
        run_server(context, args.port, args.count, curve)
        return 0
    except KeyboardInterrupt:
        return 0
    finally:
        if auth:
            auth.stop()
        context.destroy(linger=0)


if __name__ == "__main__":
    sys.exit(main())
