"""Times Schema.validate of zelvo.utils.stravex on a test bed of several hundred devices of small dicts.

This is where users meet the engine: a test-bed file with a few hundred devices, each a handful of
small dicts (credentials, connections, custom settings), with optional keys, alternatives (`Or`), a
conjunction with a range check (`And`), a converter (`Use(int)` on a port given as text) and lists
(`ListOf`).  The peers validate the same document against the same rules written in their own API:
`voluptuous`, `schema` and a `pydantic` model.  Rows:

- a valid test bed, validated without and with a locations tree (`locations=`, as a YAML file loaded
  with `LocSafeLoader` gives it; the peers have no such argument and validate without);
- the same test bed with one device that breaks three rules: every peer must reject it.

Every peer's result is checked before timing: the same converted document for a valid test bed (for
pydantic, the model dumped without unset fields), a rejection for an invalid one.

Run after installing the package and its `bench` extra:  python benchmarks/bench_stravex_devices.py
"""
import copy
import functools

import harness
import yaml
from zelvo.utils.exceptions import SchemaError
from zelvo.utils.locations import LocSafeLoader
from zelvo.utils.stravex import And, Any, ListOf, Optional, Or, Schema, Use

try:
    import schema as schema_package
except ImportError:  # the peers are optional: they only set the scale
    schema_package = None
try:
    import voluptuous
except ImportError:
    voluptuous = None
try:
    import pydantic
except ImportError:
    pydantic = None

PROTOCOLS = ("ssh", "telnet")
OSES = ("iosxe", "iosxr", "nxos", "junos")


def make_testbed(devices):
    """A test bed: every device is a handful of small dicts; optional keys on some devices only."""
    doc = {"testbed": {"name": "lab", "credentials": {"default": {"username": "admin", "password": "secret"}}},
           "devices": {}}
    for d in range(devices):
        device = {
            "os": OSES[d % len(OSES)],
            "type": "router" if d % 3 else "switch",
            "credentials": {"default": {"username": "admin", "password": f"pw{d}"}},
            "connections": {
                "cli": {"protocol": PROTOCOLS[d % 2], "ip": f"10.0.{d // 250}.{d % 250}", "port": str(22 + d % 2)},
            },
            "tags": [f"rack{d // 10}", "lab"],
        }
        if d % 2:
            device["alias"] = f"edge-{d}"
            device["connections"]["console"] = {"protocol": "telnet", "ip": "10.255.0.1", "port": str(2000 + d)}
        if d % 3 == 0:
            device["timeout"] = 30 + d % 60
            device["credentials"]["enable"] = {"password": "en"}
        if d % 4 == 0:
            device["custom"] = {"abstraction": {"order": ["os", "platform"]}, "owner": "team-a"}
        doc["devices"][f"device-{d}"] = device
    return doc


def broken(doc):
    """The test bed with one device, halfway, that breaks three rules."""
    bad = copy.deepcopy(doc)
    device = bad["devices"][f"device-{len(doc['devices']) // 2}"]
    device["connections"]["cli"]["port"] = "twenty-two"
    device["connections"]["cli"]["protocol"] = "http"
    del device["os"]
    return bad


def in_range(value):
    return 1 <= value <= 3600


def timeout(value):
    """Our callables convert: a check raises, and its result stands for the value."""
    if not in_range(value):
        raise ValueError(f"timeout {value} out of range")
    return value


def zelvo_schema():
    connection = {"protocol": Or(*PROTOCOLS), "ip": str, Optional("port"): Use(int)}
    device = {
        "os": Or(*OSES),
        "type": str,
        Optional("alias"): str,
        "credentials": {Any(): {Optional("username"): str, "password": str}},
        "connections": {Any(): connection},
        Optional("timeout"): And(int, timeout),
        Optional("custom"): {Optional("abstraction"): {"order": ListOf(str)}, Optional("owner"): str},
        Optional("tags"): ListOf(str),
    }
    return Schema({"testbed": {"name": str, Optional("credentials"): {Any(): {"username": str, "password": str}}},
                   "devices": {Any(): device}})


def schema_package_schema():
    s = schema_package
    connection = {"protocol": s.Or(*PROTOCOLS), "ip": str, s.Optional("port"): s.Use(int)}
    device = {
        "os": s.Or(*OSES),
        "type": str,
        s.Optional("alias"): str,
        "credentials": {str: {s.Optional("username"): str, "password": str}},
        "connections": {str: connection},
        s.Optional("timeout"): s.And(int, in_range),
        s.Optional("custom"): {s.Optional("abstraction"): {"order": [str]}, s.Optional("owner"): str},
        s.Optional("tags"): [str],
    }
    return s.Schema({"testbed": {"name": str, s.Optional("credentials"): {str: {"username": str, "password": str}}},
                     "devices": {str: device}})


def voluptuous_schema():
    v = voluptuous
    connection = {v.Required("protocol"): v.Any(*PROTOCOLS), v.Required("ip"): str, "port": v.Coerce(int)}
    device = {
        v.Required("os"): v.Any(*OSES),
        v.Required("type"): str,
        "alias": str,
        v.Required("credentials"): {str: {"username": str, v.Required("password"): str}},
        v.Required("connections"): {str: connection},
        "timeout": v.All(int, v.Range(1, 3600)),
        "custom": {"abstraction": {v.Required("order"): [str]}, "owner": str},
        "tags": [str],
    }
    return v.Schema({v.Required("testbed"): {v.Required("name"): str,
                                             "credentials": {str: {v.Required("username"): str,
                                                                   v.Required("password"): str}}},
                     v.Required("devices"): {str: device}})


def pydantic_model():
    """The same rules as a pydantic model: no unknown keys, the port converted from text."""
    from typing import Annotated, Dict, List, Literal
    from typing import Optional as Maybe

    class Closed(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(extra="forbid")

    class Connection(Closed):
        protocol: Literal[PROTOCOLS]
        ip: pydantic.StrictStr
        port: Maybe[int] = None

    class Credential(Closed):
        username: Maybe[pydantic.StrictStr] = None
        password: pydantic.StrictStr

    class Abstraction(Closed):
        order: List[pydantic.StrictStr]

    class Custom(Closed):
        abstraction: Maybe[Abstraction] = None
        owner: Maybe[pydantic.StrictStr] = None

    class Device(Closed):
        os: Literal[OSES]
        type: pydantic.StrictStr
        alias: Maybe[pydantic.StrictStr] = None
        credentials: Dict[str, Credential]
        connections: Dict[str, Connection]
        timeout: Maybe[Annotated[pydantic.StrictInt, pydantic.Field(ge=1, le=3600)]] = None
        custom: Maybe[Custom] = None
        tags: Maybe[List[pydantic.StrictStr]] = None

    class Login(Closed):
        username: pydantic.StrictStr
        password: pydantic.StrictStr

    class Testbed(Closed):
        name: pydantic.StrictStr
        credentials: Maybe[Dict[str, Login]] = None

    class Document(Closed):
        testbed: Testbed
        devices: Dict[str, Device]

    return Document


def locations_of(doc):
    """The document as a YAML file loaded with its positions: the data and its locations tree."""
    tree = {}
    loaded = yaml.load(yaml.safe_dump(doc), Loader=functools.partial(LocSafeLoader, locations=tree,
                                                                      file_name="testbed.yaml"))
    return loaded, tree


def rejects(validate, errors):
    """A callable that validates and says whether the data was rejected with one of `errors`."""
    def attempt(data):
        try:
            validate(data)
        except errors:
            return "rejected"
        return "accepted"

    return attempt


def rows(quick=False):
    devices = 100 if quick else 300
    doc = make_testbed(devices)
    loaded, tree = locations_of(doc)
    assert loaded == doc
    bad = broken(doc)
    ours = zelvo_schema()

    peers, errors = {}, {}
    if voluptuous is not None:
        peers["voluptuous"], errors["voluptuous"] = voluptuous_schema(), voluptuous.Invalid
    if schema_package is not None:
        peers["schema"], errors["schema"] = schema_package_schema().validate, schema_package.SchemaError
    same = {}
    if pydantic is not None:
        model = pydantic_model()
        peers["pydantic (model)"], errors["pydantic (model)"] = model.model_validate, pydantic.ValidationError
        same["pydantic (model)"] = lambda ours_result, validated: validated.model_dump(exclude_unset=True) == ours_result

    workload = f"{devices} devices"
    result = [
        harness.Row("stravex test bed, valid", workload, ("ours", lambda: ours.validate(doc)),
                    {name: (lambda f=f: f(doc)) for name, f in peers.items()}, same=same),
        harness.Row("stravex test bed, valid, locations=", workload,
                    ("ours", lambda: ours.validate(loaded, locations=tree)),
                    {name: (lambda f=f: f(doc)) for name, f in peers.items()}, same=same),
    ]
    ours_rejects = rejects(ours.validate, SchemaError)
    ours_rejects_located = rejects(functools.partial(ours.validate, locations=tree), SchemaError)
    result.append(harness.Row("stravex test bed, invalid", workload, ("ours", lambda: ours_rejects(bad)),
                              {name: (lambda f=rejects(f, errors[name]): f(bad)) for name, f in peers.items()}))
    result.append(harness.Row("stravex test bed, invalid, locations=", workload,
                              ("ours", lambda: ours_rejects_located(bad)),
                              {name: (lambda f=rejects(f, errors[name]): f(bad)) for name, f in peers.items()}))
    return result


if __name__ == "__main__":
    harness.run_alone(rows)
