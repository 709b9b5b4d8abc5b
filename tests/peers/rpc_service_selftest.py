#!/usr/bin/python3
"""Checks the RPC test service from outside, so that a later failure against it can be trusted:
a websocket client of Debian's python3-websockets that writes and reads RPC frames itself (a
16-bit big-endian header length, the Header, the body) drives the happy path and two fault
scenarios, then reads the service's record; and one golden frame made of rows of the schema's
vector table is decoded by the service's frame decoder.

Usage: rpc_service_selftest.py <generated python folder> <vectors.txt>
"""
import os

os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"

import asyncio
import hashlib
import json
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import urllib.request
import zlib

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
SUBPROTOCOL = "v1.rpc.quenlar.net"
# Service hashes worked out by hand (FNV-1a of the descriptor names), not taken from the service.
CONNECTION = 0x26168601
AUTH_SERVICE = 0x5E171EA6
AUTH_LISTENER = 0xF4AE181B
SESSION_SERVICE = 0xDEC4F9C0
SESSION_LISTENER = 0x82D398A5
PRESENCE_SERVICE = 0xD24536DC
TITLE = 0x44454D4F  # "DEMO"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)


class Peer:
    """The service as a child process: its port and, once it has ended, its record."""

    def __init__(self, python_dir, pki, scenario, connections=1):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "rpc_service.py"), "--python-dir", python_dir, "--pki", pki,
             "--scenario", json.dumps(scenario), "--connections", str(connections), "--lifetime", "30"],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def record(self):
        out, _ = self.proc.communicate(timeout=30)
        return [json.loads(line) for line in out.splitlines() if line]


class Client:
    def __init__(self, pb, ws):
        self.pb = pb
        self.ws = ws

    async def send(self, service_hash, method_id, token, body, client_id=None, timeout=None):
        h = self.pb.Header(service_id=0, method_id=method_id, token=token, service_hash=service_hash)
        if client_id is not None:
            h.client_id = client_id
        if timeout is not None:
            h.timeout = timeout
        data = h.SerializeToString()
        await self.ws.send(struct.pack(">H", len(data)) + data + body.SerializeToString())

    async def recv(self, seconds=5):
        data = await asyncio.wait_for(self.ws.recv(), seconds)
        (size,) = struct.unpack(">H", data[:2])
        h = self.pb.Header()
        h.ParseFromString(data[2:2 + size])
        return h, data[2 + size:]

    async def silent(self, seconds):
        try:
            await asyncio.wait_for(self.ws.recv(), seconds)
            return False
        except asyncio.TimeoutError:
            return True


def fetch(url, pki):
    with urllib.request.urlopen(url, context=client_tls(pki), timeout=10) as r:
        return r.read()


def client_tls(pki):
    ctx = ssl.create_default_context(cafile=os.path.join(pki, "root.pem"))
    return ctx


async def connect(pb, peer, pki, protocols=(SUBPROTOCOL,)):
    ws = await websockets.connect("wss://localhost:%d/" % peer.port, ssl=client_tls(pki),
                                  subprotocols=list(protocols) or None, compression=None, open_timeout=10)
    return Client(pb, ws)


def frames(record, direction="in"):
    return [r for r in record if r["event"] == "frame" and r["dir"] == direction]


async def happy_path(pb, python_dir, pki):
    peer = Peer(python_dir, pki, {})
    c = await connect(pb, peer, pki)
    check(c.ws.subprotocol == SUBPROTOCOL, "subprotocol negotiated")
    req = pb.ConnectRequest(use_bindless_rpc=True, metering_level=1)
    req.client_sdk_info.sdk_name = "HYV C++ SDK"
    await c.send(CONNECTION, 1, 0, req)
    h, body = await c.recv()
    resp = pb.ConnectResponse.FromString(body)
    check(h.service_id == 254 and h.token == 0 and h.status == 0, "connect reply header: %s" % h)
    check(resp.IsInitialized() and resp.ciid == "C1" and resp.connected_region == 1 and resp.HasField("server_time")
          and not resp.HasField("binary_content_handle_array"), "connect response: %s" % resp)

    logon = pb.LogonRequest(title_id=TITLE, platform="Wn64", locale="enUS", application_version=1)
    logon.logon_options.auth_token = b"W1"
    logon.logon_options.auth_platform = ""
    await c.send(AUTH_SERVICE, 1, 1, logon, client_id="C1")
    h, body = await c.recv()
    check(h.service_id == 254 and h.token == 1 and h.status == 0 and body == b"", "logon reply: %s" % h)
    h, body = await c.recv()
    done = pb.LogonCompleteNotification.FromString(body)
    check(h.service_id == 0 and h.service_hash == AUTH_LISTENER and h.method_id == 1 and h.client_id == "C1",
          "logon complete header: %s" % h)
    check(done.error_code == 0 and len(done.record.game_account) == 1
          and done.record.game_account[0].title_id == TITLE, "logon complete: %s" % done)

    await c.send(AUTH_SERVICE, 3, 2, pb.GenerateAuthTokenRequest(title_id=TITLE), client_id="C1")
    h, body = await c.recv()
    check(h.token == 2 and pb.GenerateAuthTokenResponse.FromString(body).auth_token == b"T2", "auth token")

    cs = pb.CreateSessionRequest()
    cs.game_account.CopyFrom(done.record.game_account[0])
    await c.send(SESSION_SERVICE, 1, 3, cs, client_id="C1")
    h, body = await c.recv()
    check(h.token == 3 and h.status == 0 and pb.CreateSessionResponse.FromString(body).HasField("session_id"),
          "create session reply")
    h, body = await c.recv()
    created = pb.SessionCreatedNotification.FromString(body)
    check(h.service_hash == SESSION_LISTENER and h.method_id == 1 and created.status == 0
          and created.session_id.game_account == cs.game_account, "session created: %s %s" % (h, created))

    await c.send(PRESENCE_SERVICE, 6, 4, pb.UpdateRequest(), client_id="C1", timeout=30000000)
    h, body = await c.recv()
    check(h.token == 4 and h.status == 0 and body == b"", "presence reply")
    await c.send(CONNECTION, 5, 5, pb.NoData())
    check(await c.silent(0.3), "keep-alive is not answered")
    await c.ws.close()

    record = peer.record()
    got = frames(record)
    check([f["name"] for f in got] == ["ConnectionService.Connect", "AuthenticationService.Logon",
                                       "AuthenticationService.GenerateAuthToken", "SessionService.CreateSession",
                                       "PresenceService.Update", "ConnectionService.KeepAlive"],
          "recorded methods: %s" % [f["name"] for f in got])
    check(got[1]["body"]["logon_options"]["auth_token"] == {"secret_length": 2}, "secret recorded by length")
    check(got[1]["client_id"] == "C1" and got[0]["client_id"] is None, "client ids recorded")
    check(got[4]["timeout"] == 30000000 and "timeout" in got[4]["header_fields"] and got[3]["timeout"] is None,
          "timeout presence recorded")
    check(got[0]["body"]["client_sdk_info"]["sdk_name"] == "HYV C++ SDK", "body recorded")
    check(record[-1]["event"] == "exit" and record[-1]["reason"] == "connections", "ends after its connection")


async def reply_faults(pb, python_dir, pki):
    peer = Peer(python_dir, pki, {"show_secrets": True, "metering": [
        {"config": {"method": [{"service_hash": SESSION_SERVICE, "method_id": 1, "rate_limit_count": 2}]}},
        {"fault": "hash-mismatch"}], "rules": [
        {"when": "AuthenticationService.Logon", "reply": {"status": 10, "reason": "banned"}},
        {"when": "AuthenticationService.GenerateAuthToken", "reply": {"body": "undecodable", "twice": True}},
        {"when": "SessionService.CreateSession", "nth": 1, "reply": {"status": 3006, "delay_ms": 200}},
        {"when": "PresenceService.Update", "nth": 1, "reply": {"after_next": True}}]})
    c = await connect(pb, peer, pki)
    await c.send(CONNECTION, 1, 9, pb.ConnectRequest())
    h, body = await c.recv()
    handles = pb.ConnectResponse.FromString(body).binary_content_handle_array.content_handle
    check(len(handles) == 2, "two metering handles")
    for n, handle in enumerate(handles):
        url = handle.proto_url.replace("${region}", "US").replace("${usage}", "rpcm")
        url = url.replace("${hash}", handle.hash.hex())
        data = await asyncio.get_running_loop().run_in_executor(None, fetch, url, pki)
        check((hashlib.sha256(data).digest() == handle.hash) == (n == 0), "content %d hash" % n)
        magic, reserved, size = struct.unpack("<4sIQ", data[:16])
        config = pb.RPCMeterConfig.FromString(zlib.decompress(data[16:]))
        check(magic == b"ZpmC" and reserved == 0 and size == len(zlib.decompress(data[16:])), "container %d" % n)
        check(n == 1 or config.method[0].rate_limit_count == 2, "config %d" % n)
    logon = pb.LogonRequest(title_id=TITLE)
    logon.logon_options.auth_token = b"W1"
    await c.send(AUTH_SERVICE, 1, 0, logon, client_id="C1")
    h, body = await c.recv()
    check(h.status == 10 and h.error_reason == "banned" and h.token == 0, "refused logon: %s" % h)
    check(await c.silent(0.3), "no logon complete after a refused logon")

    await c.send(AUTH_SERVICE, 3, 1, pb.GenerateAuthTokenRequest(title_id=TITLE), client_id="C1")
    for n in range(2):
        h, body = await c.recv()
        bad = False
        try:
            pb.GenerateAuthTokenResponse.FromString(body)
        except Exception:
            bad = True
        check(h.token == 1 and h.status == 0 and bad, "undecodable reply %d" % n)

    await c.send(SESSION_SERVICE, 1, 2, pb.CreateSessionRequest(), client_id="C1")
    await c.send(SESSION_SERVICE, 1, 3, pb.CreateSessionRequest(), client_id="C1")
    h, _ = await c.recv()
    check(h.token == 3 and h.status == 0, "the second create session is answered first")
    h, _ = await c.recv()
    check(h.service_hash == SESSION_LISTENER, "its session created push")
    h, _ = await c.recv()
    check(h.token == 2 and h.status == 3006, "the delayed 3006 comes last: %s" % h)

    await c.send(PRESENCE_SERVICE, 6, 4, pb.UpdateRequest(), client_id="C1")
    await c.send(PRESENCE_SERVICE, 6, 5, pb.UpdateRequest(), client_id="C1")
    tokens = [(await c.recv())[0].token for _ in range(2)]
    check(tokens == [5, 4], "out of order: %s" % tokens)
    await c.ws.close()
    record = peer.record()
    logon = [f for f in frames(record) if f["name"] == "AuthenticationService.Logon"]
    check(logon[0]["body"]["logon_options"]["auth_token"] == "W1", "secret shown when asked")
    out = frames(record, "out")
    check(len([f for f in out if f["token"] == 1]) == 2, "the twice reply is recorded twice")


async def connection_faults(pb, python_dir, pki):
    peer = Peer(python_dir, pki, {"rules": [
        {"when": "handshake", "nth": 1, "accept": "wrong"},
        {"when": "open", "connection": 3, "then": [
            {"malformed": "one-byte"}, {"malformed": "no-token", "delay_ms": 20},
            {"echo": {"time": 7, "payload": "abc"}, "delay_ms": 40},
            {"force_disconnect": {"error_code": 3, "reason": "bye"}, "delay_ms": 200},
            {"reset": True, "delay_ms": 300}]}]}, connections=3)
    try:
        await connect(pb, peer, pki)
        check(False, "a wrong accept value is refused by the client")
    except websockets.InvalidHandshake:
        pass
    try:
        await connect(pb, peer, pki, protocols=())
        check(False, "a client without the subprotocol is refused")
    except websockets.InvalidStatusCode as e:
        check(e.status_code == 400, "refused with 400")
    c = await connect(pb, peer, pki)
    data = await asyncio.wait_for(c.ws.recv(), 5)
    check(data == b"\x00", "one-byte frame")
    h, _ = await c.recv()
    check(not h.HasField("token") and h.service_hash == AUTH_LISTENER, "header without a token")
    h, body = await c.recv()
    echo = pb.EchoRequest.FromString(body)
    check(h.service_hash == CONNECTION and h.method_id == 3 and echo.time == 7 and echo.payload == b"abc",
          "echo request: %s" % h)
    r = pb.Header(service_id=254, token=h.token, status=0)
    body = pb.EchoResponse(time=echo.time, payload=echo.payload).SerializeToString()
    rb = r.SerializeToString()
    await c.ws.send(struct.pack(">H", len(rb)) + rb + body)
    h, body = await c.recv()
    check(h.method_id == 4 and pb.DisconnectNotification.FromString(body).error_code == 3, "force disconnect")
    try:
        await asyncio.wait_for(c.ws.recv(), 5)
        check(False, "the connection is reset")
    except websockets.ConnectionClosedError as e:
        check(e.rcvd is None, "reset without a close frame")
    record = peer.record()
    echo = [r for r in record if r["event"] == "echo_reply"]
    check(len(echo) == 1 and echo[0]["ok"], "echo reply checked: %s" % echo)
    answers = [r["answer"] for r in record if r["event"] == "handshake"]
    check(answers == [101, 400, 101], "handshakes: %s" % answers)


async def bursts(pb, python_dir, pki):
    peer = Peer(python_dir, pki, {"rules": [{"when": "open", "then": [
        {"push": "SessionListener.OnSessionQueueEnd", "count": 5, "body": {"hex": "7a0161"}},
        {"request": "ConnectionService.Echo", "count": 3, "body": {"time": 7, "payload": "abc"}, "delay_ms": 100}]}]})
    c = await connect(pb, peer, pki)
    got = [await c.recv() for _ in range(8)]
    check([h.token for h, _ in got] == list(range(8)), "each copy under the next token: %s" % [h.token for h, _ in got])
    check(all(h.service_hash == SESSION_LISTENER and h.method_id == 6 and h.client_id == "C1" and b == b"\x7a\x01a"
              for h, b in got[:5]), "the pushes: %s" % got[:5])
    check(all(h.service_hash == CONNECTION and h.method_id == 3 and pb.EchoRequest.FromString(b).payload == b"abc"
              for h, b in got[5:]), "the requests: %s" % got[5:])
    for h, _ in got[5:]:
        rb = pb.Header(service_id=254, token=h.token, status=0).SerializeToString()
        await c.ws.send(struct.pack(">H", len(rb)) + rb + pb.EchoResponse(time=7).SerializeToString())
    await asyncio.sleep(0.2)
    await c.ws.close()
    record = peer.record()
    burst = [(r["name"], r["count"], r["sent"]) for r in record if r["event"] == "burst"]
    check(burst == [("SessionListener.OnSessionQueueEnd", 5, 5), ("ConnectionService.Echo", 3, 3)], "bursts: %s" % burst)
    check(len(frames(record, "out")) == 0, "no frame record per copy")
    check([f["name"] for f in frames(record)] == ["ConnectionService.Echo"] * 3, "the replies are recorded")


def golden(vectors, python_dir):
    sys.path.insert(0, HERE)
    import rpc_service
    from google.protobuf import text_format

    schema = rpc_service.Schema(python_dir)
    rows = list(_rows_in_order(vectors))
    # The first header row that names a service and the first connect request row with bytes.
    header_text, header_hex = next(v for k, v in rows if k == "msg hyv.protocol.Header" and "service_hash" in v[0])
    body_text, body_hex = next(v for k, v in rows if k == "msg hyv.protocol.connection.v1.ConnectRequest")
    frame = struct.pack(">H", len(header_hex)) + header_hex + body_hex
    header, body, problem = rpc_service.decode_frame(schema, frame)
    check(problem is None, "golden frame decodes: %s" % problem)
    want = schema.new("hyv.protocol.Header")
    text_format.Parse(header_text, want)
    check(header == want, "golden header: %s" % header)
    decoded, error = schema.decode("hyv.protocol.connection.v1.ConnectRequest", body, False)
    want_body = text_format.Parse(body_text, schema.new("hyv.protocol.connection.v1.ConnectRequest"))
    check(error is None and decoded == schema.to_dict(want_body, False), "golden body: %s" % decoded)


def _rows_in_order(vectors):
    for line in open(vectors):
        cols = [c.strip() for c in line.split(" | ")]
        if len(cols) >= 3 and cols[1].startswith("text ") and cols[2].startswith("hex "):
            yield cols[0], (cols[1][5:], bytes.fromhex(cols[2][4:].replace(" ", "")))


def load_pb(python_dir):
    sys.path.insert(0, python_dir)
    from hyv.low.pb.client import connection_service_pb2 as cs, rpc_config_pb2, rpc_types_pb2 as rt
    from hyv.low.pb.client.api.client.v2 import authentication_service_pb2 as auth_s
    from hyv.low.pb.client.api.client.v2 import authentication_types_pb2 as auth_t
    from hyv.low.pb.client.api.client.v2 import authentication_listener_pb2, session_listener_pb2
    from hyv.low.pb.client.api.client.v2 import presence_service_pb2, presence_types_pb2
    from hyv.low.pb.client.api.client.v2 import session_service_pb2, session_types_pb2

    class pb:
        pass

    for module in (cs, rpc_config_pb2, rt, auth_s, auth_t, authentication_listener_pb2, session_listener_pb2, presence_service_pb2, presence_types_pb2, session_service_pb2,
                   session_types_pb2):
        for name, value in vars(module).items():
            if isinstance(value, type):
                setattr(pb, name, value)
    return pb


def main():
    python_dir, vectors = os.path.abspath(sys.argv[1]), sys.argv[2]
    pb = load_pb(python_dir)
    pki = tempfile.mkdtemp(prefix="kst-rpc-selftest-")
    try:
        subprocess.run([sys.executable, os.path.join(HERE, "pki.py"), pki], check=True, stdout=subprocess.DEVNULL)
        for case in (happy_path, reply_faults, connection_faults, bursts):
            print("case " + case.__name__, flush=True)
            asyncio.run(case(pb, python_dir, pki))
        print("case golden", flush=True)
        golden(vectors, python_dir)
    finally:
        shutil.rmtree(pki, ignore_errors=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
