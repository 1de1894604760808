"""Desktop scenarios: the real `tolvane` set up from the command line, against corvath-testserver
on loopback whose backing folder is seeded with a tree, the way a user's long-synced folder looks.

Measured per tree: a new file saved and an edit saved until the server serves it (polled every
50 ms), the program's CPU per save including the runs that follow it, the start of the program
on an already synced folder until its first run ends (next to tolvanecmd's unchanged re-run of
the same tree), and the idle program's RSS. Nothing is asserted.

The program needs a D-Bus session with a secret service (bench/run.sh runs it inside
scripts/with-test-session.sh) and an X display: a private Xvfb is started here.
"""

import base64
import ctypes
import os
import re
import shutil
import signal
import statistics
import subprocess
import time
import urllib.error
import urllib.request

import syncbench as sb

POLL_SECONDS = 0.05
SAVE_TIMEOUT = 120.0
# A run that ends with no other starting within this many seconds leaves the program idle.
IDLE_WINDOW = 4.0
START_TIMEOUT = 900.0
RUN_STARTED = re.compile(r"^(\S+ \S+) .*>========== Sync started for folder")
RUN_FINISHED = re.compile(r"^(\S+ \S+) .*<========== Sync finished for folder")
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Children of the bench end when it does, whatever ends it."""
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(argv, env=None, stdout=subprocess.DEVNULL, **kwargs):
    return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.STDOUT,
                            preexec_fn=die_with_parent, **kwargs)


def end_process(process, grace=15.0):
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def memory_of(pid):
    """RssAnon and RssFile of a process in KiB."""
    figures = {}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                    figures[key] = int(value.split()[0])
    except OSError:
        pass
    return figures


class Xvfb:
    """A virtual screen of its own: the display number is the one Xvfb picks."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                         "-nolisten", "tcp"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=die_with_parent)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            end_process(self.process)
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

    def stop(self):
        end_process(self.process)


class TrayHost:
    """The desktop's tray, as a stand-in on the private session bus (bench_trayhost): users have a
    tray, and without one the program waits for it at start."""

    def __init__(self, bin_dir):
        self.process = None
        binary = os.path.join(bin_dir, "bench_trayhost")
        if not os.access(binary, os.X_OK):
            return
        self.process = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        if self.process.stdout.readline().strip() != b"ready":
            end_process(self.process)
            self.process = None

    def present(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if self.process:
            end_process(self.process)
            self.process.stdout.close()


class ProgramLog:
    """The program's log file, read as it grows: the start and end lines of its sync runs."""

    def __init__(self, path):
        self.path = path
        self.file = None
        self.partial = b""
        self.starts, self.ends = [], []  # wall-clock times (time.time()) of each line seen
        self.waited_for_tray = False

    @staticmethod
    def stamp(text):
        # "yyyy-MM-dd hh:mm:ss:zzz" in local time
        day, clock = text.split(" ")
        seconds = time.mktime(time.strptime(f"{day} {clock[:8]}", "%Y-%m-%d %H:%M:%S"))
        return seconds + int(clock[9:12]) / 1000.0

    def read(self):
        """Reads what was added; follows the program's rotation of its log file (the old file is
        read to its end through the open handle before the new one is opened)."""
        if self.file is None:
            try:
                self.file = open(self.path, "rb")
            except OSError:
                return
        self.take(self.file.read())
        try:
            rotated = os.stat(self.path).st_ino != os.fstat(self.file.fileno()).st_ino
        except OSError:
            rotated = False
        if rotated:
            self.take(self.file.read())
            self.file.close()
            self.file = None
            self.partial = b""
            self.read()

    def take(self, chunk):
        lines = (self.partial + chunk).split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            if "System tray is not available" in line:
                self.waited_for_tray = True
            for pattern, seen in ((RUN_STARTED, self.starts), (RUN_FINISHED, self.ends)):
                match = pattern.match(line)
                if match:
                    seen.append(self.stamp(match.group(1)))

    def close(self):
        if self.file:
            self.file.close()
            self.file = None

    def running(self):
        return len(self.starts) > len(self.ends)


class Desktop:
    """One `tolvane` with its own configuration, home, log and synced folder."""

    def __init__(self, bin_dir, work, display, server, user, local, logflush=False):
        self.bin = os.path.join(bin_dir, "tolvane")
        self.logflush = logflush
        self.work, self.server, self.user, self.local = work, server, user, local
        self.conf = os.path.join(work, "conf")
        home = os.path.join(work, "home")
        os.makedirs(self.conf, exist_ok=True)
        os.makedirs(os.path.join(work, "machine-registry"), exist_ok=True)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        TLN_MACHINE_REGISTRY_DIR=os.path.join(work, "machine-registry"),
                        TLN_UPDATE_URL="http://./", DISPLAY=display, QT_QPA_PLATFORM="xcb")
        self.process = None
        self.log = None
        self.starts = 0

    def set_up_account(self):
        argv = [self.bin, "--confdir", self.conf, "--logfile", os.path.join(self.work, "setup.log"),
                "--serverurl", self.server.url, "--userid", self.user, "--apppassword", sb.PASSWORD,
                "--localdirpath", self.local, "--remotedirpath", "/", "--isvfsenabled", "0"]
        with open(os.path.join(self.work, "setup.out"), "wb") as out:
            setup = spawn(argv, env=self.env, stdout=out)
            try:
                code = setup.wait(timeout=120)
            except subprocess.TimeoutExpired:
                end_process(setup)
                code = "a time-out"
        if code != 0:
            raise RuntimeError(f"tolvane's account set-up ended with {code}; see {self.work}/setup.out")

    def start(self, prefix=()):
        """Starts the program (under `prefix`, e.g. a profiler); returns the wall-clock time just
        before the start."""
        self.starts += 1
        log_path = os.path.join(self.work, f"tolvane-{self.starts}.log")
        self.log = ProgramLog(log_path)
        self.out = open(os.path.join(self.work, f"tolvane-{self.starts}.out"), "wb")
        started = time.time()
        # The program hands each line to the file as soon as its log writer gets to it, so the end
        # of a run is seen when it happens; --logflush (waiting for every line) only on request.
        flush = ["--logflush"] if self.logflush else []
        self.process = spawn([*prefix, self.bin, "--confdir", self.conf, "--logfile", log_path, *flush],
                             env=self.env, stdout=self.out)
        return started

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def cpu(self):
        return sb.cpu_seconds_of(self.process.pid) or 0.0

    def wait_for_first_run_end(self, timeout=START_TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline and self.alive():
            self.log.read()
            if self.log.ends:
                return self.log.ends[0]
            time.sleep(POLL_SECONDS)
        return None

    def wait_until_idle(self, timeout=START_TIMEOUT):
        """Returns once a run has ended and none started for IDLE_WINDOW seconds (or no run at all
        in that window when none is under way): the follow-up runs of a change belong to it."""
        deadline = time.time() + timeout
        quiet_since = time.time()
        seen = (len(self.log.starts), len(self.log.ends))
        while time.time() < deadline and self.alive():
            time.sleep(0.1)
            self.log.read()
            now_seen = (len(self.log.starts), len(self.log.ends))
            if now_seen != seen or self.log.running():
                seen, quiet_since = now_seen, time.time()
            elif time.time() - quiet_since >= IDLE_WINDOW:
                return True
        return False

    def stop(self):
        if self.process is None:
            return
        if self.alive():
            quit_call = spawn([self.bin, "--confdir", self.conf, "--quit"], env=self.env)
            try:
                quit_call.wait(timeout=20)
            except subprocess.TimeoutExpired:
                end_process(quit_call)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                end_process(self.process)
        self.out.close()
        self.log.close()
        self.process = None


class Dav:
    """Reads files as the server serves them, on one keep-alive-free request each."""

    def __init__(self, server, user):
        self.base = server.dav(user)
        token = base64.b64encode(f"{user}:{sb.PASSWORD}".encode()).decode()
        self.headers = {"Authorization": f"Basic {token}"}

    def get(self, path):
        request = urllib.request.Request(f"{self.base}/{sb.quote_path(path)}", headers=self.headers)
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.read()
        except (urllib.error.URLError, OSError):
            return None


def wait_on_server(dav, path, content, since):
    """Seconds from `since` until the server serves `content` at `path`; None on time-out."""
    deadline = since + SAVE_TIMEOUT
    while time.time() < deadline:
        if dav.get(path) == content:
            return time.time() - since
        time.sleep(POLL_SECONDS)
    return None


def median_text(values, digits=2):
    values = [v for v in values if v is not None]
    if not values:
        return "–"
    text = f"{statistics.median(values):.{digits}f}"
    if len(values) > 1:
        text += f" ({min(values):.{digits}f}–{max(values):.{digits}f})"
    return text


class DesktopBench:
    def __init__(self, args, bench):
        self.args, self.bench = args, bench
        self.bin, self.work = args.bin, args.work
        self.rows = []

    def run(self):
        if not os.access(os.path.join(self.bin, "tolvane"), os.X_OK):
            sb.log("desktop scenarios left out: tolvane is not built")
            return
        big = 20000 if self.args.quick else 100000
        sizes = [1000, big] if not self.args.desktop_files else [int(n) for n in self.args.desktop_files.split(",")]
        screen = Xvfb()
        tray = None if self.args.desktop_no_tray else TrayHost(self.bin)
        if tray is not None and not tray.present():
            sb.log("desktop scenarios: the tray stand-in (bench_trayhost) did not start; measured without a tray")
        try:
            for files in sizes:
                row = self.tree(files, screen.display)
                row["tray"] = "stand-in host" if tray is not None and tray.present() else "none"
                row["logflush"] = bool(self.args.desktop_logflush)
                self.rows.append(row)
        finally:
            screen.stop()
            if tray is not None:
                tray.stop()

    def tree(self, files, display):
        saves = self.args.desktop_saves or (3 if self.args.quick else 10)
        work = self.bench.path(f"desktop-{files}")
        tree, local, cmd_local = (os.path.join(work, name) for name in ("tree", "local", "cmd-local"))
        os.makedirs(work)
        fanout = max(1, files // 100)  # a hundred files a folder, as a user's folder of that size
        row = {"files": files, "folders": fanout, "saves": saves, "notes": []}
        server, desktop = None, None
        try:
            sb.log(f"desktop {files}: seeding the server and two local copies")
            sb.make_tree(tree, files, "1k", 1, fanout, 7)
            folders, names = sb.tree_listing(tree)
            server_root = os.path.join(work, "server-root")
            sb.seed_server_tree(server_root, "tln", tree, folders, names)
            # Local copies with their own contents (the tree is hard-linked into the server's
            # store: an edit must not change the server's copy behind its back) and the same times.
            subprocess.run(["cp", "-a", tree, cmd_local], check=True)
            server = sb.TestServer(os.path.join(self.bin, "corvath-testserver"), work, ["tln"], extra=["--push"])
            dav = Dav(server, "tln")

            # tolvanecmd: the first run records both sides as equal, the second is the re-run.
            cmd_first, _ = self.bench.tolvanecmd(server, cmd_local, "tln", f"desktop-first-{files}")
            cmd_rerun, cmd_req = self.bench.tolvanecmd(server, cmd_local, "tln", f"desktop-rerun-{files}")
            for run in (cmd_first, cmd_rerun):
                if not run.ok:
                    row["notes"].append(f"tolvanecmd: {run.note}")
            row["tolvanecmd_first_run_s"] = round(cmd_first.seconds, 3)
            row["tolvanecmd_rerun_s"] = round(cmd_rerun.seconds, 3)
            row["tolvanecmd_rerun_rss_kib"] = cmd_rerun.rss_kib
            shutil.rmtree(cmd_local, ignore_errors=True)

            desktop = Desktop(self.bin, os.path.join(work, "desktop"), display, server, "tln", local,
                              logflush=self.args.desktop_logflush)
            # The set-up takes only a new or empty folder: the user's files come in after it,
            # before the program's first start.
            desktop.set_up_account()
            os.makedirs(local, exist_ok=True)
            subprocess.run(["cp", "-a", f"{tree}/.", local], check=True)
            # The first start finds both sides equal and records them in its journal.
            started = desktop.start()
            first_end = desktop.wait_for_first_run_end()
            if first_end is None:
                raise RuntimeError(f"tolvane's first run did not end; see {desktop.work}")
            row["first_start_to_first_run_end_s"] = round(first_end - started, 3)
            desktop.wait_until_idle()
            desktop.stop()

            # The measured starts: the folder is synced, the journal holds it all. The program
            # stays up after the last one for the saves.
            starts = self.args.desktop_starts or (1 if self.args.quick else 3)
            row["start_runs_s"] = []
            for n in range(starts):
                if n:
                    desktop.stop()
                sb.settle_servers()
                started = desktop.start()
                end = desktop.wait_for_first_run_end()
                row["start_runs_s"].append(round(end - started, 3) if end else None)
                run_start = desktop.log.starts[0] if desktop.log.starts else None
                row.setdefault("start_to_run_start_s", []).append(round(run_start - started, 3) if run_start else None)
                row["waited_for_tray"] = row.get("waited_for_tray", False) or desktop.log.waited_for_tray
                desktop.wait_until_idle()
            measured = [s for s in row["start_runs_s"] if s is not None]
            row["start_to_first_run_end_s"] = round(statistics.median(measured), 3) if measured else None
            row["start_cpu_s"] = round(desktop.cpu(), 3)
            sb.settle_servers()
            time.sleep(1)
            row["idle_memory_kib"] = memory_of(desktop.process.pid)

            row["new_file"] = self.saves(desktop, dav, saves, new=True)
            row["edit"] = self.saves(desktop, dav, saves, new=False, names=names)
            row["idle_memory_after_saves_kib"] = memory_of(desktop.process.pid)
            if self.args.desktop_perf:
                row["perf_data"] = self.profiled_save(desktop, dav, files)
                row["perf_start_data"] = self.profiled_start(desktop, files)
            sb.log(f"desktop {files}: {self.summary(row)}")
        except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
            row["notes"].append(str(error))
            sb.log(f"desktop {files}: {error}")
        finally:
            if desktop:
                desktop.stop()
            if server:
                server.stop()
            if row["notes"] and self.args.keep_failed:
                sb.log(f"desktop {files}: its folders are kept in {work}")
            else:
                shutil.rmtree(work, ignore_errors=True)
        return row

    def saves(self, desktop, dav, count, new, names=()):
        """`count` saves one after the other, each once the program is idle again."""
        latencies, cpus, runs = [], [], []
        for n in range(count):
            if new:
                path = f"bench-new-{n:03d}.txt"
                content = f"a new file, number {n}\n".encode()
            else:
                path = names[(n * 7919) % len(names)]
                with open(os.path.join(desktop.local, path), "rb") as before:
                    content = before.read() + f"edited {n}\n".encode()
            desktop.wait_until_idle()
            sb.settle_servers()
            cpu_before, runs_before = desktop.cpu(), len(desktop.log.ends)
            saved = time.time()
            with open(os.path.join(desktop.local, path), "wb") as out:
                out.write(content)
            latencies.append(wait_on_server(dav, path, content, saved))
            desktop.wait_until_idle()
            cpus.append(desktop.cpu() - cpu_before)
            runs.append(len(desktop.log.ends) - runs_before)
        return {"seconds": latencies, "cpu_seconds": cpus, "runs": runs}

    def profiled_save(self, desktop, dav, files):
        """One more new file saved while perf samples the program, until it is idle again."""
        os.makedirs(self.args.desktop_perf, exist_ok=True)
        data = os.path.join(os.path.abspath(self.args.desktop_perf), f"tolvane-save-{files}.data")
        desktop.wait_until_idle()
        sb.settle_servers()
        recorder = spawn(["perf", "record", "-F", "499", "--call-graph", "dwarf,16384", "-o", data,
                          "-p", str(desktop.process.pid)], stdout=open(data + ".out", "wb"))
        time.sleep(1.0)  # perf attaches to every thread first
        saved = time.time()
        content = b"a file saved under the profiler\n"
        with open(os.path.join(desktop.local, "bench-profiled.txt"), "wb") as out:
            out.write(content)
        wait_on_server(dav, "bench-profiled.txt", content, saved)
        desktop.wait_until_idle()
        recorder.send_signal(signal.SIGINT)
        try:
            recorder.wait(timeout=120)
        except subprocess.TimeoutExpired:
            end_process(recorder)
        sb.log(f"desktop {files}: profile of one save in {data} (perf report -i {data})")
        return data

    def profiled_start(self, desktop, files):
        """One more start on the synced folder under perf, until its first run ended."""
        data = os.path.join(os.path.abspath(self.args.desktop_perf), f"tolvane-start-{files}.data")
        desktop.stop()
        sb.settle_servers()
        desktop.start(prefix=["perf", "record", "-F", "499", "--call-graph", "dwarf,16384", "-o", data, "--"])
        desktop.wait_for_first_run_end()
        desktop.wait_until_idle()
        desktop.stop()
        sb.log(f"desktop {files}: profile of a start in {data} (perf report -i {data})")
        return data

    @staticmethod
    def summary(row):
        return (f"new file {median_text(row['new_file']['seconds'])} s, edit {median_text(row['edit']['seconds'])} s, "
                f"cpu/save {median_text(row['new_file']['cpu_seconds'])} s, start {row['start_to_first_run_end_s']} s "
                f"(tolvanecmd re-run {row['tolvanecmd_rerun_s']} s)")


def mib(kib):
    return f"{kib / 1024:.0f}" if kib else "–"


def markdown(rows):
    if not rows:
        return ""
    header = "| | " + " | ".join(f"{r['files']:,} files ({r['folders']:,} folders)" for r in rows) + " |"
    lines = ["Desktop program (`tolvane`, medians with the range in brackets):", "", header,
             "|---|" + "---:|" * len(rows)]

    def line(label, cell):
        values = []
        for r in rows:
            try:
                values.append(cell(r))
            except (KeyError, TypeError):
                values.append("–")
        lines.append(f"| {label} | " + " | ".join(values) + " |")

    line("a new file saved → on the server, s", lambda r: median_text(r["new_file"]["seconds"]))
    line("an edit saved → on the server, s", lambda r: median_text(r["edit"]["seconds"]))
    line("CPU of `tolvane` per new file (with its follow-up runs), s",
         lambda r: median_text(r["new_file"]["cpu_seconds"]))
    line("CPU of `tolvane` per edit (with its follow-up runs), s", lambda r: median_text(r["edit"]["cpu_seconds"]))
    line("sync runs per save", lambda r: median_text(r["new_file"]["runs"] + r["edit"]["runs"], 0))
    line("system tray", lambda r: r.get("tray", "none") + (" (the program waited for one)" if r.get("waited_for_tray") else ""))
    line("log flushed after every line (--logflush)", lambda r: "yes" if r.get("logflush") else "no")
    line("start → first run ended (already synced), s",
         lambda r: median_text(r["start_runs_s"]) if "start_runs_s" in r else f"{r['start_to_first_run_end_s']:.2f}")
    line("of which start → first run started, s", lambda r: median_text(r["start_to_run_start_s"]))
    line("`tolvanecmd`'s unchanged re-run, s", lambda r: f"{r['tolvanecmd_rerun_s']:.2f}")
    line("start / `tolvanecmd` re-run",
         lambda r: f"{r['start_to_first_run_end_s'] / r['tolvanecmd_rerun_s']:.1f}x")
    line("CPU of the start until idle, s", lambda r: f"{r['start_cpu_s']:.2f}")
    line("first start → first run ended (no journal yet), s", lambda r: f"{r['first_start_to_first_run_end_s']:.2f}")
    line("RSS idle MiB (anonymous / mapped files)",
         lambda r: f"{mib(r['idle_memory_kib']['VmRSS'])} ({mib(r['idle_memory_kib']['RssAnon'])} / "
                   f"{mib(r['idle_memory_kib']['RssFile'])})")
    line("RSS idle after the saves MiB (anonymous / mapped files)",
         lambda r: f"{mib(r['idle_memory_after_saves_kib']['VmRSS'])} "
                   f"({mib(r['idle_memory_after_saves_kib']['RssAnon'])} / "
                   f"{mib(r['idle_memory_after_saves_kib']['RssFile'])})")
    line("saves measured", lambda r: str(r["saves"]))
    line("starts measured", lambda r: str(len(r["start_runs_s"])))
    notes = [f"- {r['files']:,} files: {n}" for r in rows for n in r["notes"]]
    if notes:
        lines += ["", *notes]
    return "\n".join(lines)
