#!/usr/bin/python3
"""A TLS server for the TLS engine's tests, on Python's ssl module.

Usage: tls_server.py --chain CHAIN.pem --key KEY.pem [--connections N] [--timeout SECONDS]
                     [--request-client-cert CA.pem] [--min-version V] [--max-version V]
                     [--security-level-0]

Binds 127.0.0.1 and ::1 (where the machine has it) on one port chosen by the system, prints the
port on the first line, then serves up to N connections one after the other and exits (also after
SECONDS without a connection). After each handshake it prints "handshake version=<v> sni=<server
name or None>", after a failed one "handshake-failed".
On a connection, data is echoed back, except a chunk that starts with a command line:
  CMD RECORDS <n> <size>   sends n records of size bytes ("r"), each in its own write
  CMD CLOSE                sends close_notify, keeps TCP open a moment, then closes
  CMD SINK <n>             reads n bytes, then answers "OK <n>\n"
  CMD SOURCE <n>           sends n bytes ("s") in writes of 16 KiB
"""
import argparse
import socket
import ssl
import sys
import time

import loopback

VERSIONS = {"TLSv1": ssl.TLSVersion.TLSv1, "TLSv1_1": ssl.TLSVersion.TLSv1_1,
            "TLSv1_2": ssl.TLSVersion.TLSv1_2, "TLSv1_3": ssl.TLSVersion.TLSv1_3}


def serve(conn, out):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        if data.startswith(b"CMD "):
            words = data.split(b"\n", 1)[0].decode().split()
            if words[1] == "RECORDS":
                n, size = int(words[2]), int(words[3])
                for _ in range(n):
                    conn.sendall(b"r" * size)
                continue
            if words[1] == "CLOSE":
                raw = conn.unwrap()  # close_notify, then the plain socket again
                time.sleep(0.5)
                raw.close()
                return
            if words[1] == "SINK":
                want = int(words[2])
                got = len(data.split(b"\n", 1)[1]) if b"\n" in data else 0
                while got < want:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    got += len(chunk)
                conn.sendall(f"OK {got}\n".encode())
                continue
            if words[1] == "SOURCE":
                left = int(words[2])
                block = b"s" * 16384
                while left > 0:
                    n = min(left, len(block))
                    conn.sendall(block[:n])
                    left -= n
                continue
        conn.sendall(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--chain", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--connections", type=int, default=1)
    p.add_argument("--timeout", type=float, default=20)
    p.add_argument("--request-client-cert")
    p.add_argument("--min-version")
    p.add_argument("--max-version")
    p.add_argument("--security-level-0", action="store_true", help="allow weak keys (for a weak-key fixture)")
    a = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if a.security_level_0:
        ctx.set_ciphers("DEFAULT@SECLEVEL=0")
    ctx.load_cert_chain(a.chain, a.key)
    if a.min_version:
        ctx.minimum_version = VERSIONS[a.min_version]
    if a.max_version:
        ctx.maximum_version = VERSIONS[a.max_version]
    if a.request_client_cert:
        ctx.load_verify_locations(a.request_client_cert)
        ctx.verify_mode = ssl.CERT_OPTIONAL
    seen = {}

    def on_sni(sock, name, context):
        seen["sni"] = name

    ctx.sni_callback = on_sni

    port, listeners = loopback.bind(backlog=8)
    print(port, flush=True)
    for _ in range(a.connections):
        try:
            raw, _ = loopback.accept(listeners, a.timeout)
        except socket.timeout:
            break
        raw.settimeout(a.timeout)
        seen.clear()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            print(f"handshake-failed {e}", flush=True)
            raw.close()
            continue
        print(f"handshake version={conn.version()} sni={seen.get('sni')}", flush=True)
        try:
            serve(conn, sys.stdout)
        except (ssl.SSLError, OSError, socket.timeout) as e:
            print(f"connection-error {e}", flush=True)
        try:
            conn.close()
        except OSError:
            pass
    for listener in listeners:
        listener.close()


if __name__ == "__main__":
    main()
