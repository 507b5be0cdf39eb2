#!/usr/bin/python3
"""Performance benchmarks of the upgrade program.

Usage:
  /usr/bin/python3 bench/run_benchmarks.py [--build DIR] [--runs N] [--sizes LIST]
                                           [--only LIST] [--quick] [--json FILE]

  --build DIR     a configured build tree of this repository (default: build);
                  the benchmark programs and the program are built in it first
  --runs N        runs per figure; the table shows the median (default: 3)
  --sizes LIST    firmware image sizes, comma separated, of: demo, 1MiB, 4MiB
                  (default: all three). The larger images need a build of their
                  own; it is made next to DIR as DIR-1MiB and DIR-4MiB.
  --only LIST     figures to run, comma separated, of: idle, startup, detection,
                  upgrade, memory, compare (default: all)
  --idle-seconds  length of the idle measurement (default: 30)
  --quick         one run, demo image only, 2 s idle, virtual unit in fast
                  timing: checks that the benchmarks work, not how fast
  --json FILE     also write every figure, with the single runs, to FILE
  --no-build      use the build trees as they are (they must be up to date)
  --dpi N         the private X server's resolution (default: 96)

Figures, each measured side by side with its yardstick in the same run:
  idle       CPU time of every process of the program (a helper it keeps
             beside it included) and of their children over the idle period
             with no unit, against a shell loop running the same listing
             command at the same 500 ms cadence, and against the poll floor:
             the same listing started with posix_spawn from a minimal process
             (bench_poll_floor), and the same through QProcess from a minimal
             QtCore program (bench_qprocess_floor), the least any QProcess
             start costs; also the program with Qt's GL integration
  startup    process start to main window mapped on the X display, against a
             bare Qt Widgets program with a 665 x 517 window; both without
             Qt's GL integration (the program's own choice) and both with it
             (the bare program as shipped); with the time of each start-up step
  detection  unit plugged in to the status line showing it, against the least
             time the worker can take: one 500 ms pause plus the three tool
             runs of an identification, run by hand
  upgrade    click to "Done. Disconnect USB cable." on a unit in realistic
             timing that comes back by itself, against the same dfu-util
             commands run back to back plus the worker's fixed pauses, and
             against the floor: the same commands with no pause at all
  memory     peak resident size during a whole upgrade (after start-up when no
             upgrade can be made), against the bare Qt program on the same GL
             basis; the helpers' own; the growth from the demo image to the
             larger ones; the proportional set size (PSS) 2 s after the
             window is shown, against the bare program's
  compare    time and peak memory of the read-back comparison of an image
             with its copy

The program runs as built: its embedded dfu-util unpacked into a private
directory, the virtual unit's libusb stand-in loaded through LD_LIBRARY_PATH.
CPU time is taken with perf stat (task-clock, inherited by every child);
without perf, from /proc (10 ms resolution).
"""

import argparse
import json
import os
import platform
import random
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
SERIAL = "3276387B3034"
DONE_TEXT = "Done. Disconnect USB cable."
NO_DEVICE_PERIOD_S = 0.5
DEVICE_PERIOD_S = 1.0
# The private X server's resolution (--dpi): 96 draws the window at the picture's
# own size, 100 (a usual laptop panel) 4 % larger.
DISPLAY_DPI = 96
# The idle PSS is read this long after the window is mapped.
IDLE_PSS_DELAY_S = 2.0
SIZES = {"demo": None, "1MiB": 1 << 20, "4MiB": 4 << 20}
FLASH_BYTES = 1 << 20  # STM32F405: 1 MiB of internal flash
# The program starts without Qt's GL integration; this is the one Qt picks itself.
GL_INTEGRATION_AS_SHIPPED = "xcb_glx"


def now_ns():
    return time.monotonic_ns()


def ms(ns):
    return ns / 1e6


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- processes

class Child:
    """A child process whose output lines are stamped with the time they arrive."""

    def __init__(self, argv, env, name, cwd=None):
        self.name = name
        self.lines = []  # (ns, stream, text)
        self.cond = threading.Condition()
        self.started_ns = now_ns()
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "out"), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, "err"), daemon=True)]
        for reader in self.readers:
            reader.start()

    @property
    def pid(self):
        return self.proc.pid

    def _read(self, pipe, stream):
        for raw in iter(pipe.readline, b""):
            stamp = now_ns()
            with self.cond:
                self.lines.append((stamp, stream, raw.decode("utf-8", "replace").rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pattern, timeout, after_ns=0, stream=None):
        """First line matching pattern that arrived at or after after_ns: (ns, match)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for stamp, which, text in self.lines:
                    if stamp >= after_ns and (stream is None or which == stream):
                        match = regex.search(text)
                        if match:
                            return stamp, match
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(r.is_alive() for r in self.readers)):
                    raise BenchError("%s: no line matching %r within %.0f s; last lines:\n  %s" % (
                        self.name, pattern, timeout, "\n  ".join(t for _, _, t in self.lines[-15:])))
                self.cond.wait(min(left, 0.2))

    def marks(self, event):
        """Times of the driver's '@bench <ns> <event>' lines (its own clock)."""
        found = []
        with self.cond:
            for _, _, text in self.lines:
                parts = text.split(" ", 3)
                if len(parts) >= 3 and parts[0] == "@bench" and parts[2] == event:
                    found.append((int(parts[1]), parts[3] if len(parts) > 3 else ""))
        return found

    def wait_mark(self, event, timeout, after_ns=0):
        stamp, match = self.wait_line(r"^@bench (\d+) %s(?: (.*))?$" % re.escape(event), timeout, after_ns)
        return int(match.group(1)), match.group(2) or ""

    def stop(self, timeout=15, wait=True):
        """SIGTERM, as the program is meant to be ended; without wait the shutdown
        (the program pauses 2 s in it) overlaps whatever runs next."""
        if self.proc.poll() is None and not wait:
            self.proc.send_signal(signal.SIGTERM)
            return
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for reader in self.readers:
            reader.join(2)


def own_cpu_ns(pid):
    """CPU time of the process's own threads so far, in ns (children not included)."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0  # a process that has just ended
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as schedstat:
                total += int(schedstat.read().split()[0])
        except OSError:
            pass  # a thread that has just ended
    return total


def descendants(pid):
    """Every living process below pid, as (pid, command name)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        parent = int(text.rsplit(")", 1)[1].split()[1])
        children.setdefault(parent, []).append((int(entry), name))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child[0])
    return found


def family(pid, tool_name="dfu-util"):
    """The program and any process it keeps running beside it (it starts each tool
    itself and keeps none now): every living descendant but a tool run of the moment."""
    return [pid] + [child for child, name in descendants(pid) if name != tool_name]


def family_own_cpu_ns(pids):
    return sum(own_cpu_ns(pid) for pid in pids)


def rss_parts_kib(pid):
    """Resident size by kind: anonymous (private), file-backed and shared memory."""
    parts = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key = line.split(":", 1)[0]
            if key in ("RssAnon", "RssFile", "RssShmem"):
                parts[key[3:].lower()] = int(line.split()[1])
    return parts


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise BenchError("no VmHWM for %d" % pid)


def pss_kib(pid):
    """Proportional set size: the private pages plus each shared page divided by the
    number of processes that map it, from /proc/PID/smaps_rollup."""
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise BenchError("no Pss for %d" % pid)


def helpers_memory_kib(pid):
    """The processes the program keeps beside it: (how many, the sum of their peak
    resident sizes, the sum of their private resident memory now). Their library
    pages are mostly the program's own, shared, and counted in both peaks."""
    count, hwm, private = 0, 0, 0
    for member in family(pid)[1:]:
        try:
            hwm += vm_hwm_kib(member)
            with open("/proc/%d/smaps_rollup" % member) as rollup:
                for line in rollup:
                    if line.startswith(("Private_Clean:", "Private_Dirty:")):
                        private += int(line.split()[1])
            count += 1
        except (OSError, BenchError):
            pass  # ended meanwhile
    return count, hwm, private


def have_perf():
    try:
        probe = subprocess.run(["perf", "stat", "-x,", "-e", "task-clock,sched:sched_process_exec", "true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20)
        return probe.returncode == 0 and b"task-clock" in probe.stderr
    except (OSError, subprocess.TimeoutExpired):
        return False


class CpuMeter:
    """CPU time of running processes (a program and the helpers it keeps beside it)
    and of all the children they start from now on, between begin() and end().

    perf attaches with its counters off and counts only between the two commands, so
    that meters begun and ended together (begin_all, end_all) measure the same
    stretch of time to within a few milliseconds: attaching one perf after another,
    each with its own pause, gave the first meter a window a second longer than the
    last one's."""

    def __init__(self, pids, use_perf):
        self.pids = list(pids)
        self.perf = None
        self.folder = None
        self.start_ticks = self.end_ticks = None
        if use_perf:
            self.folder = tempfile.mkdtemp(prefix="bench-meter-")
            control = os.path.join(self.folder, "control")
            ack = os.path.join(self.folder, "ack")
            os.mkfifo(control)
            os.mkfifo(ack)
            self.perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "task-clock,sched:sched_process_exec",
                                          "--delay=-1", "--control", "fifo:%s,%s" % (control, ack),
                                          "-p", ",".join(str(pid) for pid in self.pids)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            # perf waits for a reader of the ack fifo before it opens the control one.
            self.ack = os.open(ack, os.O_RDONLY | os.O_NONBLOCK)
            self.control = os.open(control, os.O_WRONLY)

    def _command(self, word):
        os.write(self.control, (word + "\n").encode())
        answer = b""
        deadline = time.monotonic() + 20
        while b"ack" not in answer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.ack], [], [], left)[0]:
                raise BenchError("perf stat did not acknowledge '%s'" % word)
            try:
                answer += os.read(self.ack, 64)
            except BlockingIOError:
                pass

    def begin(self):
        if self.perf:
            self._command("enable")
        self.start_ticks = self._ticks()

    def end(self):
        if self.perf:
            self._command("disable")
        self.end_ticks = self._ticks()

    def _ticks(self):
        total = 0
        for pid in self.pids:
            try:
                with open("/proc/%d/stat" % pid) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            total += sum(int(f) for f in fields[11:15])  # utime stime cutime cstime
        return total

    def stop(self):
        """(cpu ms, processes started or None) between begin() and end()."""
        if self.start_ticks is None:
            self.begin()
        if self.end_ticks is None:
            self.end()
        ticks = self.end_ticks - self.start_ticks
        if not self.perf:
            return ticks * 1000.0 / os.sysconf("SC_CLK_TCK"), None
        self.perf.send_signal(signal.SIGINT)
        _, err = self.perf.communicate(timeout=20)
        os.close(self.control)
        os.close(self.ack)
        shutil.rmtree(self.folder, ignore_errors=True)
        cpu, execs = None, None
        for line in err.decode().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "task-clock":
                cpu = float(fields[0])
            elif len(fields) > 2 and fields[2] == "sched:sched_process_exec":
                execs = int(fields[0])
        if cpu is None:
            raise BenchError("perf stat gave no task-clock: " + err.decode())
        return cpu, execs


def begin_all(meters):
    for meter in meters:
        meter.begin()


def end_all(meters):
    for meter in meters:
        meter.end()


# ---------------------------------------------------------------- environment

class Display:
    """A private X server and a watcher that stamps every window mapped on it."""

    def __init__(self, build):
        self.name = None
        self.maps = []  # (ns, width, height)
        self.cond = threading.Condition()
        self.xvfb = None
        self.watch = None
        watcher = os.path.join(build, "bench", "bench_map_watch")
        if not shutil.which("Xvfb") or not os.path.exists(watcher):
            return
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                                      "-dpi", str(DISPLAY_DPI), "-nolisten", "tcp"], pass_fds=(write_fd,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.close()
            return
        self.name = ":" + number.decode().strip()
        env = dict(os.environ, DISPLAY=self.name)
        self.watch = subprocess.Popen([watcher], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if self.watch.stdout.readline().strip() != b"ready":
            raise BenchError("bench_map_watch did not start")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(self.watch.stdout.readline, b""):
            parts = raw.split()
            if len(parts) == 4 and parts[0] == b"map":
                with self.cond:
                    self.maps.append((int(parts[1]), int(parts[2]), int(parts[3])))
                    self.cond.notify_all()

    def wait_map(self, after_ns, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for entry in self.maps:
                    if entry[0] >= after_ns:
                        return entry
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BenchError("no window was mapped within %.0f s" % timeout)
                self.cond.wait(left)

    def close(self):
        for proc in (self.watch, self.xvfb):
            if proc and proc.poll() is None:
                proc.terminate()
                proc.wait()


class Build:
    """One build tree with an embedded firmware image of one size."""

    def __init__(self, path, size_name, image_bytes):
        self.path = path
        self.size_name = size_name
        self.image_bytes = image_bytes
        cache = open(os.path.join(path, "CMakeCache.txt")).read()
        self.dfu_util = re.search(r"^DFU_UTIL_EXECUTABLE:FILEPATH=(.*)$", cache, re.M).group(1)
        self.firmware_bin = re.search(r"^FIRMWARE_BIN:FILEPATH=(.*)$", cache, re.M).group(1)
        self.program = os.path.join(path, "vantora-upgrade")
        self.driver = os.path.join(path, "bench", "bench_driver")
        self.bare = os.path.join(path, "bench", "bench_bare_window")
        self.compare = os.path.join(path, "bench", "bench_compare")
        self.poll_floor = os.path.join(path, "bench", "bench_poll_floor")
        self.qprocess_floor = os.path.join(path, "bench", "bench_qprocess_floor")
        self.unit_lib = os.path.join(path, "virtual-unit", "lib")
        self.unit_command = os.path.join(path, "virtual-unit", "virtual-unit")


def run_quiet(argv, **kwargs):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if result.returncode != 0:
        raise BenchError("%s failed:\n%s" % (" ".join(argv), result.stdout.decode(errors="replace")[-3000:]))
    return result


TARGETS = ["vantora-upgrade", "bench_programs", "virtual_unit"]


def prepare_build(base, size_name, log, build_it=True):
    """The build tree for one image size, configured and built as needed."""
    if size_name == "demo":
        path = base
    else:
        path = base.rstrip("/") + "-" + size_name
        inputs = os.path.join(path, "bench-firmware")
        os.makedirs(inputs, exist_ok=True)
        raw = os.path.join(inputs, "firmware.bin")
        dfu = os.path.join(inputs, "firmware.dfu")
        if not os.path.exists(dfu):
            log("making the %s image and its build in %s" % (size_name, path))
            run_quiet([PYTHON, os.path.join(ROOT, "tools", "make_firmware_image.py"), "--size", size_name, raw])
            run_quiet([PYTHON, os.path.join(ROOT, "tools", "make_dfuse_container.py"), raw, dfu])
        if not os.path.exists(os.path.join(path, "CMakeCache.txt")):
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            run_quiet(["cmake", "-S", ROOT, "-B", path] + generator +
                      ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=OFF",
                       "-DFIRMWARE_BIN=" + raw, "-DFIRMWARE_DFU=" + dfu])
    if not os.path.exists(os.path.join(path, "CMakeCache.txt")):
        raise BenchError("%s is not a configured build tree" % path)
    if build_it:
        run_quiet(["cmake", "--build", path, "--target"] + TARGETS)
    build = Build(path, size_name, os.path.getsize(
        re.search(r"^FIRMWARE_BIN:FILEPATH=(.*)$", open(os.path.join(path, "CMakeCache.txt")).read(),
                  re.M).group(1)))
    return build


class Session:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="vantora-bench-")
        self.display = None
        self.use_perf = have_perf()
        self.pending = []  # children ended without waiting, reaped at the end
        self.runtime_dir = os.path.join(self.tmp, "xdg-runtime")
        os.makedirs(self.runtime_dir, mode=0o700)

    def open_display(self, build):
        if self.display is None:
            self.display = Display(build.path)

    def env(self, build, unit_dir, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QT_") and k not in ("VIRTUAL_UNIT_DIR", "LD_LIBRARY_PATH", "DISPLAY")}
        if self.display and self.display.name:
            env["DISPLAY"] = self.display.name
            env["QT_QPA_PLATFORM"] = "xcb"
        else:
            env["QT_QPA_PLATFORM"] = "offscreen"
        # A runtime and lock directory per run: in quick mode a program's shutdown
        # overlaps the next start, and a copy in device mode refuses to start beside
        # another.
        env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(dir=self.runtime_dir)
        env["VANTORA_LOCK_DIR"] = env["XDG_RUNTIME_DIR"] + "/locks"
        env["LD_LIBRARY_PATH"] = build.unit_lib
        env["VIRTUAL_UNIT_DIR"] = unit_dir
        env.update(extra)
        return env

    def unit_dir(self):
        return tempfile.mkdtemp(prefix="units-", dir=self.tmp)

    def old_firmware(self):
        path = os.path.join(self.tmp, "old-C1.bin")
        if not os.path.exists(path):
            run_quiet([PYTHON, os.path.join(ROOT, "tools", "make_firmware_image.py"), "--revision", "C1", path])
        return path

    def create_unit(self, build, unit_dir, *settings):
        run_quiet([build.unit_command, "--dir", unit_dir, "create", SERIAL, "--otp-type", "3",
                   "--firmware", self.old_firmware()] + list(settings))

    def stop(self, child):
        if self.args.quick:
            child.stop(wait=False)
            self.pending.append(child)
        else:
            child.stop()

    def close(self):
        for child in self.pending:
            child.stop()
        if self.display:
            self.display.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def timed_run(argv, env):
    start = now_ns()
    result = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = now_ns() - start
    if result.returncode != 0:
        raise BenchError("%s exited with %d" % (" ".join(argv), result.returncode))
    return took


def identification_by_hand(session, build, unit_dir, listing=True):
    """The three tool runs of an identification (without the listing: two), back to
    back: ns each."""
    env = session.env(build, unit_dir)
    scratch = tempfile.mkdtemp(dir=session.tmp)
    tool = build.dfu_util
    runs = [
        [tool, "-d", "0483", "-l"],
        [tool, "-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U", os.path.join(scratch, "otp.bin")],
        [tool, "-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U", os.path.join(scratch, "info.bin")],
    ]
    return [timed_run(argv, env) for argv in (runs if listing else runs[1:])]


# ---------------------------------------------------------------- benchmarks

def bench_idle(session, build, seconds):
    """The program (on both GL bases), the shell loop and the poll floor, side by side,
    each on a bus of its own with no unit."""
    programs = {}
    loop = floor = qfloor = None
    try:
        for basis, extra in (("nogl", {}), ("gl", {"QT_XCB_GL_INTEGRATION": GL_INTEGRATION_AS_SHIPPED})):
            programs[basis] = Child([build.program], session.env(build, session.unit_dir(), **extra),
                                    "vantora-upgrade (%s)" % basis)
        for program in programs.values():
            program.wait_line(r"^Starting sm_A", 30)
        time.sleep(1.0)  # past the first scan
        loop = Child(["/bin/sh", "-c", 'while :; do "$0" -d 0483 -l >/dev/null 2>&1; sleep 0.5; done',
                      build.dfu_util], session.env(build, session.unit_dir()), "shell loop")
        floor = Child([build.poll_floor, build.dfu_util, "%d" % (NO_DEVICE_PERIOD_S * 1000)],
                      session.env(build, session.unit_dir()), "poll floor")
        qfloor = Child([build.qprocess_floor, build.dfu_util, "%d" % (NO_DEVICE_PERIOD_S * 1000)],
                       session.env(build, session.unit_dir()), "QProcess floor")
        time.sleep(0.2)
        # Every process of the program: a helper it started before this point is
        # attached here, the tool runs that follow are inherited.
        families = {basis: family(program.pid) for basis, program in programs.items()}
        meters = {basis: CpuMeter(pids, session.use_perf) for basis, pids in families.items()}
        meters["loop"] = CpuMeter([loop.pid], session.use_perf)
        meters["floor"] = CpuMeter([floor.pid], session.use_perf)
        meters["qfloor"] = CpuMeter([qfloor.pid], session.use_perf)
        begin_all(meters.values())
        own_start = {basis: family_own_cpu_ns(pids) for basis, pids in families.items()}
        time.sleep(seconds)
        own_ms = {basis: ms(family_own_cpu_ns(pids) - own_start[basis]) for basis, pids in families.items()}
        end_all(meters.values())
        figures = {name: meter.stop() for name, meter in meters.items()}
    finally:
        for program in programs.values():
            session.stop(program)
        for child in (loop, floor, qfloor):
            if child:
                os.killpg(child.pid, signal.SIGKILL)
                child.proc.wait()
    loop_ms, loop_execs = figures["loop"]
    return {"program_ms": figures["nogl"][0], "program_listings": figures["nogl"][1],
            "program_own_ms": own_ms["nogl"], "processes": len(families["nogl"]),
            "program_gl_ms": figures["gl"][0], "program_gl_listings": figures["gl"][1],
            "program_gl_own_ms": own_ms["gl"],
            "reference_ms": loop_ms,
            # the loop starts a sleep for every listing
            "reference_listings": loop_execs // 2 if loop_execs is not None else None,
            "floor_ms": figures["floor"][0], "floor_listings": figures["floor"][1],
            "qfloor_ms": figures["qfloor"][0], "qfloor_listings": figures["qfloor"][1]}


STARTUP_STEPS = [
    # (name, line that starts it, line that ends it); None: the process start
    ("Qt, options, font, log window", None, r"^Will use "),
    ("extraction", r"^Compiled for platform", r"^Changing file permissions"),
    ("self-test", r"^Changing file permissions", r"^Result of execution test"),
    ("firmware information", r"^Result of execution test", r"^Desired \(embedded\)"),
    ("settings and main window", r"^Desired \(embedded\)", r"^SM_A created"),
    ("machines, event loop", r"^SM_A created", r"^Starting sm_A"),
]


# What runs at start-up, on which GL basis: the program starts without Qt's GL
# integration by itself; the bare window is measured as shipped and without it.
STARTUP_SUBJECTS = {
    "program": {},
    "program_gl": {"QT_XCB_GL_INTEGRATION": GL_INTEGRATION_AS_SHIPPED},
    "bare": {"QT_XCB_GL_INTEGRATION": "none"},
    "bare_gl": {},
}


def bench_startup_once(session, build, which):
    unit_dir = session.unit_dir()
    if which.startswith("program"):
        argv, ready = [build.program], r"^Starting sm_A"
    else:
        argv, ready = [build.bare], r"^bench_bare_window: shown"
    child = Child(argv, session.env(build, unit_dir, **STARTUP_SUBJECTS[which]), os.path.basename(argv[0]))
    start = child.started_ns
    try:
        ready_ns, _ = child.wait_line(ready, 30)
        if session.display and session.display.name:
            mapped_ns, width, height = session.display.wait_map(start, 30)
        else:
            mapped_ns, width, height = ready_ns, 0, 0
        time.sleep(0.5)
        hwm = vm_hwm_kib(child.pid)
        parts = rss_parts_kib(child.pid)
        helpers = helpers_memory_kib(child.pid)
        # Idle: the window shown, the start-up's work done, the worker polling.
        time.sleep(IDLE_PSS_DELAY_S - 0.5)
        pss = pss_kib(child.pid)
        steps = {}
        if which == "program":
            for name, begin, end in STARTUP_STEPS:
                begin_ns = start if begin is None else child.wait_line(begin, 1)[0]
                steps[name] = ms(child.wait_line(end, 1)[0] - begin_ns)
    finally:
        session.stop(child)
    return {"shown_ms": ms(mapped_ns - start), "line_ms": ms(ready_ns - start), "window": "%dx%d" % (width, height),
            "hwm_kib": hwm, "rss_parts_kib": parts, "helpers": helpers, "steps": steps,
            "pss_kib": pss}


def settings_read_ms(session, build):
    """How long the first read of the GUI settings takes, timed apart from start-up."""
    driver = Child([build.driver], session.env(build, session.unit_dir(), VANTORA_BENCH_SETTINGS_PROBE="1"),
                   "bench_driver")
    try:
        _, text = driver.wait_mark("settings-read", 30)
        driver.wait_mark("shown", 30)
    finally:
        session.stop(driver)
    return float(text)


def bench_startup(session, build, runs):
    results = {which: [] for which in STARTUP_SUBJECTS}
    results["settings_read_ms"] = []
    for _ in range(runs):
        # A random order so that none always meets a warm cache.
        for which in random.sample(list(STARTUP_SUBJECTS), len(STARTUP_SUBJECTS)):
            results[which].append(bench_startup_once(session, build, which))
        results["settings_read_ms"].append(settings_read_ms(session, build))
    return results


def bench_detection_once(session, build, timing):
    unit_dir = session.unit_dir()
    session.create_unit(build, unit_dir, "--mode", "off", "--timing", timing)
    driver = Child([build.driver], session.env(build, unit_dir), "bench_driver")
    try:
        driver.wait_mark("shown", 30)
        driver.wait_mark("scanning", 10)
        # A random moment within the polling cycle.
        time.sleep(0.7 + random.uniform(0, NO_DEVICE_PERIOD_S + 0.1))
        run_quiet([build.unit_command, "--dir", unit_dir, "enter-dfu", SERIAL])
        plugged = now_ns()
        shown, text = driver.wait_mark("DeviceConnected", 30, after_ns=0)
        reading = driver.marks("readingInfo")[-1][0]
        identified = driver.marks("DevConn")[-1][0]
    finally:
        session.stop(driver)
    hand = identification_by_hand(session, build, unit_dir)
    return {"program_ms": ms(shown - plugged), "status": text, "seen_ms": ms(reading - plugged),
            "identify_ms": ms(identified - reading), "gui_ms": ms(shown - identified),
            "hand_runs_ms": [ms(t) for t in hand], "bound_ms": NO_DEVICE_PERIOD_S * 1000 + ms(sum(hand))}


def upgrade_by_hand(session, build, unit_dir, reenter_s, result):
    """The commands the worker runs from the click to the comparison, back to back,
    with the worker's fixed pauses: the one before a scan while no unit is there (a
    request ends the pause of a connected unit, so the click and the verification
    wait for none)."""
    env = session.env(build, unit_dir)
    tool = build.dfu_util
    scratch = tempfile.mkdtemp(dir=session.tmp)
    readback = os.path.join(scratch, "uploaded_FW.bin")
    steps = []
    start = now_ns()

    def step(name, action):
        begin = now_ns()
        action()
        steps.append((name, ms(now_ns() - begin)))

    step("download", lambda: timed_run([tool, "-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D",
                                        build.firmware_bin], env))
    step("unit comes back by itself", lambda: time.sleep(reenter_s))
    step("one no-device period", lambda: time.sleep(NO_DEVICE_PERIOD_S))
    step("listing, OTP and information block", lambda: identification_by_hand(session, build, unit_dir))
    step("read back", lambda: timed_run([tool, "-d", "0483", "-a", "0", "-s",
                                         "0x08000000:%d" % build.image_bytes, "-U", readback], env))
    step("compare", lambda: run_quiet(["cmp", "-s", build.firmware_bin, readback]))
    result["reference_ms"] = ms(now_ns() - start)
    result["reference_steps"] = steps


def upgrade_floor(session, build, unit_dir, result):
    """The least an upgrade can take: the same tool runs by hand with no period of
    the worker's: the download, listings back to back until the unit is back, the
    OTP and information block reads, the read-back and the comparison."""
    env = session.env(build, unit_dir)
    tool = build.dfu_util
    scratch = tempfile.mkdtemp(dir=session.tmp)
    readback = os.path.join(scratch, "uploaded_FW.bin")
    steps = []
    start = now_ns()

    def step(name, action):
        begin = now_ns()
        action()
        steps.append((name, ms(now_ns() - begin)))

    def until_listed():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            listing = subprocess.run([tool, "-d", "0483", "-l"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
            if b"Found DFU: [0483:df11]" in listing.stdout:
                return
        raise BenchError("the unit of the floor run did not come back")

    step("download", lambda: timed_run([tool, "-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D",
                                        build.firmware_bin], env))
    step("unit comes back, listed back to back", until_listed)
    step("OTP and information block", lambda: identification_by_hand(session, build, unit_dir, listing=False))
    step("read back", lambda: timed_run([tool, "-d", "0483", "-a", "0", "-s",
                                         "0x08000000:%d" % build.image_bytes, "-U", readback], env))
    step("compare", lambda: run_quiet(["cmp", "-s", build.firmware_bin, readback]))
    result["floor_ms"] = ms(now_ns() - start)
    result["floor_steps"] = steps


def bench_upgrade_once(session, build, timing, reenter_s):
    settings = ["--timing", timing, "--reenter-after", "%g" % reenter_s]
    program_units, hand_units, floor_units = session.unit_dir(), session.unit_dir(), session.unit_dir()
    for units in (program_units, hand_units, floor_units):
        session.create_unit(build, units, *settings)
    timeout = 60 + build.image_bytes / 8000.0  # realistic writes run at about 14 kB/s
    result = {}
    driver = Child([build.driver], session.env(build, program_units, VANTORA_BENCH_CLICK="1"), "bench_driver")
    try:
        driver.wait_mark("shown", 30)
        click, _ = driver.wait_mark("click", 30)
        # The hand-run side starts with the click, so both meet the same machine load.
        hand = threading.Thread(target=upgrade_by_hand, args=(session, build, hand_units, reenter_s, result))
        hand.start()
        floor_errors = []

        def run_floor():
            try:
                upgrade_floor(session, build, floor_units, result)
            except BenchError as error:
                floor_errors.append(error)
        floor = threading.Thread(target=run_floor)
        floor.start()
        done, text = driver.wait_mark("FwMatches", timeout)
        hwm = vm_hwm_kib(driver.pid)
        parts = rss_parts_kib(driver.pid)
        helpers = helpers_memory_kib(driver.pid)
        hand.join(timeout)
        floor.join(timeout)
        if floor_errors:
            raise floor_errors[0]
        if text != DONE_TEXT:
            raise BenchError("status line after the upgrade: %r" % text)
        if driver.marks("FwDiffers"):
            raise BenchError("the read-back differed")

        def first(event, after):
            return min(t for t, _ in driver.marks(event) if t >= after)
        downloading = first("FwDownloading", click)
        downloaded = first("FwDownloaded", downloading)
        reading = first("readingInfo", downloaded)
        identified = first("DevConn", reading)
        uploading = first("FwUploading", identified)
        matches = first("FwUploadedMatches", uploading)
        program_steps = [
            ("device period before the request is seen", ms(downloading - click)),
            ("download", ms(downloaded - downloading)),
            ("unit comes back and is seen", ms(reading - downloaded)),
            ("identification", ms(identified - reading)),
            ("device period before the verification", ms(uploading - identified)),
            ("read back and compare", ms(matches - uploading)),
            ("status line", ms(done - matches)),
        ]
    finally:
        session.stop(driver)
    if "reference_ms" not in result or "floor_ms" not in result:
        raise BenchError("the hand-run upgrade or the floor run did not finish")
    result.update({"program_ms": ms(done - click), "program_steps": program_steps, "hwm_kib": hwm,
                   "rss_parts_kib": parts, "helpers": helpers})
    return result


def bench_spawn_probe(session, build, runs=10, gap_ms=500):
    """Thread CPU time of one start of the listing: the program's runner against a
    plain posix_spawn, from inside the running program, with the worker's pause."""
    driver = Child([build.driver], session.env(build, session.unit_dir(), VANTORA_BENCH_SPAWN_PROBE=str(runs),
                                                VANTORA_BENCH_SPAWN_GAP_MS=str(gap_ms)), "bench_driver")
    try:
        _, text = driver.wait_mark("spawn-probe", 30 + runs * gap_ms * 2 / 1000.0)
    finally:
        session.stop(driver)
    values = dict(re.findall(r"(\w+)=(\S+)", text))
    return {"runner_ms": float(values["runTool"]), "spawn_ms": float(values["posix_spawn"])}


def parts_text(parts, bare):
    return ", ".join("%s %+.1f" % (kind, (parts[kind] - bare[kind]) / 1024.0) for kind in ("anon", "file", "shmem"))


def bench_compare(session, build, size_bytes):
    image = os.path.join(session.tmp, "compare-%d.bin" % size_bytes)
    copy = image + ".copy"
    run_quiet([PYTHON, os.path.join(ROOT, "tools", "make_firmware_image.py"), "--size", str(size_bytes), image])
    shutil.copyfile(image, copy)
    out = run_quiet([build.compare, image, copy]).stdout.decode()
    values = dict(re.findall(r"(\w+)=(\S+)", out))
    if values.get("equal") != "true":
        raise BenchError("bench_compare: " + out)
    return {"ms": float(values["ms"]), "heap_growth_kib": int(values["hwm_growth_kib"])}


# ---------------------------------------------------------------- report

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, unit):
    if value is None:
        return "n/a"
    if unit == "MiB":
        return "%.1f MiB" % (value / 1024.0)
    if value >= 10000:
        return "%.1f s" % (value / 1000.0)
    return "%.1f ms" % value


class Table:
    HEADER = ("figure", "image", "program", "yardstick", "ratio/diff", "target", "met")

    def __init__(self):
        self.rows = []

    def add(self, figure, image, program, yardstick, relation, target, met):
        self.rows.append((figure, image, program, yardstick, relation, target,
                          "-" if met is None else ("yes" if met else "NO")))

    def text(self):
        rows = [self.HEADER] + self.rows
        widths = [max(len(str(row[i])) for row in rows) for i in range(len(self.HEADER))]
        lines = []
        for n, row in enumerate(rows):
            lines.append("| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |")
            if n == 0:
                lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        return "\n".join(lines)


def machine_text():
    cpu = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = ""
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal"):
                memory = ", %.0f GiB RAM" % (int(line.split()[1]) / 1048576.0)
    except OSError:
        pass
    os_name = platform.platform()
    try:
        for line in open("/etc/os-release"):
            if line.startswith("PRETTY_NAME="):
                os_name = line.split("=", 1)[1].strip().strip('"') + ", kernel " + platform.release()
    except OSError:
        pass
    return "%s, %d CPUs%s; %s" % (cpu, os.cpu_count(), memory, os_name)


def main():
    parser = argparse.ArgumentParser(description="Performance benchmarks of the upgrade program.")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", default="demo,1MiB,4MiB")
    parser.add_argument("--only", default="idle,startup,detection,upgrade,memory,compare")
    parser.add_argument("--idle-seconds", type=float, default=30.0)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--dpi", type=int, default=96)
    args = parser.parse_args()
    global DISPLAY_DPI
    DISPLAY_DPI = args.dpi
    if args.quick:
        args.runs, args.sizes, args.idle_seconds = 1, "demo", 2.0
    sizes = [s.strip() for s in args.sizes.split(",") if s.strip()]
    figures = set(s.strip() for s in args.only.split(","))
    for size in sizes:
        if size not in SIZES:
            parser.error("unknown size %s" % size)
    timing = "fast" if args.quick else "realistic"
    # The plug-in moment falls at random within the polling cycle: a few more runs.
    detection_runs = 1 if args.quick else max(args.runs, 5)
    reenter_s = 0.3 if args.quick else 2.0

    def log(text):
        print("bench: " + text, file=sys.stderr, flush=True)

    session = Session(args)
    if args.quick and not session.use_perf:
        args.idle_seconds = 5.0  # /proc counts in 10 ms ticks: a 2 s loop may show none
    table = Table()
    record = {"machine": machine_text(), "runs": args.runs, "timing": timing, "reenter_s": reenter_s,
              "cpu_meter": "perf stat task-clock" if session.use_perf else "/proc ticks", "figures": {}}
    details = []
    try:
        builds = [prepare_build(os.path.abspath(args.build), size, log, not args.no_build) for size in sizes]
        session.open_display(builds[0])
        record["display"] = ("Xvfb %s at %d dpi" % (session.display.name, DISPLAY_DPI) if session.display.name
                             else "offscreen")
        bare_hwm = None
        bare_parts = None
        for build in builds:
            size = "%s (%d B)" % (build.size_name, build.image_bytes)
            fits = build.image_bytes <= FLASH_BYTES
            figures_here = record["figures"].setdefault(build.size_name, {})

            if "startup" in figures or "memory" in figures:
                log("%s: start-up, %d runs" % (build.size_name, args.runs))
                result = bench_startup(session, build, args.runs)
                figures_here["startup"] = result
                program = median(r["shown_ms"] for r in result["program"])
                bare = median(r["shown_ms"] for r in result["bare"])
                bare_hwm = median(r["hwm_kib"] for r in result["bare"])
                bare_gl = median(r["shown_ms"] for r in result["bare_gl"])
                program_gl = median(r["shown_ms"] for r in result["program_gl"])
                bare_gl_hwm = median(r["hwm_kib"] for r in result["bare_gl"])
                if "startup" in figures:
                    table.add("start-up to window shown", size, fmt(program, "ms"),
                              fmt(bare, "ms") + " bare Qt, no GL", "x%.2f" % (program / bare), "x1.50",
                              program / bare <= 1.5)
                    table.add("start-up, both with Qt's GL", size, fmt(program_gl, "ms"),
                              fmt(bare_gl, "ms") + " bare Qt", "x%.2f" % (program_gl / bare_gl), "x1.50",
                              program_gl / bare_gl <= 1.5)
                    steps = []
                    for name, _, _ in STARTUP_STEPS:
                        steps.append("%s %.1f ms" % (name, median(r["steps"][name] for r in result["program"])))
                        if name == "settings and main window":
                            steps[-1] += " (reading the settings %.1f ms)" % median(result["settings_read_ms"])
                    details.append("start-up steps, %s: %s; window %s" % (
                        build.size_name, ", ".join(steps), result["program"][0]["window"]))
                if "memory" in figures:
                    idle_hwm = median(r["hwm_kib"] for r in result["program"])
                    idle_gl_hwm = median(r["hwm_kib"] for r in result["program_gl"])
                    figures_here["startup_hwm_kib"] = idle_hwm
                    bare_parts = result["bare"][0]["rss_parts_kib"]
                    details.append("memory, %s: resident after start-up against the bare program (both without GL), "
                                   "MiB: %s; bare program as shipped %.1f MiB, without GL %.1f MiB" % (
                                       build.size_name, parts_text(result["program"][0]["rss_parts_kib"], bare_parts),
                                       bare_gl_hwm / 1024.0, bare_hwm / 1024.0))
                    table.add("peak memory, after start-up", size, fmt(idle_hwm, "MiB"),
                              fmt(bare_hwm, "MiB") + " bare Qt, no GL",
                              "%+.1f MiB" % ((idle_hwm - bare_hwm) / 1024.0),
                              "+6.0 MiB", None if fits else (idle_hwm - bare_hwm) <= 6144)
                    table.add("idle PSS, %g s after the window is shown" % IDLE_PSS_DELAY_S, size,
                              fmt(median(r["pss_kib"] for r in result["program"]), "MiB"),
                              fmt(median(r["pss_kib"] for r in result["bare"]), "MiB") + " bare Qt, no GL",
                              "%+.1f MiB" % ((median(r["pss_kib"] for r in result["program"])
                                              - median(r["pss_kib"] for r in result["bare"])) / 1024.0), "-", None)
                    helpers = result["program"][0]["helpers"]
                    if helpers[0]:
                        table.add("peak memory of the program's helpers", size,
                                  fmt(median(r["helpers"][1] for r in result["program"]), "MiB"), "-",
                                  "%.1f MiB own" % (median(r["helpers"][2] for r in result["program"]) / 1024.0),
                                  "-", None)
                        details.append("memory, %s: %d helper process(es) beside the program; their own (private) "
                                       "memory is what they add, the rest is library pages shared with the program"
                                       % (build.size_name, helpers[0]))
                    table.add("peak memory after start-up, both with Qt's GL", size, fmt(idle_gl_hwm, "MiB"),
                              fmt(bare_gl_hwm, "MiB") + " bare Qt",
                              "%+.1f MiB" % ((idle_gl_hwm - bare_gl_hwm) / 1024.0), "+6.0 MiB",
                              None if fits else (idle_gl_hwm - bare_gl_hwm) <= 6144)

            if "idle" in figures:
                log("%s: idle cost, %d runs of %g s" % (build.size_name, args.runs, args.idle_seconds))
                result = [bench_idle(session, build, args.idle_seconds) for _ in range(args.runs)]
                figures_here["idle"] = result
                program = median(r["program_ms"] for r in result)
                program_gl = median(r["program_gl_ms"] for r in result)
                loop = median(r["reference_ms"] for r in result)
                floor = median(r["floor_ms"] for r in result)
                table.add("idle CPU over %g s" % args.idle_seconds, size, fmt(program, "ms"),
                          fmt(loop, "ms") + " shell loop", "x%.2f" % (program / loop) if loop else "n/a", "x1.00",
                          program / loop <= 1.0 if loop else None)
                table.add("idle CPU against the poll floor", size, fmt(program, "ms"),
                          fmt(floor, "ms") + " poll floor", "x%.2f" % (program / floor) if floor else "n/a",
                          "x1.10", program / floor <= 1.1 if floor else None)
                qfloor = median(r["qfloor_ms"] for r in result)
                table.add("idle CPU against the QProcess floor", size, fmt(program, "ms"),
                          fmt(qfloor, "ms") + " QProcess floor", "x%.2f" % (program / qfloor) if qfloor else "n/a",
                          "-", None)
                table.add("QProcess floor against the poll floor", size, fmt(qfloor, "ms"),
                          fmt(floor, "ms") + " poll floor", "x%.2f" % (qfloor / floor) if floor else "n/a", "-", None)
                table.add("idle CPU with Qt's GL", size, fmt(program_gl, "ms"),
                          fmt(loop, "ms") + " shell loop", "x%.2f" % (program_gl / loop) if loop else "n/a", "-",
                          None)
                listings = median(r["program_listings"] for r in result)
                own = median(r["program_own_ms"] for r in result)
                details.append("idle, %s: listings in %g s: program %s, shell loop %s, poll floor %s, QProcess floor "
                               "%s; the program's "
                               "processes counted %s; their own threads %.1f ms (%s per listing), the tool runs "
                               "%.1f ms; with Qt's GL the program's own %.1f ms" % (
                                   build.size_name, args.idle_seconds, listings,
                                   median(r["reference_listings"] for r in result),
                                   median(r["floor_listings"] for r in result),
                                   median(r["qfloor_listings"] for r in result),
                                   median(r["processes"] for r in result), own,
                                   "%.2f ms" % (own / listings) if listings else "n/a", program - own,
                                   median(r["program_gl_own_ms"] for r in result)))
                if not args.quick and build is builds[0]:
                    probe = [bench_spawn_probe(session, build) for _ in range(args.runs)]
                    figures_here["spawn_probe"] = probe
                    details.append("idle, %s: CPU time of the starting thread per listing, from inside the program "
                                   "with a 500 ms pause before each start: tool runner %.2f ms, "
                                   "posix_spawn %.2f ms" % (build.size_name, median(p["runner_ms"] for p in probe),
                                                            median(p["spawn_ms"] for p in probe)))

            if "detection" in figures:
                log("%s: detection, %d runs" % (build.size_name, detection_runs))
                result = [bench_detection_once(session, build, timing) for _ in range(detection_runs)]
                figures_here["detection"] = result
                program = median(r["program_ms"] for r in result)
                worst = max(r["program_ms"] for r in result)
                bound = median(r["bound_ms"] for r in result)
                table.add("detection (median / worst)", size, "%s / %s" % (fmt(program, "ms"), fmt(worst, "ms")),
                          fmt(bound, "ms") + " bound", "%+.1f ms" % (worst - bound), "+100 ms",
                          worst - bound <= 100)
                details.append("detection, %s: seen %.1f ms, identified in %.1f ms, on the status line %.2f ms "
                               "later (medians); status line: %r" % (
                                   build.size_name, median(r["seen_ms"] for r in result),
                                   median(r["identify_ms"] for r in result), median(r["gui_ms"] for r in result),
                                   result[0]["status"]))

            if "upgrade" in figures or "memory" in figures:
                if not fits:
                    table.add("upgrade", size, "n/a", "n/a", "-", "x1.05", None)
                    details.append("upgrade, %s: not run: the image does not fit the unit's %d KiB of flash"
                                   % (build.size_name, FLASH_BYTES // 1024))
                else:
                    log("%s: upgrade, %d runs (%s timing)" % (build.size_name, args.runs, timing))
                    result = [bench_upgrade_once(session, build, timing, reenter_s) for _ in range(args.runs)]
                    figures_here["upgrade"] = result
                    program = median(r["program_ms"] for r in result)
                    hand = median(r["reference_ms"] for r in result)
                    floor = median(r["floor_ms"] for r in result)
                    if "upgrade" in figures:
                        table.add("upgrade, click to Done", size, fmt(program, "ms"), fmt(hand, "ms") + " by hand",
                                  "x%.3f" % (program / hand), "x1.05", program / hand <= 1.05)
                        table.add("upgrade against its floor", size, fmt(program, "ms"), fmt(floor, "ms") + " floor",
                                  "%+.1f ms" % (program - floor), "-", None)
                        table.add("click to Done against the bare commands", size, fmt(program, "ms"),
                                  fmt(floor, "ms") + " bare commands", "x%.3f" % (program / floor), "x1.02",
                                  program / floor <= 1.02)
                        best = min(result, key=lambda r: abs(r["program_ms"] - program))
                        details.append("upgrade, %s, program: %s" % (build.size_name, "; ".join(
                            "%s %.0f ms" % step for step in best["program_steps"])))
                        details.append("upgrade, %s, by hand: %s" % (build.size_name, "; ".join(
                            "%s %.0f ms" % step for step in best["reference_steps"])))
                        details.append("upgrade, %s, floor: %s" % (build.size_name, "; ".join(
                            "%s %.0f ms" % step for step in best["floor_steps"])))
                    if "memory" in figures and bare_parts is not None:
                        hwm = median(r["hwm_kib"] for r in result)
                        figures_here["upgrade_hwm_kib"] = hwm
                        table.add("peak memory, whole upgrade", size, fmt(hwm, "MiB"),
                                  fmt(bare_hwm, "MiB") + " bare Qt, no GL",
                                  "%+.1f MiB" % ((hwm - bare_hwm) / 1024.0), "+6.0 MiB", (hwm - bare_hwm) <= 6144)
                        details.append("memory, %s: resident at Done against the bare program, MiB: %s" % (
                            build.size_name, parts_text(result[0]["rss_parts_kib"], bare_parts)))

            if "compare" in figures and os.path.exists(build.compare):
                result = [bench_compare(session, build, build.image_bytes) for _ in range(args.runs)]
                figures_here["compare"] = result
                table.add("read-back comparison", size, fmt(median(r["ms"] for r in result), "ms"),
                          "-", "+%.1f MiB heap" % (median(r["heap_growth_kib"] for r in result) / 1024.0), "-", None)
        # Memory must not grow with the image: each larger image against the demo one.
        demo = record["figures"].get("demo", {})
        for build in builds:
            here = record["figures"][build.size_name]
            if build.size_name == "demo":
                continue
            for key, name in (("startup_hwm_kib", "after start-up"), ("upgrade_hwm_kib", "whole upgrade")):
                if key in here and key in demo:
                    growth = here[key] - demo[key]
                    table.add("peak memory growth, %s" % name, "demo to %s" % build.size_name, fmt(here[key], "MiB"),
                              fmt(demo[key], "MiB") + " demo", "%+.1f MiB" % (growth / 1024.0), "+1.0 MiB",
                              growth <= 1024)
    except BenchError as error:
        print("bench: FAILED: %s" % error, file=sys.stderr)
        return 1
    finally:
        session.close()

    print("Machine: " + record["machine"])
    print("Display: %s; CPU time from %s; virtual unit timing %s, back in DFU mode %g s after leaving; "
          "median of %d run(s)" % (record.get("display", "?"), record["cpu_meter"], timing, reenter_s, args.runs))
    print()
    print(table.text())
    print()
    for line in details:
        print("- " + line)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(record, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
