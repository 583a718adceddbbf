"""Scanning daemons behind TLS: a private HAProxy on loopback terminates TLS (requiring a
client certificate signed by the test CA) in front of zvrefd, with certificates made at
run time. zelvodc and the filter scan through it; every kind of bad peer is refused with
its reason and the next daemon is used; a black-holed TLS daemon costs the budget and no
more; the client key must be private; the check mode reports the daemon's certificate.
The filter's part reads its syslog lines from a sink at /dev/log (RESOURCE_LOCK devlog)."""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

import milter_client
import tlsproxy
import zvfilter

HANG_LIMIT = zvfilter.HANG_LIMIT
EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


class Site:
    """The certificates, zvrefd on a loopback port, HAProxy in front of it and a black hole."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zvtls-")
        os.chmod(self.dir, 0o755)
        self.pki = tlsproxy.Pki(self.dir)
        self.refd_log = os.path.join(self.dir, "zvrefd.log")
        self._log = open(self.refd_log, "wb")
        self.refd = subprocess.Popen([zvfilter.zvrefd_path(), "--watch-stdin", "inet:0@127.0.0.1"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log)
        said = zvfilter.wait_refd_ready(self.refd, self.log)
        self.plain_port = int(said.split("listening inet:")[1].split("@")[0])
        self.proxy = tlsproxy.Proxy(self.pki, self.plain_port)
        self.hole = tlsproxy.BlackHole()

    def port(self, name):
        return {"plaintext": self.plain_port, "blackhole": self.hole.port}.get(name) or self.proxy.ports[name]

    def addr(self, name, host="localhost"):
        return f"tls:{self.port(name)}@{host}"

    def log(self):
        with open(self.refd_log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        self.hole.close()
        self.proxy.stop()
        zvfilter.end_process(self.refd)
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def site():
    s = Site()
    yield s
    s.stop()


def zelvodc(site, address, *args, cert="client", stdin=b"", ca="ca.pem"):
    cmd = [os.environ["ZELVODC"], "-u", address, "-A", site.pki.path(ca), "-t", "5"]
    if cert:
        cmd += ["-C", site.pki.path(f"{cert}.crt"), "-K", site.pki.path(f"{cert}.key")]
    return subprocess.run(cmd + list(args), input=stdin, capture_output=True, timeout=HANG_LIMIT)


def handshake_failures(text):
    return [line for line in text.splitlines() if "zvlib: tls: handshake with" in line]


@pytest.mark.parametrize("content, code, virus", [(b"plain text\n", 0, None), (EICAR.encode(), 1, "EICAR-Test-File")])
@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])  # a DNS name and an IP address in the certificate
def test_zelvodc_scans_through_tls(site, content, code, virus, host):
    r = zelvodc(site, site.addr("server", host), "-rv", "-i", stdin=content)
    assert r.returncode == code, r
    if virus:
        assert virus in r.stdout.decode()
    assert handshake_failures(r.stderr.decode()) == []


def test_a_local_file_travels_as_contents_over_tls(site, tmp_path):
    # -x asks for a local scan, but the daemon behind TLS is on another host: it gets the
    # file's contents, never its path.
    path = tmp_path / "mail.eml"
    path.write_bytes(EICAR.encode())
    r = zelvodc(site, site.addr("server"), "-x", "-rv", "-f", str(path))
    assert r.returncode == 1, r
    deadline = time.monotonic() + HANG_LIMIT
    while f"size={len(EICAR)}" not in site.log() and time.monotonic() < deadline:
        time.sleep(0.02)
    (line,) = [l for l in site.log().splitlines() if f'object="{path}"' in l]
    assert f" size={len(EICAR)} status=0x20 " in line and " local" not in line


@pytest.mark.parametrize("peer, cert, reason", [
    ("wrongname", "client", "certificate verification failed: hostname mismatch"),
    ("expired", "client", "certificate verification failed: certificate has expired"),
    ("foreign", "client", "certificate verification failed: unable to get local issuer certificate"),
    ("server", None, "tlsv13 alert certificate required"),         # no client certificate
    ("server", "stranger", "tlsv1 alert unknown ca"),            # a client certificate of another CA
    ("plaintext", "client", "unexpected eof while reading"),  # zvrefd itself on the TLS address
])
def test_a_bad_peer_is_refused_once_with_its_reason(site, peer, cert, reason):
    r = zelvodc(site, site.addr(peer), "-sv", cert=cert)
    err = r.stderr.decode()
    assert r.returncode == 16, r
    port = site.port(peer)
    assert handshake_failures(err) == [f"zvlib: tls: handshake with localhost:{port} (name localhost) failed - {reason}"]
    assert "Version:" not in r.stdout.decode()


def test_the_expected_name_can_be_set(site):
    r = zelvodc(site, site.addr("wrongname"), "-N", "elsewhere.test", "-sv")
    assert r.returncode == 16 and "Version: Zelvo Daemon" in r.stdout.decode(), r
    assert handshake_failures(r.stderr.decode()) == []


def test_a_black_holed_tls_daemon_costs_the_budget(site):
    # TCP connects (the kernel takes the connection), the handshake never answers: the
    # session ends when the 2 s budget is spent.
    began = time.monotonic()
    r = subprocess.run([os.environ["ZELVODC"], "-u", site.addr("blackhole"), "-A", site.pki.path("ca.pem"),
                        "-t", "2", "-sv"], capture_output=True, timeout=HANG_LIMIT)
    spent = time.monotonic() - began
    assert r.returncode == 16, r
    assert handshake_failures(r.stderr.decode()) == [
        f"zvlib: tls: handshake with localhost:{site.hole.port} (name localhost) failed - timeout expired"]
    assert spent >= 2


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o644])
def test_a_key_others_can_read_is_refused(site, tmp_path, mode):
    key = tmp_path / "client.key"
    shutil.copy(site.pki.path("client.key"), key)
    os.chmod(key, mode)
    r = subprocess.run([os.environ["ZELVODC"], "-u", site.addr("server"), "-A", site.pki.path("ca.pem"),
                        "-C", site.pki.path("client.crt"), "-K", str(key), "-sv"], capture_output=True,
                       timeout=HANG_LIMIT)
    assert r.returncode == 16, r
    assert f"zvlib: tls: key file {key} is readable by group or others (mode {mode:04o}) - refused" \
        in r.stderr.decode()
    assert "BEGIN" not in r.stderr.decode()  # no key material in any message


def test_a_tls_address_needs_the_ca(site):
    r = subprocess.run([os.environ["ZELVODC"], "-u", site.addr("server"), "-sv"], capture_output=True,
                       timeout=HANG_LIMIT)
    assert r.returncode == 16, r
    assert "zvlib: tls: no CA file given" in r.stderr.decode()


# ---- the filter ------------------------------------------------------------------------

def tls_config(site, addresses, **daemon):
    keys = {"Address": ", ".join(addresses), "Timeout": "3", "TlsCAFile": site.pki.path("ca.pem"),
            "TlsCertificate": site.pki.path("client.crt"), "TlsKey": site.pki.path("client.key")}
    keys.update(daemon)
    return {"DaemonCommunication": keys, "Logging": {"Level": "Verbose"},
            "Actions": {"Infected": "reject"}}


def send(socket_path, body):
    with milter_client.open_session(socket_path) as c:
        return c.send_message("<alice@example.org>", ["<bob@example.org>"],
                              [("From", "alice@example.org"), ("Subject", "tls")], body.encode())


@pytest.fixture
def sink():
    with zvfilter.DevLogSink() as s:
        yield s


def test_the_filter_fails_over_past_every_bad_daemon(site, sink):
    bad = ["wrongname", "expired", "foreign", "plaintext", "blackhole"]
    with zvfilter.FilterDir() as d:
        keys = tls_config(site, [site.addr(b) for b in bad] + [site.addr("server")], FailLimit="0")
        stats = os.path.join(d.path, "counters.prom")
        keys["Operations"] = {"StatsInterval": "1", "StatsFile": stats}
        conf = d.write_config(keys)
        with zvfilter.Filter(conf, d.milter_socket) as f:
            f.start()
            stage, reply = send(d.milter_socket, "clean body\n")
            assert (stage, reply.action) == ("eom", "accept"), reply
            stage, reply = send(d.milter_socket, EICAR + "\n")
            assert (stage, reply.action) == ("eom", "reject"), reply
            messages = sink.wait_for("tls: handshake with", f.ident, count=2 * len(bad))
            assert f.stop() == 0
        with open(stats) as counters:
            samples = dict(line.rsplit(" ", 1) for line in counters.read().splitlines() if not line.startswith("#"))
    failures = [m for m in messages if "zvlib: tls: handshake with" in m]
    reasons = {b: [m for m in failures if f"localhost:{site.port(b)} " in m] for b in bad}
    # Each bad daemon refused each message once, with its own reason.
    assert all(len(r) == 2 for r in reasons.values()), failures
    assert "hostname mismatch" in reasons["wrongname"][0]
    assert "certificate has expired" in reasons["expired"][0]
    assert "unable to get local issuer certificate" in reasons["foreign"][0]
    assert "timeout expired" in reasons["blackhole"][0]
    # Each refusal counted as a failed session of its daemon; the good one served both.
    for name in bad + ["server"]:
        label = f'{{daemon="{site.addr(name)}"}}'
        expected = ("2", "0") if name == "server" else ("0", "2")
        assert (samples["zelvo_smf_daemon_sessions_total" + label],
                samples["zelvo_smf_daemon_failures_total" + label]) == expected, name
    # The good daemon got the message contents, not a spool path.
    scans = [l for l in site.log().splitlines() if "object=" in l]
    assert " size=" in scans[-1] and " local" not in scans[-1]


@pytest.mark.parametrize("cert, reason", [(None, "tlsv13 alert certificate required"),
                                          ("stranger", "tlsv1 alert unknown ca")])
def test_a_refused_client_certificate_fails_over_to_the_next_daemon(site, sink, cert, reason):
    # The proxy's verdict on the client comes after the TLS 1.3 handshake; it is still a
    # failed connect: the plain daemon behind it, listed next, scans the message.
    with zvfilter.FilterDir() as d:
        keys = tls_config(site, [site.addr("server"), f"inet:{site.plain_port}@127.0.0.1"])
        for key in ("TlsCertificate", "TlsKey"):
            keys["DaemonCommunication"][key] = None if cert is None else site.pki.path(
                f"{cert}.{'crt' if key == 'TlsCertificate' else 'key'}")
        conf = d.write_config(keys)
        with zvfilter.Filter(conf, d.milter_socket) as f:
            f.start()
            stage, reply = send(d.milter_socket, EICAR + "\n")
            assert (stage, reply.action) == ("eom", "reject"), reply
            messages = sink.wait_for("zvlib: tls: handshake with", f.ident)
            assert f.stop() == 0
    assert [m for m in messages if "zvlib: tls: handshake with" in m] == [
        f"zvlib: tls: handshake with localhost:{site.port('server')} (name localhost) failed - {reason}"]


def test_the_key_is_read_before_the_filter_gives_up_root(site, sink, tmp_path):
    # The key belongs to root and only root can read it; the filter runs as nobody and
    # still authenticates to the proxy, with the key it read before the switch.
    import pwd
    key = tmp_path / "client.key"
    shutil.copy(site.pki.path("client.key"), key)
    os.chown(key, 0, 0)
    os.chmod(key, 0o600)
    nobody = pwd.getpwnam("nobody")
    with zvfilter.FilterDir(mode=0o777) as d:
        keys = tls_config(site, [site.addr("server")], TlsKey=str(key))
        keys["Scanning"] = {"FilterAccount": "nobody"}
        conf = d.write_config(keys)
        with zvfilter.Filter(conf, d.milter_socket) as f:
            f.start()
            with open(f"/proc/{f.pid}/status") as status:
                assert [line.split()[1] for line in status if line.startswith("Uid:")] == [str(nobody.pw_uid)]
            stage, reply = send(d.milter_socket, "clean body\n")
            assert (stage, reply.action) == ("eom", "accept"), reply
            assert f.stop() == 0
    assert not [m for m in sink.messages(f.ident) if "zvlib: tls: handshake with" in m]


def check(site, d, **daemon):
    conf = d.write_config(tls_config(site, [site.addr("server")], **daemon))
    return zvfilter.run(["--check_only", f"--conf={conf}"])


def test_check_mode_reports_the_certificate_and_warns_of_its_expiry(site):
    with zvfilter.FilterDir() as d:
        r = check(site, d)
    assert r.code == 0, r
    name = f"<{site.addr('server')}>"
    report = [line for line in r.err_lines if line.startswith(f"zvlib: check_conf: daemon {name}: TLS")]
    assert len(report) == 1, r.err
    assert "certificate subject CN=localhost, issuer CN=Test ca,O=Zelvo tests, expires 20" in report[0]
    # The test certificates are valid for 30 days: the check warns.
    assert any(line.startswith(f"zvlib: check_conf: daemon {name}: certificate expires in 29 days")
               or line.startswith(f"zvlib: check_conf: daemon {name}: certificate expires in 30 days")
               for line in r.err_lines), r.err
    assert f"daemon {name} (primary, gets message contents): answers" in r.err


def test_check_mode_refuses_a_key_others_can_read(site, tmp_path):
    key = tmp_path / "client.key"
    shutil.copy(site.pki.path("client.key"), key)
    os.chmod(key, 0o640)
    with zvfilter.FilterDir() as d:
        r = check(site, d, TlsKey=str(key))
    assert r.code == 78, r
    assert f"zvlib: tls: key file {key} is readable by group or others (mode 0640) - refused" in r.err_lines


def test_the_filter_does_not_start_with_a_key_others_can_read(site, tmp_path, sink):
    key = tmp_path / "client.key"
    shutil.copy(site.pki.path("client.key"), key)
    os.chmod(key, 0o644)
    with zvfilter.FilterDir() as d:
        conf = d.write_config(tls_config(site, [site.addr("server")], TlsKey=str(key)))
        with zvfilter.Filter(conf, d.milter_socket) as f:
            f.spawn()
            assert f.exited() == 64
            sink.wait_for(f"zvlib: tls: key file {key} is readable by group or others (mode 0644) - refused", f.ident)


@pytest.mark.parametrize("keys, message", [
    ({"TlsCAFile": None}, "zvlib: read section DaemonCommunication: tls: addresses need TlsCAFile"),
    ({"TlsKey": None}, "zvlib: read section DaemonCommunication: TlsCertificate and TlsKey go together"),
    ({"TlsCertificate": None}, "zvlib: read section DaemonCommunication: TlsCertificate and TlsKey go together"),
    ({"TlsCAFile": "/nonexistent/ca.pem"}, "zvlib: tls: cannot load CA file /nonexistent/ca.pem - "),
    ({"TlsKey": "/nonexistent/client.key"}, "zvlib: tls: cannot open key file /nonexistent/client.key - "
                                            "No such file or directory"),
])
def test_incomplete_tls_settings_are_refused(site, keys, message):
    with zvfilter.FilterDir() as d:
        r = check(site, d, **keys)
    assert r.code not in (0, None), r
    assert any(line.startswith(message) for line in r.err_lines), r.err


@pytest.mark.parametrize("reuse", ["yes", "no"])
def test_concurrent_messages_share_the_tls_settings_and_resume_sessions(site, sink, reuse):
    # Eight milter connections at once, four messages each, all through TLS: every one is
    # scanned; with TlsSessionReuse the handshakes after the first resume a session.
    import concurrent.futures
    with zvfilter.FilterDir() as d:
        keys = tls_config(site, [site.addr("server")], TlsSessionReuse=reuse)
        keys["Logging"]["Level"] = "Debug"
        conf = d.write_config(keys)
        with zvfilter.Filter(conf, d.milter_socket) as f:
            f.start()

            def four(i):
                with milter_client.open_session(d.milter_socket) as c:
                    out = []
                    for j in range(4):
                        body = (EICAR if (i + j) % 2 else f"clean {i} {j}") + "\n"
                        out.append((body.startswith("X5O"), c.send_message(
                            "<alice@example.org>", ["<bob@example.org>"], [("Subject", "tls")], body.encode())))
                    return out

            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                results = [r for rs in pool.map(four, range(8)) for r in rs]
            messages = sink.wait_for("zvlib: tls: TLSv1.3 with", f.ident, count=32)
            assert f.stop() == 0
    for infected, (stage, reply) in results:
        assert (stage, reply.action) == ("eom", "reject" if infected else "accept"), reply
    handshakes = [m for m in messages if m.startswith("zvlib: tls: TLSv1.3 with")]
    resumed = [m for m in handshakes if m.endswith(", session resumed")]
    assert len(handshakes) == 32
    if reuse == "yes":
        assert len(resumed) >= 24, handshakes  # all but those that started before a session was kept
    else:
        assert resumed == []
