#!/usr/bin/env python3
"""Times whole sync runs of tolvanecmd against corvath-testserver on loopback.

Each scenario runs three ways on the same server in the same run: tolvanecmd, the transport's
limit (plain curl, 6 keep-alive connections, one curl per folder), and a widely used peer
(rclone, 6 transfers). Figures are wall-clock seconds of the whole process and its peak RSS.
Nothing is asserted: the output is a Markdown table and a JSON file to compare across commits.
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
TREEGEN = os.path.join(HERE, "..", "treegen", "treegen.py")
APACHE_CONF = os.path.join(HERE, "..", "apache-dav.conf")
PASSWORD = "bench-pw"
CONNECTIONS = 6
COMMAND_TIMEOUT = 1800
DAV_METHODS = ("PUT", "GET", "MKCOL", "MOVE", "DELETE", "PROPFIND", "COPY")
JOURNAL_PATTERN = ".sync_*"


def log(message):
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds_of(pid, tid=None):
    """User and system CPU seconds of a process (or one of its threads) so far; None once gone."""
    path = f"/proc/{pid}/task/{tid}/stat" if tid else f"/proc/{pid}/stat"
    try:
        with open(path) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime and stime, after the state field


class Measured:
    def __init__(self, seconds, rss_kib, ok, note=""):
        self.seconds, self.rss_kib, self.ok, self.note = seconds, rss_kib, ok, note
        self.scaled_from = None  # files actually run, when the figure is scaled to the whole tree
        # Where the time went: CPU of the whole process, of its main thread, and of the server.
        self.cpu_seconds = self.main_thread_seconds = self.server_cpu_seconds = None

    def scaled(self, ran, whole):
        """The figure of a run on `ran` of `whole` files, scaled linearly to the whole tree."""
        if ran < whole:
            self.seconds *= whole / ran
            self.scaled_from = ran
        return self

    def as_json(self):
        figures = {"seconds": round(self.seconds, 3), "peak_rss_kib": self.rss_kib, "ok": self.ok, "note": self.note}
        for key in ("cpu_seconds", "main_thread_seconds", "server_cpu_seconds"):
            if getattr(self, key) is not None:
                figures[key] = round(getattr(self, key), 2)
        if self.scaled_from:
            figures["scaled_from_files"] = self.scaled_from
        return figures


def peak_rss_of(pid):
    """The peak RSS in KiB the process has reached so far in its current program; None once gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run_measured(argv, env=None, stdout_path=None, cwd=None):
    """Wall time and peak RSS of one child process.

    The peak is the child's own high-water mark, read from /proc while it runs. Not getrusage:
    a child started by this process inherits the runner's own peak at exec, so once the runner
    holds a big tree's listing, getrusage reports the runner, not the program measured.
    """
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    start = time.perf_counter()
    try:
        process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT if stdout_path else subprocess.DEVNULL)
    except OSError as error:
        return Measured(0.0, 0, False, f"cannot start {argv[0]}: {error}")
    deadline = start + COMMAND_TIMEOUT
    main_thread, next_look, peak = None, start, 0
    while True:
        peak = max(peak, peak_rss_of(process.pid) or 0)
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.perf_counter() >= next_look:  # the main thread's CPU as of its last look
            main_thread = cpu_seconds_of(process.pid, process.pid) or main_thread
            next_look = time.perf_counter() + 0.05
        if time.perf_counter() > deadline:
            process.kill()
            pid, status, usage = os.wait4(process.pid, 0)
            break
        time.sleep(0.002)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if stdout_path:
        out.close()
    ok = process.returncode == 0
    note = "" if ok else f"{os.path.basename(argv[0])} exited with {process.returncode}"
    # Only the last moments before the exit go unseen; a process gone before the first look
    # falls back to getrusage.
    measured = Measured(seconds, peak or usage.ru_maxrss, ok, note)
    measured.cpu_seconds = usage.ru_utime + usage.ru_stime
    measured.main_thread_seconds = main_thread
    return measured


# Test servers that are running: every measured run starts once they are quiet.
LIVE_SERVERS = []


def settle_servers():
    """Waits until no running test server still works off an earlier step (it keeps its tree on
    disk a little after the changes, for all accounts at once): the next run measured must not
    pay for the previous one's requests, whichever account made them."""
    for server in LIVE_SERVERS:
        server.wait_until_quiet()


def run_pool(commands, parallel=CONNECTIONS):
    """Runs the commands at most `parallel` at a time; the pool's wall time and largest RSS."""
    settle_servers()
    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=parallel) as pool:
        results = list(pool.map(lambda c: (run_measured(c[0], stdout_path=c[1]), c[1]), commands))
    seconds = time.perf_counter() - start
    notes = [m.note for m, _ in results if not m.ok]
    bad = 0
    for _, path in results:
        if path and os.path.exists(path):
            with open(path) as codes:
                bad += sum(1 for line in codes if line.strip() and not line.strip().startswith("2"))
    if bad:
        notes.append(f"{bad} requests without a 2xx answer")
    return Measured(seconds, max((m.rss_kib for m, _ in results), default=0), not notes, "; ".join(notes[:3]))


def combine(*parts):
    return Measured(sum(p.seconds for p in parts), max(p.rss_kib for p in parts), all(p.ok for p in parts),
                    "; ".join(p.note for p in parts if p.note))


def stop_server(process, backing_folder):
    """Ends a server this run started, then drops what it stored: the disk is not ours to fill."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    shutil.rmtree(backing_folder, ignore_errors=True)


class TestServer:
    def __init__(self, binary, work, users, extra=()):
        self.root = os.path.join(work, "server-root")
        self.log_path = os.path.join(work, "server.log")
        argv = [binary, "--host", "127.0.0.1", "--port", "0", "--root", self.root, "--log", self.log_path, *extra]
        for user in users:
            argv += ["--user", f"{user}:{PASSWORD}"]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = None
        for line in self.process.stdout:
            if line.startswith("listening on "):
                self.url = line.split()[-1].rstrip("/")
                break
        if not self.url:
            raise RuntimeError("corvath-testserver did not start")
        LIVE_SERVERS.append(self)

    def wait_until_quiet(self, window=0.6, budget=0.02, timeout=30.0):
        """Returns once the server used less than `budget` CPU seconds over `window` seconds: its
        delayed write of the tree comes at most a few hundred milliseconds after the last change."""
        deadline = time.perf_counter() + timeout
        before = self.cpu_seconds()
        while time.perf_counter() < deadline:
            time.sleep(window)
            now = self.cpu_seconds()
            if now - before < budget:
                return
            before = now

    def dav(self, user):
        return f"{self.url}/remote.php/dav/files/{user}"

    def log_mark(self):
        return os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0

    def requests_since(self, mark, user):
        """DAV requests of one account since `mark`, by method (uploads of chunks included)."""
        counts = Counter()
        with open(self.log_path, "rb") as file:
            file.seek(mark)
            for line in file:
                fields = line.decode("utf-8", "replace").split()
                if len(fields) < 2:
                    continue
                method, path = fields[0], fields[1]
                if method in DAV_METHODS and (f"/files/{user}/" in path + "/" or f"/uploads/{user}/" in path):
                    counts[method] += 1
        return dict(counts)

    def cpu_seconds(self):
        return cpu_seconds_of(self.process.pid) or 0.0

    def rss_kib(self):
        try:
            with open(f"/proc/{self.process.pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def stop(self):
        if self in LIVE_SERVERS:
            LIVE_SERVERS.remove(self)
        stop_server(self.process, self.root)


class Apache:
    def __init__(self, work, port):
        self.run_dir = os.path.join(work, "apache-run")
        self.root = os.path.join(work, "apache-root")
        os.makedirs(self.run_dir)
        os.makedirs(self.root)
        users = os.path.join(self.run_dir, "users")
        subprocess.run(["htpasswd", "-cbB", "-C", "4", users, "lim", PASSWORD], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.chown(self.root, "www-data", "www-data")
        shutil.chown(self.run_dir, "www-data", "www-data")
        os.chmod(work, 0o755)
        self.env = dict(os.environ, BENCH_APACHE_PORT=str(port), BENCH_APACHE_ROOT=self.root,
                        BENCH_APACHE_RUN=self.run_dir, BENCH_APACHE_USERS=users)
        self.process = subprocess.Popen(["apache2", "-f", APACHE_CONF, "-DFOREGROUND"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = f"http://127.0.0.1:{port}"
        for _ in range(100):
            probe = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", self.url + "/"],
                                   capture_output=True, text=True)
            if probe.stdout.strip() not in ("", "000"):
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("apache2 did not start; see " + os.path.join(self.run_dir, "error.log"))

    def stop(self):
        if self in LIVE_SERVERS:
            LIVE_SERVERS.remove(self)
        stop_server(self.process, self.root)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_tree(root, files, size, depth, fanout, seed):
    subprocess.run([sys.executable, TREEGEN, root, "--files", str(files), "--size", size, "--depth", str(depth),
                    "--fanout", str(fanout), "--seed", str(seed)], check=True, stdout=subprocess.DEVNULL)


def tree_listing(root):
    """Folders and files of a generated tree, relative, journal files left out."""
    folders, files = [], []
    for parent, dirs, names in os.walk(root):
        dirs.sort()
        rel = os.path.relpath(parent, root)
        if rel != ".":
            folders.append(rel)
        files += [os.path.normpath(os.path.join(rel, n)) for n in sorted(names) if not n.startswith(".sync_")]
    return folders, files


def quote_path(path):
    from urllib.parse import quote
    return quote(path)


def curl_group(lines, url, user, extra=()):
    lines += [f'url = "{url}"', f'user = "{user}:{PASSWORD}"', 'write-out = "%{http_code}\\n"', *extra, "next"]


class Curl:
    """The transport's limit: curl processes, each one keep-alive connection."""

    def __init__(self, work):
        self.work = work
        self.count = 0

    def _config(self, lines):
        self.count += 1
        path = os.path.join(self.work, "curl", f"{self.count:06d}")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if lines and lines[-1] == "next":
            lines = lines[:-1]  # a trailing "next" asks for one more, empty transfer
        with open(path + ".cfg", "w") as cfg:
            cfg.write("\n".join(lines) + "\n")
        return ["curl", "-s", "-S", "--config", path + ".cfg"], path + ".codes"

    def _by_folder(self, files):
        groups = {}
        for f in files:
            groups.setdefault(os.path.dirname(f), []).append(f)
        return groups

    def upload(self, local, base, user, folders, files):
        commands = []
        # Folders come first so that every PUT has its parent; their MKCOLs are part of the figure.
        mk = []
        for folder in folders:
            curl_group(mk, f"{base}/{quote_path(folder)}", user, ['request = "MKCOL"', 'output = "/dev/null"'])
        start = time.perf_counter()
        mkcol = run_pool([self._config(mk)], 1) if mk else Measured(0, 0, True)
        for folder, names in self._by_folder(files).items():
            lines = []
            for f in names:
                curl_group(lines, f"{base}/{quote_path(f)}", user,
                           [f'upload-file = "{os.path.join(local, f)}"', 'output = "/dev/null"'])
            commands.append(self._config(lines))
        puts = run_pool(commands)
        result = combine(mkcol, puts)
        result.seconds = time.perf_counter() - start
        return result

    def download(self, base, user, files, dest):
        commands = []
        for folder, names in self._by_folder(files).items():
            lines = ["create-dirs"]
            for f in names:
                curl_group(lines, f"{base}/{quote_path(f)}", user, [f'output = "{os.path.join(dest, f)}"'])
            commands.append(self._config(lines))
        return run_pool(commands)

    def propfind_all(self, base, user, folders):
        """One Depth: 1 PROPFIND of each folder, on 6 connections: what a change check must ask."""
        everything = [""] + folders
        batches = [everything[i::CONNECTIONS] for i in range(CONNECTIONS)]
        commands = []
        for batch in (b for b in batches if b):
            lines = []
            for folder in batch:
                url = f"{base}/{quote_path(folder)}/" if folder else f"{base}/"
                curl_group(lines, url, user,
                           ['request = "PROPFIND"', 'header = "Depth: 1"', 'output = "/dev/null"'])
            commands.append(self._config(lines))
        return run_pool(commands)

    def single(self, args):
        """One request on its own connection; its body goes to /dev/null unless `args` say where."""
        self.count += 1
        codes = os.path.join(self.work, "curl", f"single-{self.count}.codes")
        os.makedirs(os.path.dirname(codes), exist_ok=True)
        output = [] if "-o" in args else ["-o", "/dev/null"]
        return run_pool([(["curl", "-s", "-S", "-w", "%{http_code}\\n", *output, *args], codes)], 1)


def local_walk(root):
    """What any change check must do locally: stat every entry."""
    return run_measured(["find", root, "-printf", "%s %T@ %i\\n"])


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = args.bin
        self.work = args.work
        self.curl = Curl(self.work)
        self.rows = []
        self.server_check = []
        self.rclone_conf = os.path.join(self.work, "rclone.conf")
        open(self.rclone_conf, "w").close()
        self.rclone_pass = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True, text=True,
                                          check=True).stdout.strip() if shutil.which("rclone") else None
        home = os.path.join(self.work, "home")
        os.makedirs(home, exist_ok=True)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local"))

    def path(self, *names):
        return os.path.join(self.work, *names)

    def tolvanecmd(self, server, local, user, label):
        os.makedirs(local, exist_ok=True)
        mark = server.log_mark()
        argv = [os.path.join(self.bin, "tolvanecmd"), "--non-interactive", "--silent", "-u", user, "-p", PASSWORD,
                local, server.url]
        settle_servers()
        server_cpu = server.cpu_seconds()
        measured = run_measured(argv, env=self.env, stdout_path=self.path(f"tolvanecmd-{label}.log"))
        measured.server_cpu_seconds = server.cpu_seconds() - server_cpu
        return measured, server.requests_since(mark, user)

    def peer_subset(self, folders, names):
        """The first folders of a tree that hold about --peer-files files, and those files.

        The peer paces its own WebDAV requests (about 100 a second, whatever the flags), so on
        the trees of thousands of files it runs on this fixed subset and its figure is scaled.
        """
        limit = self.args.peer_files
        if limit <= 0 or limit >= len(names):
            return folders, names
        by_folder = {}
        for name in names:
            by_folder.setdefault(os.path.dirname(name), []).append(name)
        chosen, files = [], []
        for folder in folders:
            if len(files) >= limit:
                break
            if folder in by_folder:
                chosen.append(folder)
                files += by_folder[folder]
        return chosen, files

    @staticmethod
    def only_folders(folders):
        """rclone filters that keep exactly these top-level folders (it lists no others)."""
        args = []
        for folder in folders:
            args += ["--include", f"/{folder}/**"]
        return args

    def rclone(self, verb, source, dest, server, user, extra=()):
        if self.args.no_peer:
            return Measured(0, 0, False, "peer not run (--no-peer)"), {}
        if not self.rclone_pass:
            return Measured(0, 0, False, "rclone is not installed"), {}
        mark = server.log_mark()
        remote = f":webdav,url='{server.dav(user)}',vendor=other,user={user},pass={self.rclone_pass}:"
        source = remote + source[1:] if source.startswith(":") else source
        dest = remote + dest[1:] if dest.startswith(":") else dest
        argv = ["rclone", "--config", self.rclone_conf, verb, source, dest, "--transfers", str(CONNECTIONS),
                "--exclude", JOURNAL_PATTERN, "-q", *extra]
        settle_servers()
        measured = run_measured(argv, env=self.env, stdout_path=self.path(f"rclone-{len(self.rows)}.log"))
        return measured, server.requests_since(mark, user)

    def row(self, number, name, mine, limit, peer, requests, peer_requests=None, note=""):
        mine_m = mine
        entry = {"scenario": number, "name": name, "tolvanecmd": mine_m.as_json(), "limit": limit.as_json(),
                 "peer": peer.as_json() if peer else None, "tolvanecmd_requests": requests,
                 "peer_requests": peer_requests or {}, "note": note}
        self.rows.append(entry)
        log(f"{number} {name}: tolvanecmd {mine.seconds:.2f}s, limit {limit.seconds:.2f}s"
            + (f", peer {peer.seconds:.2f}s" if peer else "") + f" {requests}")

    # Scenarios 1-3: a tree of small files up, down, and checked again.
    def small_tree(self):
        q = self.args.quick
        files, fanout = (2000, 20) if q else (10000, 100)
        tree = self.path("tree-small")
        make_tree(tree, files, "4k", 1, fanout, 1)
        folders, names = tree_listing(tree)
        server = TestServer(os.path.join(self.bin, "corvath-testserver"), self.work, ["tln", "lim", "peer"])
        try:
            label = f"{files} files of 4 KiB in {fanout} folders"
            mine, req = self.tolvanecmd(server, tree, "tln", "upload")
            limit = self.curl.upload(tree, server.dav("lim"), "lim", folders, names)
            # The peer sends a subset; curl seeds the rest of its account unmeasured, so that the
            # download and the re-run below see the whole tree.
            peer_folders, peer_names = self.peer_subset(folders, names)
            subset = self.only_folders(peer_folders) if len(peer_names) < len(names) else []
            peer, preq = self.rclone("copy", tree, ":", server, "peer", subset)
            peer.scaled(len(peer_names), len(names))
            rest = [f for f in folders if f not in peer_folders]
            if rest and not self.args.no_peer:
                self.curl.upload(tree, server.dav("peer"), "peer", rest,
                                 [n for n in names if os.path.dirname(n) in rest])
            self.row(1, f"initial upload, {label}", mine, limit, peer, req, preq)
            up_limit = limit

            dl = {k: self.path(f"down-{k}") for k in ("tln", "lim", "peer")}
            mine, req = self.tolvanecmd(server, dl["tln"], "tln", "download")
            limit = self.curl.download(server.dav("lim"), "lim", names, dl["lim"])
            peer, preq = self.rclone("copy", ":", dl["peer"], server, "peer", subset)
            peer.scaled(len(peer_names), len(names))
            for folder in rest if not self.args.no_peer else []:  # the bytes the peer would fetch
                shutil.copytree(os.path.join(tree, folder), os.path.join(dl["peer"], folder))
            self.row(2, f"initial download, {label}", mine, limit, peer, req, preq)
            down_limit = limit

            mine, req = self.tolvanecmd(server, dl["tln"], "tln", "rerun-small")
            limit = combine(self.curl.propfind_all(server.dav("lim"), "lim", folders), local_walk(dl["lim"]))
            peer, preq = self.rclone("sync", dl["peer"], ":", server, "peer")
            self.row(3, f"unchanged re-run, {label}", mine, limit, peer, req, preq)
            check_limit = limit
            self.server_rss_small = server.rss_kib()
            self.check_servers(tree, folders, names, up_limit, down_limit, check_limit)
        finally:
            server.stop()
            for d in [tree] + [self.path(f"down-{k}") for k in ("tln", "lim", "peer")]:
                shutil.rmtree(d, ignore_errors=True)

    def check_servers(self, tree, folders, names, up, down, check):
        apache = None
        if shutil.which("apache2") and shutil.which("htpasswd"):
            try:
                apache = Apache(self.work, free_port())
            except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
                log(f"apache2 skipped: {error}")
        results = {"upload": (up, None), "download": (down, None), "propfind every folder": (check, None)}
        if apache:
            try:
                base = apache.url
                a_up = self.curl.upload(tree, base, "lim", folders, names)
                dest = self.path("down-apache")
                a_down = self.curl.download(base, "lim", names, dest)
                a_check = self.curl.propfind_all(base, "lim", folders)
                shutil.rmtree(dest, ignore_errors=True)
                results = {"upload": (up, a_up), "download": (down, a_down),
                           "propfind every folder": (check, a_check)}
            finally:
                apache.stop()
        for load, (corvath, other) in results.items():
            self.server_check.append({"load": load, "corvath_testserver": corvath.as_json(),
                                      "apache_mod_dav": other.as_json() if other else None})

    # Scenarios 4-5: a large tree checked again, then with one file changed in place.
    def large_tree(self):
        q = self.args.quick
        files, fanout = (10000, 100) if q else (100000, 1000)
        tree = self.path("tree-large")
        make_tree(tree, files, "1k", 1, fanout, 2)
        folders, names = tree_listing(tree)
        server = TestServer(os.path.join(self.bin, "corvath-testserver"), self.work, ["tln"])
        try:
            label = f"{files} files of 1 KiB in {fanout} folders"
            setup, req = self.tolvanecmd(server, tree, "tln", "upload-large")
            self.setup_upload_large = {"files": files, **setup.as_json(), "requests": req}
            log(f"set-up upload of {files} files: {setup.seconds:.2f}s {req}")

            # The peer checks the same account: its contents equal the tree, so nothing is to be sent.
            mine, req = self.tolvanecmd(server, tree, "tln", "rerun-large")
            limit = combine(self.curl.propfind_all(server.dav("tln"), "tln", folders), local_walk(tree))
            peer, preq = self.rclone("sync", tree, ":", server, "tln")
            self.row(4, f"unchanged re-run, {label}", mine, limit, peer, req, preq)
            walk_limit = limit

            # The first re-run after an upload may still learn folder ETags; the next shows the
            # steady state a user meets every time.
            mine, req = self.tolvanecmd(server, tree, "tln", "rerun-large-again")
            peer, preq = self.rclone("sync", tree, ":", server, "tln")
            self.row("4b", f"unchanged re-run again, {label}", mine, walk_limit, peer, req, preq)

            changed = os.path.join(tree, names[len(names) // 2])
            size = os.path.getsize(changed)
            with open(changed, "r+b") as f:
                f.write(os.urandom(size))
            # An edit as a user makes it: a fresh mtime, seconds after the one the journal holds.
            edited = time.time() - 1
            os.utime(changed, (edited, edited))
            mine, req = self.tolvanecmd(server, tree, "tln", "one-changed")
            put = self.curl.single(["-u", f"tln:{PASSWORD}", "-T", changed,
                                    f"{server.dav('tln')}/{quote_path(names[len(names) // 2])}"])
            limit = combine(walk_limit, put)
            peer, preq = self.rclone("sync", tree, ":", server, "tln")
            note = "" if req.get("PUT", 0) >= 1 else "tolvanecmd sent no PUT: the change was missed"
            self.row(5, f"one file changed in place (same size), {label}", mine, limit, peer, req, preq,
                     note + ("; " if note else "") + "peer sees sizes only on this server (no mtimes), "
                     "so it may not send it")
            self.server_rss_large = server.rss_kib()
        finally:
            server.stop()
            shutil.rmtree(tree, ignore_errors=True)

    # Scenario 6: one large file up and down.
    def large_file(self):
        size = "256m" if self.args.quick else "2g"
        # The file locally, one copy per account on the server, one download and a chunk assembly.
        need = 6 * (256 << 20 if self.args.quick else 2 << 30)
        free = shutil.disk_usage(self.work).free
        if free < need:
            skipped = Measured(0, 0, False, f"skipped: {free >> 20} MiB free, {need >> 20} MiB needed")
            for number in ("6a", "6b"):
                self.row(number, f"one file of {size.upper()}iB", skipped, skipped, skipped, {}, {}, skipped.note)
            return
        folder = self.path("big")
        make_tree(folder, 1, size, 0, 1, 3)
        name = "f0000000.bin"
        server = TestServer(os.path.join(self.bin, "corvath-testserver"), self.work, ["tln", "lim", "peer"])
        try:
            label = f"one file of {size.upper()}iB"
            # Each transfer starts with no dirty pages of the one before (gigabytes of them, that the
            # kernel would write back in the middle of the next one and throttle its writes for),
            # so that the tool measured first is not the one that pays for the set-up.
            os.sync()
            mine, req = self.tolvanecmd(server, folder, "tln", "big-up")
            os.sync()
            limit = self.curl.single(["-u", f"lim:{PASSWORD}", "-T", os.path.join(folder, name),
                                      f"{server.dav('lim')}/{name}"])
            os.sync()
            peer, preq = self.rclone("copy", folder, ":", server, "peer")
            self.row("6a", f"upload, {label}", mine, limit, peer, req, preq)

            down = self.path("big-down")
            os.sync()
            mine, req = self.tolvanecmd(server, down, "tln", "big-down")
            shutil.rmtree(down, ignore_errors=True)
            os.makedirs(down)
            os.sync()
            limit = self.curl.single(["-u", f"lim:{PASSWORD}", "-o", os.path.join(down, name),
                                      f"{server.dav('lim')}/{name}"])
            shutil.rmtree(down, ignore_errors=True)
            peer, preq = self.rclone("copy", ":", down, server, "peer")
            shutil.rmtree(down, ignore_errors=True)
            self.row("6b", f"download, {label}", mine, limit, peer, req, preq)
        finally:
            server.stop()
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(self.path("big-down"), ignore_errors=True)

    # Scenario 8: how the unchanged re-run grows with the tree, on trees the server already holds.
    def growth(self):
        sizes = (2000, 10000, 30000) if self.args.quick else (10000, 100000, 300000)
        self.growth_rows = []
        for files in sizes:
            tree = self.path(f"tree-growth-{files}")
            fanout = max(1, files // 100)  # a hundred files a folder, whatever the size
            make_tree(tree, files, "1k", 1, fanout, 5)
            folders, names = tree_listing(tree)
            server = None
            try:
                seed_server_tree(os.path.join(self.work, "server-root"), "tln", tree, folders, names)
                server = TestServer(os.path.join(self.bin, "corvath-testserver"), self.work, ["tln"])
                # The first run finds both sides equal and records them; the second is the re-run.
                first, first_req = self.tolvanecmd(server, tree, "tln", f"growth-first-{files}")
                mine, req = self.tolvanecmd(server, tree, "tln", f"growth-{files}")
                limit = combine(self.curl.propfind_all(server.dav("tln"), "tln", folders), local_walk(tree))
                moved = sum(v for k, v in req.items() if k not in ("PROPFIND",))
                note = "" if not moved else f"the re-run sent {req}: it should send nothing"
                self.row(f"8 ({files:,})", f"unchanged re-run of a seeded tree, {files:,} files of 1 KiB in "
                         f"{fanout} folders", mine, limit, None, req, note=note)
                self.growth_rows.append({"files": files, "first_run": first.as_json(), "first_run_requests": first_req,
                                         "rerun": mine.as_json(), "limit": limit.as_json()})
                log(f"growth {files}: first run {first.seconds:.2f}s {first_req}, re-run {mine.seconds:.2f}s")
            finally:
                if server:
                    server.stop()
                shutil.rmtree(os.path.join(self.work, "server-root"), ignore_errors=True)
                shutil.rmtree(tree, ignore_errors=True)

    # Scenario 7: a folder of many files renamed: one MOVE, not a transfer per file.
    def folder_rename(self):
        files = 2000 if self.args.quick else 10000
        mine_tree, peer_tree = self.path("rename-tln"), self.path("rename-peer")
        make_tree(mine_tree, files, "1k", 1, 1, 4)
        folders, names = tree_listing(mine_tree)
        # The peer moves file by file, so its figure grows with the files: it renames a folder of
        # the first --peer-files of them, scaled to the whole folder.
        peer_count = len(names) if self.args.peer_files <= 0 else min(len(names), self.args.peer_files)
        peer_names = names[:peer_count]
        for name in peer_names:
            os.makedirs(os.path.join(peer_tree, os.path.dirname(name)), exist_ok=True)
            shutil.copy2(os.path.join(mine_tree, name), os.path.join(peer_tree, name))
        server = TestServer(os.path.join(self.bin, "corvath-testserver"), self.work, ["tln", "lim", "peer"])
        try:
            self.tolvanecmd(server, mine_tree, "tln", "rename-setup")
            # curl seeds the peer's account too: the peer only compares sizes here, and its own
            # upload would add minutes to set-up without being measured.
            self.curl.upload(mine_tree, server.dav("lim"), "lim", folders, names)
            if not self.args.no_peer:
                self.curl.upload(peer_tree, server.dav("peer"), "peer", folders, peer_names)
            old = folders[0]
            for tree in (mine_tree, peer_tree):
                os.rename(os.path.join(tree, old), os.path.join(tree, "renamed"))
            mine, req = self.tolvanecmd(server, mine_tree, "tln", "rename")
            limit = self.curl.single(["-u", f"lim:{PASSWORD}", "-X", "MOVE", "-H",
                                      f"Destination: {server.dav('lim')}/renamed", f"{server.dav('lim')}/{old}"])
            peer, preq = self.rclone("sync", peer_tree, ":", server, "peer")
            peer.scaled(len(peer_names), len(names))
            note = "" if req.get("MOVE", 0) == 1 and req.get("PUT", 0) == 0 else \
                "tolvanecmd did not rename with one MOVE"
            self.row(7, f"rename of a folder of {files} files", mine, limit, peer, req, preq, note)
        finally:
            server.stop()
            shutil.rmtree(mine_tree, ignore_errors=True)
            shutil.rmtree(peer_tree, ignore_errors=True)


    # Scenario 9: small files up into, down out of and deleted in an end-to-end encrypted folder. tolvanecmd's
    # options cannot set up the account's keys and encrypt a folder (that takes the dialogs), so
    # this runs at engine level: the engine bench program syncs the same files into a plain folder
    # of the same account first, and that figure stands in the limit column.
    def encrypted_folder(self):
        files = 300 if self.args.quick else 1000
        program = os.path.join(self.bin, "bench_encryptedsync")
        label = f"{files} files of 1 KiB, encrypted folder (engine level; limit column: the same engine, plain folder)"
        if not os.access(program, os.X_OK):
            skipped = Measured(0, 0, False, "skipped: bench_encryptedsync is not built")
            for number, what in (("9a", "upload"), ("9b", "download"), ("9c", "delete")):
                self.row(number, f"{what}, {label}", skipped, skipped, None, {}, note=skipped.note)
            return
        session = os.path.join(HERE, "..", "..", "scripts", "with-test-session.sh")
        argv = [program, "--files", str(files)]
        if not os.environ.get("TLN_INSIDE_TEST_SESSION"):
            argv = ["bash", session, *argv]  # the account's keys need a secret service
        settle_servers()
        output = subprocess.run(argv, capture_output=True, text=True, env=self.env, timeout=COMMAND_TIMEOUT)
        figures = {}
        for line in output.stdout.splitlines():
            what, _, rest = line.partition(f" {files} files:")
            if not rest:
                continue
            ms = float(rest.split("ms")[0].strip())
            requests = {}
            if "requests: " in rest:
                for item in rest.split("requests: ", 1)[1].split(", "):
                    kind, _, count = item.rpartition(" ")
                    requests[kind] = int(count)
            ok = "success 1" in rest
            figures[what.strip()] = (Measured(ms / 1000, 0, ok, "" if ok else "the run failed"), requests)
        if output.returncode != 0 and not figures:
            failed = Measured(0, 0, False, f"bench_encryptedsync exited with {output.returncode}")
            for number, what in (("9a", "upload"), ("9b", "download"), ("9c", "delete")):
                self.row(number, f"{what}, {label}", failed, failed, None, {}, note=failed.note)
            return
        missing = (Measured(0, 0, False, "no figure"), {})
        for number, what, mine_key, limit_key in (("9a", "upload", "enc upload", "plain upload"),
                                                   ("9b", "download", "enc fresh download", "plain fresh download"),
                                                   ("9c", "delete", "enc delete", "plain delete")):
            mine, requests = figures.get(mine_key, missing)
            limit, _ = figures.get(limit_key, missing)
            self.row(number, f"{what}, {label}", mine, limit, None, requests)


def seed_server_tree(root, user, tree, folders, files):
    """Writes the test server's kept state for `user` so that it serves `tree` as it is, the way
    a server that has held these files for long would: no client uploads them first. Contents are
    hard links into the tree (the same file system), so seeding costs no copy."""
    content_dir = os.path.join(root, "files")
    os.makedirs(content_dir, exist_ok=True)
    prefix = 0xbe7c4
    counter = 0

    def etag():
        nonlocal counter
        counter += 1
        return f"{prefix:x}{counter:010x}"

    folder_permissions, file_permissions = "RGDNVCK", "RGDNVW"
    nodes = [{"path": "", "folder": True, "fileId": 1, "etag": etag(), "mtime": int(time.time()),
              "permissions": folder_permissions, "checksums": ""}]
    for folder in folders:
        nodes.append({"path": folder, "folder": True, "fileId": len(nodes) + 1, "etag": etag(),
                      "mtime": int(os.stat(os.path.join(tree, folder)).st_mtime),
                      "permissions": folder_permissions, "checksums": ""})
    for index, name in enumerate(files):
        local = os.path.join(tree, name)
        content = f"seed-{index:07d}"
        os.link(local, os.path.join(content_dir, content))
        info = os.stat(local)
        nodes.append({"path": name, "fileId": len(nodes) + 1, "etag": etag(), "mtime": int(info.st_mtime),
                      "permissions": file_permissions, "checksums": "", "content": content,
                      "size": info.st_size})
    state = {"format": 1, "etagPrefix": prefix, "etagCounter": counter, "fileIdCounter": len(nodes),
             "accounts": {user: {"quota": -3, "nodes": nodes}}}
    with open(os.path.join(root, "state.json"), "w") as out:
        json.dump(state, out, separators=(",", ":"))


def ratio(a, b):
    if not (b and b["ok"] and b["seconds"] > 0 and a["ok"]):
        return "–"
    value = a["seconds"] / b["seconds"]
    return f"{value:.1f}x" if value >= 1 else f"{value:.2f}x"


def seconds(m):
    if not m or (not m["ok"] and m["seconds"] == 0):  # not run: the note says why
        return "–"
    scaled = f" (scaled from {m['scaled_from_files']:,} files)" if m.get("scaled_from_files") else ""
    return f"{m['seconds']:.2f}" + scaled + ("" if m["ok"] else " (failed)")


def mib(m):
    return f"{m['peak_rss_kib'] / 1024:.0f}" if m and m["peak_rss_kib"] else "–"


def requests_text(r):
    return " ".join(f"{k} {v}" for k, v in sorted(r.items())) or "none"


def time_split(number, m):
    if not m or "cpu_seconds" not in m or not m["seconds"]:
        return f"| {number} | – | – | – | – | – | – |"
    wall, main = m["seconds"], m.get("main_thread_seconds") or 0.0
    server = m.get("server_cpu_seconds") or 0.0
    waiting = max(0.0, wall - main)
    if main >= 0.8 * wall:
        bound = "its main thread"
    elif server >= 0.8 * wall:
        bound = "the server"
    elif m["cpu_seconds"] >= 0.8 * wall:
        bound = "its threads"
    else:
        bound = "waiting"
    return (f"| {number} | {wall:.2f} | {m['cpu_seconds']:.2f} | {main:.2f} | {server:.2f} | {waiting:.2f} "
            f"| {bound} |")


def markdown(report):
    lines = ["| # | scenario | tolvanecmd s | limit s | peer s | tolvanecmd/limit | tolvanecmd/peer "
             "| tolvanecmd RSS MiB | peer RSS MiB | tolvanecmd requests | peer requests |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---|"]
    for r in report["scenarios"]:
        lines.append(f"| {r['scenario']} | {r['name']} | {seconds(r['tolvanecmd'])} | {seconds(r['limit'])} "
                     f"| {seconds(r['peer'])} | {ratio(r['tolvanecmd'], r['limit'])} "
                     f"| {ratio(r['tolvanecmd'], r['peer'])} | {mib(r['tolvanecmd'])} | {mib(r['peer'])} "
                     f"| {requests_text(r['tolvanecmd_requests'])} | {requests_text(r['peer_requests'])}"
                     + (f" (of {r['peer']['scaled_from_files']:,} files)"
                        if r["peer"] and r["peer"].get("scaled_from_files") else "") + " |")
    notes = [f"- {r['scenario']}: {r['note']}" for r in report["scenarios"] if r["note"]]
    notes += [f"- {r['scenario']}: {w}: {r[k]['note']}" for r in report["scenarios"]
              for k, w in (("tolvanecmd", "tolvanecmd"), ("limit", "limit"), ("peer", "peer"))
              if r[k] and r[k]["note"]]
    if notes:
        lines += ["", *notes]
    lines += ["", "Where tolvanecmd's time goes (CPU seconds; waiting is the wall time its main thread did not "
              "compute: the network, the disk, the server or its own threads):", "",
              "| # | wall s | CPU s | main thread s | server CPU s | waiting s | bound by |",
              "|---|---:|---:|---:|---:|---:|---|"]
    for r in report["scenarios"]:
        lines.append(time_split(r["scenario"], r["tolvanecmd"]))
    if report.get("setup_upload_large_tree"):
        lines.append(time_split("set-up of 4", report["setup_upload_large_tree"]))
    if report.get("growth"):
        lines += ["", "Growth of the unchanged re-run (per 1,000 files; a figure that rises with the tree is a cost "
                  "that grows faster than it):", "",
                  "| files | re-run s | s per 1,000 | RSS MiB | RSS KiB per 1,000 | RSS KiB per 1,000 added "
                  "| limit s per 1,000 | first run s | first run RSS MiB |",
                  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        smallest = report["growth"][0]
        for g in report["growth"]:
            k = g["files"] / 1000
            rerun, first, limit = g["rerun"], g["first_run"], g["limit"]
            added = (g["files"] - smallest["files"]) / 1000
            # What each further 1,000 files cost beyond the smallest tree: the part of the memory
            # that grows with the tree, without the program's fixed share.
            marginal = f"{(rerun['peak_rss_kib'] - smallest['rerun']['peak_rss_kib']) / added:.0f}" if added else "–"
            lines.append(f"| {g['files']:,} | {rerun['seconds']:.2f} | {rerun['seconds'] / k:.4f} "
                         f"| {rerun['peak_rss_kib'] / 1024:.0f} | {rerun['peak_rss_kib'] / k:.0f} | {marginal} "
                         f"| {limit['seconds'] / k:.4f} | {first['seconds']:.2f} | {first['peak_rss_kib'] / 1024:.0f} |")
    if report["server_check"]:
        lines += ["", "Server check (the limit's curl load, same tree of scenario 1):", "",
                  "| load | corvath-testserver s | apache mod_dav s | ratio |", "|---|---:|---:|---:|"]
        for c in report["server_check"]:
            lines.append(f"| {c['load']} | {seconds(c['corvath_testserver'])} | {seconds(c['apache_mod_dav'])} "
                         f"| {ratio(c['corvath_testserver'], c['apache_mod_dav'])} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="folder holding tolvanecmd and corvath-testserver")
    parser.add_argument("--quick", action="store_true", help="smaller trees, for trying it out")
    parser.add_argument("--json", default="sync-bench.json", help="where to write the figures")
    parser.add_argument("--work", help="scratch folder (default: a new one under $TMPDIR, removed at the end)")
    parser.add_argument("--no-peer", action="store_true",
                        help="leave the peer out: it paces its own requests and takes most of a full run")
    parser.add_argument("--peer-files", type=int, default=1000,
                        help="the peer uploads, downloads and renames only about this many files of the "
                             "trees of scenarios 1, 2 and 7, and its figure is scaled to the whole tree; "
                             "0 runs it on the whole tree (adds about 13 minutes)")
    parser.add_argument("--only", default="1,4,6,7,8,9",
                        help="scenario groups to run: 1 (1-3 and the server check), 4 (4-5), 6, 7, "
                             "8 (the re-run's growth on 10,000, 100,000 and 300,000 files), "
                             "9 (1,000 small files up and down an encrypted folder, engine level), "
                             "d (the desktop program, as --desktop adds)")
    parser.add_argument("--desktop", action="store_true",
                        help="also run the desktop program's scenarios (group d) on folders of 1,000 and "
                             "100,000 files (20,000 with --quick); needs tolvane built and a D-Bus session "
                             "with a secret service, as bench/run.sh provides")
    parser.add_argument("--desktop-saves", type=int, default=0,
                        help="new files and edits measured per desktop folder (default 10, 3 with --quick)")
    parser.add_argument("--desktop-perf", metavar="DIR",
                        help="after the desktop saves, profile one more save and one more start with perf "
                             "record into DIR")
    parser.add_argument("--keep-failed", action="store_true",
                        help="keep the folders of a desktop scenario that failed, to look into")
    parser.add_argument("--desktop-starts", type=int, default=0,
                        help="starts on the synced folder measured per desktop folder (default 3, 1 with --quick)")
    parser.add_argument("--desktop-logflush", action="store_true",
                        help="start the desktop program with --logflush (its log waits for the disk on every line)")
    parser.add_argument("--desktop-no-tray", action="store_true",
                        help="run the desktop scenarios without the tray stand-in (the program then waits for a tray)")
    parser.add_argument("--desktop-files", help="the desktop scenarios' folder sizes instead, e.g. 1000,100000")
    args = parser.parse_args()
    for program in ("tolvanecmd", "corvath-testserver"):
        if not os.access(os.path.join(args.bin, program), os.X_OK):
            parser.error(f"{program} is not in {args.bin}: build it first")
    own_work = not args.work
    args.work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="tolvane-bench-"))
    os.makedirs(args.work, exist_ok=True)

    # A run ended from outside still stops its servers and programs and drops its scratch trees.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    bench = Bench(args)
    desktop = DesktopBench(args, bench)
    started = time.time()
    groups = {"1": bench.small_tree, "4": bench.large_tree, "6": bench.large_file, "7": bench.folder_rename,
              "8": bench.growth, "9": bench.encrypted_folder, "d": desktop.run}
    keys = [k.strip() for k in args.only.split(",") if k.strip()]
    if args.desktop and "d" not in keys:
        keys.append("d")
    try:
        for key in keys:
            if key in groups:
                groups[key]()
            else:
                parser.error(f"unknown scenario group {key}")
    finally:
        if own_work:
            shutil.rmtree(args.work, ignore_errors=True)
    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    report = {"commit": commit, "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
              "mode": "quick" if args.quick else "full", "connections": CONNECTIONS,
              "total_seconds": round(time.time() - started, 1), "scenarios": bench.rows,
              "server_check": bench.server_check, "growth": getattr(bench, "growth_rows", []),
              "setup_upload_large_tree": getattr(bench, "setup_upload_large", None), "desktop": desktop.rows,
              "server_peak_rss_kib": {"small tree": getattr(bench, "server_rss_small", 0),
                                      "large tree": getattr(bench, "server_rss_large", 0)}}
    with open(args.json, "w") as out:
        json.dump(report, out, indent=2)
    print(f"Sync benchmarks, {report['mode']} run, commit {commit}, {report['date']}, "
          f"{report['total_seconds']} s in all\n")
    print(markdown(report))
    if report["desktop"]:
        print(f"\n{desktop_markdown(report['desktop'])}")
    if report["setup_upload_large_tree"]:
        s = report["setup_upload_large_tree"]
        print(f"\nSet-up of 4-5: tolvanecmd uploaded {s['files']} files in {s['seconds']} s, "
              f"peak RSS {s['peak_rss_kib'] // 1024} MiB.")
    print(f"\nFigures written to {args.json}")
    return 0


if __name__ == "__main__":
    # The desktop scenarios build on this module's helpers: they import it under its own name,
    # not as __main__, so that both see one list of running servers.
    sys.modules.setdefault("syncbench", sys.modules[__name__])
    sys.dont_write_bytecode = True  # no compiled files in the source tree
    from desktopbench import DesktopBench, markdown as desktop_markdown
    sys.exit(main())
