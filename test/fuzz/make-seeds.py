#!/usr/bin/env python3
"""Writes the seed corpora under corpus/<target>/ from the cases the unit tests and the protocol
descriptions use. Run again after changing it; the files it writes are committed. Inputs that
once found a fault are kept beside them as corpus/<target>/regress-*, and this script leaves
those alone."""
import io
import json
import os
import struct
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- DNS ----
def dns_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_header(id_, flags, qd, an=0, ns=0, ar=0):
    return struct.pack(">HHHHHH", id_, flags, qd, an, ns, ar)


def question(name, qtype, qclass=1):
    return dns_name(name) + struct.pack(">HH", qtype, qclass)


def rr(name_wire, rtype, ttl, rdata, rclass=1):
    return name_wire + struct.pack(">HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def dns_seeds():
    queries = {
        "query-a": dns_header(0x1234, 0x0100, 1) + question("example.com.", 1),
        "query-aaaa": dns_header(7, 0x0100, 1) + question("Example.COM.", 28),
        "query-any": dns_header(8, 0x0100, 1) + question("api.example.org.", 255),
        "query-two": dns_header(9, 0x0100, 2) + question("a.example.", 1) + question("b.example.", 5),
        "query-escapes": dns_header(10, 0x0100, 1) + b"\x05a.b\\c\x03\x00\xff\x01\x00" + struct.pack(">HH", 1, 1),
        "query-edns": dns_header(11, 0x0100, 1, 0, 0, 1) + question("example.com.", 1)
        + rr(b"\0", 41, 0, b"", rclass=1232),
        "query-long": dns_header(12, 0x0100, 1) + question(".".join(["a" * 63] * 3) + "." + "b" * 61 + ".", 1),
    }
    for name, data in queries.items():
        put("dns_message", name, data)
    # Answers: a CNAME chain to two addresses, compression pointers back to the question, an OPT
    # record, an authority record, NXDOMAIN, a truncated answer and a pointer loop.
    q = question("www.example.com.", 1)
    ptr_q = b"\xc0\x0c"  # the question's name
    cname_rdata = b"\x03cdn" + b"\xc0\x10"  # cdn.example.com.
    cdn = b"\xc0\x21"  # where the CNAME's target starts (12 + len(q) + 12 = 0x21)
    answer = (dns_header(0x1234, 0x8180, 1, 3, 1, 1) + q
              + rr(ptr_q, 5, 300, cname_rdata)
              + rr(cdn, 1, 20, bytes([192, 0, 2, 1]))
              + rr(cdn, 1, 99999, bytes([192, 0, 2, 2]))
              + rr(b"\xc0\x10", 6, 60, dns_name("ns.example.com.") + dns_name("host.example.com.") + b"\0" * 20)
              + rr(b"\0", 41, 0x8000, b"", rclass=4096))
    answers = {
        "answer-cname-chain": answer,
        "answer-nxdomain": dns_header(3, 0x8183, 1) + question("missing.example.", 1),
        "answer-truncated": dns_header(4, 0x8380, 1) + question("big.example.", 1),
        "answer-pointer-loop": dns_header(5, 0x8180, 1, 1) + question("x.example.", 1) + rr(b"\xc0\x1c", 1, 5, b"\1\2\3\4"),
        "answer-aaaa": dns_header(6, 0x8180, 1, 1) + question("v6.example.", 28) + rr(ptr_q, 28, 30, b"\x20\x01" + b"\0" * 14),
    }
    for name, data in answers.items():
        put("dns_message", name, data)
    # The proxy targets: a two-byte length, the client's part, then the upstream's answer.
    def proxy_input(client, answer):
        return struct.pack(">H", len(client)) + client + answer
    www = dns_header(0x1234, 0x0100, 1) + q
    put("dns_proxy_udp", "cname-chain", proxy_input(www, answer))
    put("dns_proxy_udp", "nxdomain", proxy_input(queries["query-a"], answers["answer-nxdomain"]))
    put("dns_proxy_udp", "aaaa-forwarded", proxy_input(queries["query-aaaa"], b""))
    put("dns_proxy_udp", "no-answer", proxy_input(queries["query-two"], b""))
    put("dns_proxy_udp", "garbage", proxy_input(b"\x01\x02\x03", b""))
    tcp = lambda *msgs: b"".join(struct.pack(">H", len(m)) + m for m in msgs)
    put("dns_proxy_tcp", "two-queries", proxy_input(tcp(www, www), answer))
    put("dns_proxy_tcp", "refused-after", proxy_input(tcp(queries["query-any"], queries["query-a"]), answer))
    put("dns_proxy_tcp", "cut-frame", proxy_input(tcp(www)[:-3], answer))
    put("dns_proxy_tcp", "empty-frame", proxy_input(b"\0\0" + tcp(www), answer))
    return queries, answers


# ---- guest agent frames ----
def frame(mtype, payload, magic=b"VOFC", version=2):
    if isinstance(payload, str):
        payload = payload.encode()
    return magic + struct.pack(">HHI", version, mtype, len(payload)) + payload


def agent_seeds():
    put("agent_frame", "response-ok", frame(100, '{"ok":true}'))
    put("agent_frame", "response-refused", frame(100, '{"ok":false,"error":"mount failed"}'))
    put("agent_frame", "response-wait", frame(100, '{"ok":true,"exit_code":3}'))
    put("agent_frame", "response-empty", frame(100, ""))
    put("agent_frame", "two-frames", frame(100, '{"ok":true}') + frame(1, ""))
    put("agent_frame", "unknown-key", frame(100, '{"ok":true,"extra":1} '))
    put("agent_frame", "bad-version", frame(100, '{"ok":true}', version=1))
    put("agent_frame", "too-large", b"VOFC" + struct.pack(">HHI", 2, 100, 16 * 1024 * 1024 + 1))
    put("agent_frame", "cut-short", frame(100, '{"ok":true}')[:15])


# ---- tar ----
def tar_bytes(entries, fmt=tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for info, content in entries:
            t.addfile(info, io.BytesIO(content) if content is not None else None)
    return buf.getvalue()


def entry(name, kind=tarfile.REGTYPE, content=b"", linkname="", mode=0o644, pax=None, devmajor=0, devminor=0):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1700000000
    info.linkname = linkname
    info.devmajor, info.devminor = devmajor, devminor
    if pax:
        info.pax_headers = pax
    if kind == tarfile.REGTYPE:
        info.size = len(content)
        return info, content
    return info, None


def tar_seeds():
    layers = {
        "layer-basic": tar_bytes([
            entry("etc/", tarfile.DIRTYPE, mode=0o755),
            entry("etc/hostname", content=b"sandbox\n"),
            entry("bin/sh", tarfile.SYMTYPE, linkname="busybox"),
            entry("bin/busybox", content=b"\x7fELF" + b"\0" * 60, mode=0o755),
            entry("bin/ls", tarfile.LNKTYPE, linkname="bin/busybox"),
        ]),
        "layer-whiteouts": tar_bytes([
            entry("usr/", tarfile.DIRTYPE),
            entry("usr/.wh..wh..opq"),
            entry("usr/.wh.share"),
            entry(".wh.tmp"),
        ]),
        "layer-special": tar_bytes([
            entry("dev/null", tarfile.CHRTYPE, mode=0o666, devmajor=1, devminor=3),
            entry("dev/loop0", tarfile.BLKTYPE, mode=0o660, devmajor=7, devminor=0),
            entry("run/fifo", tarfile.FIFOTYPE),
        ]),
        "layer-pax": tar_bytes([
            entry("long/" + "n" * 150 + "/" + "m" * 120, content=b"x"),
            entry("xattr", content=b"y", pax={"SCHILY.xattr.user.test": "v", "mtime": "1700000000.5"}),
        ]),
        "layer-gnu": tar_bytes([entry("g" * 200, content=b"z"), entry("l", tarfile.SYMTYPE, linkname="t" * 180)],
                               fmt=tarfile.GNU_FORMAT),
        # Attempts to leave the root: dot-dot names, absolute and dot-dot symbolic links followed
        # by later entries, a hard link to a file beside the root, a whiteout through a link.
        "escape-dotdot": tar_bytes([entry("../canary", content=b"overwritten"),
                                    entry("a/../../outside/x", content=b"x")]),
        "escape-symlink-dir": tar_bytes([entry("up", tarfile.SYMTYPE, linkname="../outside"),
                                         entry("up/x", content=b"x"),
                                         entry("abs", tarfile.SYMTYPE, linkname="/../../outside"),
                                         entry("abs/y", content=b"y")]),
        "escape-hardlink": tar_bytes([entry("h", tarfile.LNKTYPE, linkname="../canary"),
                                      entry("up", tarfile.SYMTYPE, linkname=".."),
                                      entry("h2", tarfile.LNKTYPE, linkname="up/canary")]),
        "escape-whiteout": tar_bytes([entry("up", tarfile.SYMTYPE, linkname="../outside"),
                                      entry("up/.wh.x"), entry("up/.wh..wh..opq")]),
        "replace-dir-with-link": tar_bytes([entry("d/", tarfile.DIRTYPE), entry("d/f", content=b"1"),
                                            entry("d", tarfile.SYMTYPE, linkname="../outside"),
                                            entry("d/f", content=b"2")]),
    }
    for name, data in layers.items():
        put("tar_reader", name, data)
        put("layer_extract", name, data)
    # A size in base-256 far beyond the archive.
    huge = bytearray(tar_bytes([entry("huge", content=b"a")]))
    huge[124:136] = b"\x80" + b"\0" * 3 + b"\x7f" + b"\xff" * 7
    put("tar_reader", "huge-size", bytes(huge))
    put("layer_extract", "huge-size", bytes(huge))


# ---- registry documents ----
D1 = "sha256:" + "a" * 64
D2 = "sha256:" + "b" * 64
D3 = "sha256:" + "c" * 64


def registry_seeds():
    for name, header in {
        "bearer": 'Bearer realm="https://auth.example.com/token",service="registry.example.com",'
                  'scope="repository:library/busybox:pull"',
        "basic": 'Basic realm="Registry Realm"',
        "escaped": 'Bearer realm="https://a.example/t?x=\\"y\\"", service=reg , scope=',
        "scheme-only": "Bearer",
        "unquoted": "bearer realm=https://auth.example/token,service=svc",
    }.items():
        put("registry_challenge", name, header)
    manifest = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": D1, "size": 1470},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", "digest": D2, "size": 2479}],
    }
    index = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": [
            {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": D3, "size": 528,
             "platform": {"architecture": "arm64", "os": "linux", "variant": "v8"}},
            {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": D1, "size": 528,
             "platform": {"architecture": "amd64", "os": "linux"}},
        ],
    }
    docker = dict(manifest, mediaType="application/vnd.docker.distribution.manifest.v2+json", layers=None)
    put("registry_manifest", "oci-manifest", json.dumps(manifest))
    put("registry_manifest", "oci-index", json.dumps(index))
    put("registry_manifest", "docker-manifest-null-layers", json.dumps(docker))
    put("registry_manifest", "bad-digest", json.dumps(dict(manifest, config={"digest": "sha256:xyz"})))
    config = {
        "architecture": "amd64", "os": "linux",
        "config": {"Env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"],
                   "Entrypoint": None, "Cmd": ["sh"], "WorkingDir": "/", "User": "1000:1000"},
        "rootfs": {"type": "layers", "diff_ids": [D2, D3]},
    }
    put("registry_config", "config", json.dumps(config))
    put("registry_config", "config-bad-env", json.dumps({"config": {"Env": [1]}}))
    put("registry_config", "config-unicode", '{"os":"linux","config":{"User":"\\u00e9\\ud83d\\ude00"}}')


def runsc_seeds():
    # The first byte: how many descriptors come with the reply (low two bits).
    for name, (fds, reply) in {
        "success-result": (0, '{"success":true,"err":"","result":42}'),
        "success-only": (0, '{"success":true}'),
        "remote-error": (0, '{"success":false,"err":"sandbox said \\"no\\" {"} {"success":true,"result":7}'),
        "with-files": (2, '{"success":true,"result":{"files":[0,1]}}'),
        "array": (1, ' \n[1,2,{"a":"]"}]'),
        "not-json": (0, "hello"),
        "cut-short": (0, '{"success":true,"result":{"a":'),
        "bad-success": (0, '{"success":"yes"}'),
    }.items():
        put("runsc_reply", name, bytes([fds]) + reply.encode())


def pb_varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def pb_field(num, data):
    return pb_varint(num << 3 | 2) + pb_varint(len(data)) + data


def ttrpc_frame(stream, mtype, payload, flags=0):
    return struct.pack(">IIBB", len(payload), stream, mtype, flags) + payload


def ttrpc_seeds():
    status = pb_field(1, pb_varint(5 << 3 | 0)[:0] + b"\x08\x05" + pb_field(2, b"not found"))
    ok = pb_field(2, b"\x08\x01")
    put("ttrpc_frame", "ok", ttrpc_frame(1, 2, ok))
    put("ttrpc_frame", "three-calls", ttrpc_frame(1, 2, ok) + ttrpc_frame(3, 2, b"") + ttrpc_frame(5, 2, status))
    put("ttrpc_frame", "status-not-found", ttrpc_frame(1, 2, status))
    put("ttrpc_frame", "other-stream-first", ttrpc_frame(7, 2, ok) + ttrpc_frame(1, 1, b"x") + ttrpc_frame(1, 2, ok))
    put("ttrpc_frame", "too-large", struct.pack(">IIBB", 4 << 20 | 1, 1, 2, 0))
    put("ttrpc_frame", "bad-payload", ttrpc_frame(1, 2, b"\xff\xff\xff"))


def http_seeds():
    body = '{"image_url":"busybox"}'
    reqs = {
        "list-daemons": "GET /list_daemons HTTP/1.1\r\nHost: x\r\n\r\n",
        "keep-alive-two": "GET /list_oci_mounts HTTP/1.1\r\n\r\nGET /list_oci_mount_details?x=1 HTTP/1.1\r\nConnection: close\r\n\r\n",
        "post-length": "POST /oci_mount HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body),
        "post-chunked": "POST /oss_mount HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\n{\"a\":\r\n3\r\n\"b\"\r\n1\r\n}\r\n0\r\nTrailer: t\r\n\r\n",
        "expect-continue": "POST /cleanup_daemon HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
        "wrong-method": "post /oci_umount HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "not-found": "\r\n\r\nGET /nothing HTTP/1.1\r\nX: a\r\nX: b\r\n\r\n",
        "bad-line": "GET / HTTP/2\r\n\r\n",
        "bad-length": "POST /nydus_mount HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
    }
    for name, text in reqs.items():
        put("http_request", name, text)


def status_seeds():
    for name, text in {
        "exited": '{"Version":"v1","Pid":-1,"StartedAt":"2026-12-15T08:00:00.123456789Z",'
                  '"FinishedAt":"2026-12-15T08:00:01.5Z","ExitCode":137,"oom_killed":true,"Resources":null}',
        "resources": '{"Version":"v1","Pid":0,"StartedAt":"2026-12-15T08:00:00Z","FinishedAt":"","ExitCode":0,'
                     '"Resources":{"cpu_shares":512,"memory_limit_in_bytes":4294967296}}',
        "case-folded": '{"version":"v1","PID":42,"startedat":"1","FINISHEDAT":"2","exitcode":-3,'
                       '"OOM_Killed":true,"Extra":[1,2],"Resources":null}',
        "other-version": '{"Version":"v2"}',
        "pid-as-text": '{"Version":"v1","Pid":"1"}',
    }.items():
        put("sandbox_status", name, text)


def lease_seeds():
    for name, text in {
        "two": '{"items":["a","b"]}', "empty": '{"items":[]}', "null-items": '{"items":null}',
        "null": "null", "number": '{"items":[1]}', "escapes": '{"items":["cg-\\u0000","x\\"y"]}',
    }.items():
        put("lease_record", name, text)


if __name__ == "__main__":
    dns_seeds()
    agent_seeds()
    tar_seeds()
    registry_seeds()
    lease_seeds()
    runsc_seeds()
    ttrpc_seeds()
    http_seeds()
    status_seeds()
