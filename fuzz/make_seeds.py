#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/ (run once by hand; the files
are committed). The cases come from the parsers' test tables."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def frame(opcode, payload, fin=True, mask=None, length_form=None):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    mask_bit = 0x80 if mask else 0
    if length_form == 127 or n > 0xFFFF:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    elif length_form == 126 or n > 125:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | n])
    if mask:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


REPLY = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Protocol: v1.rpc.quenlar.net\r\nSec-WebSocket-Accept: {accept}\r\n\r\n")


def main():
    for i, text in enumerate(["192.0.2.7", "[2001:db8::1]:443", "::ffff:192.0.2.7", "fe80::1%4",
                              "[::ffff:1.2.3.4/96]:8080", "1.2.3.4:80", "1:2:3:4:5:6:1.2.3.4"]):
        write("ip_address", f"{i}", text)

    def container(size, stream, reserved=0):
        return b"ZpmC" + struct.pack("<IQ", reserved, size) + stream
    write("compressed_container", "hello", container(5, zlib.compress(b"hello")))
    text = b"".join(b"line %d of the content\n" % i for i in range(40))
    write("compressed_container", "text", container(len(text), zlib.compress(text, 9)))
    write("compressed_container", "stored", container(300, zlib.compress(bytes(range(256)) + bytes(44), 0)))
    write("compressed_container", "trailing", container(5, zlib.compress(b"hello") + b"trailing"))

    write("printf", "ints", b"%d %i %u %x %X %o|%5d|%-5d|%05d|%+d|% d\0" + struct.pack("<11q", 1, -2, 3, 255, 255, 8, 42, 42, 42, 7, 7))
    write("printf", "lengths", b"%hhd %hd %ld %lld %I64d %I32d %zu %jd %td %qd %#llx %p\0" + struct.pack("<12q", -1, -1, -1, -1, -1, -1, 1, 2, 3, 4, 255, 4096))
    write("printf", "floats", b"%f %.3e %g %G %a %A %10.4f %-+#.0e %.17g %F\0" + struct.pack("<10d", 3.14159, 1e300, 5e-324, 1e21, 0.1, -2.5, 123.456, 9.5, 0.3, float("inf")))
    write("printf", "stars", b"[%*d] [%-*.*s] [%.*f] %c %C %s %S %%\0" + struct.pack("<6q", 8, 42, 10, 3, 0, 2) + struct.pack("<d", 2.71828) + struct.pack("<4q", 65, 0x263A, 0, 0))

    def fmt(format, capacity, *args):
        out = format.encode() + b"\0" + bytes([capacity])
        for a in args:
            if isinstance(a, str):
                out += b"t" + a.encode() + b"\0"
            elif a < 0:
                out += b"i" + struct.pack("<q", a)
            else:
                out += b"u" + struct.pack("<Q", a)
        return out
    write("format", "texts", fmt("{} of {:>8} [{:^9}] {:*<6.2}", 5, "name", "count", "mid", "abcdef"))
    write("format", "integers", fmt("{:d} {:+x} {:#X} {:#b} {:o} {:08d} {:c} {1}", 7, -42, 255, 255, 5, 8, -3, 65))
    write("format", "nested", fmt("{:{}} {:.{}} {:>{}}", 30, "a", 4, "abcdef", 2, "r", 6))
    write("format", "stops", fmt("{{literal}} {:z} {5} {", 10, "x"))

    write("command_line", "app", b"\x01kst\0--pid\0004242\0--process_path\0/opt/game/bin/game\0--program_id\0ABCD\0"
          b"--program_version\0007\0--login_address\0login.example\0--login_port=1119")
    write("command_line", "app-help", b"\x01kst\0--help")
    write("command_line", "app-bad", b"\x01kst\0-pid=x\0--process_path\0--unknown")
    write("command_line", "general", b"\x00tool\0--verbose\0-n\0001\0-n=2\0remote\0add\0--force\0http://x")
    write("command_line", "general-help", b"\x00tool\0remote\0--help")
    write("command_line", "general-short", b"\x0ctool\0-vVp\00080\0a\0b\0c\0d")

    write("host_name", "cn", "localhost\nlocalhost")
    write("host_name", "wildcard", "a.t.test\n\ndns:*.t.test\ndns:other.test")
    write("host_name", "ip", "127.0.0.1\n127.0.0.1\nip:127.0.0.1\nip:::1")
    write("host_name", "ipv6", "[::1]:443\n\nip:::1")
    write("host_name", "nul", "localhost\nlocalhost\x00.evil\ndns:local\x00host\nsan")

    write("websocket_handshake", "good", REPLY + "\x81\x05hello")
    write("websocket_handshake", "lower", REPLY.lower().replace("{accept}", "{accept}") )
    write("websocket_handshake", "no-protocol", "HTTP/1.1 101 x\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
          "sec-websocket-accept: {accept}\r\n\r\n")
    write("websocket_handshake", "refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")

    write("websocket_frames", "text", frame(1, b"hello"))
    write("websocket_frames", "fragments", frame(1, b"hel", fin=False) + frame(9, b"ping") + frame(0, b"lo"))
    write("websocket_frames", "lengths", frame(2, bytes(200)) + frame(2, bytes(10), length_form=127))
    write("websocket_frames", "control", frame(9, b"") + frame(10, b"x") + frame(8, b"\x03\xe8bye"))
    write("websocket_frames", "masked", frame(1, b"masked", mask=b"\x01\x02\x03\x04"))

    def varint(n):
        out = b""
        while True:
            b = n & 0x7F
            n >>= 7
            if n:
                out += bytes([b | 0x80])
            else:
                return out + bytes([b])

    def field(number, value):  # varint fields, and bytes values as length-delimited ones
        if isinstance(value, bytes):
            return varint(number << 3 | 2) + varint(len(value)) + value
        return varint(number << 3) + varint(value)

    def rpc_frame(header, body=b""):
        return struct.pack(">H", len(header)) + header + body

    def messages(*frames):
        return b"".join(struct.pack(">H", len(f)) + f for f in frames)
    response = field(1, 254) + field(3, 7) + field(5, 3) + field(9, 1)
    request = field(1, 0) + field(2, 1) + field(3, 2) + b"\x5d" + struct.pack("<I", 0x65446991) + field(8, 45000000)
    error = field(1, 254) + field(3, 9) + field(6, 3006) + field(7, field(1, 1) + field(2, 2)) + field(20, b"timed out")
    write("rpc_frames", "response", messages(rpc_frame(response, b"\x0a\x03abc")))
    write("rpc_frames", "request", messages(rpc_frame(request, field(1, b"body"))))
    write("rpc_frames", "several", messages(rpc_frame(error), b"\x00", rpc_frame(response)[:3], rpc_frame(field(1, 0))))
    write("rpc_frames", "client-id", messages(rpc_frame(field(1, 254) + field(3, 1) + field(13, b"client") + field(16, b"\x01\x02"))))

    key = "[Software\\Orvelle\\Quenlar\\Launch Options\\ABCD]\n"
    write("launch_options", "options", "hyvreg 1\n# written by the launcher\n" + key +
          "LOCALE 1 65006e00550053000000\nWEB_TOKEN 3 48445031" + "00" * 12 + "41" * 5 + "00" * 16 + "\n")
    write("launch_options", "types", "hyvreg 1\n" + key + "@ 4 01000000\nQ 11 0100000000000000\nE%20X 1 -\n"
          "ODD 1 650000\nM 7 610000000000\n[Software\\Other]\nLOCALE 1 d800\n")
    write("launch_options", "refused", "hyvreg 1\nLOCALE 1 6500\n")

    def der(tag, body):
        assert len(body) < 128
        return bytes([tag, len(body)]) + body
    san = der(0x30, der(0x82, b"localhost") + der(0x87, bytes([127, 0, 0, 1])) + der(0x87, bytes(15) + b"\x01"))
    aki = der(0x30, der(0x80, bytes(range(20))))
    write("certificate", "san", b"localhost\nlocalhost\n" + struct.pack(">H", len(san)) + san + aki)
    write("certificate", "ip", b"127.0.0.1\nserver\n" + struct.pack(">H", len(san)) + san)
    wildcard = der(0x30, der(0x82, b"*.t.test") + der(0x82, b"nul\x00.test") + der(0x81, b"mail@t.test"))
    write("certificate", "wildcard", b"a.t.test\n\n" + struct.pack(">H", len(wildcard)) + wildcard)
    write("certificate", "cn-only", b"LOCALHOST\nlocalhost\n\x00\x00")


if __name__ == "__main__":
    main()
