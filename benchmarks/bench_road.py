"""The whole typical road, from YAML text to a validated test bed, against the roads a user would build instead.

Ours: load the text with its positions (LocSafeLoader with a locations tree), resolve its markups
(zelvo.utils.yaml.markup.Processor: references `%{path}` and `%ENV{NAME}`), validate the result
with the schema engine, errors located in the file (Schema.validate with `locations=`).

The peers:
- yaml.CSafeLoader, then OmegaConf's interpolation (`${path}`, `${oc.env:NAME}`), then the
  `schema` package: the fastest loader, no positions;
- strictyaml: loading and validation in one, errors with source lines, but no markups: it reads
  the same document with every markup already written out.

All three must give the same data.  Run alone:  python benchmarks/bench_road.py [--quick]
"""
import functools
import os

import yaml

import harness
from zelvo.utils.locations import LocSafeLoader
from zelvo.utils.stravex import Any, Optional, Or, Schema
from zelvo.utils.yaml.markup import Processor

try:
    import schema as peer
except ImportError:  # a peer that is not installed is left out
    peer = None
try:
    from omegaconf import OmegaConf
except ImportError:
    OmegaConf = None
try:
    import strictyaml
except ImportError:
    strictyaml = None

ENV_NAME = "BENCH_ROAD_PASSWORD"
PASSWORD = "s3cret"


def make_text(devices, interfaces, reference, environment):
    """A test bed in block style; `reference(path)` and `environment(name)` write one markup."""
    lines = [
        "testbed:",
        "  name: lab-1",
        "  domain: lab.example",
        "  credentials:",
        "    username: admin",
        f"    password: '{environment(ENV_NAME)}'",
        "devices:",
    ]
    for d in range(devices):
        lines += [
            f"  R{d}:",
            "    os: iosxr",
            f"    type: {'router' if d % 2 else 'switch'}",
            "    mgmt:",
            f"      address: 198.51.{d // 250}.{d % 250}",
            "      port: 22",
            f"      domain: '{reference('testbed.domain')}'",
            "    credentials:",
            f"      username: '{reference('testbed.credentials.username')}'",
            "    interfaces:",
        ]
        for i in range(interfaces):
            lines += [f"      Gi0-0-{i}:"]
            if i % 2:
                lines += [f"        description: uplink {i} of R{d}"]
            lines += [f"        mtu: {1500 + i}", f"        enabled: {'true' if i % 3 else 'false'}",
                      f"        speed: {1000 * (1 + i % 3)}"]
    return "\n".join(lines) + "\n"


def zelvo_schema():
    interface = {Optional("description"): str, "mtu": int, "enabled": bool, "speed": int}
    device = {"os": str, "type": Or("router", "switch"), "mgmt": {"address": str, "port": int, "domain": str},
              "credentials": {"username": str}, "interfaces": {Any(): interface}}
    return Schema({"testbed": {"name": str, "domain": str, "credentials": {"username": str, "password": str}},
                   "devices": {Any(): device}})


def peer_schema():
    interface = {peer.Optional("description"): str, "mtu": int, "enabled": bool, "speed": int}
    device = {"os": str, "type": peer.Or("router", "switch"), "mgmt": {"address": str, "port": int, "domain": str},
              "credentials": {"username": str}, "interfaces": {str: interface}}
    return peer.Schema({"testbed": {"name": str, "domain": str, "credentials": {"username": str, "password": str}},
                        "devices": {str: device}})


def strictyaml_schema():
    s = strictyaml
    interface = s.Map({s.Optional("description"): s.Str(), "mtu": s.Int(), "enabled": s.Bool(), "speed": s.Int()})
    device = s.Map({"os": s.Str(), "type": s.Enum(["router", "switch"]),
                    "mgmt": s.Map({"address": s.Str(), "port": s.Int(), "domain": s.Str()}),
                    "credentials": s.Map({"username": s.Str()}), "interfaces": s.MapPattern(s.Str(), interface)})
    return s.Map({"testbed": s.Map({"name": s.Str(), "domain": s.Str(),
                                    "credentials": s.Map({"username": s.Str(), "password": s.Str()})}),
                  "devices": s.MapPattern(s.Str(), device)})


def rows(quick=False):
    os.environ[ENV_NAME] = PASSWORD
    devices, interfaces = (20, 8) if quick else (100, 8)
    ours_text = make_text(devices, interfaces, lambda path: f"%{{{path}}}", lambda name: f"%ENV{{{name}}}")
    omega_text = make_text(devices, interfaces, lambda path: f"${{{path}}}", lambda name: f"${{oc.env:{name}}}")
    values = {"testbed.domain": "lab.example", "testbed.credentials.username": "admin"}
    plain_text = make_text(devices, interfaces, values.get, lambda name: PASSWORD)
    processor, schema = Processor(), zelvo_schema()

    def ours():
        tree = {}
        data = yaml.load(ours_text, Loader=functools.partial(LocSafeLoader, locations=tree, file_name="testbed.yaml"))
        data = processor(data, locations=tree)
        return schema.validate(data, locations=tree)

    peers = {}
    if OmegaConf is not None and peer is not None:
        theirs = peer_schema()

        def omegaconf_road():
            data = yaml.load(omega_text, Loader=yaml.CSafeLoader if hasattr(yaml, "CSafeLoader") else yaml.SafeLoader)
            return theirs.validate(OmegaConf.to_container(OmegaConf.create(data), resolve=True))

        peers["CSafeLoader + OmegaConf + schema"] = omegaconf_road
    if strictyaml is not None:
        strict = strictyaml_schema()
        peers["strictyaml (markups written out)"] = lambda: strictyaml.load(plain_text, strict).data
    nodes = devices * (10 + interfaces * 4.5)
    return [harness.Row("road: load+positions, markups, validate", f"test bed, {devices} devices, ~{nodes:.0f} nodes",
                        ("ours", ours), peers)]


if __name__ == "__main__":
    harness.run_alone(rows)
