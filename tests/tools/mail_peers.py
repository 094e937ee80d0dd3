"""Mail peers for the console tables: a test CA made with the openssl CLI, a Dovecot IMAP server
configured in a temporary folder (imaps on 127.0.0.1 at a free port, passwd-file logins that also
serve XOAUTH2 with the token as the password), and the aiosmtpd peer of smtp_peer.py.

Dovecot runs as root (its login processes as dovenull, the mail as nobody) or, for an ordinary
user, entirely as that user.
"""
import getpass
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's python3-aiosmtpd lives here, whatever python3 is on PATH


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def make_certs(folder):
    """A CA, a server certificate for localhost and 127.0.0.1 signed by it; answers the paths."""
    os.makedirs(folder, exist_ok=True)
    p = lambda n: os.path.join(folder, n)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-days", "2", "-subj", "/CN=halm mail test CA",
         "-keyout", p("ca.key"), "-out", p("ca.crt")])
    run(["openssl", "req", *ec, "-subj", "/CN=localhost", "-keyout", p("server.key"), "-out", p("server.csr")])
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run(["openssl", "x509", "-req", "-days", "2", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("server.crt"), "-extfile", p("server.ext")])
    for n in ("server.key", "server.crt", "ca.crt"):
        os.chmod(p(n), 0o644)
    return {"ca": p("ca.crt"), "cert": p("server.crt"), "key": p("server.key")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, limit=20.0):
    end = time.time() + limit
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


class Dovecot:
    """A private Dovecot; use as a context manager."""

    def __init__(self, certs, users):
        # A folder of its own that the mail user (nobody, under root) can reach.
        folder = tempfile.mkdtemp(prefix="halm-dovecot-")
        self.folder = folder
        self.conf = os.path.join(folder, "dovecot.conf")
        os.makedirs(os.path.join(folder, "home"), exist_ok=True)
        os.chmod(folder, 0o755)
        with open(os.path.join(folder, "passwd"), "w") as f:
            for user, password in users.items():
                f.write(f"{user}:{{PLAIN}}{password}::::::\n")
        os.chmod(os.path.join(folder, "passwd"), 0o644)
        if os.geteuid() == 0:
            # Login processes may not run as root and mail may not belong to uid 0.
            nobody = pwd.getpwnam("nobody")
            uid, gid = nobody.pw_uid, nobody.pw_gid
            os.chown(os.path.join(folder, "home"), uid, gid)
            people = "default_internal_user = dovecot\ndefault_internal_group = dovecot\ndefault_login_user = dovenull\n"
        else:
            me = getpass.getuser()
            uid, gid = os.getuid(), os.getgid()
            people = f"default_internal_user = {me}\ndefault_internal_group = {pwd.getpwuid(uid).pw_name}\n" \
                     f"default_login_user = {me}\n"
        # Every IMAP session's client lines land here, so a test can see what was sent.
        os.makedirs(os.path.join(folder, "rawlog"), exist_ok=True)
        os.chown(os.path.join(folder, "rawlog"), uid, gid)
        self.people, self.uid, self.gid, self.certs = people, uid, gid, certs
        self.port = None

    def _write_conf(self, port):
        d = self.folder
        services = "".join(f"service {s} {{\n  chroot =\n}}\n" for s in ("auth", "anvil", "stats", "auth-worker"))
        with open(self.conf, "w") as f:
            f.write(f"""base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
rawlog_dir = {d}/rawlog
instance_name = halm-{os.path.basename(d)}
listen = 127.0.0.1
protocols = imap
ssl = required
ssl_cert = <{self.certs['cert']}
ssl_key = <{self.certs['key']}
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login xoauth2
first_valid_uid = 0
{self.people}passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/passwd
}}
userdb {{
  driver = static
  args = uid={self.uid} gid={self.gid} home={d}/home/%u
}}
mail_location = maildir:~/Maildir
namespace inbox {{
  inbox = yes
  separator = /
  # Marked for clients that look for the Sent folder; made only by a test that wants one.
  mailbox Sent {{
    special_use = \\Sent
  }}
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = {port}
    ssl = yes
  }}
}}
{services}""")

    def __enter__(self):
        for _ in range(5):
            port = free_port()
            self._write_conf(port)
            # The master daemonises: it must not inherit pipes we would wait on.
            with open(os.path.join(self.folder, "start.log"), "ab") as err:
                r = subprocess.run(["dovecot", "-c", self.conf], stdin=subprocess.DEVNULL, stdout=err, stderr=err)
            if r.returncode == 0 and wait_for_port(port):
                self.port = port
                return self
            self.stop()
        raise RuntimeError("dovecot did not start: " + self.log_tail())

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def stop(self):
        subprocess.run(["doveadm", "-c", self.conf, "stop"], capture_output=True)
        pid_file = os.path.join(self.folder, "run", "master.pid")
        for _ in range(100):
            if not os.path.exists(pid_file):
                break
            time.sleep(0.05)

    def log_tail(self):
        try:
            with open(os.path.join(self.folder, "dovecot.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def doveadm(self, *args, stdin=None):
        r = subprocess.run(["doveadm", "-c", self.conf, *args], input=stdin, capture_output=True)
        if r.returncode != 0:
            raise RuntimeError(f"doveadm {' '.join(args)}: {r.stderr.decode(errors='replace')}")
        return r.stdout

    def save(self, user, mailbox, raw):
        self.doveadm("save", "-u", user, "-m", mailbox, stdin=raw)

    def create(self, user, mailbox):
        self.doveadm("mailbox", "create", "-u", user, mailbox)

    def delete(self, user, mailbox):
        self.doveadm("mailbox", "delete", "-u", user, mailbox)

    def uid_validity(self, user, mailbox):
        out = self.doveadm("mailbox", "status", "-u", user, "uidvalidity", mailbox).decode()
        return int(out.split("uidvalidity=", 1)[1].split()[0])

    def flags(self, user, mailbox, uid):
        out = self.doveadm("fetch", "-u", user, "flags", "mailbox", mailbox, "uid", str(uid)).decode()
        return out.split("flags:", 1)[1].strip() if "flags:" in out else ""

    def uids(self, user, mailbox):
        out = self.doveadm("fetch", "-u", user, "uid", "mailbox", mailbox, "all").decode()
        return [int(line.split(":", 1)[1]) for line in out.splitlines() if line.startswith("uid:")]


class SmtpPeer:
    """smtp_peer.py in one set-up; its events are read from the log file."""

    def __init__(self, folder, certs, mode, port):
        self.log = os.path.join(folder, f"smtp-{mode}.jsonl")
        self.mode, self.port = mode, port
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "smtp_peer.py"), "--mode", mode,
                                      "--port", str(port), "--cert", certs["cert"], "--key", certs["key"],
                                      "--log", self.log], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.proc.kill()
            raise RuntimeError(f"smtp peer {mode} did not start: {line!r} {self.proc.stderr.read()[-1000:]}")

    def events(self):
        import json
        try:
            with open(self.log, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def have(program):
    return shutil.which(program) is not None
