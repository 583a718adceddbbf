"""The seal of the filter's own mail, computed independently of the C++ code from its
definition (docs/ADMIN.md, filter/zv_seal.h), to forge, replay and check seals in tests.

Key: SHA-256("zelvo-smf seal key 1" NUL salt). Value: "1 k=KIND t=TIME n=NONCE [id=QID]
r=TAG... mac=HEX", TAG = the first 8 bytes of HMAC(key, "zelvo-smf seal rcpt 1\\n" NONCE
"\\n" lowercase recipient) in hexadecimal (for more than 100 recipients one "a=TAG" of
HMAC(key, "zelvo-smf seal rcpts 1\\n" NONCE ("\\n" recipient)...) over the sorted, unique,
lowercase list), mac = HMAC(key, "zelvo-smf seal 1\\n" KIND "\\n" TIME "\\n" NONCE "\\n" QID
"\\n" lowercase sender "\\n" (FIELD "\\n")... "h\\n" header digest "b\\n" body digest), FIELD
being each "r=TAG" (or the "a=TAG")."""
import hashlib
import hmac
import os

# Headers the seal does not cover (besides the seal-like ones).
SKIPPED = {"received", "return-path", "date", "message-id", "x-authentication-warning"}
SEAL_LIKE = ("x-zelvo-seal", "x-zelvo-hash", "x-zelvo-release")


def key_of(salt):
    return hashlib.sha256(b"zelvo-smf seal key 1\0" + salt.encode()).digest()


def covered(name):
    n = name.lower()
    return n not in SKIPPED and not n.startswith(SEAL_LIKE)


def header_digest(headers):
    """headers: [(name, value)] as the MTA gives them (value without the name's colon)."""
    h = hashlib.sha256()
    for name, value in headers:
        if covered(name):
            v = value.lstrip(" \t").replace("\r", "").replace("\n", "")
            h.update(name.lower().encode() + b":" + v.encode("utf-8", "surrogateescape") + b"\n")
    return h.digest()


def body_digest(body):
    return hashlib.sha256(body.replace(b"\r\n", b"\n").rstrip(b"\n")).digest()


def split(message):
    """A message (bytes) into its headers [(name, value)] with folded lines joined, and body."""
    text = message.replace(b"\r\n", b"\n")
    head, _, body = text.partition(b"\n\n")
    headers = []
    for line in head.decode("utf-8", "surrogateescape").split("\n"):
        if line[:1] in (" ", "\t") and headers:
            headers[-1] = (headers[-1][0], headers[-1][1] + "\n" + line)
        elif ":" in line:
            name, _, value = line.partition(":")
            headers.append((name, value))
    return headers, body


def make(salt, kind, stamp, sender, rcpts, headers, body, qid="", nonce=None):
    """A seal value for headers [(name, value)] and body (bytes)."""
    key = key_of(salt)
    nonce = nonce or os.urandom(16).hex()
    if len(rcpts) > 100:
        listed = "".join("\n" + r for r in sorted({r.lower() for r in rcpts}))
        tags = ["a=" + hmac.new(key, f"zelvo-smf seal rcpts 1\n{nonce}{listed}".encode(), "sha256").hexdigest()[:16]]
    else:
        tags = ["r=" + hmac.new(key, f"zelvo-smf seal rcpt 1\n{nonce}\n{r.lower()}".encode(),
                                "sha256").hexdigest()[:16] for r in rcpts]
    text = (f"zelvo-smf seal 1\n{kind}\n{stamp}\n{nonce}\n{qid}\n{sender.lower()}\n".encode()
            + b"".join(t.encode() + b"\n" for t in tags)
            + b"h\n" + header_digest(headers) + b"b\n" + body_digest(body))
    fields = [f"1 k={kind} t={stamp} n={nonce}"] + ([f"id={qid}"] if qid else []) + tags
    return " ".join(fields + [f"mac={hmac.new(key, text, 'sha256').hexdigest()}"])


def seal_message(salt, kind, stamp, sender, rcpts, message, qid=""):
    """message (bytes, without a seal) with a seal header in front."""
    headers, body = split(message)
    return (f"X-zelvo-seal: {make(salt, kind, stamp, sender, rcpts, headers, body, qid)}\r\n".encode()
            + message)


def fits(salt, value, sender, rcpts, headers, body):
    """Whether value is a seal for this envelope and content (whatever its time)."""
    fields = value.split()
    get = {f.split("=", 1)[0]: f.split("=", 1)[1] for f in fields[1:] if "=" in f}
    tags = [f for f in fields if f.startswith(("r=", "a="))]
    remade = make(salt, get["k"], get["t"], sender, rcpts, headers, body, get.get("id", ""), get["n"])
    return remade.split()[-1] == fields[-1] and tags == remade.split()[-1 - len(tags):-1]
