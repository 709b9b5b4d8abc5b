#!/usr/bin/python3
"""A TCP proxy on loopback that puts faults into the stream between a client and its server.

Usage: fault_proxy.py --target PORT [--target-host HOST] [--direction down|up|both]
                      [--one-byte] [--byte-delay SECONDS] [--delay SECONDS]
                      [--stall AT:SECONDS] [--reset-at N] [--fin-at N]
                      [--corrupt-at N] [--corrupt-xor BYTE]
                      [--connections N] [--fault-connections N] [--timeout SECONDS]
                      [--trace-records]

Binds 127.0.0.1 and ::1 (where the machine has it) on one port chosen by the system and prints the
port on the first line. Each accepted connection is joined to a new connection to the target
(--target-host, default 127.0.0.1). The faults apply to the chosen direction ("down": the target's
bytes on their way to the client, the default; "up": the client's bytes to the target; "both"),
with offsets counted from the start of that direction of the connection:

  --one-byte          every byte is its own write (TCP_NODELAY is set on both sockets)
  --byte-delay S      with --one-byte, a pause of S seconds after each byte
  --delay S           a pause of S seconds before each piece is passed on
  --stall AT:S        when AT bytes have passed, nothing more passes for S seconds
  --reset-at N        after N bytes, the receiving side gets a reset (RST) and the other side
                      is closed
  --fin-at N          after N bytes, the receiving side is closed normally (FIN) and so is the
                      other side
  --corrupt-at N      byte N (from 0) is XORed with --corrupt-xor (default 0xff) on its way

With --trace-records, the stream of each direction is read as TLS records and the start of each
record is printed (a map of the connection for choosing fault offsets; printed as the bytes
arrive, before they are passed on, so the lines of the two directions are in causal order).

Only the first --fault-connections connections (default: all) get the faults; later ones pass
untouched, so a client that reconnects after a fault can be seen to succeed.

Events are printed one a line as they happen:
  connection <k>                      (k counts from 1)
  stall <direction> at <n>
  corrupt <direction> at <n>
  reset <direction> at <n> / fin <direction> at <n>
  record <direction> <k> at <offset> type <content type> length <length>
  closed <k> up=<bytes> down=<bytes> writes_up=<n> writes_down=<n>
The proxy exits once --connections connections (default 1; 0 for no limit) have been served and
closed, or after --timeout seconds (default 30) without a new connection.
"""
import argparse
import socket
import struct
import sys
import threading
import time

import loopback

print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


class Connection:
    def __init__(self, number, client, server, options, faulty):
        self.number = number
        self.client = client
        self.server = server
        self.options = options
        self.faulty = faulty
        self.lock = threading.Lock()
        self.ended = False
        self.counts = {"up": 0, "down": 0}
        self.writes = {"up": 0, "down": 0}
        self.tls = {"up": bytearray(), "down": bytearray()}  # for --trace-records: bytes kept from
        self.tls_from = {"up": 0, "down": 0}                      # this offset on
        self.next_record = {"up": 0, "down": 0}

    def trace(self, data, direction):
        """Prints the start of each TLS record whose header ends in `data` (the next bytes of `direction`)."""
        kept = self.tls[direction]
        kept += data
        end = self.tls_from[direction] + len(kept)
        at = self.next_record[direction]
        while at + 5 <= end:
            i = at - self.tls_from[direction]
            length = int.from_bytes(kept[i + 3:i + 5], "big")
            say(f"record {direction} {self.number} at {at} type {kept[i]} length {length}")
            at += 5 + length
        self.next_record[direction] = at
        drop = min(at, end) - self.tls_from[direction]
        del kept[:drop]
        self.tls_from[direction] += drop

    def faults_on(self, direction):
        return self.faulty and self.options.direction in (direction, "both")

    def end(self, receiver, how):
        """Ends both sides; `receiver` gets a reset or a FIN (how), the other side a plain close."""
        with self.lock:
            if self.ended:
                return
            self.ended = True
        other = self.server if receiver is self.client else self.client
        try:
            if how == "reset":
                # A close with a zero linger time aborts the connection: the peer gets RST.
                receiver.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                receiver.shutdown(socket.SHUT_RD)  # wakes a pump blocked reading it, sends nothing
            else:
                receiver.shutdown(socket.SHUT_RDWR)  # FIN now
        except OSError:
            pass
        receiver.close()
        try:
            other.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        other.close()

    def send(self, sock, data, direction):
        o = self.options
        if self.faults_on(direction) and o.one_byte:
            for i in range(len(data)):
                sock.sendall(data[i:i + 1])
                self.writes[direction] += 1
                if o.byte_delay:
                    time.sleep(o.byte_delay)
        else:
            sock.sendall(data)
            self.writes[direction] += 1

    def pump(self, source, sink, direction):
        o = self.options
        faults = self.faults_on(direction)
        stall_at, stall_for = o.stall if o.stall else (None, 0)
        stalled = False
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    try:
                        sink.shutdown(socket.SHUT_WR)  # pass the sender's FIN on
                    except OSError:
                        pass
                    return
                if faults and o.delay:
                    time.sleep(o.delay)
                start = self.counts[direction]
                if o.trace_records:
                    self.trace(data, direction)
                if faults and o.corrupt_at is not None and start <= o.corrupt_at < start + len(data):
                    i = o.corrupt_at - start
                    data = data[:i] + bytes([data[i] ^ o.corrupt_xor]) + data[i + 1:]
                    say(f"corrupt {direction} at {o.corrupt_at}")
                cut = None
                for at in (o.reset_at, o.fin_at):
                    if faults and at is not None and start + len(data) >= at:
                        cut = at if cut is None else min(cut, at)
                end = len(data) if cut is None else cut - start
                at = 0
                if faults and stall_at is not None and not stalled and start + end >= stall_at:
                    first = stall_at - start
                    if first > 0:
                        self.send(sink, data[:first], direction)
                    self.counts[direction] = stall_at
                    say(f"stall {direction} at {stall_at}")
                    time.sleep(stall_for)
                    stalled = True
                    at = first
                if end > at:
                    self.send(sink, data[at:end], direction)
                self.counts[direction] = start + end
                if cut is not None:
                    how = "reset" if cut == o.reset_at else "fin"
                    say(f"{how} {direction} at {cut}")
                    self.end(sink, how)
                    return
        except OSError:
            # A side failed (or a fault ended the connection): the other side goes too.
            self.end(sink, "fin")

    def run(self):
        up = threading.Thread(target=self.pump, args=(self.client, self.server, "up"), daemon=True)
        down = threading.Thread(target=self.pump, args=(self.server, self.client, "down"), daemon=True)
        up.start()
        down.start()
        up.join()
        down.join()
        self.client.close()
        self.server.close()
        say(f"closed {self.number} up={self.counts['up']} down={self.counts['down']} "
            f"writes_up={self.writes['up']} writes_down={self.writes['down']}")


def parse_stall(text):
    at, seconds = text.split(":")
    return int(at), float(seconds)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--target", type=int, required=True)
    p.add_argument("--target-host", default="127.0.0.1")
    p.add_argument("--direction", choices=("down", "up", "both"), default="down")
    p.add_argument("--one-byte", action="store_true")
    p.add_argument("--byte-delay", type=float, default=0.0)
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--stall", type=parse_stall)
    p.add_argument("--reset-at", type=int)
    p.add_argument("--fin-at", type=int)
    p.add_argument("--corrupt-at", type=int)
    p.add_argument("--corrupt-xor", type=lambda t: int(t, 0), default=0xFF)
    p.add_argument("--connections", type=int, default=1)
    p.add_argument("--fault-connections", type=int, default=-1)
    p.add_argument("--timeout", type=float, default=30.0)
    p.add_argument("--trace-records", action="store_true")
    o = p.parse_args()

    port, listeners = loopback.bind(backlog=16)
    say(str(port))

    threads = []
    served = 0
    while o.connections == 0 or served < o.connections:
        try:
            client, _ = loopback.accept(listeners, o.timeout)
        except socket.timeout:
            break
        served += 1
        try:
            server = socket.create_connection((o.target_host, o.target), timeout=10)
        except OSError:
            say(f"connection {served} target-unreachable")
            client.close()
            continue
        server.settimeout(None)
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        say(f"connection {served}")
        faulty = o.fault_connections < 0 or served <= o.fault_connections
        c = Connection(served, client, server, o, faulty)
        t = threading.Thread(target=c.run, daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    for listener in listeners:
        listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
