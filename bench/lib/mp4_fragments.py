"""The media times of a fragmented MP4 file's fragments, read from the boxes
that describe them (ISO/IEC 14496-12): each `moof`'s first track fragment,
its decode time (`tfdt`) and the sum of its samples' durations (`trun`, with
the defaults of `tfhd` and `trex`), in seconds of the track's time scale
(`mdhd`). A file still being written is read as far as its boxes are whole."""

import struct


def _boxes(data, start=0, end=None):
    end = len(data) if end is None else end
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        head = 8
        if size == 1:
            if at + 16 > end:
                return
            size, head = struct.unpack(">Q", data[at + 8:at + 16])[0], 16
        elif size == 0:
            size = end - at
        if size < head or at + size > end:
            return  # not whole yet
        yield kind, at + head, at + size
        at += size


def _find(data, path, start=0, end=None):
    for kind, body, stop in _boxes(data, start, end):
        if kind == path[0]:
            if len(path) == 1:
                yield body, stop
            else:
                yield from _find(data, path[1:], body, stop)


def _first(data, path, start=0, end=None):
    return next(_find(data, path, start, end), None)


def _full_box(data, body):
    """A full box's version and flags."""
    word = struct.unpack(">I", data[body:body + 4])[0]
    return word >> 24, word & 0xFFFFFF


def _time_scale(data):
    box = _first(data, [b"moov", b"trak", b"mdia", b"mdhd"])
    if not box:
        return None
    version, _ = _full_box(data, box[0])
    at = box[0] + (20 if version == 1 else 12)
    return struct.unpack(">I", data[at:at + 4])[0]


def _track_fragment(data, body, stop, default_duration):
    base, total = None, 0
    for kind, inner, _ in _boxes(data, body, stop):
        version, flags = _full_box(data, inner)
        if kind == b"tfhd":
            at = inner + 8
            at += 8 if flags & 0x1 else 0  # base data offset
            at += 4 if flags & 0x2 else 0  # sample description index
            if flags & 0x8:
                default_duration = struct.unpack(">I", data[at:at + 4])[0]
        elif kind == b"tfdt":
            base = struct.unpack(">Q" if version == 1 else ">I", data[inner + 4:inner + (12 if version == 1 else 8)])[0]
        elif kind == b"trun":
            count = struct.unpack(">I", data[inner + 4:inner + 8])[0]
            at = inner + 8 + (4 if flags & 0x1 else 0) + (4 if flags & 0x4 else 0)
            fields = sum(1 for bit in (0x100, 0x200, 0x400, 0x800) if flags & bit)
            for _ in range(count):
                total += struct.unpack(">I", data[at:at + 4])[0] if flags & 0x100 else default_duration
                at += 4 * fields
    return base, total


def fragments(data):
    """[(start, duration)] in seconds for each whole fragment, in order."""
    scale = _time_scale(data)
    if not scale:
        return []
    trex = _first(data, [b"moov", b"mvex", b"trex"])
    default_duration = struct.unpack(">I", data[trex[0] + 12:trex[0] + 16])[0] if trex else 0
    found = []
    for body, stop in _find(data, [b"moof"]):
        traf = _first(data, [b"traf"], body, stop)
        if not traf:
            continue
        base, total = _track_fragment(data, traf[0], traf[1], default_duration)
        if base is not None:
            start = base / scale
        else:
            # Without a decode time, a fragment starts where the last ended.
            start = found[-1][0] + found[-1][1] if found else 0.0
        found.append((start, total / scale))
    return found
