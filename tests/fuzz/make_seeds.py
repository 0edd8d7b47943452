"""Writes the seed corpus of each fuzz target, taken from the unit tests'
fixtures (good inputs and the hostile ones the tests keep), into
OUT/<target>/. Usage: python3 tests/fuzz/make_seeds.py OUT"""

import hashlib
import io
import json
import stat
import struct
import sys
import zipfile
from pathlib import Path

FFFD_CASES = [
    r'{"name":"a\ud800b"}', r'{"name":"\udc00\ud800"}', r'{"name":"\ud83d\ude00"}', r'{"name":"\\ud800"}',
    b'{"name":"a\xffb"}', b'{"name":"\xed\xa0\x80"}', r'{"name":"x\ud800',
]


def plist(id_="local.quorvel.Quorvel", build="42", version="1.42", extra=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
            f"  <key>CFBundleIdentifier</key><string>{id_}</string>\n"
            f"  <key>CFBundleVersion</key><string>{build}</string>\n"
            f"  <key>CFBundleShortVersionString</key><string>{version}</string>\n"
            f"{extra}</dict>\n</plist>\n")


def zip_bytes(entries):
    """entries: (name, data or None for a folder, link target or None, mode)."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, link, mode in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            if link is not None:
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, link)
            elif data is None:
                info.external_attr = (stat.S_IFDIR | mode) << 16
                z.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | mode) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, data)
    return out.getvalue()


def seeds():
    app = "Quorvel.app/Contents/"
    bundle = [("Quorvel.app/", None, None, 0o755), (app, None, None, 0o755), (app + "bin/", None, None, 0o755),
              (app + "Info.plist", plist().encode(), None, 0o644),
              (app + "bin/quorvel", b"#!/bin/sh\necho 1.42\n", None, 0o755),
              (app + "bin/link", None, "quorvel", 0)]
    yield "fuzz_unpack_zip", {
        "bundle": zip_bytes(bundle),
        "dotdot": zip_bytes([("../escape.txt", b"x", None, 0o644)]),
        "absolute": zip_bytes([("/tmp/escape.txt", b"x", None, 0o644)]),
        "dangerous-link": zip_bytes([("a/", None, None, 0o755), ("a/out", None, "../../etc", 0),
                                     ("a/out/passwd", b"x", None, 0o644)]),
        "setuid": zip_bytes([("s", b"x", None, 0o4755)]),
        "bad_header": b"PK\x03\x04" + b"\x00" * 26,
        "empty": zip_bytes([]),
    }

    good = {"build": 42, "version": "1.42", "notes": "Notes 42", "url": "https://updates.test/q.zip",
            "signature": "AAAA", "sha256": "00" * 32}
    yield "fuzz_feed", {
        "good": json.dumps(good), "text-build": json.dumps({**good, "build": "42"}),
        "relative-url": json.dumps({**good, "url": "../q.zip?x#y"}),
        "http-url": json.dumps({**good, "url": "http://updates.test/q.zip"}),
        "older": json.dumps({"build": 41, "url": "https://updates.test/q.zip", "signature": "AAAA"}),
        "wrong-types": json.dumps({"build": [1], "version": 3, "url": None, "signature": {}}),
        "huge-build": '{"build": 1e300, "notes": "' + "\u2028<b>\\u0000</b>" * 4 + '"}',
        "not-object": "[1,2]",
    }
    yield "fuzz_info_plist", {
        "bundle": plist(),
        "update": plist(extra="  <key>QVUpdateURL</key><string>https://updates.test/appcast.json</string>\n"
                              "  <key>QVUpdatePublicKey</key><string>AAAA</string>\n"
                              "  <key>N</key><integer>-9223372036854775808</integer><key>R</key><real>1.5</real>\n"
                              "  <key>A</key><array><true/><false/><date>2020-01-01T00:00:00Z</date>"
                              "<data>AAAA</data><dict/></array>\n"),
        "text-build": plist(build="+7"),
        "binary": b"bplist00\xd1\x01\x02Q1Q2\x08\x0b\x0d\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00"
                  b"\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0f",
        "array-top": '<?xml version="1.0"?><plist version="1.0"><array/></plist>',
        "entities": '<?xml version="1.0"?><!DOCTYPE p [<!ENTITY a "aaaa">]><plist><dict>'
                    '<key>&a;</key><string>&a;&a;</string></dict></plist>',
    }
    yield "fuzz_server_config", {str(i): text for i, text in enumerate([
        '{"port": 8123}', '{"port": 8123.0}', '{"port": 8.123e3}', '{"port": -5}', '{"port": "8123"}',
        '{"port": 18446744073709551615}', '{"port": 1e300}', '[8123]', '{port: 8123}',
        '{"port": 8123, "name": "x"}'])}
    header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    listen = "   0: {}:1FBB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 4242 1 " \
             "0000000000000000 100 0 0 10 0\n"
    # The first two bytes are the port (0x1FBB: 8123), the third picks the
    # reader (0: the table's text, 1: the sock_diag answer), the rest its input.
    def diag(family, address, port, uid, state=10, kind=20):
        if kind != 20:
            return struct.pack("=IHHII", 20, kind, 0, 0, 0) + b"\0" * 4
        body = bytes([family, state, 0, 0]) + struct.pack(">HH", port, 0) + address.ljust(32, b"\0")
        body += b"\0" * 12 + struct.pack("=IIIII", 0, 0, 0, uid, 4242)
        return struct.pack("=IHHII", 16 + len(body), kind, 2, 1, 0) + body
    done = diag(0, b"", 0, 0, kind=3)
    yield "fuzz_socket_table", {
        "tcp": b"\x1f\xbb\0" + (header + listen.format("0100007F") + listen.format("00000000")).encode(),
        "tcp6": b"\x1f\xbb\0" + (header + listen.format("0" * 32)
                                   + listen.format("0000000000000000FFFF00000100007F")).encode(),
        "cut": b"\x1f\xbb\0" + listen.format("0100007F")[:40].encode(),
        "diag": b"\x1f\xbb\1" + diag(2, bytes([127, 0, 0, 1]), 8123, 1001) + diag(10, b"", 8123, 0) + done,
        "diag-error": b"\x1f\xbb\1" + diag(0, b"", 0, 0, kind=2) + done,
    }
    yield "fuzz_defaults", {
        "route": json.dumps({"lastRoute": "#/videos", "QuorvelMain": {"width": 1000, "height": 700,
                                                                      "maximized": False}}),
        "not-json": "{not json", "array": "[1,2]", "text": '"text"',
        "escapes": '{"lastRoute": "#/\\ud83d\\ude00\\u0000", "appIcon": "<svg/>"}',
    }
    files = {}
    content = {"Contents/Info.plist": b"<plist/>", "Contents/bin/quorvel": b"#!/bin/sh\n"}
    for folder in ("Contents", "Contents/bin"):
        files[folder] = {"type": "dir", "mode": "0755"}
    for name, data in content.items():
        files[name] = {"type": "file", "mode": "0644", "sha256": hashlib.sha256(data).hexdigest()}
    files["Contents/bin/link"] = {"type": "link", "target": "quorvel"}
    yield "fuzz_seal_manifest", {
        "manifest": json.dumps({"files": files}, indent=1) + "\n",
        "removed": json.dumps({"files": {"Contents": files["Contents"]}}),
        "damaged": '{"files": [1]}', "empty": "",
    }
    call = {"type": "call", "id": 4, "name": "canUnlock", "args": {"vault": "vault"}}
    yield "fuzz_page_message", {
        **{f"fffd-{i}": text for i, text in enumerate(FFFD_CASES)},
        "can-unlock": json.dumps(call), "unlock": json.dumps({**call, "name": "unlock"}),
        "save-password": json.dumps({**call, "name": "savePassword", "args": {"vault": "v", "password": "p"}}),
        "forget": json.dumps({**call, "name": "forgetPassword", "args": {"vault": "a\u0000b"}}),
        "unknown": json.dumps({"type": "call", "id": "3", "name": "it's \"x\"\n"}),
        "save": json.dumps({"type": "save", "data": "aGk=", "name": "../a.txt"}),
        "theme": json.dumps({"type": "theme", "bar": {"r": 1}, "theme": "ferrow-light"}),
        "icon": json.dumps({"type": "appIcon", "svg": "<svg/>"}),
        "install": json.dumps({"type": "update-install"}),
    }
    yield "fuzz_url", {str(i): text for i, text in enumerate([
        "http://user:pw@127.0.0.1:7777/a/b?x=1#/c/login?new=1", "quorvel://record/extra?x#y", "quorvel:new-login",
        "http://[::1]:80/", "http://127.0.0.1:7777/p|q?s={x}^`#/search?q=a|b", "http://x:7a/", "http://[::1/",
        b"http://x/\xc3\xa9", "http://x/#\"", "blob:http://127.0.0.1:8123/6a1f", "../q.zip?x#y", "//host/p",
        "https://updates.test:443/a/./b/../c?from=41", b"a\xff\xed\xa0\x80b"])}
    yield "fuzz_safe_name", {str(i): text for i, text in enumerate([
        ".env", "", "   ", "/x", b"r\xc3\xa9sum\xc3\xa9.txt", "~x.txt", " ~/.ssh/id", "a~b", "a:b\t",
        "\u00a0x\u00a0"])}


def main():
    out = Path(sys.argv[1])
    for target, items in seeds():
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in items.items():
            (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode("utf-8", "surrogateescape"))


if __name__ == "__main__":
    main()
