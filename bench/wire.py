"""Protocol Buffers wire pieces and sparse files, for the benchmark scripts
that write hostile rule data by hand (bench/hostile_*.sh)."""


def varint(v):
    b = bytearray()
    while v >= 0x80:
        b.append(v & 0x7F | 0x80)
        v >>= 7
    b.append(v)
    return bytes(b)


def field(num, payload):
    """A length-delimited field."""
    return varint(num << 3 | 2) + varint(len(payload)) + payload


def vfield(num, v):
    """A varint field."""
    return varint(num << 3) + varint(v)


def sparse(path, head, hole, tail=b""):
    """head, then `hole` unwritten zero bytes, then tail."""
    with open(path, "wb") as f:
        f.write(head)
        f.seek(len(head) + hole)
        f.write(tail)
        f.truncate(len(head) + hole + len(tail))
