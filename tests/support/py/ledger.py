"""The ledger of notifications: which message each notification reports, by queue id.

Every notification of the filter carries the scanned message's headers, the first of them
the filter's own Received line ("by <host> (<filter name>)" and then "id <queue id>"), so
each names the message it is about. A mail that the mailer got is one notification or a
MIME digest of several, one per part. `Ledger` collects the mails (each under the name of
the mailer run or mailbox file that holds it) and compares the ids they report with the
messages that should have been reported: `problems()` names every id that is missing
(with the runs that hold the messages answered just before and after it, where its
notification should have gone), reported twice (with both runs), or reported although
no such message was sent, and every notification that names no message.
"""
import email.parser
import email.policy
import re

from zvfilter import FILTER_NAME

_ID = re.compile(rb"\(" + re.escape(FILTER_NAME.encode()) + rb"\)\r?\n[ \t]+id ([^;\s]+)")


def split(mail):
    """The notifications in one mail (bytes): the parts of a digest, or the mail itself."""
    head_end = re.search(rb"\r?\n\r?\n", mail)
    head = mail[:head_end.start()] if head_end else mail
    msg = email.parser.BytesHeaderParser(policy=email.policy.compat32).parsebytes(head + b"\n\n")
    if msg.get_content_type() != "multipart/digest" or not msg.get_boundary():
        return [mail]
    delimiter = re.compile(rb"\r?\n--" + re.escape(msg.get_boundary().encode()) + rb"(--)?[ \t]*\r?\n")
    pieces = delimiter.split(mail[head_end.end():] if head_end else b"")
    # re.split gives text, marker, text, ...: the preamble first, the parts between the
    # delimiters, the epilogue after the closing one.
    parts, closed = [], False
    for i in range(1, len(pieces) - 1, 2):
        if pieces[i] == b"--":
            closed = True
            break
        parts.append(pieces[i + 1])
    if not closed:
        parts.append(b"")  # an unclosed digest: its last part is cut, reported as unnamed
    return parts


def reported_id(notification):
    """The queue id that one notification (bytes) reports, or None."""
    found = _ID.search(notification)
    return found.group(1).decode() if found else None


class Ledger:
    """expected: the queue ids that must each be reported once, in the order their
    messages were answered."""

    def __init__(self, expected):
        self.expected = list(expected)
        self.position = {qid: i for i, qid in enumerate(self.expected)}
        self.runs = {}  # queue id -> names of the runs that reported it
        self.unnamed = []  # (run, part index) of notifications that name no message

    def add(self, run, mail):
        for index, part in enumerate(split(mail)):
            qid = reported_id(part)
            if qid is None:
                self.unnamed.append((run, index))
            else:
                self.runs.setdefault(qid, []).append(run)

    def reported(self):
        return set(self.runs)

    def complete(self):
        return all(qid in self.runs for qid in self.expected)

    def _neighbours(self, qid):
        """Where a missing id's notification should have gone: the runs that reported the
        nearest messages answered before and after it."""
        i = self.position[qid]
        near = []
        for step in (-1, 1):
            j = i + step
            while 0 <= j < len(self.expected) and self.expected[j] not in self.runs:
                j += step
            if 0 <= j < len(self.expected):
                near.append(f"{self.expected[j]} in {self.runs[self.expected[j]][0]}")
        return ", ".join(near) or "no neighbour reported"

    def problems(self, limit=20):
        out = []
        for qid in self.expected:
            if qid not in self.runs:
                out.append(f"missing {qid} (next to {self._neighbours(qid)})")
        for qid, runs in sorted(self.runs.items()):
            if len(runs) > 1:
                out.append(f"doubled {qid} in {', '.join(runs)}")
            if qid not in self.position:
                out.append(f"unexpected {qid} in {', '.join(runs)}")
        out += [f"a notification naming no message: part {i} of {run}" for run, i in self.unnamed]
        if len(out) > limit:
            out = out[:limit] + [f"... {len(out) - limit} more"]
        return out
