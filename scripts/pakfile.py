"""Writes and reads back "pak " archives, for the scripts that make them
(demo/make-demo, bench/pakgen).

Layout (little-endian):
  0..7    "pak " + EntryCount
  8..31   zero
  32+64k  entry k: NameLength (1), NameChars (23), StoredSize (4), - (4),
          DataOffset (4), - (28)
  32+64n  one more slot whose DataOffset holds the end of the data: readers
          take it as the "next offset" of the last entry
  then    the entries' bytes, one after another, in directory order

An entry stored with StoredSize 0 (as the game's own archive does for some)
has the size of the distance from its DataOffset to the next slot's.
"""

import struct

SIGNATURE = b"pak "
ENTRY_COUNT_AT = 4
DIRECTORY_OFFSET = 32
ENTRY_SIZE = 64
NAME_CHARS = 23
STORED_SIZE_AT = 24
DATA_OFFSET_AT = 32
INT32_MAX = 2**31 - 1


def directory(entries):
    """Header, directory and the slot after it, for entries whose data follow
    it in order. entries: (name, size, zero_size) with zero_size True for an
    entry stored with StoredSize 0. Raises ValueError for a name longer than
    NAME_CHARS ASCII bytes, or data that would reach past byte 2^31."""
    n = len(entries)
    data_start = DIRECTORY_OFFSET + ENTRY_SIZE * (n + 1)
    head = bytearray(data_start)
    head[0:4] = SIGNATURE
    struct.pack_into("<i", head, ENTRY_COUNT_AT, n)
    at = data_start
    for k, (name, size, zero_size) in enumerate(entries):
        raw = name.encode("ascii")
        if len(raw) > NAME_CHARS:
            raise ValueError(f"name longer than {NAME_CHARS} bytes: {name}")
        slot = DIRECTORY_OFFSET + ENTRY_SIZE * k
        head[slot] = len(raw)
        head[slot + 1:slot + 1 + len(raw)] = raw
        struct.pack_into("<i", head, slot + STORED_SIZE_AT, 0 if zero_size else size)
        struct.pack_into("<i", head, slot + DATA_OFFSET_AT, at)
        at += size
    if at > INT32_MAX:
        raise ValueError("archive would reach past byte 2^31, which no reader can address")
    struct.pack_into("<i", head, DIRECTORY_OFFSET + ENTRY_SIZE * n + DATA_OFFSET_AT, at)
    return bytes(head)


def archive(entries, zero_size_names=()):
    """A whole archive of (name, data) entries, in memory."""
    head = directory([(name, len(data), name in zero_size_names) for name, data in entries])
    return head + b"".join(data for _, data in entries)


def read(archive_bytes):
    """(name, data) of every entry, decoded the way the extractors do."""
    if archive_bytes[0:4] != SIGNATURE:
        raise ValueError("not a pak archive")
    (count,) = struct.unpack_from("<i", archive_bytes, ENTRY_COUNT_AT)
    out = []
    for k in range(count):
        slot = DIRECTORY_OFFSET + ENTRY_SIZE * k
        length = min(archive_bytes[slot], NAME_CHARS)
        name = archive_bytes[slot + 1:slot + 1 + length].split(b"\0")[0].decode("ascii")
        (stored,) = struct.unpack_from("<i", archive_bytes, slot + STORED_SIZE_AT)
        (offset,) = struct.unpack_from("<i", archive_bytes, slot + DATA_OFFSET_AT)
        (next_offset,) = struct.unpack_from("<i", archive_bytes, slot + ENTRY_SIZE + DATA_OFFSET_AT)
        size = stored if stored != 0 else next_offset - offset
        out.append((name, archive_bytes[offset:offset + size]))
    return out
