"""Ports for the end-to-end tests' servers, and the request bodies they send."""
import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, tries=100, pause=0.1):
    """True once something accepts connections on the port."""
    for _ in range(tries):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(pause)
    return False


def multipart(boundary, fields):
    """A multipart/form-data body of (name, value) byte pairs."""
    body = b""
    for name, value in fields:
        body += (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="' + name +
                 b'"\r\n\r\n' + value + b"\r\n")
    return body + b"--" + boundary + b"--\r\n"
