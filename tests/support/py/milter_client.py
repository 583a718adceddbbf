"""A small client of the sendmail milter protocol (version 6) for tests: it plays the MTA's
side of one connection to a milter over a UNIX socket.

What it provides:
- `MilterClient(path)`: connects to the milter socket; `negotiate()` exchanges the
  options; then `connect()`, `helo()`, `mail()`, `rcpt()`, `data()`, `header()`, `eoh()`,
  `body()`, `eom()` send one stage each (macros for a stage are given with it and sent
  first, as sendmail does) and return the milter's `Reply`, or None for a stage the milter
  asked not to see or not to answer; `abort()` and `quit()` send the commands that have no
  reply; `close()` drops the connection (also mid-message).
- `Reply`: the final answer of a stage (`action` is "continue", "accept", "reject",
  "discard", "tempfail", "replycode" or "skip"; `text` the SMTP reply of a reply code),
  with the modifications that came before it at end of message: `body` (the replaced
  body, all chunks joined, or None), `header_changes` [(index, name, value)], and
  `modifications` [(command letter, raw data)] for every one of them in order.
- `send_message(...)`: one message through every stage until a stage gives a final reply;
  returns `(stage, reply)`.
- `open_session(path)`: a client that has negotiated and passed connect and HELO; by
  default as an MTA that waits for a reply to every stage (`MTA_PROTOCOL_REPLIED`), with
  `protocol=MTA_PROTOCOL` as one that lets the milter skip the replies it does not need
  (sendmail 8.14 and Postfix 2.6 on): the stages the milter asked not to answer then
  return None, and a final reply it gives early comes at a later stage.

Body chunks are at most 65535 bytes, as the MTA sends them. Every wait is bounded by the
timeout (a hang fails the test, it does not measure speed). Standard library only; one
client is used by one thread.
"""
import socket
import struct

HANG_LIMIT = 120

# Commands of the MTA.
SMFIC_ABORT = b"A"
SMFIC_BODY = b"B"
SMFIC_CONNECT = b"C"
SMFIC_MACRO = b"D"
SMFIC_BODYEOB = b"E"
SMFIC_HELO = b"H"
SMFIC_HEADER = b"L"
SMFIC_MAIL = b"M"
SMFIC_EOH = b"N"
SMFIC_OPTNEG = b"O"
SMFIC_QUIT = b"Q"
SMFIC_RCPT = b"R"
SMFIC_DATA = b"T"

# Replies of the milter: final ones end a stage, the others come before them.
FINAL_REPLIES = {
    b"c": "continue",
    b"a": "accept",
    b"r": "reject",
    b"d": "discard",
    b"t": "tempfail",
    b"y": "replycode",
    b"s": "skip",
}
SMFIR_PROGRESS = b"p"
SMFIR_REPLBODY = b"b"
SMFIR_CHGHEADER = b"m"
MODIFICATIONS = {b"+", b"-", b"2", b"b", b"e", b"h", b"i", b"m", b"q"}

# Protocol flags: stages the milter does not want, and stages it does not answer.
SMFIP_NOCONNECT = 0x1
SMFIP_NOHELO = 0x2
SMFIP_NOMAIL = 0x4
SMFIP_NORCPT = 0x8
SMFIP_NOBODY = 0x10
SMFIP_NOHDRS = 0x20
SMFIP_NOEOH = 0x40
SMFIP_NR_HDR = 0x80
SMFIP_NODATA = 0x200
SMFIP_NR_CONN = 0x1000
SMFIP_NR_HELO = 0x2000
SMFIP_NR_MAIL = 0x4000
SMFIP_NR_RCPT = 0x8000
SMFIP_NR_DATA = 0x10000
SMFIP_NR_EOH = 0x40000
SMFIP_NR_BODY = 0x80000

# What this MTA offers: every action, and every protocol step up to the no-reply flags
# (not the large-chunk sizes: bodies travel in chunks of 65535 bytes).
MTA_ACTIONS = 0x1FF
MTA_PROTOCOL = 0x1FFFFF
NO_REPLY_FLAGS = (SMFIP_NR_HDR | SMFIP_NR_CONN | SMFIP_NR_HELO | SMFIP_NR_MAIL | SMFIP_NR_RCPT | SMFIP_NR_DATA
                  | 0x20000 | SMFIP_NR_EOH | SMFIP_NR_BODY)  # 0x20000: no reply to unknown commands
SMFIP_SKIP = 0x400
# The same MTA without the no-reply flags and without SMFIP_SKIP, which came with them
# (milter protocol 6: sendmail 8.14, Postfix 2.6): every stage the milter sees is answered.
MTA_PROTOCOL_REPLIED = MTA_PROTOCOL & ~(NO_REPLY_FLAGS | SMFIP_SKIP)
CHUNK = 65535

STAGES = {  # stage -> (skip flag, no-reply flag)
    "connect": (SMFIP_NOCONNECT, SMFIP_NR_CONN),
    "helo": (SMFIP_NOHELO, SMFIP_NR_HELO),
    "mail": (SMFIP_NOMAIL, SMFIP_NR_MAIL),
    "rcpt": (SMFIP_NORCPT, SMFIP_NR_RCPT),
    "data": (SMFIP_NODATA, SMFIP_NR_DATA),
    "header": (SMFIP_NOHDRS, SMFIP_NR_HDR),
    "eoh": (SMFIP_NOEOH, SMFIP_NR_EOH),
    "body": (SMFIP_NOBODY, SMFIP_NR_BODY),
}


class ProtocolError(Exception):
    """The milter said something the protocol does not allow, or went away."""


class Reply:
    """The final reply of one stage and the modifications that preceded it."""

    def __init__(self, code, data, modifications):
        self.code = code
        self.action = FINAL_REPLIES[code]
        self.text = data.rstrip(b"\0").decode("utf-8", "replace") if code == b"y" else None
        self.modifications = modifications
        chunks = [d for c, d in modifications if c == SMFIR_REPLBODY]
        self.body = b"".join(chunks) if chunks else None
        self.header_changes = []
        for c, d in modifications:
            if c == SMFIR_CHGHEADER:
                index = struct.unpack(">I", d[:4])[0]
                name, value = d[4:].split(b"\0")[:2]
                self.header_changes.append((index, name.decode(), value.decode()))

    def __repr__(self):
        extra = f", text={self.text!r}" if self.text else ""
        return f"Reply({self.action}{extra}, {len(self.modifications)} modification(s))"


def _texts(*texts):
    return b"".join(t.encode() if isinstance(t, str) else t for t in texts)


def _z(text):
    return _texts(text, b"\0")


class MilterClient:
    """One milter connection, MTA side."""

    def __init__(self, path, timeout=HANG_LIMIT):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(path)
        except BaseException:
            self.sock.close()
            raise
        self.version = None
        self.actions = 0
        self.protocol = 0

    # ---- packets ----

    def _send(self, command, data=b""):
        self.sock.sendall(struct.pack(">I", len(data) + 1) + command + data)

    def _recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ProtocolError(f"milter closed the connection ({len(out)} of {n} bytes read)")
            out += chunk
        return out

    def _recv(self):
        length = struct.unpack(">I", self._recv_exact(4))[0]
        if length < 1:
            raise ProtocolError("empty packet")
        packet = self._recv_exact(length)
        return packet[:1], packet[1:]

    def _reply(self, allow_modifications=False):
        modifications = []
        while True:
            code, data = self._recv()
            if code in FINAL_REPLIES:
                return Reply(code, data, modifications)
            if code == SMFIR_PROGRESS:
                continue
            if code in MODIFICATIONS and allow_modifications:
                modifications.append((code, data))
                continue
            raise ProtocolError(f"unexpected reply {code!r} ({data[:80]!r})")

    def _macros(self, command, macros):
        if not macros:
            return
        data = b"".join(_z(name) + _z(value) for name, value in macros.items())
        self._send(SMFIC_MACRO, command + data)

    def _stage(self, stage, command, data, macros=None):
        """Sends a stage's macros and command; the reply, or None when the milter skips
        the stage or does not answer it."""
        skip, no_reply = STAGES[stage]
        self._macros(command, macros)
        if self.protocol & skip:
            return None
        self._send(command, data)
        if self.protocol & no_reply:
            return None
        return self._reply()

    # ---- stages ----

    def negotiate(self, version=6, actions=MTA_ACTIONS, protocol=MTA_PROTOCOL):
        """Option negotiation: returns (version, actions, protocol) of the milter."""
        self._send(SMFIC_OPTNEG, struct.pack(">III", version, actions, protocol))
        code, data = self._recv()
        if code != SMFIC_OPTNEG or len(data) < 12:
            raise ProtocolError(f"bad option negotiation reply {code!r} {data!r}")
        self.version, self.actions, self.protocol = struct.unpack(">III", data[:12])
        return self.version, self.actions, self.protocol

    def connect(self, hostname="client.example.net", address="192.0.2.1", port=25000, macros=None):
        """The connect stage for an IPv4 client (macros e.g. {"_": "relay [192.0.2.1]"})."""
        data = _z(hostname) + b"4" + struct.pack(">H", port) + _z(address)
        return self._stage("connect", SMFIC_CONNECT, data, macros)

    def helo(self, name="client.example.net", macros=None):
        return self._stage("helo", SMFIC_HELO, _z(name), macros)

    def mail(self, sender, *args, macros=None):
        """MAIL: sender as the MTA gives it ("<a@b>"), ESMTP args after it."""
        return self._stage("mail", SMFIC_MAIL, b"".join(_z(a) for a in (sender, *args)), macros)

    def rcpt(self, rcpt, *args, macros=None):
        return self._stage("rcpt", SMFIC_RCPT, b"".join(_z(a) for a in (rcpt, *args)), macros)

    def data(self, macros=None):
        return self._stage("data", SMFIC_DATA, b"", macros)

    def header(self, name, value, macros=None):
        return self._stage("header", SMFIC_HEADER, _z(name) + _z(value), macros)

    def eoh(self, macros=None):
        return self._stage("eoh", SMFIC_EOH, b"", macros)

    def body(self, data):
        """Sends data in chunks of at most 65535 bytes; returns the first reply that is not
        continue, else the last reply (None when the milter answers no body chunk or the
        data is empty)."""
        data = _texts(data)
        reply = None
        for at in range(0, len(data), CHUNK):
            reply = self._stage("body", SMFIC_BODY, data[at:at + CHUNK])
            if reply is not None and reply.action != "continue":
                return reply
        return reply

    def eom(self, macros=None):
        """End of message: the final reply with the modifications before it."""
        self._macros(SMFIC_BODYEOB, macros)
        self._send(SMFIC_BODYEOB)
        return self._reply(allow_modifications=True)

    def abort(self):
        """Abandons the current message (no reply); the connection stays."""
        self._send(SMFIC_ABORT)

    def quit(self):
        """Ends the connection in order (no reply) and closes it."""
        try:
            self._send(SMFIC_QUIT)
        finally:
            self.close()

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- a whole message ----

    def send_message(self, sender, rcpts, headers, body, queue_id=None, relay=None, data_stage=True):
        """Sends one message from MAIL to end of message and stops at the first stage whose
        reply is final (not continue). headers: [(name, value)]; queue_id goes into the
        macro {i} at MAIL, relay into {_} there as well (normally given at connect).
        Returns (stage, reply); stage is "eom" when the message got that far."""
        macros = {}
        if queue_id is not None:
            macros["i"] = queue_id
        if relay is not None:
            macros["_"] = relay
        steps = [("mail", lambda: self.mail(sender, macros=macros or None))]
        steps += [("rcpt", lambda r=r: self.rcpt(r)) for r in rcpts]
        if data_stage:
            steps.append(("data", self.data))
        steps += [("header", lambda n=n, v=v: self.header(n, v)) for n, v in headers]
        steps += [("eoh", self.eoh), ("body", lambda: self.body(body))]
        for stage, step in steps:
            reply = step()
            if reply is not None and reply.action != "continue":
                return stage, reply
        return "eom", self.eom()


def open_session(path, relay="relay.example.net [192.0.2.1]", protocol=MTA_PROTOCOL_REPLIED):
    """A client on the milter socket at path that has negotiated (as an MTA offering
    protocol), and passed connect (with relay as the macro {_}) and HELO."""
    c = MilterClient(path)
    try:
        c.negotiate(protocol=protocol)
        c.connect(macros={"_": relay})
        c.helo()
    except BaseException:
        c.close()
        raise
    return c
