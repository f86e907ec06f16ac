"""Times zelvo.utils.cryptal's secret strings against the same ciphers used directly from Python.

Run after installing the package with its `crypto` extra:  python benchmarks/bench_cryptal.py
Each case handles 10^5 secrets of 8 to 64 printable ASCII characters (fixed seed) and prints each
peer's best time per secret over 3 runs and its ratio to the fastest:

- obscuring: `SecretString.from_plaintext` / `.plaintext` (default representer, no key configured,
  so the fall-back key after a configuration look-up) against the obscuring cipher written in plain
  Python with `base64`, given the key;
- Fernet: the same two operations with `FernetSecretStringRepresenter` and a configured key,
  against `cryptography.fernet.Fernet` used directly (one Fernet object, made once).

`from_plaintext` does more than encode: it chooses the representer from configuration three times
and decodes the new text once to check it, as the secret-string rules say.
"""
import base64
import platform
import random
import string
import time

from cryptography.fernet import Fernet

import harness
from zelvo.configuration import configuration
from zelvo.utils.cryptal import FernetSecretStringRepresenter, SecretString

COUNT = 10**5
KEY = "morbix_lanteq_vun"


def obscure(plain, key):
    shifted = "".join(chr((ord(c) + ord(key[i % len(key)])) % 256) for i, c in enumerate(plain))
    return base64.urlsafe_b64encode(shifted.encode("utf-8")).decode("utf-8")


def reveal(stored, key):
    shifted = base64.urlsafe_b64decode(stored).decode("utf-8")
    return "".join(chr((ord(c) + 256 - ord(key[i % len(key)])) % 256) for i, c in enumerate(shifted))


def best(fn, items, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for item in items:
            fn(item)
        times.append(time.perf_counter() - start)
    return min(times) / len(items)


def table(title, peers):
    print(f"\n{title}")
    best_time = min(peers.values())
    for name, seconds in sorted(peers.items(), key=lambda kv: kv[1]):
        print(f"  {name:<44} {seconds * 1e6:8.2f} us/secret  x{seconds / best_time:5.2f}")


def rows(quick=False):
    """Each call handles 10^3 secrets; the obscuring rows run without a configured key."""
    rng = random.Random(2024)
    alphabet = string.ascii_letters + string.digits + string.punctuation
    plains = ["".join(rng.choices(alphabet, k=rng.randint(8, 64))) for _ in range(1000)]
    without_key = lambda: configuration.pop("secrets", None)  # noqa: E731
    without_key()
    secrets = [SecretString.from_plaintext(p) for p in plains]
    stored = [s.data for s in secrets]
    key = Fernet.generate_key()
    with_key = lambda: configuration.set("secrets.string.key", key.decode())  # noqa: E731
    with_key()
    fernet = Fernet(key)
    fernet_secrets = [SecretString.from_plaintext(p, FernetSecretStringRepresenter) for p in plains]
    tokens = [s.data for s in fernet_secrets]
    without_key()
    workload = "10^3 secrets of 8-64 characters"
    return [
        harness.Row("cryptal SecretString.from_plaintext", f"obscuring, {workload}",
                    ("ours", lambda: [s.data for s in map(SecretString.from_plaintext, plains)]),
                    {"python obscure() with base64": lambda: [obscure(p, KEY) for p in plains]}, prepare=without_key),
        harness.Row("cryptal SecretString.plaintext", f"obscuring, {workload}",
                    ("ours", lambda: [s.plaintext for s in secrets]),
                    {"python reveal() with base64": lambda: [reveal(s, KEY) for s in stored]}, prepare=without_key),
        harness.Row("cryptal SecretString.from_plaintext", f"Fernet, {workload}",
                    ("ours", lambda: [SecretString.from_plaintext(p, FernetSecretStringRepresenter) for p in plains]),
                    {"cryptography Fernet.encrypt": lambda: [fernet.encrypt(p.encode()).decode() for p in plains]},
                    same=lambda ours, theirs: [fernet.decrypt(t.encode()).decode() for t in theirs]
                    == [s.plaintext for s in ours], prepare=with_key),
        harness.Row("cryptal SecretString.plaintext", f"Fernet, {workload}",
                    ("ours", lambda: [s.plaintext for s in fernet_secrets]),
                    {"cryptography Fernet.decrypt": lambda: [fernet.decrypt(t.encode()).decode() for t in tokens]},
                    prepare=with_key),
    ]


def main():
    print(f"Python {platform.python_version()} on {platform.machine()} ({platform.platform()})")
    rng = random.Random(2024)
    alphabet = string.ascii_letters + string.digits + string.punctuation
    plains = ["".join(rng.choices(alphabet, k=rng.randint(8, 64))) for _ in range(COUNT)]

    configuration.pop("secrets", None)
    secrets = [SecretString.from_plaintext(p) for p in plains]
    stored = [s.data for s in secrets]
    assert [reveal(s, KEY) for s in stored[:100]] == plains[:100]
    table("obscuring: from_plaintext", {
        "zelvo SecretString.from_plaintext": best(SecretString.from_plaintext, plains),
        "python obscure() with base64": best(lambda p: obscure(p, KEY), plains),
    })
    table("obscuring: plaintext", {
        "zelvo SecretString.plaintext": best(lambda s: s.plaintext, secrets),
        "python reveal() with base64": best(lambda s: reveal(s, KEY), stored),
    })

    key = Fernet.generate_key()
    configuration.set("secrets.string.key", key.decode())
    fernet = Fernet(key)
    secrets = [SecretString.from_plaintext(p, FernetSecretStringRepresenter) for p in plains]
    tokens = [s.data for s in secrets]
    table("Fernet: from_plaintext", {
        "zelvo SecretString.from_plaintext(Fernet)": best(
            lambda p: SecretString.from_plaintext(p, FernetSecretStringRepresenter), plains),
        "cryptography Fernet.encrypt": best(lambda p: fernet.encrypt(p.encode()).decode(), plains),
    })
    table("Fernet: plaintext", {
        "zelvo SecretString.plaintext": best(lambda s: s.plaintext, secrets),
        "cryptography Fernet.decrypt": best(lambda t: fernet.decrypt(t.encode()).decode(), tokens),
    })


if __name__ == "__main__":
    main()
