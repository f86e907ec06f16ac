"""Times Schema.validate of zelvo.utils.stravex against the `schema` and `voluptuous` packages, on a test bed.

The document is a generated test bed: devices x interfaces x settings (50 x 40 x 5 = 10^4 interface
settings by default), with optional keys, wildcard keys and nested dicts. Both peers validate it
against the same schema, written in each one's API (types and literals, optional keys, wildcards):
`Any()` keys of ours are `Optional(object)` keys of the peer. Both must accept the document and
reject each copy of it that holds one planted mistake, or the run stops before timing anything.

A second table validates a document whose interfaces need the combinators: alternatives (`Or`), a
conjunction with a range check (`And`), a converter (`Use(int)` on text), a list schema (`ListOf`)
and defaults (`Default`), against the same rules written for `schema` and for `voluptuous`; the
three results must be equal.

Run after installing the package:  pip install schema voluptuous;  python benchmarks/bench_stravex.py
Options: --devices, --interfaces (document size), --repeat (best of N, peers interleaved).
A peer that is not installed is left out.
"""
import argparse
import copy
import platform
import timeit

import harness
from zelvo.utils.exceptions import SchemaError
from zelvo.utils.stravex import And, Any, Default, ListOf, Optional, Or, Schema, Use

try:
    import schema as peer
except ImportError:  # the peers are optional: they only set the scale
    peer = None
try:
    import voluptuous
except ImportError:
    voluptuous = None
try:
    import pydantic
except ImportError:
    pydantic = None


def make_document(devices, interfaces):
    """A test bed: every interface has five settings, some optional keys appear on some items only."""
    doc = {
        "testbed": {
            "name": "lab-1",
            "credentials": {"default": {"username": "admin", "password": "secret"},
                            "enable": {"username": "root", "password": "secret"}},
        },
        "devices": {},
    }
    for d in range(devices):
        interfaces_of = {}
        for i in range(interfaces):
            settings = {"type": "ethernet", "link": f"link-{d}-{i}", "mtu": 1500 + i, "enabled": bool(i % 2)}
            if i % 3:
                settings["description"] = f"uplink {i}"
            else:
                settings["ipv4"] = f"192.0.2.{i}/24"
            interfaces_of[f"GigabitEthernet0/0/0/{i}"] = settings
        device = {
            "os": "iosxr",
            "type": "router",
            "connections": {"cli": {"protocol": "ssh", "ip": f"198.51.100.{d}", "port": 22},
                            "console": {"protocol": "telnet", "ip": "198.51.100.254"}},
            "interfaces": interfaces_of,
        }
        if d % 2:
            device["alias"] = f"edge-{d}"
            device["custom"] = {"rack": str(d // 10), "owner": "lab"}
        doc["devices"][f"R{d}"] = device
    return doc


def count_keys(data):
    if not isinstance(data, dict):
        return 0
    return len(data) + sum(count_keys(value) for value in data.values())


def zelvo_schema():
    interface = {
        "type": "ethernet",
        "link": str,
        Optional("mtu"): int,
        Optional("enabled"): bool,
        Optional("description"): str,
        Optional("ipv4"): str,
    }
    device = {
        "os": str,
        "type": str,
        Optional("alias"): str,
        "connections": {Any(): {"protocol": str, "ip": str, Optional("port"): int}},
        "interfaces": {Any(): interface},
        Optional("custom"): {Any(): str},
    }
    return Schema({
        "testbed": {"name": str, Optional("credentials"): {Any(): {"username": str, "password": str}}},
        "devices": {Any(): device},
    })


def peer_schema():
    wildcard = peer.Optional(object)
    interface = {
        "type": "ethernet",
        "link": str,
        peer.Optional("mtu"): int,
        peer.Optional("enabled"): bool,
        peer.Optional("description"): str,
        peer.Optional("ipv4"): str,
    }
    device = {
        "os": str,
        "type": str,
        peer.Optional("alias"): str,
        "connections": {wildcard: {"protocol": str, "ip": str, peer.Optional("port"): int}},
        "interfaces": {wildcard: interface},
        peer.Optional("custom"): {wildcard: str},
    }
    return peer.Schema({
        "testbed": {"name": str, peer.Optional("credentials"): {wildcard: {"username": str, "password": str}}},
        "devices": {wildcard: device},
    })


def voluptuous_schema():
    v = voluptuous
    interface = {v.Required("type"): "ethernet", v.Required("link"): str, "mtu": int, "enabled": bool,
                 "description": str, "ipv4": str}
    device = {
        v.Required("os"): str,
        v.Required("type"): str,
        "alias": str,
        v.Required("connections"): {str: {v.Required("protocol"): str, v.Required("ip"): str, "port": int}},
        v.Required("interfaces"): {str: interface},
        "custom": {str: str},
    }
    return v.Schema({
        v.Required("testbed"): {v.Required("name"): str,
                                "credentials": {str: {v.Required("username"): str, v.Required("password"): str}}},
        v.Required("devices"): {str: device},
    })


def pydantic_model():
    """The same document as a pydantic model: strict types, no unknown keys."""
    from typing import Dict, Literal
    from typing import Optional as Maybe

    class Strict(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(extra="forbid", strict=True)

    class Interface(Strict):
        type: Literal["ethernet"]
        link: str
        mtu: Maybe[int] = None
        enabled: Maybe[bool] = None
        description: Maybe[str] = None
        ipv4: Maybe[str] = None

    class Connection(Strict):
        protocol: str
        ip: str
        port: Maybe[int] = None

    class Device(Strict):
        os: str
        type: str
        alias: Maybe[str] = None
        connections: Dict[str, Connection]
        interfaces: Dict[str, Interface]
        custom: Maybe[Dict[str, str]] = None

    class Credentials(Strict):
        username: str
        password: str

    class Testbed(Strict):
        name: str
        credentials: Maybe[Dict[str, Credentials]] = None

    class Document(Strict):
        testbed: Testbed
        devices: Dict[str, Device]

    return Document


def rows(quick=False):
    devices = 10 if quick else 50
    doc = make_document(devices, 40)
    ours = zelvo_schema()
    peers = {}
    same = {}
    if peer is not None:
        peers["schema"] = peer_schema().validate
    if voluptuous is not None:
        peers["voluptuous"] = voluptuous_schema()
    if pydantic is not None:
        model = pydantic_model()
        peers["pydantic (model)"] = model.model_validate
        same["pydantic (model)"] = lambda data, validated: validated.model_dump(exclude_unset=True) == data
    result = [harness.Row("stravex Schema.validate", f"test bed, {devices}x40 interfaces, {count_keys(doc)} keys",
                          ("ours", lambda: ours.validate(doc)), {name: (lambda f=f: f(doc)) for name, f in peers.items()},
                          same=same)]
    advanced = make_advanced_document(devices, 40)
    combined = {}
    if peer is not None:
        combined["schema"] = peer_advanced().validate
    if voluptuous is not None:
        combined["voluptuous"] = voluptuous_advanced()
    theirs = zelvo_advanced()
    result.append(harness.Row("stravex Or/And/Use/ListOf/Default", f"{devices * 40} interfaces",
                              ("ours", theirs.validate), combined, setup=lambda: copy.deepcopy(advanced)))
    return result


def planted_mistakes(doc):
    """Copies of the document, each with one mistake deep inside."""
    middle = f"R{len(doc['devices']) // 2}"
    some_interface = next(reversed(doc["devices"][middle]["interfaces"]))
    wrong_type = copy.deepcopy(doc)
    wrong_type["devices"][middle]["interfaces"][some_interface]["mtu"] = "1500"
    missing_key = copy.deepcopy(doc)
    del missing_key["devices"][middle]["interfaces"][some_interface]["link"]
    unknown_key = copy.deepcopy(doc)
    unknown_key["devices"][middle]["interfaces"][some_interface]["speed"] = 1000
    wrong_literal = copy.deepcopy(doc)
    wrong_literal["devices"][middle]["interfaces"][some_interface]["type"] = "loopback"
    return {"wrong type": wrong_type, "missing key": missing_key, "unknown key": unknown_key,
            "wrong literal": wrong_literal}


def check_agreement(peers, doc):
    """Every peer accepts the document and rejects every planted mistake."""
    for name, (validate, error) in peers.items():
        result = validate(doc)
        if result != doc:
            raise SystemExit(f"{name}: the validated document differs from the document")
        for mistake, bad in planted_mistakes(doc).items():
            try:
                validate(bad)
            except error:
                continue
            raise SystemExit(f"{name}: accepted the document with a {mistake}")


# ---- The combinators ----

def make_advanced_document(devices, interfaces):
    """Interfaces whose settings need converting, checking and completing."""
    doc = {}
    for d in range(devices):
        doc[f"R{d}"] = {
            f"Gi0/0/0/{i}": {"type": "ethernet" if i % 4 else "loopback", "mtu": 1500 + i, "speed": str(1000 * (1 + i % 3)),
                             "vlans": list(range(i % 5)), **({"enabled": bool(i % 2)} if i % 3 else {})}
            for i in range(interfaces)
        }
    return doc


def in_range(value):
    return 64 <= value <= 9216


def mtu(value):
    """Our callables convert: a check raises, and its result stands for the value."""
    if not in_range(value):
        raise ValueError(f"MTU {value} out of range")
    return value


def zelvo_advanced():
    interface = {"type": Or("ethernet", "loopback"), "mtu": And(int, mtu), "speed": Use(int),
                 "vlans": ListOf(int), "enabled": Default(bool, True)}
    return Schema({Any(): {Any(): interface}})


def peer_advanced():
    interface = {"type": peer.Or("ethernet", "loopback"), "mtu": peer.And(int, in_range), "speed": peer.Use(int),
                 "vlans": [int], peer.Optional("enabled", default=True): bool}
    return peer.Schema({str: {str: interface}})


def voluptuous_advanced():
    v = voluptuous
    interface = {v.Required("type"): v.Any("ethernet", "loopback"), v.Required("mtu"): v.All(int, v.Range(64, 9216)),
                 v.Required("speed"): v.Coerce(int), v.Required("vlans"): [int],
                 v.Optional("enabled", default=True): bool}
    return v.Schema({str: {str: interface}})


def time_peers(title, peers, data, repeat):
    timers = {name: timeit.Timer(lambda validate=validate: validate(data)) for name, validate in peers.items()}
    numbers = {name: max(1, timer.autorange()[0] // 5) for name, timer in timers.items()}
    times = {name: float("inf") for name in timers}
    for _ in range(repeat):
        for name, timer in timers.items():
            times[name] = min(times[name], timer.timeit(numbers[name]) / numbers[name])
    fastest = min(times.values())
    print(f"\n{title}")
    for name, seconds in sorted(times.items(), key=lambda item: item[1]):
        print(f"  {name:<32} {seconds * 1e3:10.3f} ms   {seconds / fastest:7.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devices", type=int, default=50)
    parser.add_argument("--interfaces", type=int, default=40)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    doc = make_document(args.devices, args.interfaces)
    ours = zelvo_schema()
    peers = {
        "zelvo Schema.validate": (ours.validate, SchemaError),
        "zelvo, nested call (top=False)": (lambda data: ours.validate(data, False), SchemaError),
    }
    if peer is not None:
        theirs = peer_schema()
        peers[f"schema {getattr(peer, '__version__', '?')} (PyPI)"] = (theirs.validate, peer.SchemaError)

    print(f"{platform.python_implementation()} {platform.python_version()} on {platform.machine()} "
          f"({platform.processor() or platform.platform()}); best of {args.repeat}, peers interleaved")
    print(f"document: {args.devices} devices x {args.interfaces} interfaces x 5 settings = "
          f"{args.devices * args.interfaces * 5} settings, {count_keys(doc)} keys in all")
    if peer is None:
        print("the `schema` package is not installed (pip install schema): timing zelvo only")
    check_agreement(peers, doc)

    time_peers("validate the test bed", {name: validate for name, (validate, _) in peers.items()}, doc, args.repeat)

    advanced = make_advanced_document(args.devices, args.interfaces)
    combined = {"zelvo Schema.validate": zelvo_advanced().validate}
    if peer is not None:
        combined[f"schema {getattr(peer, '__version__', '?')} (PyPI)"] = peer_advanced().validate
    if voluptuous is not None:
        combined[f"voluptuous {getattr(voluptuous, '__version__', '?')} (PyPI)"] = voluptuous_advanced()
    results = {name: validate(copy.deepcopy(advanced)) for name, validate in combined.items()}
    if any(result != results["zelvo Schema.validate"] for result in results.values()):
        raise SystemExit("the peers' results differ on the combinator document")
    settings = args.devices * args.interfaces
    time_peers(f"validate {settings} interfaces through Or, And, Use, ListOf and Default", combined, advanced,
               args.repeat)


if __name__ == "__main__":
    main()
