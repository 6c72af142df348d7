"""A throw-away single-node Slurm cluster for the workflow's Slurm test: munged, slurmctld and
slurmd on this machine, with their sockets, ports, state and logs in one temporary folder, so it
neither needs nor disturbs a Slurm or munge already installed. Stopped by the process ids it
started. start() returns None, or the reason why Slurm cannot run here.

A guard process started first learns every daemon's id through a pipe; when the test process ends
without stopping the cluster (killed by a CTest timeout, say), the pipe closes and the guard
cancels the jobs and stops the daemons, so that nothing of the cluster outlives the test.
"""
import ctypes
import os
import sys
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DAEMONS = ["munged", "slurmctld", "slurmd", "sbatch", "sinfo", "srun", "scontrol", "scancel",
           "squeue"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    """Child side of a launch: the child gets SIGTERM when the test process dies, even by
    SIGKILL (a CTest timeout)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def tail(path, lines=5):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:]).strip()
    except OSError:
        return "(no log)"


def shut_down(daemons, conf, user, folder):
    """Cancels the jobs (while the controller lives: their job steps belong to slurmd's step
    daemons, which outlive slurmd), stops the daemons given as (name, pid) and removes folder."""
    def alive(name, pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            return False
        comm, state = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2]
        return comm == name[:15] and state != "Z"  # a reused id is someone else's

    env = dict(os.environ, SLURM_CONF=conf) if conf else None
    if env and daemons and all(alive(n, p) for n, p in daemons):
        try:
            subprocess.run(["scancel", "--user", user], env=env, capture_output=True, timeout=30)
            for _ in range(50):
                queue = subprocess.run(["squeue", "-h"], env=env, capture_output=True, text=True,
                                       timeout=30)
                if queue.returncode != 0 or not queue.stdout.strip():
                    break
                time.sleep(0.2)
        except (OSError, subprocess.SubprocessError):
            pass
    for name, pid in reversed(daemons):
        if alive(name, pid):
            os.kill(pid, signal.SIGTERM)
    for _ in range(100):
        if not any(alive(n, p) for n, p in daemons):
            break
        time.sleep(0.1)
    for name, pid in daemons:
        if alive(name, pid):
            os.kill(pid, signal.SIGKILL)
    if folder:
        shutil.rmtree(folder, ignore_errors=True)


def guard(read_end):
    """The guard's loop: reads "daemon NAME PID", "conf PATH USER" and "folder PATH" lines until
    the test closes the pipe or dies, then shuts down whatever is still running."""
    daemons, conf, user, folder = [], None, None, None
    with os.fdopen(read_end) as lines:
        for line in lines:
            words = line.split()
            if words[0] == "daemon":
                daemons.append((words[1], int(words[2])))
            elif words[0] == "conf":
                conf, user = words[1], words[2]
            elif words[0] == "folder":
                folder = words[1]
    shut_down(daemons, conf, user, folder)


class SingleNodeSlurm:
    def __init__(self, cpus):
        self.cpus = cpus
        self.dir = None
        self.processes = []  # (name, Popen), started by us
        self.env = None
        self.guard = None  # write end of the guard's pipe

    def start(self):
        if os.geteuid() != 0:
            return "the test is not running as root (slurmd and munged need it)"
        missing = [d for d in DAEMONS if shutil.which(d) is None and
                   not os.access("/usr/sbin/" + d, os.X_OK)]
        if missing:
            return "not installed: " + " ".join(missing) + " (Debian packages slurm-wlm, munge)"
        try:
            munge = pwd.getpwnam("munge")
        except KeyError:
            return "there is no munge user (Debian package munge)"
        # /tmp keeps the socket path short (Unix sockets take at most 107 bytes).
        self.dir = tempfile.mkdtemp(prefix="kiv-slurm-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        read_end, write_end = os.pipe()
        subprocess.Popen([sys.executable, os.path.abspath(__file__), "--guard", str(read_end)],
                         pass_fds=(read_end,), start_new_session=True, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(read_end)
        self.guard = os.fdopen(write_end, "w", buffering=1)
        self.guard.write("folder %s\n" % self.dir)
        try:
            reason = self._start_munge(munge)
            if reason is None:
                reason = self._start_slurm()
        except OSError as e:
            reason = "cannot start a daemon: %s" % e
        if reason is not None:
            self.stop()
        return reason

    def _start_munge(self, munge):
        # munged insists: socket folder reachable by all, key and log private to the munge user.
        public = os.path.join(self.dir, "munge")
        private = os.path.join(public, "private")
        os.makedirs(private)
        key = os.path.join(private, "key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        for path, mode in ((public, 0o755), (private, 0o700), (key, 0o600)):
            os.chown(path, munge.pw_uid, munge.pw_gid)
            os.chmod(path, mode)
        self.munge_socket = os.path.join(public, "socket")
        log = os.path.join(private, "log")
        munged = shutil.which("munged") or "/usr/sbin/munged"
        self._launch("munged", [munged, "--foreground", "--socket", self.munge_socket,
                                "--key-file", key, "--pid-file", os.path.join(public, "pid"),
                                "--log-file", log, "--seed-file", os.path.join(private, "seed")],
                     user=munge.pw_uid, group=munge.pw_gid)
        for _ in range(50):
            if os.path.exists(self.munge_socket):
                return None
            if self.processes[-1][1].poll() is not None:
                break
            time.sleep(0.1)
        return "munged did not start: " + tail(os.path.join(self.dir, "munged.out"))

    def _start_slurm(self):
        host = socket.gethostname()
        for sub in ("state", "spool"):
            os.makedirs(os.path.join(self.dir, sub))
        conf = os.path.join(self.dir, "slurm.conf")
        # Memory below the machine's, as slurmd refuses a node that claims more than it has.
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // (1 << 20)
        with open(conf, "w") as f:
            f.write("\n".join([
                "ClusterName=kivtest",
                "SlurmctldHost=%s" % host,
                "SlurmctldPort=%d" % free_port(),
                "SlurmdPort=%d" % free_port(),
                "AuthType=auth/munge",
                "AuthInfo=socket=%s" % self.munge_socket,
                "SlurmUser=root",
                "StateSaveLocation=%s/state" % self.dir,
                "SlurmdSpoolDir=%s/spool" % self.dir,
                "SlurmctldPidFile=%s/slurmctld.pid" % self.dir,
                "SlurmdPidFile=%s/slurmd.pid" % self.dir,
                "SlurmctldLogFile=%s/slurmctld.log" % self.dir,
                "SlurmdLogFile=%s/slurmd.log" % self.dir,
                "ProctrackType=proctrack/linuxproc",
                "TaskPlugin=task/none",
                "SelectType=select/cons_tres",
                "SelectTypeParameters=CR_Core_Memory",
                "JobAcctGatherType=jobacct_gather/none",
                "AccountingStorageType=accounting_storage/none",
                "MpiDefault=none",
                "ReturnToService=2",
                "NodeName=%s CPUs=%d RealMemory=%d State=UNKNOWN" % (host, self.cpus,
                                                                    memory * 3 // 4),
                "PartitionName=kivtest Nodes=ALL Default=YES MaxTime=INFINITE State=UP",
                ""]))
        self.env = dict(os.environ, SLURM_CONF=conf)
        # Snakemake's Slurm executor reads USER, which a CI shell may lack.
        self.env.setdefault("USER", pwd.getpwuid(os.geteuid()).pw_name)
        self.guard.write("conf %s %s\n" % (conf, self.env["USER"]))
        self._launch("slurmctld", ["slurmctld", "-D"], env=self.env)
        self._launch("slurmd", ["slurmd", "-D"], env=self.env)
        state = ""
        for _ in range(100):
            run = subprocess.run(["sinfo", "-h", "-o", "%T"], env=self.env, capture_output=True,
                                 text=True)
            state = run.stdout.strip()
            if state == "idle":
                return None
            dead = [n for n, p in self.processes if p.poll() is not None]
            if dead:
                return "%s stopped at once: %s" % (dead[0], tail(os.path.join(self.dir,
                                                                              dead[0] + ".out")))
            time.sleep(0.2)
        return "the node did not become idle within 20 s (state '%s'): %s" % (
            state, tail(os.path.join(self.dir, "slurmctld.log")))

    def _launch(self, name, command, **options):
        out = open(os.path.join(self.dir, name + ".out"), "w")
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, **options)
        out.close()
        self.processes.append((name, process))
        self.guard.write("daemon %s %d\n" % (name, process.pid))

    def stop(self):
        conf = self.env["SLURM_CONF"] if self.env else None
        user = self.env["USER"] if self.env else None
        shut_down([(n, p.pid) for n, p in self.processes], conf, user, self.dir)
        for _, process in self.processes:
            process.wait()
        self.processes = []
        self.dir = None
        if self.guard:
            self.guard.close()
            self.guard = None


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--guard":
    guard(int(sys.argv[2]))
