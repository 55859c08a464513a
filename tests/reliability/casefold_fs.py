#!/usr/bin/python3
"""A folder that ignores case, as FUSE file systems without use_ino do it.

casefold_fs.py MOUNTPOINT -o root=BACKING [fuse options]

Passes every call through to BACKING, finding each part of a path by its
lower-case spelling (character by character), so "Theme.ogg" and
"THEME.OGG" name one file. Like exFAT through FUSE or ciopfs it does not
use the backing inodes: the kernel gives each spelling its own inode.
"""
import errno
import os
import sys
import threading

import fuse
from fuse import Fuse

fuse.fuse_python_api = (0, 2)

lock = threading.RLock()


def fold(name):
    return "".join(c.lower() if len(c.lower()) == 1 else c for c in name)


class CaseFolding(Fuse):
    def __init__(self, *args, **kw):
        Fuse.__init__(self, *args, **kw)
        self.root = None

    # The backing path of `path`: each part as the folder spells it, or as
    # given where nothing is there.
    def real(self, path):
        at = self.root
        for part in [p for p in path.split("/") if p]:
            spelled = part
            if not os.path.lexists(os.path.join(at, part)):
                try:
                    for name in os.listdir(at):
                        if fold(name) == fold(part):
                            spelled = name
                            break
                except OSError:
                    pass
            at = os.path.join(at, spelled)
        return at

    def getattr(self, path):
        with lock:
            return os.lstat(self.real(path))

    def readdir(self, path, offset):
        with lock:
            names = os.listdir(self.real(path))
        for name in [".", ".."] + names:
            yield fuse.Direntry(name)

    def mkdir(self, path, mode):
        with lock:
            os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        with lock:
            os.rmdir(self.real(path))

    def unlink(self, path):
        with lock:
            os.unlink(self.real(path))

    def link(self, target, path):
        with lock:
            os.link(self.real(target), self.real(path))

    def rename(self, old, new):
        with lock:
            source, there = self.real(old), self.real(new)
            wanted = os.path.join(os.path.dirname(there), os.path.basename(new))
            if there != wanted and os.path.lexists(there) and not os.path.samefile(source, there):
                os.unlink(there)  # replaced, and the new spelling stays
            os.rename(source, wanted)

    def truncate(self, path, size):
        with lock:
            os.truncate(self.real(path), size)

    def chmod(self, path, mode):
        with lock:
            os.chmod(self.real(path), mode)

    def utimens(self, path, accessed, modified):
        with lock:
            os.utime(self.real(path), ns=(accessed.tv_sec * 10**9 + accessed.tv_nsec,
                                          modified.tv_sec * 10**9 + modified.tv_nsec))

    def access(self, path, mode):
        with lock:
            if not os.access(self.real(path), mode):
                return -errno.EACCES

    def statfs(self):
        return os.statvfs(self.root)

    def main(self, *args, **kw):
        server = self

        class File:
            def __init__(self, path, flags, *mode):
                with lock:
                    self.fd = os.open(server.real(path), flags, *mode)

            def read(self, length, offset):
                return os.pread(self.fd, length, offset)

            def write(self, data, offset):
                return os.pwrite(self.fd, data, offset)

            def fgetattr(self):
                return os.fstat(self.fd)

            def ftruncate(self, size):
                os.ftruncate(self.fd, size)

            def flush(self):
                pass

            def fsync(self, datasync):
                os.fsync(self.fd)

            def release(self, flags):
                os.close(self.fd)

        self.file_class = File
        return Fuse.main(self, *args, **kw)


def main():
    server = CaseFolding(usage=__doc__, dash_s_do="setsingle")
    server.multithreaded = True
    server.parser.add_option(mountopt="root", metavar="PATH", help="the backing folder")
    server.parse(values=server, errex=1)
    if not server.root or not os.path.isdir(server.root):
        sys.exit("casefold_fs.py: give -o root=FOLDER")
    server.root = os.path.abspath(server.root)
    server.main()


if __name__ == "__main__":
    main()
