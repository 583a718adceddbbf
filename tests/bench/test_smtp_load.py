"""The MTA benchmark's SMTP load generator (bench_smtp_load) against a small SMTP peer on
loopback that records what it received: the message arrives whole and unstuffed, every
final reply is counted under its code, and the load goes on after refusals, on new
connections or on one connection with RSET."""
import json
import os
import socketserver
import subprocess
import threading

import pytest

LOAD = os.environ.get("ZV_SMTP_LOAD")
# Lines that begin with a dot must be doubled on the wire and arrive as they were.
MESSAGE = b"From: a@example.org\nSubject: t\n\n.leading dot\n..two dots\nbody\n"


class Peer(socketserver.ThreadingTCPServer):
    """Answers 250 to everything but: RCPT to refused@ (550), end of data of a message
    whose body holds REJECT (554) or DEFER (451). Records the messages and commands."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lock = threading.Lock()
        self.messages = []
        self.commands = []
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        peer = self.server
        self.wfile.write(b"220 peer ESMTP\r\n")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            verb = line[:4].upper()
            with peer.lock:
                peer.commands.append(verb.decode())
            if verb == b"EHLO":
                self.wfile.write(b"250-peer\r\n250 8BITMIME\r\n")
            elif verb == b"RCPT" and b"refused@" in line:
                self.wfile.write(b"550 5.1.1 no such user\r\n")
            elif verb == b"DATA":
                self.wfile.write(b"354 go ahead\r\n")
                lines = []
                while (l := self.rfile.readline()) not in (b".\r\n", b""):
                    lines.append(l[1:] if l.startswith(b".") else l)
                data = b"".join(lines)
                with peer.lock:
                    peer.messages.append(data)
                if b"REJECT" in data:
                    self.wfile.write(b"554 5.7.1 rejected\r\n")
                elif b"DEFER" in data:
                    self.wfile.write(b"451 4.7.1 try later\r\n")
                else:
                    self.wfile.write(b"250 2.0.0 queued\r\n")
            elif verb == b"QUIT":
                self.wfile.write(b"221 bye\r\n")
                return
            else:
                self.wfile.write(b"250 ok\r\n")


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.close()


def run_load(peer, tmp_path, body, rcpt="bob@example.test", *extra):
    path = tmp_path / "m.eml"
    path.write_bytes(MESSAGE + body)
    done = subprocess.run([LOAD, "--port", str(peer.server_address[1]), "--message", str(path), "--rcpt", rcpt,
                           *extra], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(not LOAD, reason="ZV_SMTP_LOAD not set")
@pytest.mark.parametrize("body, rcpt, args, code, connections", [
    (b"clean\n", "bob@example.test", ["--concurrency", "4", "--count", "20"], "250", 20),
    (b"REJECT\n", "bob@example.test", ["--concurrency", "4", "--count", "20"], "554", 20),
    (b"DEFER\n", "bob@example.test", ["--concurrency", "2", "--count", "10", "--reuse"], "451", 2),
    (b"clean\n", "refused@example.test", ["--concurrency", "2", "--count", "10", "--reuse"], "RCPT 550", 2),
])
def test_counts_every_reply_and_goes_on(peer, tmp_path, body, rcpt, args, code, connections):
    r = run_load(peer, tmp_path, body, rcpt, *args)
    count = int(args[args.index("--count") + 1])
    assert r["replies"] == {code: count}
    assert (r["messages"], r["errors"], r["connections"]) == (count, 0, connections)
    assert 0 < r["p50_ms"] <= r["p99_ms"] <= r["max_ms"]
    if rcpt.startswith("refused"):
        assert peer.messages == []
    else:
        assert peer.messages == [(MESSAGE + body).replace(b"\n", b"\r\n")] * count
    if "--reuse" in args:
        # every refused transaction is cleared with RSET before the next MAIL
        assert peer.commands.count("RSET") == count
        assert peer.commands.count("MAIL") == count
