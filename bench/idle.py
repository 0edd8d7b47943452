"""Idle: what a hidden Quorvel costs beyond what a hidden bare WebKitGTK
window costs. Each side runs in its own private desktop with a tray, loads the
stand-in page, is closed as a window manager closes a window and then left
alone; 15 s later, the CPU time of its UI, web and network processes over
SECONDS (60 by default) is its share of one core. Runs alternate between the
two sides, ROUNDS (3 by default) of each.

    python3 bench/idle.py [SECONDS] [ROUNDS]

R is Quorvel's median share minus the bare window's: the ratio of two shares
this small would mostly measure the machine's noise. One round a side is not
enough for a difference of a few milliseconds a minute: the machine's speed
drifts from one measured minute to the next, and one slow minute moved every
thread of its side by half or more (the web process's main thread 72 against
39 ms, with as many wake-ups); the median of three keeps one such minute out
of R. The wake-ups (voluntary context switches of every thread) are printed
beside the shares as a steadier view of the same thing; they are not part of
R.
"""

import statistics
import sys
import time
from pathlib import Path

from _common import descendants, interleaved, session_with_server, start, wait_first_page
from harness import APP_ID, wait_until  # noqa: E402 (found through _common's path)
from tray import FakeTray  # noqa: E402
from wm_close import close_window  # noqa: E402

GOAL = 0.0002
# A page that was just hidden still has work to finish, which the measured
# minute leaves out: its last frames, and WebKit's clean-up of a hidden page
# some seconds later.
SETTLE = 15


class Threads:
    """Processor time (from the scheduler, in nanoseconds) and wake-ups
    (voluntary context switches: each is one sleep that something ended) of
    every thread below one process, sampled once a second from outside.
    Threads are followed one by one, so that one which ends during the run
    keeps what it had used at its last sample; one which starts counts from
    its start."""

    def __init__(self, root):
        self.root = root
        self.names = {}
        self.first = self.sample()
        self.last = dict(self.first)

    def sample(self):
        seen = {}
        for pid in descendants(self.root):
            try:
                process = Path(f"/proc/{pid}/comm").read_text().strip()
            except OSError:
                continue
            for task in Path(f"/proc/{pid}/task").glob("*"):
                try:
                    ns = int((task / "schedstat").read_text().split()[0])
                    status = (task / "status").read_text()
                    switches = int(status.split("voluntary_ctxt_switches:")[1].split()[0])
                    thread = "main" if task.name == str(pid) else (task / "comm").read_text().strip()
                    self.names.setdefault(int(task.name), f"{process}/{thread}")
                except (OSError, IndexError, ValueError):
                    continue
                seen[int(task.name)] = (ns, switches)
        return seen

    def update(self):
        self.last.update(self.sample())

    def by_thread(self):
        """{thread name: (seconds, wake-ups)}, threads of one name together."""
        found = {}
        for tid, (ns, woke) in self.last.items():
            ns0, woke0 = self.first.get(tid, (0, 0))
            name = self.names.get(tid, "?")
            seconds, wakes = found.get(name, (0.0, 0))
            found[name] = (seconds + (ns - ns0) / 1e9, wakes + woke - woke0)
        return found

    def totals(self):
        threads = self.by_thread().values()
        return sum(s for s, _ in threads), sum(w for _, w in threads)


def measure(kind, seconds):
    with session_with_server() as session:
        # A desktop with a tray, where closing Quorvel's window hides it (with
        # none it is iconified, which the window manager-less display ignores).
        tray = FakeTray(session.desktop, session.desktop.root, "--watcher")
        try:
            # The bare program would end when its window closes; this flag
            # makes it hide its window the same way, page loaded, so that
            # both sides idle in the same state: a hidden window and a page
            # whose view is not shown.
            proc = start(session, kind, *([] if kind == "quorvel" else ["--hide-on-close"]))
            wait_first_page(session)
            window = wait_until(lambda: session.desktop.windows(cls=window_class(kind)), what="the window")[0]
            # The stand-in page polls the server for test scripts ten times a
            # second, which the real page does not: this last script ends that.
            session.ferrow.page_do("qvReport('quiet', {}); window.fetch = () => new Promise(() => {});")
            session.ferrow.wait_event("quiet")
            close_window(session.desktop.env["DISPLAY"], window)
            wait_until(lambda: session.desktop.windows(cls=window_class(kind)) == [], what="the window to hide")
            time.sleep(SETTLE)
            threads, began = Threads(proc.pid), time.monotonic()
            while time.monotonic() - began < seconds:
                time.sleep(min(1.0, max(0.0, seconds - (time.monotonic() - began))))
                threads.update()
            elapsed = time.monotonic() - began
            cpu, woke = threads.totals()
            share, rate = cpu / elapsed, woke / elapsed
            assert proc.poll() is None, f"{kind} ended while hidden"
        finally:
            tray.close()
    print(f"{kind:>8} hidden: {share * 100:.4f}% of one core, {rate:.1f} wake-ups/s over {seconds:g} s")
    # Where it went, for finding what to cut: the busiest threads.
    busiest = sorted(threads.by_thread().items(), key=lambda item: -item[1][0])[:6]
    print("          " + ", ".join(f"{name} {cpu * 1000:.1f} ms/{woke}" for name, (cpu, woke) in busiest),
          flush=True)
    return share, rate


def window_class(kind):
    # GTK names a plain program's window class after the program.
    return APP_ID if kind == "quorvel" else "bare_webview"


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    quorvel, bare = interleaved(rounds, lambda kind: measure(kind, seconds))
    share = {kind: statistics.median(s for s, _ in runs) for kind, runs in (("quorvel", quorvel), ("bare", bare))}
    rate = {kind: statistics.median(r for _, r in runs) for kind, runs in (("quorvel", quorvel), ("bare", bare))}
    for kind in ("quorvel", "bare"):
        print(f"{kind:>8}: median {share[kind] * 100:.4f}% of one core, {rate[kind]:.1f} wake-ups/s "
              f"over {rounds} run(s)")
    print(f"idle ratio={share['quorvel'] - share['bare']:.5f} goal={GOAL}")


if __name__ == "__main__":
    main()
