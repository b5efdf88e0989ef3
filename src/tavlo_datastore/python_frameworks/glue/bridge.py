"""Python side of the tavlo_datastore bridge: helpers the C++ bridge calls on the loop
thread. Compiled into the library; loaded as the module _tavlo_bridge."""

import asyncio
import dataclasses
import datetime


class NativeError(Exception):
    """An error raised by C++ code awaited from Python. `_tavlo_error` holds the C++
    exception, so that the error reaches a C++ awaiter again as itself."""

    _tavlo_error = None


_KINDS = {
    "Exception": Exception,
    "ValueError": ValueError,
    "TypeError": TypeError,
    "KeyError": KeyError,
    "RuntimeError": RuntimeError,
    "NotImplementedError": NotImplementedError,
    "OSError": OSError,
    "TimeoutError": TimeoutError,
    "ConnectionError": ConnectionError,
    "ImportError": ImportError,
}
_NATIVE_CLASSES = {}


def native_error(kind, message, holder):
    """An exception of the Python kind named `kind` carrying the C++ error `holder`."""
    cls = _NATIVE_CLASSES.get(kind)
    if cls is None:
        base = _KINDS.get(kind, Exception)
        if base is Exception:
            cls = NativeError
        else:
            cls = type("Native" + kind, (NativeError, base), {"__str__": _message_str})
        _NATIVE_CLASSES[kind] = cls
    error = cls(message)
    error._tavlo_error = holder
    return error


def _message_str(self):
    # KeyError's own str() quotes its argument; a C++ message is shown as it is.
    return str(self.args[0]) if self.args else ""


def plain(value, lenient=False):
    """A JSON-shaped equivalent of a value that is not one already (pydantic models,
    numpy arrays and scalars, sets, and, unless `lenient`, dataclasses field by field).
    Raises TypeError otherwise. Lenient conversions (the arguments of C++ calls) leave
    arbitrary objects alone: a framework passes its storages there, and walking them
    would copy connection pools."""
    dump = getattr(value, "model_dump", None)
    if callable(dump) and not isinstance(value, type):
        return dump(mode="json")
    tolist = getattr(value, "tolist", None)
    if callable(tolist) and type(value).__module__ == "numpy":
        return tolist()
    if isinstance(value, (set, frozenset)):
        return list(value)
    if not lenient and dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {field.name: getattr(value, field.name) for field in dataclasses.fields(value)}
    raise TypeError(f"Object of type {type(value).__name__} cannot cross to C++")


def coroutine_function(native):
    """A coroutine function over a native callable that answers an asyncio future."""

    async def call(*args, **kwargs):
        return await native(*args, **kwargs)

    return call


def jsonable(value):
    """A JSON-shaped form of a framework's result: records as their fields (JSON mode),
    times as ISO texts (the database driver's own time types included), mappings and
    sequences walked, anything else as its text."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, dict):
        return {str(k): jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [jsonable(v) for v in value]
    dump = getattr(value, "model_dump", None)
    if callable(dump) and not isinstance(value, type):
        return jsonable(dump(mode="json"))
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    iso = getattr(value, "iso_format", None)
    if callable(iso):
        return iso()
    tolist = getattr(value, "tolist", None)
    if callable(tolist):
        return jsonable(tolist())
    items = getattr(value, "items", None)
    if callable(items):
        return {str(k): jsonable(v) for k, v in items()}
    return str(value)
