"""Verifying a 256 MiB update archive: SHA-256 (libcrypto, second thread)
beside the Ed25519 signature check (libsodium's checks of the encodings,
libcrypto's verification and its SHA-512) over one mapped buffer, against
`sha512sum` of the same file alone.

    python3 bench/verify.py [runs]
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
from interleave import BENCH, PUBLISH, compare  # noqa: E402

GOAL = 1.0


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        archive = root / "update.zip"
        with open(archive, "wb") as f:
            for _ in range(256):
                f.write(os.urandom(1 << 20))
        secret = root / "secret"
        public = subprocess.run([str(PUBLISH), "keygen", str(secret)], check=True, capture_output=True,
                                text=True).stdout.strip()
        feed = root / "feed.json"
        feed.write_text(subprocess.run([str(PUBLISH), "feed", str(archive), str(secret), "--build", "2",
                                        "--url", "https://u.test/u.zip"], check=True, capture_output=True,
                                       text=True).stdout)
        compare("verify", [BENCH, "verify", archive, feed, public], ["sha512sum", archive], GOAL, runs)


if __name__ == "__main__":
    main()
