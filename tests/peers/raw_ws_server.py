#!/usr/bin/python3
"""A websocket server written by hand for crafted frames, over plain TCP or TLS.

Usage: raw_ws_server.py [--host H] [--chain C --key K] [--reply KIND] [--protocol P]
                        [--send SPEC]... [--dribble] [--reset] [--silent] [--expect N]
                        [--read-timeout S] [--timeout S]

Binds H on a port chosen by the system (H "localhost", the default: 127.0.0.1 and ::1, where the
machine has it, on one port; else that address alone), prints the port on the first line and
serves one connection.
  --silent      accepts the connection and then says nothing until the time-out
  --reply KIND  the handshake reply: good (default), bad-accept, no-accept, no-upgrade,
                no-connection, wrong-protocol, extra-protocol, no-protocol, status-200,
                status-1010, huge-header, bare (no header lines but the accept), none (no
                reply at all: the server waits until the time-out)
After a good handshake the SPECs are sent in order, each one of:
  hex:BYTES          raw bytes
  frame:B0:LEN       a frame with first byte B0 (hex), unmasked, minimal length form, and LEN
                     payload bytes, byte i being i % 251
  sleep:SECONDS
  flood:COUNT        COUNT binary frames of the one byte "x", in one write
  --dribble     every byte in a write of its own
  --reset       after the SPECs, reset the connection (RST) instead of reading
Once the SPECs are sent it prints "sent".
Then the client's frames are read and printed, one line each:
  frame fin=F rsv=R op=O masked=M len=L data=HEX (data cut to 64 bytes)
until --expect N frames arrived or --read-timeout seconds passed; "eof" when the client closed.
The handshake request is printed first: "request <first line>" and "header <name>: <value>".
"""
import argparse
import base64
import hashlib
import socket
import ssl
import struct
import sys
import time

import loopback

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def out(text):
    print(text, flush=True)


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise EOFError
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    out("request " + lines[0])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
        out(f"header {name.strip()}: {value.strip()}")
    return headers, rest


def reply_for(kind, key, protocol):
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"]
    if kind == "status-200":
        lines[0] = "HTTP/1.1 200 OK"
    if kind == "status-1010":
        lines[0] = "HTTP/1.1 1010 Odd"
    if kind == "no-upgrade":
        lines.remove("Upgrade: websocket")
    if kind == "no-connection":
        lines.remove("Connection: Upgrade")
    if kind == "bad-accept":
        accept = base64.b64encode(hashlib.sha1(b"x" + GUID).digest()).decode()
    if kind != "no-accept":
        lines.append("Sec-WebSocket-Accept: " + accept)
    if kind == "wrong-protocol":
        lines.append("Sec-WebSocket-Protocol: " + protocol.split(".", 1)[-1])
    elif kind == "extra-protocol":
        lines.append("Sec-WebSocket-Protocol: " + protocol + ", other")
    elif kind not in ("no-protocol", "bare") and protocol:
        lines.append("Sec-WebSocket-Protocol: " + protocol)
    if kind == "huge-header":
        lines.append("X-Filler: " + "f" * 9000)
    if kind == "bare":
        lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Accept: " + accept]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def frame(b0, length):
    payload = bytes(i % 251 for i in range(length))
    if length < 126:
        head = bytes([b0, length])
    elif length <= 0xFFFF:
        head = bytes([b0, 126]) + struct.pack("!H", length)
    else:
        head = bytes([b0, 127]) + struct.pack("!Q", length)
    return head + payload


def send(conn, data, dribble):
    if not dribble:
        conn.sendall(data)
        return
    for i in range(len(data)):
        conn.sendall(data[i:i + 1])
        if i % 4096 == 4095:
            time.sleep(0.0005)


def read_frames(conn, expect, timeout):
    conn.settimeout(timeout)
    got = 0
    deadline = time.time() + timeout
    try:
        while expect == 0 or got < expect:
            conn.settimeout(max(0.01, deadline - time.time()))
            b0, b1 = recv_exact(conn, 2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack("!H", recv_exact(conn, 2))[0]
            elif length == 127:
                length = struct.unpack("!Q", recv_exact(conn, 8))[0]
            mask = recv_exact(conn, 4) if b1 & 0x80 else None
            data = recv_exact(conn, length)
            if mask:
                data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
            out(f"frame fin={b0 >> 7} rsv={(b0 >> 4) & 7} op={b0 & 15} masked={1 if mask else 0} "
                f"len={length} data={data[:64].hex()}")
            got += 1
    except EOFError:
        out("eof")
    except (socket.timeout, ssl.SSLError, OSError):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="localhost")
    p.add_argument("--chain")
    p.add_argument("--key")
    p.add_argument("--reply", default="good")
    p.add_argument("--protocol", default="")
    p.add_argument("--send", action="append", default=[])
    p.add_argument("--dribble", action="store_true")
    p.add_argument("--reset", action="store_true")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--expect", type=int, default=0)
    p.add_argument("--read-timeout", type=float, default=1.0)
    p.add_argument("--timeout", type=float, default=20)
    a = p.parse_args()

    port, listeners = loopback.bind_host(a.host, backlog=1)
    out(port)
    try:
        conn, _ = loopback.accept(listeners, a.timeout)
    except socket.timeout:
        return
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if a.silent:
        conn.settimeout(a.timeout)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        out("eof")
        return
    conn.settimeout(a.timeout)
    if a.chain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.chain, a.key)
        conn = ctx.wrap_socket(conn, server_side=True)
    try:
        headers, _ = read_request(conn)
        if a.reply == "none":
            time.sleep(a.timeout)
            return
        send(conn, reply_for(a.reply, headers.get("sec-websocket-key", ""), a.protocol), a.dribble)
        for spec in a.send:
            kind, _, arg = spec.partition(":")
            if kind == "hex":
                send(conn, bytes.fromhex(arg), a.dribble)
            elif kind == "frame":
                b0, length = arg.split(":")
                send(conn, frame(int(b0, 16), int(length)), a.dribble)
            elif kind == "sleep":
                time.sleep(float(arg))
            elif kind == "flood":
                send(conn, b"\x82\x01x" * int(arg), a.dribble)
        out("sent")
        if a.reset:
            raw = conn
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raw.close()
            out("reset")
            return
        read_frames(conn, a.expect, a.read_timeout)
    except (EOFError, OSError) as e:
        out(f"error {e}")
    try:
        conn.close()
    except OSError:
        pass


if __name__ == "__main__":
    main()
