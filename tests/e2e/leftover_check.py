"""Runs after every end-to-end test of a run: fails when any process that
the tests started is still running, and ends those processes so that the
machine is left clean either way."""

import sys

from harness import RUN_MARK, describe, end_marked, marked_processes, run_token


def main():
    token = run_token()
    left = marked_processes(RUN_MARK, token)
    if not left:
        print("no process of the end-to-end tests is left running")
        return 0
    print("processes of the end-to-end tests still running after the tests:")
    for pid in left:
        print("  " + describe(pid))
    end_marked(RUN_MARK, token)
    return 1


if __name__ == "__main__":
    sys.exit(main())
