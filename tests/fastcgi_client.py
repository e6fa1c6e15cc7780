"""A small FastCGI client (the responder role): sends one request over a new
connection and returns what the application sent back.

    response = request(address, params, body)
    response.stdout, response.stderr   the bytes of the two streams
    response.app_status                the application's exit status
    response.complete                  False when the connection ended
                                       before FCGI_END_REQUEST

address is a socket path or a (host, port) pair (IPv4 or IPv6); params a dict of str or
bytes, or a list of (name, value) pairs. wait, if given, is called every tenth of a
second while no answer has come (to watch for the application dying) and may raise to
give up; without it the read times out after timeout seconds.
"""
import socket
import struct

VERSION = 1
BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 3, 4, 5, 6, 7
RESPONDER = 1
HEADER = struct.Struct(">BBHHBx")


class Response:
    def __init__(self):
        self.stdout = b""
        self.stderr = b""
        self.app_status = None
        self.protocol_status = None
        self.complete = False


def _record(kind, content, request_id=1):
    pieces = []
    view = memoryview(content)
    # An empty content is a record too: it ends a stream.
    for at in range(0, max(len(content), 1), 65535):
        piece = view[at:at + 65535]
        padding = -len(piece) % 8
        pieces += [HEADER.pack(VERSION, kind, request_id, len(piece), padding), piece, b"\0" * padding]
    return b"".join(pieces)


def _length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def encode_params(params):
    """params: a dict, or a list of (name, value) pairs, which may name one twice."""
    out = b""
    for name, value in (params.items() if isinstance(params, dict) else params):
        name = name.encode("latin-1") if isinstance(name, str) else name
        value = value.encode("latin-1") if isinstance(value, str) else value
        out += _length(len(name)) + _length(len(value)) + name + value
    return out


def _connect(address, timeout):
    if isinstance(address, str):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    elif ":" in address[0]:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(address)
    return s


def request(address, params, body=b"", timeout=120, wait=None):
    begin = struct.pack(">HB5x", RESPONDER, 0)
    data = _record(BEGIN_REQUEST, begin)
    encoded = encode_params(params)
    if encoded:
        data += _record(PARAMS, encoded)
    data += _record(PARAMS, b"")
    if body:
        data += _record(STDIN, body)
    data += _record(STDIN, b"")
    # Built before connecting: libfcgi drops a connection on a Unix socket
    # that has nothing to read two seconds after it was accepted.
    s = _connect(address, timeout)
    try:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # an application may answer without reading the whole body
        return _read_response(s, timeout, wait)
    finally:
        s.close()


def _read_response(s, timeout, wait):
    response = Response()
    buffer = b""
    s.settimeout(0.1 if wait else timeout)
    while True:
        while len(buffer) >= HEADER.size:
            version, kind, _, length, padding = HEADER.unpack_from(buffer)
            end = HEADER.size + length + padding
            if len(buffer) < end:
                break
            content = buffer[HEADER.size:HEADER.size + length]
            buffer = buffer[end:]
            if kind == STDOUT:
                response.stdout += content
            elif kind == STDERR:
                response.stderr += content
            elif kind == END_REQUEST:
                response.app_status, response.protocol_status = struct.unpack(">IB3x", content)
                response.complete = True
                return response
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            if wait is None:
                raise
            wait()
            continue
        except ConnectionResetError:
            return response
        if not chunk:
            return response
        buffer += chunk
