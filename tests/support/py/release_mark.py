"""The release marker of zelvoq, computed independently of the C++ code from its
definition (docs/ADMIN.md, filter/zv_release.h): HMAC-SHA256 keyed with
SHA-256("zelvo-smf release key 1" NUL salt) over "zelvo-smf release 1\\n", the id, the
time, the covered MIME header lines and "body\\n" followed by the SHA-256 of the body with
every CR before an LF dropped and the line ends at its end removed."""
import hashlib
import hmac


def header_line(name, value):
    """A covered header as the marker sees it: lowercase name, ':', value with its blanks
    and line ends collapsed to single blanks and trimmed."""
    return name.lower() + ":" + " ".join(value.split())


def mark(salt, qid, stamp, headers, body):
    """The marker value for salt (text), id, time, header lines and body (bytes)."""
    key = hashlib.sha256(b"zelvo-smf release key 1\0" + salt.encode()).digest()
    canon = body.replace(b"\r\n", b"\n").rstrip(b"\n")
    text = (f"zelvo-smf release 1\n{qid}\n{stamp}\n".encode()
            + b"".join(h.encode() + b"\n" for h in headers)
            + b"body\n" + hashlib.sha256(canon).digest())
    return f"1 id={qid} t={stamp} mac={hmac.new(key, text, 'sha256').hexdigest()}"
