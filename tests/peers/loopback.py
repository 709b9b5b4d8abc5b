"""Listening sockets of the test peers on loopback.

A client reaches a peer as "localhost" or by a literal address. "localhost" resolves to 127.0.0.1
alone on some machines and to ::1 first, then 127.0.0.1, on others (Debian's standard hosts file),
and a client that takes the first address must find the peer there. So a peer listens on both
loopback addresses on one port; ::1 is left out where the machine has no IPv6 loopback.
"""
import errno
import selectors
import socket


def bind(port=0, backlog=64):
    """(port, sockets): listening sockets on 127.0.0.1 and ::1 sharing one port (port 0: the system
    picks it). ::1 is left out where it cannot be bound (no IPv6, or, for a given port, another
    program holds it there)."""
    for _ in range(50):
        s4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s4.bind(("127.0.0.1", port))
        chosen = s4.getsockname()[1]
        socks = [s4]
        s6 = None
        try:
            s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s6.bind(("::1", chosen))
            socks.append(s6)
        except OSError as e:
            if s6 is not None:
                s6.close()
            if e.errno == errno.EADDRINUSE and port == 0:
                s4.close()
                continue  # another program holds that port on ::1: draw again
        for s in socks:
            s.listen(backlog)
        return chosen, socks
    raise SystemExit("no free port on both loopback addresses")


def bind_host(host, port=0, backlog=64):
    """(port, sockets) for a peer's --host: "localhost" is both loopback addresses (see bind), a
    literal address is that address alone."""
    if host == "localhost":
        return bind(port, backlog)
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(backlog)
    return s.getsockname()[1], [s]


def accept(socks, timeout=None):
    """The next connection on any of the listening sockets, as socket.accept gives it; raises
    socket.timeout after `timeout` seconds without one (None: waits for ever)."""
    with selectors.DefaultSelector() as selector:
        for s in socks:
            selector.register(s, selectors.EVENT_READ)
        while True:
            ready = selector.select(timeout)
            if not ready:
                raise socket.timeout("no connection within %s s" % timeout)
            for key, _ in ready:
                key.fileobj.setblocking(False)
                try:
                    conn, address = key.fileobj.accept()
                except BlockingIOError:
                    continue  # the client went away before the accept
                finally:
                    key.fileobj.setblocking(True)
                conn.setblocking(True)
                return conn, address
