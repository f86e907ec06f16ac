"""zelvo.utils.stravex end to end: a test-bed document loaded with its positions, then validated in one call.

The document describes a lab: the test bed's own settings, a dozen devices with their interfaces, and the
links between them. Validation fills defaults (below wildcards too, and in place of empty values), fills
fall-backs from the test bed's settings, converts speeds and endpoints, and chooses among alternatives.
A copy with three planted mistakes must report all three, each with its position in the file.
"""
import functools

import pytest
import yaml

from zelvo.utils.exceptions import SchemaError
from zelvo.utils.locations import Location, LocSafeLoader
from zelvo.utils.stravex import And, Any, Default, Fallback, ListOf, Optional, Or, PathAwareUse, Schema, Use

FILE_NAME = "testbed.yaml"
DOMAIN = "lab.example"
USERNAME = "admin"
SPEEDS = ["1G", "10G", "100M", "25G"]
MEDIA = ["copper", "fiber", "dac"]


def speed(text):
    """A link or interface speed ('100M', '1G', '25G') in megabits per second."""
    number, unit = text[:-1], text[-1:]
    if not number.isdigit() or unit not in ("M", "G"):
        raise ValueError(f"not a speed: {text!r}")
    return int(number) * (1000 if unit == "G" else 1)


def endpoint(text):
    """'device:interface' as a pair."""
    device, colon, interface = text.partition(":")
    if not (device and colon and interface):
        raise ValueError(f"not device:interface: {text!r}")
    return (device, interface)


INTERFACE = {
    Optional("description"): str,
    "speed": Use(speed),
    "mtu": Default(int, 1500),
    "enabled": Default(bool, True),
    Optional("vlans"): ListOf(int),
}

DEVICE = {
    "type": Or("router", "switch", "firewall"),
    "os": str,
    "mgmt": {"address": str, "port": Default(int, 22), "domain": Fallback(str, "testbed.domain")},
    "credentials": {"username": Fallback(str, "testbed.credentials.username")},
    "interfaces": {Any(): INTERFACE},
}

LINK = {
    "name": str,
    "endpoints": ListOf(Use(endpoint)),
    "media": Or(*MEDIA),
    "bandwidth": Use(speed),
    Optional("vlans"): ListOf(int),
}


def lab_schema():
    return Schema(
        {
            "testbed": {
                "name": str,
                "domain": str,
                "credentials": {"username": str},
                "timeout": Default(int, 30),
                Optional("tags"): ListOf(str),
            },
            "devices": {Any(): DEVICE},
            "links": ListOf(LINK),
        }
    )


# ---- the document and what validation makes of it -------------------------------------------------


def device_model():
    """The lab's devices: name, type, os and interface names. "r1" and "r10" share a prefix on purpose,
    and some names hold pattern characters, which keys must never be taken for."""
    devices = [(f"r{n}", "router", "iosxe" if n % 2 else "iosxr", [f"Gi0/{i}" for i in range(3 + n % 3)]) for n in range(1, 11)]
    devices[9][3].append("Gi0/0.100")
    devices.append(("sw-core.lab", "switch", "nxos", [f"Eth1/{i}" for i in range(1, 7)]))
    devices.append(("fw1", "firewall", "asa", ["outside", "inside", "dmz"]))
    return devices


def link_model(devices):
    names = [device[0] for device in devices]
    links = []
    for i, name in enumerate(names):
        other = names[(i + 1) % len(names)]
        links.append(
            {
                "name": f"{name}--{other}",
                "endpoints": [f"{name}:{devices[i][3][-1]}", f"{other}:{devices[(i + 1) % len(names)][3][0]}"],
                "media": MEDIA[i % 3],
                "bandwidth": SPEEDS[i % 4],
                "vlans": [100 + i, 200 + i] if i % 2 else None,
            }
        )
    return links


def lab_text(links=None):
    """The document, and what validating it must give."""
    devices = device_model()
    links = links if links is not None else link_model(devices)
    lines = [
        "# Lab 7: nightly regression bed",
        "testbed:",
        "  name: lab-7",
        f"  domain: {DOMAIN}",
        "  credentials:",
        f"    username: {USERNAME}",
        "  tags: [nightly, regression]",
        "",
        "devices:",
    ]
    expected_devices = {}
    for d, (name, kind, os_name, interfaces) in enumerate(devices):
        lines += [f"  {name}:", f"    type: {kind}", f"    os: {os_name}", "    mgmt:", f"      address: 192.0.2.{d + 1}"]
        mgmt = {"address": f"192.0.2.{d + 1}", "port": 22, "domain": DOMAIN}
        if d % 4 == 0:
            lines.append("      port: 830")
            mgmt["port"] = 830
        if d % 5 == 0:
            lines.append("      domain: mgmt.lab.example")
            mgmt["domain"] = "mgmt.lab.example"
        credentials = {"username": USERNAME}
        if d % 3 == 0:
            lines += ["    credentials:", f"      username: ops{d}"]
            credentials["username"] = f"ops{d}"
        elif d % 3 == 1:
            lines.append("    credentials:")  # empty: filled by the fall-back
        lines.append("    interfaces:")
        expected_interfaces = {}
        for i, interface in enumerate(interfaces):
            text = SPEEDS[(d + i) % 4]
            lines += [f"      {interface}:", f"        speed: {text}"]
            expected = {"speed": speed(text), "mtu": 1500, "enabled": True}
            if i % 2 == 0:
                lines.append(f"        description: {name} port {i}")
                expected["description"] = f"{name} port {i}"
            if i % 3 == 1:
                lines.append("        mtu: 9000")
                expected["mtu"] = 9000
            elif i % 3 == 2:
                lines.append("        mtu:")  # empty: the default takes its place
            if i == 3:
                lines.append("        enabled: false")
                expected["enabled"] = False
            if i % 2 == 1:
                vlans = [10 * (d + 1), 10 * (d + 1) + i]
                lines.append(f"        vlans: [{vlans[0]}, {vlans[1]}]")
                expected["vlans"] = vlans
            expected_interfaces[interface] = expected
        expected_devices[name] = {
            "type": kind,
            "os": os_name,
            "mgmt": mgmt,
            "credentials": credentials,
            "interfaces": expected_interfaces,
        }
    lines += ["", "links:"]
    expected_links = []
    for link in links:
        lines += [f"  - name: {link['name']}", "    endpoints:"]
        lines += [f"      - {end}" for end in link["endpoints"]]
        lines += [f"    media: {link['media']}", f"    bandwidth: {link['bandwidth']}"]
        expected = {"name": link["name"], "media": link["media"]}
        if link["vlans"]:
            lines.append(f"    vlans: [{link['vlans'][0]}, {link['vlans'][1]}]")
            expected["vlans"] = link["vlans"]
        if all(":" in end for end in link["endpoints"]):
            expected["endpoints"] = [endpoint(end) for end in link["endpoints"]]
        if link["bandwidth"] in SPEEDS:
            expected["bandwidth"] = speed(link["bandwidth"])
        expected_links.append(expected)
    validated = {
        "testbed": {
            "name": "lab-7",
            "domain": DOMAIN,
            "credentials": {"username": USERNAME},
            "tags": ["nightly", "regression"],
            "timeout": 30,
        },
        "devices": expected_devices,
        "links": expected_links,
    }
    return "\n".join(lines) + "\n", validated


def load_with_positions(text):
    tree = {}
    data = yaml.load(text, Loader=functools.partial(LocSafeLoader, locations=tree, file_name=FILE_NAME))
    return data, tree


def count_keys(data):
    if isinstance(data, dict):
        return len(data) + sum(count_keys(value) for value in data.values())
    if isinstance(data, list):
        return sum(count_keys(item) for item in data)
    return 0


def position(text, stripped_line, value):
    """Where `value` stands on the one line of `text` that reads `stripped_line`, as a Location prints."""
    found = [(n, line) for n, line in enumerate(text.splitlines()) if line.strip() == stripped_line]
    assert len(found) == 1, stripped_line
    number, line = found[0]
    return f"{FILE_NAME} line:{number + 1} column:{line.index(value) + 1}"


def error_of(call, *args):
    try:
        call(*args)
    except Exception as error:  # noqa: BLE001 - any error is the answer
        return error
    raise AssertionError("no error")


# ---- the valid document ---------------------------------------------------------------------------


def test_the_testbed_validates_in_one_call():
    text, expected = lab_text()
    data, tree = load_with_positions(text)
    assert count_keys(data) > 300
    validated = lab_schema().validate(data, locations=tree)
    assert validated == expected
    # The loaded data stay as they were.
    assert data == yaml.safe_load(text)


def test_the_testbed_validates_again_with_the_same_schema():
    text, expected = lab_text()
    schema = lab_schema()
    for _ in range(2):
        data, tree = load_with_positions(text)
        assert schema.validate(data, locations=tree) == expected


def test_the_testbed_spot_checks():
    text, _ = lab_text()
    data, tree = load_with_positions(text)
    validated = lab_schema().validate(data, locations=tree)
    devices = validated["devices"]
    assert devices["r1"]["credentials"] == {"username": "ops0"}
    assert devices["r2"]["credentials"] == {"username": USERNAME}  # written empty
    assert devices["r3"]["credentials"] == {"username": USERNAME}  # not written
    assert devices["r1"]["mgmt"] == {"address": "192.0.2.1", "port": 830, "domain": "mgmt.lab.example"}
    assert devices["r2"]["mgmt"] == {"address": "192.0.2.2", "port": 22, "domain": DOMAIN}
    assert devices["r1"]["interfaces"]["Gi0/2"]["mtu"] == 1500  # written empty
    assert devices["r1"]["interfaces"]["Gi0/1"]["mtu"] == 9000
    assert sorted(devices["r1"]["interfaces"]) == ["Gi0/0", "Gi0/1", "Gi0/2", "Gi0/3"]
    assert sorted(devices["r10"]["interfaces"]) == ["Gi0/0", "Gi0/0.100", "Gi0/1", "Gi0/2", "Gi0/3"]
    assert devices["fw1"]["interfaces"]["dmz"] == {"speed": 10000, "mtu": 1500, "enabled": True, "description": "fw1 port 2"}
    assert validated["testbed"]["timeout"] == 30
    assert validated["links"][0]["endpoints"] == [("r1", "Gi0/3"), ("r2", "Gi0/0")]
    assert validated["links"][1]["bandwidth"] == 10000


# ---- three planted mistakes -----------------------------------------------------------------------


def planted(*which):
    """The links with the chosen mistakes planted: bad endpoints in link 3, a misspelt medium in link 6,
    a bad bandwidth in link 9."""
    links = link_model(device_model())
    if "endpoints" in which:
        links[3]["endpoints"] = ["r4Gi0/1", links[3]["endpoints"][1], "r5-Gi0/2"]
    if "media" in which:
        links[6]["media"] = "fibre"
    if "bandwidth" in which:
        links[9]["bandwidth"] = "10Q"
    return links


def expected_report(text, which):
    """The message of each planted mistake, and the link it sits in."""
    reports = []
    if "endpoints" in which:
        items = [
            f"{position(text, f'- {bad}', bad)}\n  endpoint({bad!r}) raised {error_of(endpoint, bad)!r}"
            for bad in ("r4Gi0/1", "r5-Gi0/2")
        ]
        reports.append((3, "Bad elements in list:\n" + "\n".join(items)))
    if "media" in which:
        where = position(text, "media: fibre", "fibre")
        failures = [
            f"Schema links.6.media (str) {medium} does not match fibre({where})\n"
            f"{where}\n  links.6.media: expected {medium!r}, got 'fibre'"
            for medium in MEDIA
        ]
        reports.append((6, "\nAND\n".join(failures)))
    if "bandwidth" in which:
        where = position(text, "bandwidth: 10Q", "10Q")
        reports.append((9, f"{where}\n  speed('10Q') raised {error_of(speed, '10Q')!r}"))
    return reports


MISTAKES = ("endpoints", "media", "bandwidth")


@pytest.mark.parametrize("which", [MISTAKES, *[(mistake,) for mistake in MISTAKES]], ids=["all", *MISTAKES])
def test_planted_mistakes_are_all_reported_with_their_positions(which):
    links = planted(*which)
    text, _ = lab_text(links)
    data, tree = load_with_positions(text)
    with pytest.raises(SchemaError) as excinfo:
        lab_schema().validate(data, locations=tree)
    error = excinfo.value
    reports = expected_report(text, which)
    assert type(error) is SchemaError
    assert str(error) == "Bad elements in list:\n" + "\n".join(report for _, report in reports)
    # The positions of the links that hold the mistakes.
    assert len(error.locations) == len(reports)
    for found, (index, _) in zip(error.locations, reports):
        assert isinstance(found, Location) and found is tree["links"][index]
        assert str(found) == position(text, f"- name: {links[index]['name']}", "name")


def test_planted_mistake_positions_read_as_expected():
    # The positions of the three mistakes, written out once, against the text as generated.
    links = planted(*MISTAKES)
    text, _ = lab_text(links)
    lines = text.splitlines()
    media = next(n for n, line in enumerate(lines) if line.strip() == "media: fibre")
    assert position(text, "media: fibre", "fibre") == f"testbed.yaml line:{media + 1} column:12"
    bandwidth = next(n for n, line in enumerate(lines) if line.strip() == "bandwidth: 10Q")
    assert position(text, "bandwidth: 10Q", "10Q") == f"testbed.yaml line:{bandwidth + 1} column:16"
    data, tree = load_with_positions(text)
    assert str(tree["links"][6]["media"]["fibre"]) == position(text, "media: fibre", "fibre")
    assert str(tree["links"][9]["bandwidth"]["10Q"]) == position(text, "bandwidth: 10Q", "10Q")
    assert str(tree["links"][3]["endpoints"][2]["r5-Gi0/2"]) == position(text, "- r5-Gi0/2", "r5-Gi0/2")


# ---- where the type, value, missing-key and unsupported-key errors point ---------------------------

LAB = """\
testbed:
  name: lab
devices:
  r1:
    os: 17
    mode: fast
    colour: red
  r2:
    os: ios
  r3:
    os: ios
    mode: slow
links:
  - name: l1
    speed: fast
  - name: l2
"""

def anything(value):
    return value


ANY_DEVICE = {str: {"os": anything, Optional("mode"): anything, Optional("colour"): anything}}


def lab_with(devices=ANY_DEVICE, links=anything, testbed=anything, **more):
    return Schema({"testbed": testbed, "devices": devices, "links": links, **more})


def unknown_device(data):
    data["devices"]["r9"] = {"os": "ios", "size": 1}


def os_changed(data):
    data["devices"]["r1"]["os"] = 18


DEVICE_OS_STR = {str: {"os": str, Optional("mode"): anything, Optional("colour"): anything}}
R1 = "{'os': 17, 'mode': 'fast', 'colour': 'red'}"

# (schema, change made to the loaded data before validation, message with the tree, message without)
POSITIONS = {
    "wrong type: the value": (
        lab_with(devices=DEVICE_OS_STR), None,
        "lab.yaml line:5 column:9\n  devices.r1.os: expected <class 'str'>, got 17 (int)",
        "devices.r1.os: expected <class 'str'>, got 17 (int)",
    ),
    "wrong type: a mapping, at its key": (
        lab_with(devices={str: str}), None,
        f"lab.yaml line:4 column:3\n  devices.r1: expected <class 'str'>, got {R1} (dict)",
        f"devices.r1: expected <class 'str'>, got {R1} (dict)",
    ),
    "wrong type: a value the tree does not know, at its key": (
        lab_with(devices=DEVICE_OS_STR), os_changed,
        "lab.yaml line:5 column:5\n  devices.r1.os: expected <class 'str'>, got 18 (int)",
        "devices.r1.os: expected <class 'str'>, got 18 (int)",
    ),
    "wrong type: a list item": (
        lab_with(links=ListOf({"name": int, Optional("speed"): str})), None,
        "Bad elements in list:\nlab.yaml line:14 column:11\n  links.0.name: expected <class 'int'>, got 'l1' (str)"
        "\nlab.yaml line:16 column:11\n  links.1.name: expected <class 'int'>, got 'l2' (str)",
        "Bad elements in list:\nlinks.0.name: expected <class 'int'>, got 'l1' (str)"
        "\nlinks.1.name: expected <class 'int'>, got 'l2' (str)",
    ),
    "wrong value": (
        lab_with(devices={str: {"os": anything, Optional("mode"): "slow", Optional("colour"): anything}}), None,
        "lab.yaml line:6 column:11\n  devices.r1.mode: expected 'slow', got 'fast'",
        "devices.r1.mode: expected 'slow', got 'fast'",
    ),
    "wrong value: the alternatives embed it": (
        lab_with(devices={str: {"os": anything, Optional("mode"): Or("slow"), Optional("colour"): anything}}), None,
        "Schema devices.r1.mode (str) slow does not match fast(lab.yaml line:6 column:11)"
        "\nlab.yaml line:6 column:11\n  devices.r1.mode: expected 'slow', got 'fast'",
        "Schema devices.r1.mode (str) slow does not match fast\ndevices.r1.mode: expected 'slow', got 'fast'",
    ),
    "missing key: the mapping that lacks it": (
        lab_with(devices={str: {"os": anything, "mode": anything, Optional("colour"): anything}}), None,
        "lab.yaml line:8 column:3\n  missing keys: devices.r2.mode",
        "missing keys: devices.r2.mode",
    ),
    "missing keys: each with its own mapping": (
        lab_with(devices={str: {"os": anything, "mode": anything, Optional("colour"): anything}},
                 testbed={"name": str, "domain": str}),
        None,
        "missing keys: testbed.domain(lab.yaml line:1 column:1), devices.r2.mode(lab.yaml line:8 column:3)",
        "missing keys: testbed.domain, devices.r2.mode",
    ),
    "missing keys: the root has no position": (
        lab_with(devices={str: {"os": anything, "mode": anything, Optional("colour"): anything}}, owner=str), None,
        "missing keys: owner, devices.r2.mode(lab.yaml line:8 column:3)",
        "missing keys: owner, devices.r2.mode",
    ),
    "missing key: a list item, as the list embeds it": (
        lab_with(links=ListOf({"name": str, "speed": str})), None,
        "Bad elements in list:\nlab.yaml line:16 column:5\n  missing keys: links.1.speed",
        "Bad elements in list:\nmissing keys: links.1.speed",
    ),
    "unsupported key: the key": (
        lab_with(devices={str: {"os": anything, Optional("mode"): anything}}), None,
        "lab.yaml line:7 column:5\n  devices.r1: unsupported keys: 'colour'",
        "devices.r1: unsupported keys: 'colour'",
    ),
    "unsupported keys: each key": (
        lab_with(devices={str: {"os": anything}}), None,
        "devices.r1: unsupported keys: 'colour'(lab.yaml line:7 column:5), 'mode'(lab.yaml line:6 column:5)",
        "devices.r1: unsupported keys: 'colour', 'mode'",
    ),
    "no entry in the tree": (
        lab_with(), unknown_device,
        "devices.r9: unsupported keys: 'size'",
        "devices.r9: unsupported keys: 'size'",
    ),
}


def lab_error(schema, change, with_tree):
    tree = {}
    data = yaml.load(LAB, Loader=functools.partial(LocSafeLoader, locations=tree, file_name="/srv/lab.yaml"))
    if change is not None:
        change(data)
    with pytest.raises(SchemaError) as excinfo:
        schema.validate(data, locations=tree if with_tree else None)
    return excinfo.value


@pytest.mark.parametrize("schema, change, with_tree, without_tree", POSITIONS.values(), ids=POSITIONS)
def test_errors_name_the_position_of_what_failed(schema, change, with_tree, without_tree):
    assert str(lab_error(schema, change, with_tree=True)) == with_tree
    assert str(lab_error(schema, change, with_tree=False)) == without_tree


# ---- a converted value is never placed at a key or item that merely equals it -------------------

VLANS = "vlans:\n  1: a\n  2: b\n"      # the value of 'vlans' is a mapping: its keys 1 and 2 have entries
ITEMS = "vlans:\n  - a\n  - b\n  - c\n"  # a list: its items 0, 1 and 2 have entries
NAMED = "vlans:\n  2: b\n"              # one key, which holds a value of its own
HOSTS = "hosts:\n  - 0: a\n    1: b\n"  # a list item that is a mapping
COUNT = "count: 2\nport: abc\n"


def fails(*args):
    raise ValueError("no")


# (schema, document, message with the tree, the positions that an Or or Use error lists); without
# the tree no message names a position
CONVERTED = {
    "value error: the key of a mapping": (
        {"vlans": And(dict, Use(len), 3)}, VLANS,
        "f.yaml line:1 column:1\n  vlans: expected 3, got 2", None,
    ),
    "value error: the key of a list": (
        {"vlans": And(list, Use(lambda v: 1), 2)}, ITEMS,
        "f.yaml line:1 column:1\n  vlans: expected 2, got 1", None,
    ),
    "value error: one key, which holds its own value": (
        {"vlans": And(dict, Use(lambda v: 2), 3)}, NAMED,
        "f.yaml line:1 column:1\n  vlans: expected 3, got 2", None,
    ),
    "type error: the key": (
        {"vlans": And(dict, Use(len), str)}, VLANS,
        "f.yaml line:1 column:1\n  vlans: expected <class 'str'>, got 2 (int)", None,
    ),
    "value error: the list item that holds the mapping": (
        {"hosts": ListOf(And(dict, Use(lambda v: 1), 5))}, HOSTS,
        "Bad elements in list:\nf.yaml line:2 column:5\n  hosts.0: expected 5, got 1", ["f.yaml line:2 column:5"],
    ),
    "alternatives: no position of the data": (
        {"vlans": And(dict, Use(len), Or(3))}, VLANS,
        "Schema vlans (int) 3 does not match 2\nf.yaml line:1 column:1\n  vlans: expected 3, got 2", [],
    ),
    "converter: no position": (
        {"vlans": And(dict, Use(len), Use(fails))}, VLANS,
        "fails(2) raised ValueError('no')", [],
    ),
    "path-aware converter: no position": (
        {"vlans": And(list, Use(lambda v: 2), PathAwareUse(fails))}, ITEMS,
        "fails(2) raised ValueError('no')", [],
    ),
    # What the tree recorded keeps its own position, converted to itself or not.
    "kept: the value, handed on unchanged": (
        {"count": And(int, Use(lambda v: v), 3), "port": str}, COUNT,
        "f.yaml line:1 column:8\n  count: expected 3, got 2", None,
    ),
    "kept: the value, converted to an equal one": (
        {"count": int, "port": And(str, Use(str.strip), Or(int))}, COUNT,
        "Schema port (type) <class 'int'> does not match abc(f.yaml line:2 column:7)"
        "\nf.yaml line:2 column:7\n  port: expected <class 'int'>, got 'abc' (str)",
        ["f.yaml line:2 column:7"],
    ),
    "kept: the converter's own failure": (
        {"count": And(int, Use(fails)), "port": str}, COUNT,
        "f.yaml line:1 column:8\n  fails(2) raised ValueError('no')", ["f.yaml line:1 column:8"],
    ),
}


@pytest.mark.parametrize("schema, text, with_tree, listed", CONVERTED.values(), ids=CONVERTED)
def test_a_converted_value_is_placed_at_its_key_not_at_an_equal_child(schema, text, with_tree, listed):
    tree = {}
    data = yaml.load(text, Loader=functools.partial(LocSafeLoader, locations=tree, file_name="f.yaml"))
    error = error_of(Schema(schema).validate, data, True, tree)
    assert str(error) == with_tree
    if listed is not None:
        assert [str(where) for where in error.locations] == listed
    assert "f.yaml" not in str(error_of(Schema(schema).validate, data, True, None))
