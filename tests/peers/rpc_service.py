#!/usr/bin/python3
"""The online service's side of the RPC protocol, scripted, on loopback: a TLS websocket server on
Debian's python3-websockets that speaks protobuf RPC frames through protobuf's pure-Python runtime
and the Python modules that the build generates from the schema.

Usage: rpc_service.py [--python-dir DIR] [--pki DIR | --chain CHAIN.pem --key KEY.pem]
                      [--leaf NAME] [--scenario FILE_OR_JSON] [--record FILE]
                      [--connections N] [--lifetime SECONDS] [--show-secrets]

  --python-dir   the generated Python modules of the schema (the build's python folder; default
                 $HYV_PROTO_PYTHON_DIR, else build/python of this checkout)
  --pki          a folder made by pki.py; the server uses its leaf NAME (--leaf, default
                 "localhost": CN and SAN localhost) with NAME-chain.pem and NAME.key. Without
                 --pki or --chain, a fresh PKI is made in a temporary folder (removed at exit) and
                 its root.pem is named in the "listening" record, for SSL_CERT_FILE.
  --scenario     a JSON object (text, or the name of a file holding it); see below
  --record       where the record goes (default: standard output, after the port line)
  --connections  exit after N connections have ended (default 1; failed upgrades count)
  --lifetime     exit after SECONDS at the latest (default 60)
  --show-secrets record secret fields by value (default: by length only)

Binds 127.0.0.1 and ::1 on one port (port 0: the system picks it; ::1 is left out when the host
has no IPv6) and prints the port alone on the first line of standard output. A client must
offer the subprotocol "v1.rpc.quenlar.net" (else 400), mask its frames and keep messages within
2 MiB (else the websocket is closed with 1002 or 1009). Pings are answered.

The frame (one binary websocket message, both ways): a 16-bit big-endian header length L, L bytes
of hyv.protocol.Header, then the body message to the end of the message. Replies carry
service_id 254, the request's token and client_id, status (always) and error_reason (when set).
Pushes and the service's own requests carry service_id 0, method_id, service_hash, a token of the
service's own counter (0, 1, ... per connection) and, for services with use_client_id, client_id
= the ciid of the last Connect reply on the connection (the scenario's "ciid" before one).

Defaults (the happy path):
  ConnectionService.Connect   ConnectResponse {server_id {label 1, epoch <start time>},
                              server_time <now, microseconds>, ciid "C1", connected_region 1,
                              binary_content_handle_array only when the scenario has "metering"}
  ConnectionService.KeepAlive recorded, no reply (one-way); other one-way methods likewise
  AuthenticationService.Logon NoData, then AuthenticationListener.OnLogonComplete pushed 20 ms
                              later: {error_code 0, record {game_account [<accounts>]}}; the
                              default account is {id 1001, title_id <the Logon's title_id>,
                              region 1}
  AuthenticationService.GenerateAuthToken  {auth_token "T2"}
  SessionService.CreateSession {session_id S}, then SessionListener.OnSessionCreated pushed 20 ms
                              later: {status 0, session_id S}; S = {account_id 1, game_account
                              <the request's>, instance_id "S1", region 1}
  PresenceService.Update      NoData
  any other known method      an empty message of its output type, status 0
  unknown service hash        status 3010 (NoData); unknown method of a known service: status 13

Scenario (JSON object; every key optional; unknown keys are refused with a clear error):
  "ciid": "C1", "region": 1, "auth_token": "T2", "push_delay_ms": 20,
  "accounts": [{"id": 7, "title_id": 1145392463, "region": 2}, ...]   (game accounts of the
      default OnLogonComplete; [] pushes none)
  "show_secrets": false
  "metering": [ENTRY, ...]   content handles in the default Connect response, served over HTTPS
      by this process; ENTRY: {"config": {RPCMeterConfig fields}, "region": "US", "usage":
      "rpcm", "fault": F}; F is one of "404", "hash-mismatch" (the handle's hash is not the
      body's SHA-256), "not-container", "size-lie" (the container announces more bytes than it
      holds), "bad-config" (a container whose content is no RPCMeterConfig), "endless" (a
      chunked body that never ends). "metering": "default" is one valid entry (CreateSession
      limited to 10 calls per 60 s). Configs name methods by service_hash and method_id.
  "rules": [RULE, ...]
RULE: {"when": EVENT, "nth": K or [K, ...], "connection": C, "reply": REPLY,
       "default_pushes": bool, "then": [ACTION, ...], ...}
  EVENT is a method received ("Service.Method" with the service's short or full name, for
  example "AuthenticationService.Logon"), "open" (the websocket opened) or "handshake" (the
  upgrade request arrived). "nth" picks occurrences of the event (1 is the first; absent: every
  one), counted over the whole run, or within connection C when "connection" is given (the
  connections are numbered 1, 2, ... in the order their upgrade requests arrive).
  For a method, "reply" replaces the default reply and, unless "default_pushes" is true, the
  default pushes that follow it; "then" actions run after the reply. The first matching rule with
  a "reply" wins; the "then" actions of every matching rule run.
  REPLY is "none" (never answered) or an object:
    {"status": S, "reason": "text", "body": BODY, "delay_ms": D, "twice": true,
     "token": "unknown" | N, "after_next": true, "header": {Header fields}}
    BODY: "default" (the default body; the default when status is 0), an object of the output
    type's fields, "undecodable" (bytes that no message parses), {"hex": "0a05"} (raw bytes), or
    absent with a non-zero status (an empty body). "after_next" holds the reply back until the
    next reply on the connection has gone out (answers out of order). "header" sets further
    Header fields on the reply (for example {"method_id": 99, "service_hash": 5, "is_response":
    true}); push and request actions take "header" too.
  For "handshake": {"when": "handshake", "nth": 1, "status": 503} answers the upgrade with that
  status; {"when": "handshake", "accept": "wrong"} answers 101 with a wrong Sec-WebSocket-Accept.
ACTION: one of these keys, plus "delay_ms" (after the event; default 0):
  {"push": "AuthenticationListener.OnLogonComplete", "body": {...}, "client_id": "x" | null,
   "token": N}                  a listener notification (body default: the default body of that
                                notification, else empty)
  {"request": "Service.Method" | {"service_hash": H, "method_id": M}, "body": BODY, "token": N}
                                any request (an unknown hash or method, a duplicate token)
  "count": N on a push or request (without "token"): a burst of N copies, each under the next
                                token, sent as fast as the connection takes them (a load test);
                                one "burst" record instead of a frame record each
  {"echo": {"time": 7, "payload": "abc"}}   an Echo request; its reply is checked and recorded
  {"force_disconnect": {"error_code": 3, "reason": "bye"}}
  {"malformed": "empty" | "one-byte" | "length-past-end" | "bad-header" | "no-token"}
  {"raw_hex": "0001ff"}         one binary message of those bytes
  {"close": 1000}               closes the websocket with that code
  {"reset": true}               resets the TCP connection (RST)
  {"stall": true}               from now on nothing more is sent on the connection (frames are
                                still received and recorded)
  {"stop_listening_ms": 5000}   closes the listening sockets for that time (open connections stay)

Examples:
  {"rules": [{"when": "ConnectionService.Connect", "nth": 1, "reply": {"status": 3}}]}
  {"rules": [{"when": "AuthenticationService.Logon", "reply": {"status": 10, "reason": "banned"}},
             {"when": "SessionService.CreateSession", "nth": 1, "reply": {"status": 3006}},
             {"when": "open", "then": [{"echo": {"time": 7, "payload": "abc"}, "delay_ms": 100},
                                       {"force_disconnect": {"error_code": 3}, "delay_ms": 500}]},
             {"when": "PresenceService.Update", "then": [{"reset": true}]}]}

Record: one JSON object per line, each with "t" (Unix time, seconds) and "event":
  {"event": "listening", "port": P, "content_port": Q, "root": "<root.pem or null>"}
  {"event": "handshake", "conn": C, "path": "/", "protocols": "...", "answer": 101 | status}
  {"event": "open", "conn": C, "subprotocol": "..."}
  {"event": "frame", "conn": C, "dir": "in" | "out", "kind": "request" | "response",
   "service_hash": "0x26168601", "service": "<full name or null>", "name": "Service.Method",
   "method_id": M, "token": T, "client_id": "..." | null, "header_fields": ["service_id", ...],
   "timeout": microseconds | null, "status": S | null, "error_reason": "..." | null,
   "body_size": N, "body": {fields} | null, "body_error": "..." | null}
    (frames sent by the service are recorded the same way, with "dir": "out"; responses the
    client sends name the request they answer; bytes fields are text when they
    are printable UTF-8, else {"hex": "..."}; secret fields (auth_token, and fields marked
    log: HIDDEN) are {"secret_length": N} unless secrets are shown; enums are their names)
  {"event": "malformed", "conn": C, "dir": "in" | "out", "problem": "...", "hex": "..."}
  {"event": "echo_reply", "conn": C, "token": T, "ok": true | false, "status": S}
  {"event": "burst", "conn": C, "name": "Service.Method" | null, "service_hash": "0x...", "method_id": M,
   "count": N, "sent": n, "body_size": B, "seconds": S}   (n < N: the connection ended or stalled first)
  {"event": "action", "conn": C, "action": {...}}   (close, reset, stall, stop/resume listening)
  {"event": "http", "path": "...", "status": S, "fault": F | null}
  {"event": "closed", "conn": C, "code": N | null}
  {"event": "error", "conn": C | null, "error": "..."}   (a fault of this service while it ran)
  {"event": "exit", "reason": "connections" | "lifetime" | "terminated"}   (SIGTERM ends it too)
"""
import os

# The C++ backend would share libprotobuf with the client under test; the pure-Python runtime is
# an implementation of its own.
os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"

import argparse
import asyncio
import hashlib
import http
import http.server
import importlib
import json
import math
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zlib

import websockets

import loopback

SUBPROTOCOL = "v1.rpc.quenlar.net"
MAX_MESSAGE = 2 * 1024 * 1024
RESPONSE_SERVICE_ID = 254
NO_RESPONSE = "hyv.protocol.NO_RESPONSE"
UNDECODABLE = b"\x0a\x05\x01"  # a length-delimited field cut short: no message parses it
DEFAULT = object()
HERE = os.path.dirname(os.path.abspath(__file__))


class ScenarioError(Exception):
    pass


def fnv1a32(text):
    h = 2166136261
    for b in text.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def fourcc(text):
    value = 0
    for b in text.encode()[-4:]:
        value = (value << 8) | b
    return value


# --- Schema -------------------------------------------------------------------------------------

class Method:
    def __init__(self, service, descriptor, method_id):
        self.service = service
        self.name = descriptor.name
        self.id = method_id
        self.input = descriptor.input_type.full_name
        self.output = descriptor.output_type.full_name
        self.one_way = self.output == NO_RESPONSE
        self.short = service.short + "." + self.name


class Service:
    def __init__(self, descriptor, descriptor_name, sdk):
        self.full = descriptor.full_name
        self.short = descriptor.name
        self.descriptor_name = descriptor_name
        self.hash = fnv1a32(descriptor_name)
        self.use_client_id = sdk.use_client_id
        self.methods = {}


class Schema:
    """The generated modules, the services by hash and the methods by name."""

    def __init__(self, root):
        sys.path.insert(0, root)
        modules = []
        for folder, _, files in os.walk(os.path.join(root, "hyv")):
            for name in sorted(files):
                if name.endswith("_pb2.py"):
                    rel = os.path.relpath(os.path.join(folder, name[:-3]), root)
                    modules.append(importlib.import_module(rel.replace(os.sep, ".")))
        if not modules:
            raise SystemExit("no generated schema modules under %s (build the hyv_proto_python target)" % root)
        from google.protobuf import descriptor, symbol_database
        from google.protobuf.internal import api_implementation
        if api_implementation.Type() != "python":
            raise SystemExit("the pure-Python protobuf runtime did not load")
        self.fd = descriptor.FieldDescriptor
        self.symbols = symbol_database.Default()
        ext = importlib.import_module("hyv.low.pb.client.global_extensions.service_options_pb2")
        mext = importlib.import_module("hyv.low.pb.client.global_extensions.method_options_pb2")
        fext = importlib.import_module("hyv.low.pb.client.global_extensions.field_options_pb2")
        self.field_options = fext.field_options
        self.services = {}
        self.methods = {}  # "Short.Method", "full.Service.Method", "descriptor_name.Method"
        for module in modules:
            for sd in module.DESCRIPTOR.services_by_name.values():
                opts = sd.GetOptions()
                svc = Service(sd, opts.Extensions[ext.service_options].descriptor_name,
                              opts.Extensions[ext.sdk_service_options])
                self.services[svc.hash] = svc
                for md in sd.methods:
                    m = Method(svc, md, md.GetOptions().Extensions[mext.method_options].id)
                    svc.methods[m.id] = m
                    for key in (m.short, svc.full + "." + m.name, svc.descriptor_name + "." + m.name):
                        self.methods.setdefault(key, []).append(m)
        self.connection = self.method("ConnectionService.Connect").service
        self._secret = {}

    def new(self, full_name):
        return self.symbols.GetSymbol(full_name)()

    def method(self, name):
        found = self.methods.get(name, [])
        if len(found) != 1:
            raise ScenarioError("%s method %r" % ("ambiguous" if found else "no", name))
        return found[0]

    def header(self, **fields):
        h = self.new("hyv.protocol.Header")
        for k, v in fields.items():
            if v is not None:
                setattr(h, k, v)
        return h

    def secret(self, field):
        if field.full_name not in self._secret:
            opts = field.GetOptions()
            hidden = (opts.HasExtension(self.field_options) and opts.Extensions[self.field_options].HasField("log")
                      and opts.Extensions[self.field_options].log == 1)
            self._secret[field.full_name] = hidden or field.name == "auth_token"
        return self._secret[field.full_name]

    # Messages to and from JSON-like values.
    def to_dict(self, msg, show):
        out = {}
        for f, v in msg.ListFields():
            if f.is_extension:
                continue
            if f.label == self.fd.LABEL_REPEATED:
                out[f.name] = [self._value(f, x, show) for x in v]
            else:
                out[f.name] = self._value(f, v, show)
        return out

    def _value(self, f, v, show):
        if self.secret(f) and not show:
            return {"secret_length": len(v.encode() if isinstance(v, str) else v)}
        if f.type in (self.fd.TYPE_MESSAGE, self.fd.TYPE_GROUP):
            return self.to_dict(v, show)
        if f.type == self.fd.TYPE_BYTES:
            return bytes_value(v)
        if f.type == self.fd.TYPE_ENUM:
            e = f.enum_type.values_by_number.get(v)
            return e.name if e else v
        if isinstance(v, float) and not math.isfinite(v):
            return str(v)
        return v

    def fill(self, msg, values):
        if not isinstance(values, dict):
            raise ScenarioError("%s needs an object, not %r" % (msg.DESCRIPTOR.full_name, values))
        for k, v in values.items():
            f = msg.DESCRIPTOR.fields_by_name.get(k)
            if f is None:
                raise ScenarioError("%s has no field %r" % (msg.DESCRIPTOR.full_name, k))
            is_msg = f.type == self.fd.TYPE_MESSAGE
            if f.label == self.fd.LABEL_REPEATED:
                for item in v:
                    if is_msg:
                        self.fill(getattr(msg, k).add(), item)
                    else:
                        getattr(msg, k).append(self._scalar(f, item))
            elif is_msg:
                getattr(msg, k).SetInParent()
                self.fill(getattr(msg, k), v)
            else:
                setattr(msg, k, self._scalar(f, v))
        return msg

    def _scalar(self, f, v):
        if f.type == self.fd.TYPE_BYTES:
            return bytes.fromhex(v["hex"]) if isinstance(v, dict) else v.encode()
        if f.type == self.fd.TYPE_ENUM and isinstance(v, str):
            if v not in f.enum_type.values_by_name:
                raise ScenarioError("%s has no value %r" % (f.enum_type.full_name, v))
            return f.enum_type.values_by_name[v].number
        if f.cpp_type in (self.fd.CPPTYPE_FLOAT, self.fd.CPPTYPE_DOUBLE):
            return float(v)
        if isinstance(v, str) and f.type != self.fd.TYPE_STRING:
            return int(v, 0)
        return v

    def decode(self, full_name, data, show):
        """(fields, None) or (None, problem)."""
        msg = self.new(full_name)
        try:
            msg.ParseFromString(data)
        except Exception as e:  # DecodeError and the runtime's own errors on hostile input
            return None, "does not parse as %s: %s" % (full_name, e)
        if not msg.IsInitialized():
            return self.to_dict(msg, show), "%s lacks %s" % (full_name, ", ".join(msg.FindInitializationErrors()))
        return self.to_dict(msg, show), None


def bytes_value(data):
    try:
        text = data.decode()
        if text.isprintable():
            return text
    except UnicodeDecodeError:
        pass
    return {"hex": data.hex()}


def decode_frame(schema, data):
    """Splits one message into (header or None, body, problem or None). A header that parsed but
    lacks a required field comes back with its problem."""
    if len(data) < 2:
        return None, b"", "shorter than the header length field"
    size = (data[0] << 8) | data[1]
    if size > len(data) - 2:
        return None, b"", "header length %d past the end of a %d-byte message" % (size, len(data))
    header = schema.new("hyv.protocol.Header")
    try:
        header.ParseFromString(data[2:2 + size])
    except Exception as e:
        return None, b"", "header does not parse: %s" % e
    body = data[2 + size:]
    if not header.IsInitialized():
        return header, body, "header lacks " + ", ".join(header.FindInitializationErrors())
    return header, body, None


def encode_frame(header, body):
    h = header.SerializePartialToString()
    return struct.pack(">H", len(h)) + h + body


# --- Record -------------------------------------------------------------------------------------

class Record:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1) if path else sys.stdout
        self.lock = threading.Lock()

    def write(self, event, **fields):
        line = json.dumps(dict(t=round(time.time(), 6), event=event, **fields), sort_keys=False)
        with self.lock:
            self.out.write(line + "\n")
            self.out.flush()


# --- Scenario -----------------------------------------------------------------------------------

RULE_KEYS = {"when", "nth", "connection", "reply", "default_pushes", "then", "status", "accept"}
REPLY_KEYS = {"status", "reason", "body", "delay_ms", "twice", "token", "after_next", "header"}
ACTION_KEYS = {"push", "request", "echo", "force_disconnect", "malformed", "raw_hex", "close", "reset",
               "stall", "stop_listening_ms"}
ACTION_EXTRA = {"delay_ms", "body", "client_id", "token", "header", "count"}
MALFORMED = ("empty", "one-byte", "length-past-end", "bad-header", "no-token")
METERING_FAULTS = (None, "404", "hash-mismatch", "not-container", "size-lie", "bad-config", "endless")
SCENARIO_KEYS = {"ciid", "region", "auth_token", "push_delay_ms", "accounts", "show_secrets", "metering", "rules"}
def load_scenario(text, schema):
    if text is None:
        s = {}
    else:
        try:
            s = json.loads(text if text.lstrip().startswith("{") else open(text).read())
        except (OSError, ValueError) as e:
            raise ScenarioError("scenario %r: %s" % (text[:60], e))
    if not isinstance(s, dict):
        raise ScenarioError("a scenario is a JSON object")
    unknown = set(s) - SCENARIO_KEYS
    if unknown:
        raise ScenarioError("unknown scenario keys: %s" % ", ".join(sorted(unknown)))
    if s.get("metering") == "default":
        # Generous enough for any sign-on: ten CreateSession calls before the rate limit bites.
        create = schema.method("SessionService.CreateSession")
        s["metering"] = [{"config": {"method": [{"service_hash": create.service.hash, "method_id": create.id,
                                                 "rate_limit_count": 10, "rate_limit_seconds": 60}]}}]
    for entry in s.get("metering", []):
        if set(entry) - {"config", "region", "usage", "fault"} or entry.get("fault") not in METERING_FAULTS:
            raise ScenarioError("bad metering entry %r" % entry)
    for rule in s.get("rules", []):
        check_rule(rule, schema)
    return s


def check_rule(rule, schema):
    if not isinstance(rule, dict) or set(rule) - RULE_KEYS or "when" not in rule:
        raise ScenarioError("bad rule %r (keys: %s)" % (rule, ", ".join(sorted(RULE_KEYS))))
    when = rule["when"]
    if when not in ("open", "handshake"):
        rule["_method"] = schema.method(when)
    elif "reply" in rule or "default_pushes" in rule:
        raise ScenarioError("a %r rule has no reply" % when)
    if when == "handshake" and "then" in rule:
        raise ScenarioError("a handshake rule has no actions (use an open rule)")
    if when != "handshake" and ("status" in rule or "accept" in rule):
        raise ScenarioError("status and accept belong to handshake rules: %r" % rule)
    nth = rule.get("nth")
    rule["_nth"] = None if nth is None else set(nth if isinstance(nth, list) else [nth])
    reply = rule.get("reply")
    if reply is not None and reply != "none":
        if not isinstance(reply, dict) or set(reply) - REPLY_KEYS:
            raise ScenarioError("bad reply %r (keys: %s)" % (reply, ", ".join(sorted(REPLY_KEYS))))
        method = rule["_method"]
        check_fields(schema, method.output if not method.one_way else "hyv.protocol.NoData", reply.get("body"))
        check_fields(schema, "hyv.protocol.Header", reply.get("header"))
    for action in rule.get("then", []):
        keys = set(action) & ACTION_KEYS
        if len(keys) != 1 or set(action) - ACTION_KEYS - ACTION_EXTRA:
            raise ScenarioError("an action has one of %s: %r" % (", ".join(sorted(ACTION_KEYS)), action))
        if "push" in action:
            action["_method"] = schema.method(action["push"])
        if isinstance(action.get("request"), str):
            action["_method"] = schema.method(action["request"])
        elif "request" in action and (not isinstance(action["request"], dict) or "service_hash" not in action["request"]):
            raise ScenarioError("a request names a method or has a service_hash: %r" % action)
        if "count" in action and ("push" not in action and "request" not in action or "token" in action
                                  or not isinstance(action["count"], int) or action["count"] < 1):
            raise ScenarioError("count (a positive number) belongs to a push or request without a token: %r" % action)
        if action.get("malformed", MALFORMED[0]) not in MALFORMED:
            raise ScenarioError("malformed is one of %s" % ", ".join(MALFORMED))
        if "_method" in action:
            check_fields(schema, action["_method"].input, action.get("body"))
        for key, type_name in (("echo", "hyv.protocol.connection.v1.EchoRequest"), ("header", "hyv.protocol.Header"),
                               ("force_disconnect", "hyv.protocol.connection.v1.DisconnectNotification")):
            check_fields(schema, type_name, action.get(key))


def check_fields(schema, type_name, values):
    """Refuses a fields object that does not fit the message type, before the run starts."""
    if isinstance(values, dict) and set(values) != {"hex"}:
        try:
            schema.fill(schema.new(type_name), values)
        except (TypeError, ValueError, AttributeError) as e:
            raise ScenarioError("%s: %r: %s" % (type_name, values, e))


# --- Metering content over HTTPS ----------------------------------------------------------------

def container(plain, announced=None):
    size = len(plain) if announced is None else announced
    return b"ZpmC" + struct.pack("<IQ", 0, size) + zlib.compress(plain)


class Content:
    """The metering entries as (handle fields, body, fault), served at /metering/<i>."""

    def __init__(self, schema, entries):
        self.items = []
        for entry in entries:
            config = schema.fill(schema.new("hyv.protocol.config.RPCMeterConfig"),
                                 entry.get("config", {})).SerializePartialToString()
            fault = entry.get("fault")
            body = {"not-container": b"<html>not a container</html>" + config, "size-lie": container(config, len(config) + 100),
                    "bad-config": container(UNDECODABLE)}.get(fault, container(config))
            digest = hashlib.sha256(body + (b"x" if fault == "hash-mismatch" else b"")).digest()
            self.items.append((entry.get("region", "US"), entry.get("usage", "rpcm"), digest, body, fault))

    def handles(self, schema, port):
        out = schema.new("hyv.protocol.connection.v1.ConnectionMeteringContentHandles")
        for i, (region, usage, digest, _, _) in enumerate(self.items):
            h = out.content_handle.add()
            h.region, h.usage, h.hash = fourcc(region), fourcc(usage), digest
            h.proto_url = "https://localhost:%d/metering/%d/${region}/${usage}/${hash}" % (port, i)
        return out


def start_content_server(content, record, ctx, sockets, lifetime):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            parts = self.path.split("/")
            item = None
            if len(parts) > 2 and parts[1] == "metering" and parts[2].isdigit() and int(parts[2]) < len(content.items):
                item = content.items[int(parts[2])]
            fault = item[4] if item else None
            status = 404 if item is None or fault == "404" else 200
            record.write("http", path=self.path, status=status, fault=fault)
            try:
                if status == 404:
                    return self.reply(404, b"not found\n")
                if fault == "endless":
                    self.send_response(200)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    deadline = time.time() + lifetime
                    while time.time() < deadline:
                        self.wfile.write(b"1000\r\n" + b"e" * 4096 + b"\r\n")
                        self.wfile.flush()
                        time.sleep(0.05)
                    return
                self.reply(200, item[3])
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def reply(self, code, data):
            self.send_response(code)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

        def __init__(self, sock):
            self.address_family = sock.family
            super().__init__(sock.getsockname()[:2], Handler, bind_and_activate=False)
            self.socket.close()
            self.socket = ctx.wrap_socket(sock, server_side=True)

        def handle_error(self, request, client_address):
            pass

    for sock in sockets:
        sock.setblocking(True)
        threading.Thread(target=Server(sock).serve_forever, daemon=True).start()


# --- Listening sockets --------------------------------------------------------------------------

def bind_loopback(port=0):
    """Listening sockets on 127.0.0.1 and ::1 sharing one port (see loopback.bind), non-blocking."""
    chosen, socks = loopback.bind(port)
    for s in socks:
        s.setblocking(False)
    return chosen, socks


# --- The service --------------------------------------------------------------------------------

class Connection:
    def __init__(self, service, ws, number):
        self.service = service
        self.ws = ws
        self.number = number
        self.token = 0
        self.stalled = False
        self.held = []
        self.requests = {}  # our tokens awaiting a reply: token -> (method or None, echo expected)
        self.counts = {}
        self.last_accounts = None  # of the last Logon, for OnLogonComplete
        self.last_game_account = {}  # of the last CreateSession, for OnSessionCreated
        self.ciid = service.scenario.get("ciid", "C1")  # the last Connect reply's, for client ids

    def next_token(self):
        t = self.token
        self.token = (self.token + 1) & 0xFFFFFFFF
        return t


class RpcService:
    def __init__(self, args, schema, scenario, record, content):
        self.args = args
        self.schema = schema
        self.scenario = scenario
        self.record = record
        self.content = content
        self.content_port = 0
        self.show = args.show_secrets or scenario.get("show_secrets", False)
        self.counts = {}
        self.connections = 0
        self.ended = 0
        self.done = asyncio.Event()
        self.started = int(time.time())
        self.servers = []
        self.ctx = None
        self.tasks = set()
        self.connect = schema.method("ConnectionService.Connect")

    # Rules
    def matching(self, event, conn_number, conn_counts):
        """The rules for this occurrence of an event: a Method, "open" or "handshake"."""
        self.counts[event] = self.counts.get(event, 0) + 1
        conn_counts[event] = conn_counts.get(event, 0) + 1
        found = []
        for rule in self.scenario.get("rules", []):
            if rule.get("_method", rule["when"]) != event:
                continue
            if "connection" in rule and rule["connection"] != conn_number:
                continue
            count = conn_counts[event] if "connection" in rule else self.counts[event]
            if rule["_nth"] is None or count in rule["_nth"]:
                found.append(rule)
        return found

    def end_connection(self):
        self.ended += 1
        if self.ended >= self.args.connections:
            self.done.set()

    # Listening
    async def listen(self, socks):
        service = self

        class Protocol(websockets.WebSocketServerProtocol):
            async def process_request(self, path, headers):
                service.connections += 1
                self.number = service.connections
                self.wrong_accept = False
                offered = [p.strip() for v in headers.get_all("Sec-WebSocket-Protocol") for p in v.split(",")]
                answer = 101
                for rule in service.matching("handshake", self.number, {}):
                    answer = rule.get("status", answer)
                    self.wrong_accept = self.wrong_accept or rule.get("accept") == "wrong"
                if SUBPROTOCOL not in offered:
                    answer = 400
                service.record.write("handshake", conn=self.number, path=path, protocols=", ".join(offered),
                                     answer=answer, accept="wrong" if self.wrong_accept else "right")
                if answer != 101:
                    service.end_connection()
                    return http.HTTPStatus(answer), [("Connection", "close")], b"refused\n"
                return None

            def write_http_response(self, status, headers, body=None):
                if status == http.HTTPStatus.SWITCHING_PROTOCOLS and getattr(self, "wrong_accept", False):
                    del headers["Sec-WebSocket-Accept"]
                    headers["Sec-WebSocket-Accept"] = "d3JvbmcgYWNjZXB0IHZhbHVlIQ=="
                super().write_http_response(status, headers, body)

        for sock in socks:
            server = await websockets.serve(self.handler, sock=sock, ssl=self.ctx, create_protocol=Protocol,
                                            subprotocols=[SUBPROTOCOL], max_size=MAX_MESSAGE, ping_interval=None,
                                            compression=None, close_timeout=1, max_queue=256)
            self.servers.append(server)

    async def stop_listening(self, ms):
        for server in self.servers:
            server.server.close()  # the listening socket only; open connections stay
        self.servers = []
        self.record.write("action", conn=None, action={"stop_listening_ms": ms})
        await asyncio.sleep(ms / 1000)
        _, socks = bind_loopback(self.args.port_in_use)
        await self.listen(socks)
        self.record.write("action", conn=None, action={"resume_listening": True})

    # One connection
    async def handler(self, ws, path):
        conn = Connection(self, ws, ws.number)
        self.record.write("open", conn=conn.number, subprotocol=ws.subprotocol)
        for rule in self.matching("open", conn.number, conn.counts):
            self.schedule(conn, rule.get("then", []))
        try:
            async for message in ws:
                if isinstance(message, str):
                    self.record.write("malformed", conn=conn.number, dir="in", problem="text message",
                                      hex=message.encode()[:256].hex())
                    continue
                try:
                    await self.on_message(conn, message)
                except Exception as e:  # a fault of this service: visible in the record, the run goes on
                    traceback.print_exc()
                    self.record.write("error", conn=conn.number, error=repr(e))
        except websockets.ConnectionClosed:
            pass
        self.record.write("closed", conn=conn.number, code=ws.close_code)
        self.end_connection()

    def frame_record(self, conn, direction, header, payload, method=None, **extra):
        svc = self.schema.services.get(header.service_hash) if header.HasField("service_hash") else None
        if method is None and svc is not None:
            method = svc.methods.get(header.method_id)
        fields = [f.name for f, _ in header.ListFields()]
        rec = dict(conn=conn.number, dir=direction,
                   kind="response" if header.service_id == RESPONSE_SERVICE_ID else "request",
                   service_hash="0x%08x" % header.service_hash if header.HasField("service_hash") else None,
                   service=method.service.full if method else (svc.full if svc else None),
                   name=method.short if method else None,
                   method_id=header.method_id if header.HasField("method_id") else None,
                   token=header.token if header.HasField("token") else None,
                   client_id=header.client_id if header.HasField("client_id") else None,
                   header_fields=fields,
                   timeout=header.timeout if header.HasField("timeout") else None,
                   status=header.status if header.HasField("status") else None,
                   error_reason=header.error_reason if header.HasField("error_reason") else None,
                   body_size=len(payload))
        rec.update(extra)
        self.record.write("frame", **rec)

    async def on_message(self, conn, data):
        header, body, problem = decode_frame(self.schema, data)
        if problem:
            self.record.write("malformed", conn=conn.number, dir="in", problem=problem, hex=data[:256].hex())
            return
        if header.service_id == RESPONSE_SERVICE_ID:
            return self.on_response(conn, header, body)
        svc = self.schema.services.get(header.service_hash)
        method = svc.methods.get(header.method_id) if svc else None
        decoded, error = self.schema.decode(method.input, body, self.show) if method else (None, None)
        self.frame_record(conn, "in", header, body, method, body=decoded, body_error=error)
        if method is None:
            await self.send_reply(conn, header, None, {"status": 3010 if svc is None else 13})
            return
        request = self.schema.new(method.input)
        if error is None:
            request.ParseFromString(body)
        rules = self.matching(method, conn.number, conn.counts)
        chosen = next((r for r in rules if "reply" in r), None)
        reply, pushes = self.default_reply(conn, method, request)
        if chosen is not None:
            reply = chosen["reply"]
            if not chosen.get("default_pushes"):
                pushes = []
        if reply is not None and reply != "none":
            await self.send_reply(conn, header, method, reply, request)
        self.schedule(conn, pushes)
        for rule in rules:
            self.schedule(conn, rule.get("then", []))

    def on_response(self, conn, header, body):
        method, echo = conn.requests.pop(header.token, (None, None))
        decoded, error = (None, None)
        if method is not None and not method.one_way:
            decoded, error = self.schema.decode(method.output, body, self.show)
        self.frame_record(conn, "in", header, body, method, body=decoded, body_error=error)
        if echo is not None:
            ok = header.status == 0 and error is None and decoded == echo
            self.record.write("echo_reply", conn=conn.number, token=header.token, ok=ok, status=header.status)

    # Defaults
    def accounts(self, request):
        accounts = self.scenario.get("accounts")
        if accounts is None:
            accounts = [{"id": 1001, "title_id": request.title_id, "region": self.scenario.get("region", 1)}]
        return accounts

    def default_body(self, conn, method, request=None):
        """The default body of a reply or push as a fields object (None: empty)."""
        s = self.scenario
        name = method.short
        if name == "ConnectionService.Connect":
            body = {"server_id": {"label": 1, "epoch": self.started}, "server_time": int(time.time() * 1e6),
                    "ciid": s.get("ciid", "C1"), "connected_region": s.get("region", 1)}
            if self.content.items:
                body["binary_content_handle_array"] = self.schema.to_dict(
                    self.content.handles(self.schema, self.content_port), True)
            return body
        if name == "AuthenticationService.GenerateAuthToken":
            return {"auth_token": s.get("auth_token", "T2")}
        if name == "AuthenticationListener.OnLogonComplete":
            accounts = conn.last_accounts
            if accounts is None:
                accounts = self.accounts(self.schema.new(self.schema.method("AuthenticationService.Logon").input))
            return {"error_code": 0, "record": {"game_account": accounts}}
        if name in ("SessionService.CreateSession", "SessionListener.OnSessionCreated"):
            session = {"account_id": 1, "instance_id": "S1", "region": s.get("region", 1)}
            session["game_account"] = conn.last_game_account
            return {"session_id": session} if name.startswith("SessionService") else {"status": 0, "session_id": session}
        return None

    def default_reply(self, conn, method, request):
        delay = self.scenario.get("push_delay_ms", 20)
        name = method.short
        if method.one_way:
            return None, []
        if name == "AuthenticationService.Logon":
            conn.last_accounts = self.accounts(request)
            return {"status": 0}, [{"push": "AuthenticationListener.OnLogonComplete", "delay_ms": delay,
                                    "_method": self.schema.method("AuthenticationListener.OnLogonComplete")}]
        if name == "SessionService.CreateSession":
            conn.last_game_account = self.schema.to_dict(request.game_account, True)
            return {"status": 0}, [{"push": "SessionListener.OnSessionCreated", "delay_ms": delay,
                                    "_method": self.schema.method("SessionListener.OnSessionCreated")}]
        return {"status": 0}, []

    def body_bytes(self, conn, method, spec, type_name):
        """The bytes of a BODY of the scenario (None: no bytes) as a message of the named type."""
        if spec is None:
            return b""
        if spec == "undecodable":
            return UNDECODABLE
        if isinstance(spec, dict) and set(spec) == {"hex"}:
            return bytes.fromhex(spec["hex"])
        if spec == "default":
            spec = self.default_body(conn, method) if method else None
            if spec is None:
                return b""
        return self.schema.fill(self.schema.new(type_name), spec).SerializePartialToString()

    # Sending
    async def send(self, conn, header, body, method=None):
        if conn.stalled:
            return
        decoded, error = None, None
        if method is not None:
            response = header.service_id == RESPONSE_SERVICE_ID
            type_name = method.output if response else method.input
            if not (response and (method.one_way or header.status != 0) and not body):
                decoded, error = self.schema.decode(type_name, body, self.show)
            if response and method is self.connect and decoded and "ciid" in decoded:
                conn.ciid = decoded["ciid"]
        self.frame_record(conn, "out", header, body, method, body=decoded, body_error=error)
        await self.send_raw(conn, encode_frame(header, body))

    async def send_raw(self, conn, data):
        """True when the message was handed to the connection; False once it has ended."""
        try:
            await conn.ws.send(data)
            return True
        except websockets.ConnectionClosed:
            return False

    async def send_reply(self, conn, request_header, method, reply, request=None):
        status = reply.get("status", 0)
        reply_type = method.output if method and not method.one_way else "hyv.protocol.NoData"
        body = self.body_bytes(conn, method, reply.get("body", "default" if status == 0 else None), reply_type)
        token = reply.get("token", request_header.token)
        if token == "unknown":
            token = (request_header.token + 0x10000000) & 0xFFFFFFFF
        header = self.schema.header(service_id=RESPONSE_SERVICE_ID, token=token, status=status,
                                    error_reason=reply.get("reason"),
                                    client_id=request_header.client_id if request_header.HasField("client_id") else None)
        self.schema.fill(header, reply.get("header", {}))

        async def go():
            if reply.get("delay_ms"):
                await asyncio.sleep(reply["delay_ms"] / 1000)
            if reply.get("after_next"):
                conn.held.append((header, body, method))
                return
            for _ in range(2 if reply.get("twice") else 1):
                await self.send(conn, header, body, method)
            held, conn.held = conn.held, []
            for h, b, m in held:
                await self.send(conn, h, b, m)

        if reply.get("delay_ms"):
            self.spawn(go())
        else:
            await go()

    def spawn(self, coroutine):
        async def guarded():
            try:
                await coroutine
            except Exception as e:  # a fault of this service or of a scenario value: recorded, the run goes on
                traceback.print_exc()
                self.record.write("error", conn=None, error=repr(e))

        task = asyncio.ensure_future(guarded())
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    def schedule(self, conn, actions):
        for action in actions:
            self.spawn(self.run_action(conn, action))

    async def request(self, conn, method, body, token=None, hash_=None, method_id=None, client_id=DEFAULT,
                      echo=None, extra=None):
        """Sends a request of the service's own; client_id DEFAULT is the ciid for services that use
        client ids, None or "" none."""
        token = conn.next_token() if token is None else token
        svc = method.service if method else None
        if client_id is DEFAULT:
            client_id = conn.ciid if svc is not None and svc.use_client_id else None
        header = self.schema.header(service_id=0, method_id=method.id if method else method_id, token=token,
                                    service_hash=svc.hash if svc else hash_, client_id=client_id or None)
        self.schema.fill(header, extra or {})
        if method is None or not method.one_way:
            conn.requests[token] = (method, echo)
        await self.send(conn, header, body, method)

    async def run_action(self, conn, a):
        if a.get("delay_ms"):
            await asyncio.sleep(a["delay_ms"] / 1000)
        if conn.stalled and "stop_listening_ms" not in a:
            return
        if "count" in a:
            await self.burst(conn, a)
        elif "push" in a or isinstance(a.get("request"), str):
            m = a["_method"]
            body = self.body_bytes(conn, m, a.get("body", "default"), m.input)
            await self.request(conn, m, body, token=a.get("token"), client_id=a.get("client_id", DEFAULT),
                               extra=a.get("header"))
        elif "request" in a:
            m, h, method_id = self.named_request(a["request"])
            body = self.body_bytes(conn, m, a.get("body"), m.input if m else "hyv.protocol.NoData")
            await self.request(conn, m, body, token=a.get("token"), hash_=h, method_id=method_id,
                               extra=a.get("header"))
        elif "echo" in a:
            m = self.schema.method("ConnectionService.Echo")
            req = self.schema.fill(self.schema.new(m.input), a["echo"])
            expect = {"time": req.time, "payload": bytes_value(req.payload)}
            await self.request(conn, m, req.SerializePartialToString(), token=a.get("token"), echo=expect)
        elif "force_disconnect" in a:
            m = self.schema.method("ConnectionService.ForceDisconnect")
            body = self.schema.fill(self.schema.new(m.input), a["force_disconnect"]).SerializePartialToString()
            await self.request(conn, m, body, token=a.get("token"))
        elif "malformed" in a or "raw_hex" in a:
            data = bytes.fromhex(a["raw_hex"]) if "raw_hex" in a else self.malformed(conn, a["malformed"])
            self.record.write("malformed", conn=conn.number, dir="out", problem=a.get("malformed", "raw"), hex=data.hex())
            await self.send_raw(conn, data)
        elif "close" in a:
            self.record.write("action", conn=conn.number, action={"close": a["close"]})
            await conn.ws.close(code=int(a["close"]))
        elif "reset" in a:
            self.record.write("action", conn=conn.number, action={"reset": True})
            transport = conn.ws.transport
            sock = transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            transport.abort()
        elif "stall" in a:
            self.record.write("action", conn=conn.number, action={"stall": True})
            conn.stalled = True
        elif "stop_listening_ms" in a:
            await self.stop_listening(a["stop_listening_ms"])

    def named_request(self, r):
        """(method or None, service hash, method id) of a request action's {"service_hash", "method_id"}."""
        h = int(r["service_hash"], 0) if isinstance(r["service_hash"], str) else r["service_hash"]
        svc = self.schema.services.get(h)
        return (svc.methods.get(r.get("method_id", 0)) if svc else None), h, r.get("method_id", 0)

    async def burst(self, conn, a):
        """"count" copies of a push or request, each under the connection's next token, sent as fast as
        the connection takes them; one "burst" record for all (the replies are recorded as usual)."""
        if "push" in a or isinstance(a.get("request"), str):
            m = a["_method"]
            h, method_id = m.service.hash, m.id
            body = self.body_bytes(conn, m, a.get("body", "default" if "push" in a else None), m.input)
        else:
            m, h, method_id = self.named_request(a["request"])
            body = self.body_bytes(conn, m, a.get("body"), m.input if m else "hyv.protocol.NoData")
        client_id = a.get("client_id", DEFAULT)
        if client_id is DEFAULT:
            client_id = conn.ciid if m is not None and m.service.use_client_id else None
        header = self.schema.header(service_id=0, method_id=method_id, token=0, service_hash=h,
                                    client_id=client_id or None)
        self.schema.fill(header, a.get("header") or {})
        sent = 0
        started = time.time()
        while sent < a["count"] and not conn.stalled and not conn.ws.closed:
            header.token = conn.next_token()
            if m is None or not m.one_way:
                conn.requests[header.token] = (m, None)
            if not await self.send_raw(conn, encode_frame(header, body)):
                break  # a message that never went out is not counted as sent
            sent += 1
        self.record.write("burst", conn=conn.number, name=m.short if m else None, service_hash="0x%08x" % h,
                          method_id=method_id, count=a["count"], sent=sent, body_size=len(body),
                          seconds=round(time.time() - started, 3))

    def malformed(self, conn, kind):
        if kind == "empty":
            return b""
        if kind == "one-byte":
            return b"\x00"
        if kind == "length-past-end":
            return b"\x00\x10\x08\x00"
        if kind == "bad-header":
            return struct.pack(">H", len(UNDECODABLE)) + UNDECODABLE
        # "no-token": a push to the authentication listener whose header has no token
        m = self.schema.method("AuthenticationListener.OnLogonComplete")
        return encode_frame(self.schema.header(service_id=0, method_id=m.id, service_hash=m.service.hash), b"")


def make_pki(args):
    """(chain, key, root or None, folder to remove or None)."""
    if args.chain:
        return args.chain, args.key, None, None
    folder, made = args.pki, None
    if folder is None:
        folder = made = tempfile.mkdtemp(prefix="kst-rpc-pki-")
        subprocess.run([sys.executable, os.path.join(HERE, "pki.py"), folder], check=True, stdout=subprocess.DEVNULL)
    return (os.path.join(folder, args.leaf + "-chain.pem"), os.path.join(folder, args.leaf + ".key"),
            os.path.join(folder, "root.pem"), made)


async def serve(args, schema, scenario, content, record):
    chain, key, root, made = make_pki(args)
    try:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(chain, key)
        service = RpcService(args, schema, scenario, record, content)
        service.ctx = ctx
        port, socks = bind_loopback()
        args.port_in_use = port
        if content.items:
            service.content_port, content_socks = bind_loopback()
            start_content_server(content, record, ctx, content_socks, args.lifetime)
        await service.listen(socks)
        print(port, flush=True)
        record.write("listening", port=port, content_port=service.content_port or None,
                     root=root if made else None)
        terminated = []
        asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, lambda: (terminated.append(1), service.done.set()))
        try:
            await asyncio.wait_for(service.done.wait(), args.lifetime)
            reason = "terminated" if terminated else "connections"
        except asyncio.TimeoutError:
            reason = "lifetime"
        record.write("exit", reason=reason)
    finally:
        if made:
            shutil.rmtree(made, ignore_errors=True)


def default_python_dir():
    return os.environ.get("HYV_PROTO_PYTHON_DIR") or os.path.join(HERE, "..", "..", "build", "python")


def main():
    p = argparse.ArgumentParser(description="Scripted RPC test service (see the module text).")
    p.add_argument("--python-dir", default=None)
    p.add_argument("--pki")
    p.add_argument("--leaf", default="localhost")
    p.add_argument("--chain")
    p.add_argument("--key")
    p.add_argument("--scenario")
    p.add_argument("--record")
    p.add_argument("--connections", type=int, default=1)
    p.add_argument("--lifetime", type=float, default=60)
    p.add_argument("--show-secrets", action="store_true")
    args = p.parse_args()
    if bool(args.chain) != bool(args.key):
        p.error("--chain and --key go together")
    schema = Schema(os.path.abspath(args.python_dir or default_python_dir()))
    try:
        scenario = load_scenario(args.scenario, schema)
        content = Content(schema, scenario.get("metering", []))
    except (ScenarioError, TypeError, ValueError, AttributeError) as e:
        print("rpc_service.py: bad scenario: %s" % e, file=sys.stderr)
        return 2
    record = Record(args.record)
    asyncio.run(serve(args, schema, scenario, content, record))
    sys.stdout.flush()
    os._exit(0)  # the content server's threads may still hold a never-ending body


if __name__ == "__main__":
    sys.exit(main())
