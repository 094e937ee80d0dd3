"""Writes the hostile and odd bot bundles the unpack tests feed in, one file per
case, built with Python's own tarfile and gzip modules (never with our writer).

    python3 hostile_bundles.py OUT_DIR
"""
import gzip
import io
import os
import sys
import tarfile


class Zeros(io.RawIOBase):
    """n zero bytes without holding them."""

    def __init__(self, n):
        self.left = n

    def readable(self):
        return True

    def readinto(self, b):
        k = min(len(b), self.left)
        b[:k] = bytes(k)
        self.left -= k
        return k


def entry(tar, name, data=b"", type_=tarfile.REGTYPE, size=None, linkname="", pax=None, stream=None):
    info = tarfile.TarInfo(name)
    info.type = type_
    info.mode = 0o644
    info.linkname = linkname
    if pax:
        info.pax_headers = pax
    if stream is not None:
        info.size = size
        tar.addfile(info, stream)
    elif type_ in (tarfile.REGTYPE, tarfile.CONTTYPE):
        info.size = len(data) if size is None else size
        tar.addfile(info, io.BytesIO(data))
    else:
        tar.addfile(info)


def bundle(path, fill, fmt=tarfile.GNU_FORMAT, level=6):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as tar:
        fill(tar)
    with open(path, "wb") as f:
        f.write(gzip.compress(raw.getvalue(), compresslevel=level, mtime=0))


def raw_tar(fill, fmt=tarfile.GNU_FORMAT):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as tar:
        fill(tar)
    return bytearray(raw.getvalue())


def octal(n, width):
    return ("%0*o" % (width - 1, n)).encode() + b"\0"


def fix_checksum(block):
    block[148:156] = b" " * 8
    s = sum(block[:512])
    block[148:156] = ("%06o" % s).encode() + b"\0 "


def main(out):
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)

    # Names that try to leave the folder or are not plain; one good entry.
    def escape(tar):
        for name in ("../evil.md", "/etc/evil.md", "./bot.json", "C:/x/bot.json", "corpus/../../x.md",
                     "corpus/./y.md", "prompts/../../../z.md"):
            entry(tar, name, b"evil")
        entry(tar, "instructions.md", b"fine")
    bundle(p("escape.tgz"), escape)

    # Links named like the files an unpack takes, and a file behind them.
    def links(tar):
        entry(tar, "instructions.md", b"fine")
        entry(tar, "bot.json", type_=tarfile.SYMTYPE, linkname="/etc/passwd")
        entry(tar, "corpus/a.md", type_=tarfile.LNKTYPE, linkname="instructions.md")
        entry(tar, "prompts/p.md", type_=tarfile.FIFOTYPE)
        entry(tar, "corpus/dev.md", type_=tarfile.CHRTYPE)
    bundle(p("links.tgz"), links)

    # A hard link named bot.json, in the POSIX form.
    bundle(p("hardlink.tgz"), lambda tar: (entry(tar, "instructions.md", b"fine"),
                                          entry(tar, "bot.json", type_=tarfile.LNKTYPE, linkname="instructions.md")),
           fmt=tarfile.PAX_FORMAT)

    # PAX names: a long UTF-8 corpus name is taken, a PAX name that climbs out is not.
    long_name = "corpus/" + "é" * 80 + "/" + "ü" * 60 + ".md"
    def pax(tar):
        entry(tar, long_name, b"long")
        entry(tar, "corpus/innocent.md", b"evil", pax={"path": "../pax-evil.md"})
        entry(tar, "instructions.md", b"fine")
    bundle(p("pax.tgz"), pax, fmt=tarfile.PAX_FORMAT)

    # GNU long names ("L" entries).
    bundle(p("gnu_long.tgz"), lambda tar: entry(tar, "corpus/" + "d" * 120 + "/" + "n" * 120 + ".txt", b"gnu"))

    # Sparse entries: a GNU "S" header (sparse map in the header) and a PAX one.
    def sparse_gnu():
        t = raw_tar(lambda tar: (entry(tar, "corpus/sparse.md", b"x" * 10), entry(tar, "instructions.md", b"fine")))
        h = t[0:512]
        h[156:157] = b"S"
        h[386:398] = octal(0, 12)    # first region: offset 0
        h[398:410] = octal(10, 12)   # 10 bytes of data
        h[483:495] = octal(4096, 12)  # real size
        fix_checksum(h)
        t[0:512] = h
        return bytes(t)
    with open(p("sparse_gnu.tgz"), "wb") as f:
        f.write(gzip.compress(sparse_gnu(), mtime=0))
    bundle(p("sparse_pax.tgz"), lambda tar: (
        entry(tar, "corpus/sparse.md", b"x" * 10,
              pax={"GNU.sparse.size": "4096", "GNU.sparse.numblocks": "1", "GNU.sparse.offset": "0",
                   "GNU.sparse.numbytes": "10"}),
        entry(tar, "instructions.md", b"fine")), fmt=tarfile.PAX_FORMAT)

    # The same name twice: written twice, counted twice, the last one stays.
    bundle(p("duplicate.tgz"), lambda tar: (entry(tar, "corpus/a.md", b"first"), entry(tar, "corpus/a.md", b"second!")))

    # A contiguous-file entry ("7") is a file like any other.
    bundle(p("contiguous.tgz"), lambda tar: entry(tar, "corpus/c.md", b"contiguous", type_=tarfile.CONTTYPE))

    # A header of 50,000,001 bytes is passed over; the next entry still comes.
    bundle(p("over_file_limit.tgz"), lambda tar: (
        entry(tar, "corpus/big.md", size=50_000_001, stream=Zeros(50_000_001)),
        entry(tar, "instructions.md", b"fine")), level=1)

    # Admitted sizes that add up past 100,000,000.
    bundle(p("over_total.tgz"), lambda tar: (
        entry(tar, "instructions.md", b"fine"),
        entry(tar, "corpus/a.md", size=49_999_999, stream=Zeros(49_999_999)),
        entry(tar, "corpus/b.md", size=49_999_999, stream=Zeros(49_999_999)),
        entry(tar, "corpus/c.md", b"abc")), level=1)

    # 300 MB of zeros under a name an unpack never takes: inflated all the same.
    bundle(p("zero_bomb.tgz"), lambda tar: (
        entry(tar, "instructions.md", b"fine"),
        entry(tar, "notes.bin", size=300_000_000, stream=Zeros(300_000_000))), level=1)

    # A plain tar, not gzip-compressed.
    with open(p("plain.tar"), "wb") as f:
        f.write(bytes(raw_tar(lambda tar: entry(tar, "instructions.md", b"fine"))))

    # A good first entry, then a header with a wrong checksum.
    def bad_checksum():
        t = raw_tar(lambda tar: (entry(tar, "instructions.md", b"fine"), entry(tar, "corpus/a.md", b"a")))
        t[1024 + 100] ^= 0x01  # the second header's mode field; its checksum no longer fits
        return bytes(t)
    with open(p("bad_checksum.tgz"), "wb") as f:
        f.write(gzip.compress(bad_checksum(), mtime=0))

    # A name that is not UTF-8.
    def not_utf8():
        t = raw_tar(lambda tar: entry(tar, "corpus/xx.md", b"x"))
        t[7:9] = b"\xff\xfe"
        fix_checksum(t)
        return bytes(t)
    with open(p("not_utf8.tgz"), "wb") as f:
        f.write(gzip.compress(not_utf8(), mtime=0))

    # Names an unpack never takes, and one it does.
    bundle(p("unknown_names.tgz"), lambda tar: [entry(tar, n, b"x") for n in (
        "notes.txt", "prompts/logo.png", "Prompts/x.md", "corpus/tool.exe", "scripts/run.ps1", ".env",
        "prompts/x.MD", "corpus/Report.PDF", "examples/e.jsonl", "corpus/.git/config.md", "corpus/node_modules/x.md")])

    # A bot.json with a linked corpus and keys in no order; one that is not JSON.
    bundle(p("linked_manifest.tgz"), lambda tar: entry(
        tar, "bot.json", b'{"name":"N","corpus":{"source":"/home/u/docs","mode":"linked","extra":[1,2]},"version":2}'))
    bundle(p("broken_manifest.tgz"), lambda tar: entry(tar, "bot.json", b'{"name": "N",, nope\n'))

    # Directory entries, and a directory where a file then comes.
    bundle(p("dir_then_file.tgz"), lambda tar: (entry(tar, "prompts/x.md/", type_=tarfile.DIRTYPE),
                                               entry(tar, "prompts/x.md", b"file")))

    # Trailing garbage after a valid member, and a member cut short.
    good = raw_tar(lambda tar: entry(tar, "instructions.md", b"fine"))
    with open(p("trailing.tgz"), "wb") as f:
        f.write(gzip.compress(bytes(good), mtime=0) + b"garbage after the member")
    with open(p("truncated.tgz"), "wb") as f:
        f.write(gzip.compress(bytes(good), mtime=0)[:40])


if __name__ == "__main__":
    main(sys.argv[1])
