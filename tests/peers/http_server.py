#!/usr/bin/python3
"""HTTP(S) test server for the transfer engine, on Python's http.server.

Usage: http_server.py [--root DIR] [--tls CERT KEY] [--lifetime SECONDS]

Binds 127.0.0.1 and ::1 (where the machine has it) on one port chosen by the system, prints the
port on its first line, serves until the lifetime ends (default 60 s) and exits by itself. Files
under --root are served as they are at /files/NAME; the other paths are scenarios:

  /files/NAME              the file, with its Content-Length
  /chunked/NAME            the file, chunked (no Content-Length)
  /status/CODE             that status with a short body
  /redirect/N/PATH         a 302 chain of N hops (each with a Content-Length body) ending at /PATH
  /redirect-to?url         a 302 to the given URL
  /short/N                 announces N bytes, sends N/2, closes
  /close-delimited/N       N bytes without a length, ended by closing the connection
  /lowercase-length        "content-length: 5" in lower case, body "hello"
  /nul-header              a header line holding a NUL byte
  /slow/N                  announces N bytes and sends one byte every half second
  /stall                   sends the headers, then nothing until the client gives up
  /endless                 a chunked body that never ends
  /huge-length             announces 10^12 bytes, sends a few
  /echo                    the request body (POST) and headers back
  /auth-basic              401 unless the Authorization header is Basic user:secret
"""
import argparse
import base64
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

import loopback


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, fmt, *args):  # quiet
        pass

    def body(self, code, data, headers=(), length=True):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def file_bytes(self, name):
        path = os.path.join(self.root, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def do_POST(self):
        self.do_GET()

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        parts = [p for p in parsed.path.split("/") if p]
        if self.command == "POST":
            n = int(self.headers.get("Content-Length", "0"))
            self.posted = self.rfile.read(n)
        try:
            self.route(parts, parsed)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def route(self, parts, parsed):
        kind = parts[0] if parts else ""
        if kind == "files":
            path = os.path.join(self.root, os.path.basename(parts[1]) if len(parts) > 1 else "")
            try:
                f = open(path, "rb")
            except OSError:
                return self.body(404, b"not found\n")
            with f:
                size = os.fstat(f.fileno()).st_size
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.flush()
                # Straight from the file to the socket (plain sockets use sendfile).
                self.connection.sendfile(f)
        elif kind == "chunked":
            data = self.file_bytes(parts[1])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 4096):
                piece = data[i:i + 4096]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "status":
            self.body(int(parts[1]), b"status %s\n" % parts[1].encode())
        elif kind == "redirect":
            hops = int(parts[1])
            rest = "/".join(parts[2:])
            target = "/redirect/%d/%s" % (hops - 1, rest) if hops > 1 else "/" + rest
            self.body(302, b"moved, see the new place\n", [("Location", target)])
        elif kind == "redirect-to":
            self.body(302, b"moved\n", [("Location", urllib.parse.unquote(parsed.query))])
        elif kind == "short":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"x" * (n // 2))
            self.wfile.flush()
            self.close_connection = True
        elif kind == "close-delimited":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"y" * n)
            self.wfile.flush()
            self.close_connection = True
        elif kind == "lowercase-length":
            self.send_response(200)
            self.send_header("content-length", "5")
            self.end_headers()
            self.wfile.write(b"hello")
        elif kind == "nul-header":
            self.send_response(200)
            self.send_header("X-Bad", "a\0b")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        elif kind == "slow":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for _ in range(n):
                self.wfile.write(b"s")
                self.wfile.flush()
                time.sleep(0.5)
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            time.sleep(20)
        elif kind == "endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"e" * 65536
            deadline = time.time() + 20
            while time.time() < deadline:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        elif kind == "huge-length":
            self.send_response(200)
            self.send_header("Content-Length", str(10 ** 12))
            self.end_headers()
            self.wfile.write(b"z" * 1000)
            self.wfile.flush()
            time.sleep(5)
        elif kind == "echo":
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items()).encode()
            self.body(200, getattr(self, "posted", b"") + b"\n--\n" + lines)
        elif kind == "auth-basic":
            expected = "Basic " + base64.b64encode(b"user:secret").decode()
            if self.headers.get("Authorization") == expected:
                self.body(200, b"welcome\n")
            else:
                self.body(401, b"who are you\n", [("WWW-Authenticate", 'Basic realm="test"')])
        else:
            self.body(404, b"no such scenario\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """The server on one of the listening sockets (TLS with `ctx`)."""
    daemon_threads = True

    def __init__(self, sock, ctx):
        self.address_family = sock.family
        super().__init__(sock.getsockname()[:2], Handler, bind_and_activate=False)
        self.socket.close()
        self.socket = ctx.wrap_socket(sock, server_side=True) if ctx else sock


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--lifetime", type=float, default=60.0)
    args = ap.parse_args()

    Handler.root = args.root
    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
    port, socks = loopback.bind()
    servers = [Server(sock, ctx) for sock in socks]
    print(port, flush=True)

    def stop_later():
        time.sleep(args.lifetime)
        os._exit(0)

    threading.Thread(target=stop_later, daemon=True).start()
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
