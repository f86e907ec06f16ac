"""Reference computations in plain Python, written from the documented algorithms, that the
targets compare the extension modules with, and the helpers that turn an outcome into something
comparable."""
import base64
import calendar
import datetime
import json
import re
import shlex
import stat as libstat
import time
from urllib import parse


def outcome(call, *args, **kwargs):
    """("ok", result) or ("raised", exception type, message) of `call(*args, **kwargs)`."""
    try:
        return ("ok", call(*args, **kwargs))
    except Exception as exc:
        return ("raised", type(exc), str(exc))


def same(a, b):
    """Equality that also holds for NaN floats and tells bool, int and float apart."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and a != a:
        return b != b
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


# ---- strings ------------------------------------------------------------------------------------

def wrap_split(str_to_wrap, sep=".", width=80):
    current_line = ""
    for part in str_to_wrap.split(sep):
        partsep = part + sep
        while True:
            if len(partsep) + len(current_line) <= width:
                current_line += partsep
                break
            if current_line:
                yield current_line
                current_line = ""
            if len(partsep) > width:
                yield partsep[:width]
                partsep = partsep[width:]
    if current_line[:-1]:
        yield current_line[:-1]


def typecast(value):
    if not isinstance(value, str):
        return value
    try:
        try:
            int(value)
            return int(value)
        except ValueError:
            pass
        try:
            float(value)
            return float(value)
        except ValueError:
            pass
        if value.lower() in ("true", "false", "yes", "no", "on", "off"):
            return value.lower() in ("true", "yes", "on")
        if value.lower() == "none":
            return None
    except Exception:
        pass
    return value


def decode_cli_string(value):
    if not isinstance(value, str):  # the interpreter's unquote takes bytes since 3.9; this does not
        return value
    try:
        value = parse.unquote(value)
        if re.search("[^-A-Za-z0-9_=]", value):
            return value
        if "=" in value.strip("="):
            return value
        return base64.urlsafe_b64decode(value)
    except Exception:
        return value


# ---- dicts --------------------------------------------------------------------------------------

def load_dict_from_json_string(loadable):
    loaded = json.loads(decode_cli_string(loadable))
    if not isinstance(loaded, dict):
        raise ValueError("The meta JSON data did not load into a dictionary. \nExpected <class 'dict'>, received "
                         + str(type(loaded)) + ".\n\nLoaded JSON Data:\n" + str(loaded))
    return loaded


def load_dict_from_kv_string(loadable):
    """The text case only (decoded bytes and other types are the module's own choice)."""
    kv = {}
    for item in shlex.split(decode_cli_string(loadable)):
        key, value = item.split("=", 1)
        kv.update({key: value})
    return kv


# ---- ansi ---------------------------------------------------------------------------------------

ESCAPE_SEQUENCE = re.compile(r"(\x9B|\x1B\[)[0-?]*[ -\/]*[@-~]")


def escape(line):
    return ESCAPE_SEQUENCE.sub("", line)


# ---- FTP long listings --------------------------------------------------------------------------

RECENT = (r"\s*(?P<mode>\S+)\s+(?P<num_links>\d+)\s+(?P<owner>\w+)(\s+(?P<group>\w+))?\s+(?P<size>\d+)\s+"
          r"(?P<month>[A-Za-z]{3})\s+(?P<day>\d+)\s+(?P<hour>\d+):(?P<minute>\d+)\s*(?P<filename>\S+)\s*$")
NOT_RECENT = (r"\s*(?P<mode>\S+)\s+(?P<num_links>\d+)\s+(?P<owner>\w+)\s+(?P<group>\w+)\s+(?P<size>\d+)\s+"
              r"(?P<month>[A-Za-z]{3})\s+(?P<day>\d+)\s+(?P<year>\d{4})\s*(?P<filename>\S+)\s*$")


def filemode_to_mode(filemode):
    mode = 0
    for idx, char in enumerate(filemode):
        for bits, c in libstat._filemode_table[idx]:
            if c == char:
                mode |= bits
                break
    return mode


def _id(text):
    try:
        return int(text)
    except ValueError:
        return text


def stat_line(line, path, server):
    """The status record (a dict) that stat gives for a listing of the one line `line`, except
    st_gid of a line without a group column, which the module chooses (None here). Dates are read
    as UTC."""
    match = re.match(RECENT, line)
    recent = bool(match)
    if not match:
        match = re.match(NOT_RECENT, line)
        if not match:
            raise Exception(f"File {path} was not found on remote server {server}.")
    g = match.groupdict()
    record = {
        "st_mode": filemode_to_mode(g["mode"]),
        "st_nlink": int(g["num_links"]),
        "st_uid": _id(g["owner"]),
        "st_gid": None if g["group"] is None else _id(g["group"]),
        "st_size": int(g["size"]),
    }
    if recent:
        # The listed date read as UTC; a recent line names no year: this one, or the one before
        # when the date would lie more than a day ahead.
        def seconds_in(year):
            text = "{month} {day} {hour}:{minute} {year}".format(year=year, **g)
            return calendar.timegm(datetime.datetime.strptime(text, "%b %d %H:%M %Y").timetuple())

        year = datetime.date.today().year
        seconds = seconds_in(year)
        record["st_mtime"] = seconds if seconds <= time.time() + 86400 else seconds_in(year - 1)
    else:
        parsed = datetime.datetime.strptime("{month} {day} {year}".format(**g), "%b %d %Y")
        record["st_mtime"] = calendar.timegm(parsed.timetuple())
    return record


# ---- the markup string loop, %ENV and %CLI only -------------------------------------------------

MARKUP_ENV = re.compile(r"(%ENV{ *([0-9a-zA-Z\_]+) *})")
MARKUP_CLI = re.compile(r"(%CLI{ *(?P<cli_key>.*?) *(, *default *= *(?P<default>.*?))?})")
MARKUP_BASE = re.compile(r"%\w*{.*}")
MARKUP_LIST = re.compile(r"\[(.*?)\]")


def markup_loop(text, environ, arguments, str_to_number, max_passes=1000, max_growth=10_000_000):
    """("ok", value) of resolving `text` with the %ENV and %CLI markups alone, pass by pass as
    documented, or ("endless",) when a text comes back, more than `max_passes` passes are needed,
    or the text grows by more than `max_growth` characters."""
    met, start, passes = {text}, len(text), 0
    while True:
        if "%" not in text or not MARKUP_BASE.search(text):
            return ("ok", text)
        env, cli = MARKUP_ENV.search(text), MARKUP_CLI.search(text)
        if not env and not cli:
            return ("ok", text)
        passes += 1
        if passes > max_passes:
            return ("endless",)
        if env:
            text = text.replace(env.group(0), str(environ.get(env.group(2), "")))
        else:
            value = arguments.get(cli.group("cli_key"), cli.group("default") or "")
            if not isinstance(value, str):
                return ("ok", value)
            if MARKUP_LIST.match(value):
                # The list stands for the whole string; its texts are resolved in their turn.
                pieces = MARKUP_LIST.search(value).group(1).split(",")
                items = []
                for item in (str_to_number(piece.strip()) for piece in pieces if piece):
                    if isinstance(item, str):
                        resolved = markup_loop(item, environ, arguments, str_to_number, max_passes, max_growth)
                        if resolved[0] == "endless":
                            return resolved
                        item = resolved[1]
                    items.append(item)
                return ("ok", items)
            text = str_to_number(text.replace(cli.group(0), value))
            if not isinstance(text, str):
                return ("ok", text)
        if len(text) - start > max_growth or text in met:
            return ("endless",)
        met.add(text)
