"""Bridge: the round trip of 2,000 sequential desktop calls from the page,
each awaited before the next, against a bare WebKitGTK window with the same
page shim and an echo handler that answers at once. The call is one Quorvel
answers without asking any service (an unknown name), so the figure is the
bridge itself: message channel, sender check, dispatch and reply.

    python3 bench/bridge.py [PAIRS]
"""

import sys

from _common import SHIM, interleaved, report, session_with_server, start, wait_first_page

GOAL = 1.0
CALLS = 2000

LOOP = f"""
(async () => {{
  const began = performance.now();
  for (let i = 0; i < {CALLS}; i++) {{
    await quorvelDesktop.call('ping').catch(() => null);
  }}
  qvReport('bridge', {{ms: performance.now() - began}});
}})();
"""


def measure(kind):
    with session_with_server() as session:
        mark = len(session.ferrow.lines())
        start(session, kind, "--echo", str(SHIM))
        wait_first_page(session, after=mark)
        session.ferrow.page_do(LOOP)
        ms = session.ferrow.wait_event("bridge", timeout=120)[0]["ms"]
        return ms / CALLS


def main():
    pairs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    quorvel, bare = interleaved(pairs, measure)
    report("bridge", quorvel, bare, GOAL, "ms per call")


if __name__ == "__main__":
    main()
