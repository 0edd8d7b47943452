"""Unpacking a 2,000-file, 100 MiB update archive with the updater's
in-process libarchive extraction (modes kept, path, link and size checks,
the link checks in memory), against `bsdtar -xf` of the same file.

    python3 bench/unpack.py [runs]
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
from interleave import BENCH, PUBLISH, compare  # noqa: E402

GOAL = 1.0
FILES = 2000
SIZE = 100 << 20


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        bundle = root / "Quorvel.app"
        per_file = SIZE // FILES
        for i in range(FILES):
            folder = bundle / "Contents" / "Resources" / f"d{i % 40:02d}"
            folder.mkdir(parents=True, exist_ok=True)
            # Half random, half text-like: compressed as a real bundle would be.
            data = os.urandom(per_file // 2) + (b"quorvel " * (per_file // 16))
            path = folder / f"f{i:04d}.bin"
            path.write_bytes(data)
            if i % 10 == 0:
                path.chmod(0o755)
        archive = root / "update.zip"
        subprocess.run([str(PUBLISH), "archive", str(bundle), str(archive)], check=True)
        ours, theirs = root / "ours", root / "theirs"

        def fresh():
            for folder in (ours, theirs):
                shutil.rmtree(folder, ignore_errors=True)
                folder.mkdir()

        compare("unpack", [BENCH, "unpack", archive, ours], ["bsdtar", "-xf", archive, "-C", theirs], GOAL,
                runs, before=fresh)


if __name__ == "__main__":
    main()
