#!/usr/bin/python3
"""A websocket server on Debian's python3-websockets, over TLS or plain TCP.

Usage: ws_server.py [--host H] [--chain C --key K] [--protocol P] [--connections N] [--timeout S]

Binds H on a port chosen by the system (H "localhost", the default: 127.0.0.1 and ::1, where the
machine has it, on one port; else that address alone), prints the port on the first line and serves
up to N connections (default 1), then exits (also after S seconds). The maximum message size is
above the 2 MiB limit of the client, so that the limit under test is the client's. For each
connection it prints "open path=<path> protocol=<negotiated> host=<Host header>", then echoes every
message, except binary messages that start with a command:
  CMD FRAGMENTS <n> <size>   answers one binary message sent as n fragments of size bytes ("f")
  CMD PING <hex>             sends a ping with that payload and prints "pong <hex>" when the pong
                             for it arrives
  CMD CLOSE                  closes the websocket with code 1000
  CMD SEND <n>               answers one binary message of n bytes, byte i being i % 251
On the end of a connection it prints "closed code=<code>".
"""
import argparse
import asyncio
import ssl
import sys

import websockets

import loopback


def out(text):
    print(text, flush=True)


async def handler(ws, path):
    out(f"open path={path} protocol={ws.subprotocol} host={ws.request_headers.get('Host')}")
    try:
        async for message in ws:
            if isinstance(message, bytes) and message.startswith(b"CMD "):
                words = message.decode().split()
                if words[1] == "FRAGMENTS":
                    n, size = int(words[2]), int(words[3])
                    await ws.send([b"f" * size for _ in range(n)])
                elif words[1] == "PING":
                    data = bytes.fromhex(words[2]) if len(words) > 2 else b""
                    waiter = await ws.ping(data)
                    await waiter
                    out(f"pong {data.hex()}")
                elif words[1] == "CLOSE":
                    await ws.close(1000)
                elif words[1] == "SEND":
                    n = int(words[2])
                    await ws.send(bytes(i % 251 for i in range(n)))
                continue
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    out(f"closed code={ws.close_code}")


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="localhost")
    p.add_argument("--chain")
    p.add_argument("--key")
    p.add_argument("--protocol", default="")
    p.add_argument("--connections", type=int, default=1)
    p.add_argument("--timeout", type=float, default=30)
    a = p.parse_args()
    ctx = None
    if a.chain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.chain, a.key)
    done = asyncio.Event()
    served = 0

    async def counted(ws, path):
        nonlocal served
        await handler(ws, path)
        served += 1
        if served >= a.connections:
            done.set()

    port, socks = loopback.bind_host(a.host)
    servers = []
    for sock in socks:
        servers.append(await websockets.serve(counted, sock=sock, ssl=ctx,
                                              subprotocols=[a.protocol] if a.protocol else None,
                                              max_size=2 ** 21 + 1024, ping_interval=None,
                                              compression=None, close_timeout=1, max_queue=64))
    out(port)
    try:
        await asyncio.wait_for(done.wait(), a.timeout)
    except asyncio.TimeoutError:
        pass
    for server in servers:
        server.close()
        await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main())
