"""Runs every row of vectors.txt (format at the top of that file) through protobuf's pure-Python
runtime and the Python modules that the build generates from the schema, so that an
implementation independent of the generated C++ confirms the wire format.

Usage: vectors.py <vectors.txt> <generated python folder>
Run with PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python (the default backend shares libprotobuf).
"""

import importlib
import os
import sys


def load_modules(root):
    """Imports every generated module, so that every schema file is in the default pool."""
    sys.path.insert(0, root)
    count = 0
    for folder, _, files in os.walk(os.path.join(root, "hyv")):
        for name in sorted(files):
            if name.endswith("_pb2.py"):
                rel = os.path.relpath(os.path.join(folder, name[:-3]), root)
                importlib.import_module(rel.replace(os.sep, "."))
                count += 1
    return count


def head(column):
    word, _, rest = column.partition(" ")
    return word, rest.strip()


def from_hex(text):
    return bytes.fromhex(text.replace(" ", ""))


def to_hex(data):
    return " ".join("%02X" % b for b in data)


class RowError(Exception):
    pass


def check(condition, what):
    if not condition:
        raise RowError(what)


def main():
    table, root = sys.argv[1], sys.argv[2]
    from google.protobuf.internal import api_implementation

    if api_implementation.Type() != "python":
        print("the pure-Python protobuf runtime is required (PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python)")
        return 2

    modules = load_modules(root)
    from google.protobuf import descriptor_pool, message, symbol_database, text_format

    pool = descriptor_pool.Default()
    symbols = symbol_database.Default()

    def new_message(name):
        try:
            return symbols.GetSymbol(name)()
        except KeyError:
            raise RowError("no message type %s in the pool" % name)

    def equal_ignoring_unknown(a, b):
        ca, cb = type(a)(), type(b)()
        ca.CopyFrom(a)
        cb.CopyFrom(b)
        ca.DiscardUnknownFields()
        cb.DiscardUnknownFields()
        return ca == cb

    def check_msg(columns):
        check(3 <= len(columns) <= 4, "a msg row needs a source and an expectation")
        msg = new_message(head(columns[0])[1])
        source_kind, source = head(columns[1])
        expect_kind, expect = head(columns[2])
        data = None
        if source_kind == "hex":
            data = from_hex(source)
        else:
            check(source_kind == "text", "source must be hex or text")
            text_format.Parse(source, msg)

        if expect_kind == "hex":
            want = from_hex(expect)
            if data is not None:
                msg.ParseFromString(data)
            check(msg.IsInitialized(), "not initialized: %s" % msg.FindInitializationErrors())
            got = msg.SerializeToString()
            check(got == want, "serialises to %s, expected %s" % (to_hex(got), to_hex(want)))
            back = type(msg)()
            back.ParseFromString(want)
            check(back == msg, "the expected bytes parse to another message")
        elif expect_kind == "fail":
            check(data is not None, "fail needs a hex source")
            try:
                msg.ParseFromString(data)
            except message.DecodeError:
                pass
            else:
                # The pure-Python parser leaves the required-field check to IsInitialized.
                check(not msg.IsInitialized(), "parses although it should not")
        elif expect_kind == "partial":
            if data is not None:
                msg.ParseFromString(data)
            check(not msg.IsInitialized(), "initialized although it should not be")
        else:
            raise RowError("expectation must be hex, fail or partial")

        if len(columns) == 4:
            text_kind, text = head(columns[3])
            check(text_kind == "text", "the fourth column is text")
            want = type(msg)()
            text_format.Parse(text, want)
            check(equal_ignoring_unknown(msg, want), "parsed {%s}, expected {%s}" % (
                text_format.MessageToString(msg, as_one_line=True),
                text_format.MessageToString(want, as_one_line=True)))

    finders = {
        "file": pool.FindFileByName,
        "message": pool.FindMessageTypeByName,
        "field": pool.FindFieldByName,
        "enum": pool.FindEnumTypeByName,
        "service": pool.FindServiceByName,
        "method": pool.FindMethodByName,
    }

    def check_opt(columns):
        check(len(columns) == 2, "an opt row is: opt <kind> <name> | hex <bytes>")
        kind, name = head(head(columns[0])[1])
        finder = finders.get(kind)
        check(finder is not None, "unknown descriptor kind %s" % kind)
        try:
            desc = finder(name)
        except KeyError:
            raise RowError("no %s %s in the pool" % (kind, name))
        hex_kind, hex_text = head(columns[1])
        check(hex_kind == "hex", "the second column is hex")
        got = desc.GetOptions().SerializeToString()
        want = from_hex(hex_text)
        check(got == want, "options serialise to %s, expected %s" % (to_hex(got), to_hex(want)))

    failures = 0
    rows = 0
    with open(table, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            rows += 1
            columns = [c.strip() for c in line.split(" | ")]
            what = head(columns[0])[0]
            try:
                if what == "msg":
                    check_msg(columns)
                elif what == "opt":
                    check_opt(columns)
                else:
                    raise RowError("a row starts with msg or opt")
            except Exception as e:  # one report per failing row, then go on
                failures += 1
                print("vectors.txt:%d: %s: %s\n    %s" % (number, type(e).__name__, e, line))
    print("%d modules, %d rows, %d failed" % (modules, rows, failures))
    return 1 if failures or rows == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
