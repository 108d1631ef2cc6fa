"""The Debian package as an administrator meets it: installed with dpkg -i, the unit checked by
systemd-analyze, the manual page by man, then the unit's own ExecStart line run with the
variables of its EnvironmentFile, as the service's unprivileged identity, in front of the real
store (reload, exit endpoint, SIGTERM), and last dpkg --purge leaving nothing behind.

Needs root and TARVEL_DEB (the .deb to test); scripts/test.sh runs it after scripts/package.sh:
    TARVEL_DEB=build/packages/tarvel-gw_1.0.0_amd64.deb python3 tests/e2e/run.py installed_package
"""

import grp
import os
import re
import shlex
import signal
import subprocess
import time
import unittest

import boto3
from botocore.config import Config

import harness

DEB = os.environ.get("TARVEL_DEB", "")
UNIT = "/lib/systemd/system/tarvel-gw.service"
DEFAULTS = "/etc/default/tarvel-gw"
CONFIG_DIR = "/etc/tarvel-gw"
# Stands in for the dynamic user systemd would allocate: no home, no other groups.
SERVICE_UID = 61873
EXPOSURE_LIMIT = 2.0


def unit_settings(text):
    """The [Service] lines of a unit as (key, value) pairs, in order."""
    pairs, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, _, value = line.partition("=")
            pairs.append((key, value))
    return pairs


def environment_file(text):
    """VAR=value lines as systemd reads them: comments skipped, one level of quotes removed."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        key, _, value = line.partition("=")
        env[key.strip()] = " ".join(shlex.split(value)) if value else ""
    return env


def as_service():
    gid = grp.getgrnam("tarvel-gw").gr_gid
    os.setgroups([gid])
    os.setgid(SERVICE_UID)
    os.setuid(SERVICE_UID)


@unittest.skipUnless(DEB and os.geteuid() == 0, "needs root and TARVEL_DEB")
class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        version = subprocess.run(["dpkg-deb", "-f", DEB, "Version"], capture_output=True,
                                 text=True, check=True).stdout.strip()
        cls.version = version
        harness.run(["dpkg", "-i", DEB], timeout=300)
        cls.addClassCleanup(cls.purge)
        with open(UNIT) as f:
            cls.unit = unit_settings(f.read())

    @classmethod
    def purge(cls):
        if subprocess.run(["dpkg", "-s", "tarvel-gw"], capture_output=True).returncode == 0:
            subprocess.run(["dpkg", "--purge", "tarvel-gw"], capture_output=True, timeout=300)

    def setting(self, key):
        values = [v for k, v in self.unit if k == key]
        self.assertEqual(len(values), 1, key)
        return values[0]

    def test_1_files_in_place(self):
        out = harness.run(["/usr/bin/tarvel-gw", "-version"]).stdout.decode()
        self.assertEqual(out, "/usr/bin/tarvel-gw version %s" % self.version)
        for path, mode in ((DEFAULTS, 0o600), (UNIT, 0o644), ("/usr/bin/tarvel-gw", 0o755),
                           ("/usr/share/man/man1/tarvel-gw.1.gz", 0o644),
                           ("/usr/share/doc/tarvel-gw/changelog.gz", 0o644),
                           ("/usr/share/doc/tarvel-gw/copyright", 0o644)):
            with self.subTest(path=path):
                st = os.stat(path)
                self.assertEqual((st.st_mode & 0o7777, st.st_uid), (mode, 0))
        st = os.stat(CONFIG_DIR)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid),
                         (0o750, 0, grp.getgrnam("tarvel-gw").gr_gid))
        # As shipped the file sets nothing: every default stays the built-in one.
        with open(DEFAULTS) as f:
            self.assertEqual(environment_file(f.read()), {})

    def test_2_unit_verifies_and_is_confined(self):
        p = harness.run(["systemd-analyze", "verify", UNIT], check=False)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, b""))
        p = harness.run(["systemd-analyze", "security", "--offline=true", "--no-pager", UNIT])
        score = re.search(rb"Overall exposure level for tarvel-gw.service: ([0-9.]+)", p.stdout)
        self.assertIsNotNone(score, p.stdout[-500:])
        print("systemd-analyze security: %s" % score.group(1).decode(), flush=True)
        self.assertLessEqual(float(score.group(1)), EXPOSURE_LIMIT)
        self.assertEqual(self.setting("Type"), "notify")
        self.assertEqual(self.setting("EnvironmentFile"), "-" + DEFAULTS)

    def test_3_manual_page_is_clean_and_names_every_variable(self):
        page = "/usr/share/man/man1/tarvel-gw.1.gz"
        p = harness.run(["man", "--warnings", "-l", page],
                        env={"PATH": os.environ["PATH"], "MANWIDTH": "80"})
        self.assertEqual(p.stderr, b"")
        text = p.stdout.decode()
        with open(DEFAULTS) as f:
            names = re.findall(r"^#([A-Z_]+)=", f.read(), re.M)
        self.assertGreater(len(names), 20)
        for name in names:
            self.assertRegex(text, r"\n +%s\n" % name)

    def test_4_service_command_serves_the_store(self):
        store = harness.Store.env()
        port, admin = harness.free_port(), harness.free_port()
        creds = os.path.join(CONFIG_DIR, "creds.yaml")

        def write_creds():
            harness.write_atomically(creds, (
                "static:\n  access_key_id: %s\n  secret_access_key: %s\n" % (
                    store["RGW_ACCESS_KEY"], store["RGW_SECRET_KEY"])).encode())
            os.chown(creds, 0, grp.getgrnam("tarvel-gw").gr_gid)
            os.chmod(creds, 0o640)

        write_creds()
        with open(DEFAULTS) as f:
            shipped = f.read()
        self.addCleanup(harness.write_atomically, DEFAULTS, shipped.encode())
        settings = {"LOCAL_ENDPOINT": "127.0.0.1:%d" % port,
                    "OMBRIX_ENDPOINT": store["RGW_ENDPOINT"], "CREDS_FILE": creds,
                    "EXIT_ENDPOINT": "true", "METRICS_ENDPOINT": "127.0.0.1:%d" % admin}
        # Uncommented in place, as an administrator edits it.
        edited = shipped
        for key, value in settings.items():
            edited, n = re.subn(r"^#%s=.*$" % key, "%s=%s" % (key, value), edited, flags=re.M)
            self.assertEqual(n, 1, key)
        harness.write_atomically(DEFAULTS, edited.encode())
        os.chmod(DEFAULTS, 0o600)

        with open(DEFAULTS) as f:
            env = environment_file(f.read())
        self.assertEqual(env, settings)
        command = shlex.split(self.setting("ExecStart"))

        def start():
            proc = subprocess.Popen(command, env=env, preexec_fn=as_service,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.time() + 20
            while True:
                try:
                    if harness.http_get("http://127.0.0.1:%d/readyz" % admin, timeout=2)[0] == 200:
                        return proc
                except OSError:
                    pass
                if proc.poll() is not None or time.time() > deadline:
                    proc.kill()
                    raise AssertionError("not ready: %r" % (proc.communicate(),))
                time.sleep(0.1)

        proc = start()
        try:
            s3 = boto3.client("s3", endpoint_url="http://127.0.0.1:%d" % port,
                              aws_access_key_id="x", aws_secret_access_key="y",
                              region_name="us-east-1",
                              config=Config(s3={"addressing_style": "path"}))
            bucket = harness.unique("pkg")
            s3.create_bucket(Bucket=bucket)
            s3.put_object(Bucket=bucket, Key="k", Body=b"installed" * 1000)
            # The unit's reload command, with the process as $MAINPID.
            write_creds()
            reload = shlex.split(self.setting("ExecReload").replace("$MAINPID", str(proc.pid)))
            harness.run(reload)
            self.assertEqual(s3.get_object(Bucket=bucket, Key="k")["Body"].read(),
                             b"installed" * 1000)
            s3.delete_object(Bucket=bucket, Key="k")
            s3.delete_bucket(Bucket=bucket)
            self.assertIsNone(proc.poll(), "SIGHUP ended the service")
            self.assertEqual(
                harness.http_get("http://127.0.0.1:%d/ombrix/tarvel-gw/exit" % port)[0], 202)
            self.assertEqual(proc.wait(timeout=15), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

        # SIGTERM ends it at once.
        proc = start()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=5), -signal.SIGTERM)

    def test_5_purge_leaves_nothing(self):
        harness.run(["dpkg", "--purge", "tarvel-gw"], timeout=300)
        for path in ("/usr/bin/tarvel-gw", UNIT, DEFAULTS, CONFIG_DIR,
                     "/usr/share/man/man1/tarvel-gw.1.gz", "/usr/share/doc/tarvel-gw"):
            self.assertFalse(os.path.lexists(path), path)
        with self.assertRaises(KeyError):
            grp.getgrnam("tarvel-gw")
        self.assertNotEqual(
            subprocess.run(["dpkg", "-s", "tarvel-gw"], capture_output=True).returncode, 0)


if __name__ == "__main__":
    unittest.main()
