"""CurveZMQ peers and settings for the tests of every tier: pyzmq clients
and servers with keys from zmq.auth's certificate files, and Pelorin.ini
texts that name them.

Secret keys stay in their files and in memory: nothing here prints one,
and a failing assertion shows replies and error codes only.
"""

import threading
from pathlib import Path

import zmq
import zmq.auth
from zmq.auth.thread import ThreadAuthenticator


class Keys:
    """A folder of key pairs made by pyzmq's zmq.auth, by name."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)

    def make(self, name, into=None):
        folder = Path(into) if into else self.folder
        folder.mkdir(parents=True, exist_ok=True)
        zmq.auth.create_certificates(str(folder), name)
        return folder / f"{name}.key", folder / f"{name}.key_secret"

    def pair(self, name, folder=None):
        public, secret = zmq.auth.load_certificate(str((Path(folder) if folder else self.folder) / f"{name}.key_secret"))
        return public, secret

    def public(self, name, folder=None):
        return self.pair(name, folder)[0]


def request_once(context, port, keys=None, server_public=None, timeout_ms=3000, text=b"ping"):
    """One request from a fresh REQ socket, CURVE when keys (public, secret)
    are given; the reply, or None when none came within timeout_ms."""
    req = context.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    if keys is not None:
        req.curve_publickey, req.curve_secretkey = keys
        req.curve_serverkey = server_public
    req.connect(f"tcp://127.0.0.1:{port}")
    try:
        req.send(text + b"\x00")
        if req.poll(timeout_ms):
            return req.recv().rstrip(b"\x00")
        return None
    finally:
        req.close()


def authenticator(context, allowed):
    """zmq.auth's own ZAP handler for context (one per context), admitting
    the *.key files in the folder allowed; stop() it when done."""
    auth = ThreadAuthenticator(context)
    auth.start()
    auth.configure_curve(domain="*", location=str(allowed))
    return auth


class CurveServer:
    """A pyzmq REP server with CURVE, answering "HELLO <request>"; the
    context's authenticator decides whom it admits."""

    def __init__(self, context, port, secret_file):
        public, secret = zmq.auth.load_certificate(str(secret_file))
        self.rep = context.socket(zmq.REP)
        self.rep.setsockopt(zmq.LINGER, 0)
        self.rep.curve_server = True
        self.rep.curve_publickey, self.rep.curve_secretkey = public, secret
        self.rep.bind(f"tcp://127.0.0.1:{port}")
        self.stop = threading.Event()
        self.served = []
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            if self.rep.poll(50):
                request = self.rep.recv()
                self.served.append(request)
                self.rep.send(b"HELLO " + request.rstrip(b"\x00") + b"\x00")

    def close(self):
        self.stop.set()
        self.thread.join(10)
        self.rep.close()


def z85(key):
    return key.decode("ascii")


def quoted_list(keys):
    return ", ".join(f'"{z85(key)}"' for key in keys)
