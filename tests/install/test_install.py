"""cmake --install of the build into a temporary prefix: the layout, the sample
configuration that is never overwritten, the paths written into the configuration and
the units, a Debian layout (prefix /usr under DESTDIR), the manual pages as installed,
and the installed zelvo-smf --check_only against the installed sample configuration
(with the host's paths replaced by private ones) and the installed zvrefd.

Nothing is written outside the test's temporary directories."""
import os
import re
import shutil
import stat
import subprocess
import tempfile

import pytest

import zvfilter

BUILD_DIR = os.environ.get("ZV_BUILD_DIR", "")
CMAKE = os.environ.get("ZV_CMAKE", "cmake")
HANG_LIMIT = zvfilter.HANG_LIMIT

TEMPLATES = sorted(f"{kind}_{target}.tmpl"
                   for kind in ("virus", "skip", "archive", "error", "rulefilter")
                   for target in ("sender", "admin", "rcpts"))
LISTS = ["deny.list", "unnotifiable_addresses.list", "unnotifiable_viruses.list"]
MANPAGES = ["man1/zelvodc.1", "man5/zelvo_smf.conf.5", "man8/zelvo-smf.8", "man8/zvrefd.8",
            "man8/zelvoq.8"]
UNITS = ["zelvo-smf.service", "zvrefd.service", "zelvoq-purge.service", "zelvoq-purge.timer"]


# The install directories the project's files go to.
PROJECT_INSTALL_DIRS = {f"CMAKE_INSTALL_{d}DIR" for d in
                        ("BIN", "SBIN", "SYSCONF", "DATAROOT", "DATA", "MAN", "LIBEXEC")}
PROJECT_INSTALL_DIRS.add("ZV_SYSTEMD_UNIT_DIR")


def absolute_install_dirs(build_dir):
    """The install directories of the build's cache that are absolute paths (a
    distribution build sets CMAKE_INSTALL_SYSCONFDIR=/etc, say): an installation "into a
    prefix" puts those files outside it."""
    found = []
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"^(\w+):\w+=(/.*)$", line.strip())
                if m and m.group(1) in PROJECT_INSTALL_DIRS:
                    found.append(f"{m.group(1)}={m.group(2)}")
    except FileNotFoundError:
        pass
    return found


ABSOLUTE_DIRS = absolute_install_dirs(BUILD_DIR) if BUILD_DIR else []


def skip_absolute_install_dirs():
    """Installing a build with absolute directories would write into this machine's /etc
    or /lib: the tests skip then."""
    if ABSOLUTE_DIRS:
        pytest.skip("the build installs into absolute directories (" + ", ".join(ABSOLUTE_DIRS)
                    + "), outside any temporary prefix")


@pytest.fixture(scope="module", autouse=True)
def relative_install_dirs():
    skip_absolute_install_dirs()


class Install:
    """One cmake --install run; `installed` lists the paths it reported."""

    def __init__(self, prefix, destdir=None):
        skip_absolute_install_dirs()
        self.prefix = prefix
        self.destdir = destdir
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir:
            env["DESTDIR"] = destdir
        if not BUILD_DIR:
            raise RuntimeError("ZV_BUILD_DIR is not set (run the tests through CTest)")
        proc = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=HANG_LIMIT)
        self.output = proc.stdout
        assert proc.returncode == 0, proc.stdout
        self.installed = re.findall(r"^-- (?:Installing|Up-to-date): (.*)$", proc.stdout, re.M)

    def path(self, relative):
        """The file at relative below the prefix, as it lies on the disk."""
        return (self.destdir or "") + os.path.join(self.prefix, relative)


@pytest.fixture(scope="module")
def top():
    path = tempfile.mkdtemp(prefix="zvinstall-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def inst(top):
    return Install(os.path.join(top, "prefix"))


def read(path):
    with open(path) as f:
        return f.read()


def conf_values(text):
    """{(section, key): value} of a configuration text, commented-out keys left out."""
    values, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        values[(section, key.strip())] = value.strip()
    return values


def set_keys(text, changes):
    """text with the keys of changes {(section, key): value} set: an existing or
    commented-out line of the key in its section is replaced, else a line is added at the
    end of the section."""
    lines = text.splitlines()
    for (section, key), value in changes.items():
        start = lines.index(f"[{section}]")
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("[")),
                   len(lines))
        pattern = re.compile(rf"^#?{key}\s*=")
        hit = next((i for i in range(start + 1, end) if pattern.match(lines[i])), None)
        if hit is None:
            lines.insert(end, f"{key} = {value}")
        else:
            lines[hit] = f"{key} = {value}"
    return "\n".join(lines) + "\n"


def test_lays_out_programs_configuration_templates_lists_pages_and_units(inst):
    for program in ("sbin/zelvo-smf", "bin/zelvodc", "sbin/zvrefd", "sbin/zelvoq"):
        mode = os.stat(inst.path(program)).st_mode
        assert stat.S_ISREG(mode) and mode & 0o111, program
    expected = (["etc/zelvo/zelvo_smf.conf", "share/zelvo/zelvo_smf.conf"]
                + [f"share/zelvo/templates/{t}" for t in TEMPLATES]
                + [f"share/zelvo/{name}" for name in LISTS]
                + [f"share/man/{page}" for page in MANPAGES]
                + [f"lib/systemd/system/{unit}" for unit in UNITS])
    missing = [p for p in expected if not os.path.isfile(inst.path(p))]
    assert missing == []
    # Everything reported lies below the prefix.
    assert inst.installed
    outside = [p for p in inst.installed if not p.startswith(inst.prefix + "/")]
    assert outside == []
    # The templates and lists are the shipped ones.
    source = os.path.join(zvfilter.SOURCE_DIR, "etc")
    for name in LISTS:
        assert read(inst.path(f"share/zelvo/{name}")) == read(os.path.join(source, name))
    for name in TEMPLATES:
        assert (read(inst.path(f"share/zelvo/templates/{name}"))
                == read(os.path.join(source, "templates", name)))


def test_installed_configuration_names_the_installed_templates(inst):
    text = read(inst.path("etc/zelvo/zelvo_smf.conf"))
    assert read(inst.path("share/zelvo/zelvo_smf.conf")) == text
    templates = {k: v for k, v in conf_values(text).items() if k[1].endswith("Template")}
    assert len(templates) == 15
    for (section, key), value in templates.items():
        assert value.startswith(inst.prefix + "/share/zelvo/templates/"), (section, key)
        assert os.path.isfile(value), (section, key, value)
    # Apart from the template paths it is the shipped sample.
    sample = read(os.path.join(zvfilter.SOURCE_DIR, "etc", "zelvo_smf.conf"))
    assert text == sample.replace("/etc/zelvo/templates/", inst.prefix + "/share/zelvo/templates/")


def test_units_name_the_installed_programs_and_configuration(inst):
    for unit, program in (("zelvo-smf.service", "zelvo-smf"), ("zvrefd.service", "zvrefd"),
                          ("zelvoq-purge.service", "zelvoq")):
        text = read(inst.path(f"lib/systemd/system/{unit}"))
        [exec_start] = re.findall(r"^ExecStart=(.*)$", text, re.M)
        argv = exec_start.split()
        assert argv[0] == inst.path(f"sbin/{program}")
        assert os.access(argv[0], os.X_OK)
    smf = read(inst.path("lib/systemd/system/zelvo-smf.service"))
    [exec_start] = re.findall(r"^ExecStart=(.*)$", smf, re.M)
    assert exec_start.split()[1:] == ["--foreground",
                                     f"--conf={inst.path('etc/zelvo/zelvo_smf.conf')}"]
    # The filter starts the set-group-id sendmail: nothing may take its privileges away.
    assert not re.search(r"^(NoNewPrivileges=yes|RestrictSUIDSGID=no|User=)", smf, re.M)


def test_the_reference_daemon_unit_is_reached_only_through_its_groups_socket(inst):
    # No TCP address (any local user could reach one), a socket in a directory of the
    # account and its group only, and files read by name only from the filter's spool.
    unit = read(inst.path("lib/systemd/system/zvrefd.service"))
    [exec_start] = re.findall(r"^ExecStart=(.*)$", unit, re.M)
    argv = exec_start.split()
    assert [a for a in argv if a.startswith("inet:")] == []
    assert argv[-1] == "local:/run/zvrefd/zvrefd.sock"
    assert re.search(r"^RuntimeDirectoryMode=0750$", unit, re.M) and re.search(r"^UMask=0007$", unit, re.M)
    assert re.search(r"^Group=zelvo$", unit, re.M)
    [spool] = re.findall(r"^Spool = (.*)$", read(os.path.join(zvfilter.SOURCE_DIR, "etc", "zelvo_smf.conf")), re.M)
    assert argv[argv.index("--serve-dir") + 1] == spool and argv.count("--serve-dir") == 1


def test_reinstall_keeps_a_changed_configuration(inst, top):
    conf = inst.path("etc/zelvo/zelvo_smf.conf")
    changed = read(conf).replace("Level = Alerts", "Level = Info") + "# changed here\n"
    with open(conf, "w") as f:
        f.write(changed)
    again = Install(inst.prefix)
    assert read(conf) == changed
    assert f"Keeping: {conf}" in again.output
    assert conf not in again.installed
    # The sample beside the templates is renewed all the same.
    assert "# changed here" not in read(inst.path("share/zelvo/zelvo_smf.conf"))
    # Put it back for the tests that follow.
    with open(conf, "w") as f:
        f.write(read(inst.path("share/zelvo/zelvo_smf.conf")))


def test_debian_layout_under_destdir(top):
    destdir = os.path.join(top, "destdir")
    deb = Install("/usr", destdir=destdir)
    # The configuration goes to /etc, not /usr/etc; everything lands below DESTDIR.
    assert os.path.isfile(os.path.join(destdir, "etc/zelvo/zelvo_smf.conf"))
    assert not os.path.exists(os.path.join(destdir, "usr/etc"))
    for program in ("usr/sbin/zelvo-smf", "usr/bin/zelvodc", "usr/sbin/zvrefd"):
        assert os.path.isfile(os.path.join(destdir, program))
    assert all(p.startswith(destdir + "/") for p in deb.installed), deb.installed
    # The units and the configuration name the paths of the target system: the units are
    # then the shipped ones unchanged.
    for unit in UNITS:
        installed = read(os.path.join(destdir, "usr/lib/systemd/system", unit))
        assert installed == read(os.path.join(zvfilter.SOURCE_DIR, "etc", "systemd", unit))
    text = read(os.path.join(destdir, "etc/zelvo/zelvo_smf.conf"))
    assert "SenderTemplate = /usr/share/zelvo/templates/virus_sender.tmpl" in text


@pytest.mark.parametrize("page", MANPAGES)
def test_manual_page_renders_without_warnings(inst, page):
    if shutil.which("groff") is None:
        pytest.skip("groff is not installed")
    path = inst.path(f"share/man/{page}")
    proc = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", path], capture_output=True,
                          text=True, timeout=HANG_LIMIT)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    if shutil.which("man") is not None:
        name = os.path.basename(page).rsplit(".", 1)[0]
        env = dict(os.environ, MANPATH=inst.path("share/man") + ":", MANWIDTH="80",
                   LC_ALL="C.UTF-8")
        shown = subprocess.run(["man", "--warnings", os.path.basename(page).rsplit(".", 1)[1],
                                name], env=env, capture_output=True, text=True,
                               timeout=HANG_LIMIT)
        assert shown.returncode == 0 and shown.stderr == "", shown.stderr
        assert "NAME" in shown.stdout and name in shown.stdout


@pytest.fixture
def daemon(inst, monkeypatch):
    """The installed zvrefd on a private UNIX socket."""
    monkeypatch.setenv("ZVREFD", inst.path("sbin/zvrefd"))
    with zvfilter.RefDaemon() as d:
        yield d


@pytest.fixture
def private():
    """Spool, quarantine, capture mailer and milter socket in a directory of the test."""
    with zvfilter.FilterDir() as d:
        yield d


def test_installed_filter_checks_the_installed_sample_configuration(inst, daemon, private):
    conf = inst.path("etc/zelvo/zelvo_smf.conf")
    sample = read(conf)
    adjusted = set_keys(sample, {
        ("DaemonCommunication", "Address"): daemon.spec,
        ("Scanning", "Spool"): private.spool,
        ("Actions", "Quarantine"): private.quarantine,
        ("Mailer", "Sendmail"): private.mailer,
        ("Mailer", "MilterAddress"): f"unix:{private.milter_socket}",
    })
    try:
        with open(conf, "w") as f:
            f.write(adjusted)
        proc = subprocess.run([inst.path("sbin/zelvo-smf"), "--check_only", f"--conf={conf}"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=HANG_LIMIT)
    finally:
        with open(conf, "w") as f:
            f.write(sample)
    log = proc.stderr
    assert proc.returncode == 0, log
    for line in ("zvlib: check_conf: quarantine test - passed",
                 "zvlib: check_conf: mail submit test - possible passed"):
        assert line in log.splitlines(), log
    # The sample holds no key or section the filter does not know, and nothing out of date
    # (check mode logs those at the level it shows).
    for word in ("unknown variable", "unknown section", "obsolete", "failed"):
        assert word not in log, log
    # The daemon really scanned the test file, and the test message reached the mailer.
    zvfilter.poll(lambda: "request=SCAN " in daemon.log(), "the daemon's scan log line")
    [(args, text)] = zvfilter.poll(lambda: private.mails(), "the test message")
    assert args[1:] == ["-i", "-bm", "-fzelvo-daemon@localhost", "--", "postmaster"]
    assert b"Subject: Test Zelvo Mail Filter\n" in text
    assert zvfilter.spool_files(private.spool) == [] and os.listdir(private.quarantine) == []
