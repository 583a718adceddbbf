"""TLS in front of the reference daemon for the tests: certificates made at run time with
the openssl command, and a private HAProxy on loopback that terminates TLS (verifying the
client's certificate) and passes the plain protocol on to zvrefd.

Pki(dir) makes, in dir:
  ca.pem / other-ca.pem        the CA the clients trust, and one they do not
  server.pem                   CN localhost, SAN localhost and 127.0.0.1 (or server_san), signed by ca
  wrongname.pem                SAN elsewhere.test only, signed by ca
  expired.pem                  localhost, expired yesterday, signed by ca
  foreign.pem                  localhost, signed by other-ca
  client.crt / client.key      the filter's client certificate, signed by ca (key 0600)
  stranger.crt / stranger.key  a client certificate signed by other-ca
(the server files hold certificate and key together, as HAProxy reads them).

Proxy(pki, backend_port) runs one HAProxy with a frontend per server certificate, each on
a free loopback port, all of them requiring a client certificate signed by ca.pem.
"""
import os
import socket
import subprocess
import time

import zvfilter

HANG_LIMIT = zvfilter.HANG_LIMIT


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=HANG_LIMIT)


class Pki:
    SERVERS = ("server", "wrongname", "expired", "foreign")

    def __init__(self, directory, server_san="DNS:localhost,IP:127.0.0.1"):
        self.dir = directory
        for ca in ("ca", "other-ca"):
            self._key(ca)
            _openssl("req", "-x509", "-new", "-key", f"{ca}.key", "-out", f"{ca}.pem", "-days", "30",
                     "-subj", f"/O=Zelvo tests/CN=Test {ca}", cwd=directory)
        self._leaf("server", "ca", "/CN=localhost", server_san, 30)
        self._leaf("wrongname", "ca", "/CN=elsewhere.test", "DNS:elsewhere.test", 30)
        self._leaf("expired", "ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", -1)
        self._leaf("foreign", "other-ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", 30)
        self._leaf("client", "ca", "/CN=mailhost.test", "DNS:mailhost.test", 30)
        self._leaf("stranger", "other-ca", "/CN=stranger.test", "DNS:stranger.test", 30)
        for name in self.SERVERS:
            with open(self.path(f"{name}.pem"), "wb") as out:
                for part in (f"{name}.crt", f"{name}.key"):
                    with open(self.path(part), "rb") as f:
                        out.write(f.read())

    def path(self, name):
        return os.path.join(self.dir, name)

    def _key(self, name):
        _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", f"{name}.key", cwd=self.dir)
        os.chmod(self.path(f"{name}.key"), 0o600)

    def _leaf(self, name, ca, subject, san, days):
        self._key(name)
        _openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", subject,
                 "-addext", f"subjectAltName={san}", cwd=self.dir)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                 "-CAcreateserial", "-copy_extensions", "copy", "-days", str(days),
                 "-out", f"{name}.crt", cwd=self.dir)


def free_port():
    """A loopback port nobody listens on right now (HAProxy binds it next)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, limit=HANG_LIMIT):
    deadline = time.monotonic() + limit
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def haproxy_config(frontends, backend, ca_file, plain_ports=()):
    """HAProxy configuration text: frontends is a list of (port, pem file) pairs, each
    terminating TLS with client-certificate verification against ca_file and passing the
    connection on to backend ("host:port"); plain_ports pass it on without TLS."""
    lines = ["global", "    maxconn 4096", "",
             "defaults", "    mode tcp", "    timeout connect 5s", "    timeout client 60s",
             "    timeout server 60s", ""]
    for i, (port, pem) in enumerate(frontends):
        lines += [f"frontend tls{i}",
                  f"    bind 127.0.0.1:{port} ssl crt {pem} ca-file {ca_file} verify required",
                  "    default_backend zvrefd", ""]
    for i, port in enumerate(plain_ports):
        lines += [f"frontend plain{i}", f"    bind 127.0.0.1:{port}", "    default_backend zvrefd", ""]
    lines += ["backend zvrefd", f"    server zvrefd {backend}", ""]
    return "\n".join(lines)


class Proxy:
    """A private HAProxy: ports[name] is the TLS port of each server certificate."""

    def __init__(self, pki, backend_port):
        self.ports = {name: free_port() for name in Pki.SERVERS}
        cfg = pki.path("haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(haproxy_config([(p, pki.path(f"{n}.pem")) for n, p in self.ports.items()],
                                   f"127.0.0.1:{backend_port}", pki.path("ca.pem")))
        self._log = open(pki.path("haproxy.log"), "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT)
        try:
            for port in self.ports.values():
                wait_listening(port)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        zvfilter.end_process(self.proc)
        self._log.close()


class BlackHole:
    """A loopback port whose connections are taken by the kernel and never answered."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()
