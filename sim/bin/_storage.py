"""Storage tools of the simulated board: df, mount, mount.exfat, umount, fdisk,
mkfs.exfat (used by _standin.py).

The card is made of plain files under the root: "<root>/dev/mmcblk0" is the SD
card's disk and "<root>/dev/mmcblk0p1" its partition ("sda" and "sda1" for a
USB disk); sim/provision.py lays them out. Removing the disk file pulls the
card. Mounting only records the mount in the table "<root>/sim/mounts" (one
"device mountpoint type" line each); the mount point stays the plain folder
under the root. fdisk turns its script into partition files, mkfs.exfat writes
a file-system mark into the partition file. Every path must lie under the root:
anything else is refused, so nothing here can reach the host's disks.
"""
import os
import sys

TOOLS = ("df", "mount", "mount.exfat", "umount", "fdisk", "mkfs.exfat")


def _under_root(root, path):
    if not root or not path:
        return False
    real = os.path.realpath(path)
    return real.startswith(os.path.realpath(root) + os.sep)


def _table_path(root):
    return os.path.join(root, "sim", "mounts")


def read_table(root):
    rows = []
    try:
        with open(_table_path(root), encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    rows.append(parts)
    except FileNotFoundError:
        pass
    return rows


def write_table(root, rows):
    os.makedirs(os.path.dirname(_table_path(root)), exist_ok=True)
    tmp = _table_path(root) + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        for r in rows:
            f.write(" ".join(r) + "\n")
    os.replace(tmp, _table_path(root))


def partition_path(disk, number):
    # mmcblk0 -> mmcblk0p1, sda -> sda1
    return f"{disk}p{number}" if disk[-1:].isdigit() else f"{disk}{number}"


def _positional(args, with_value=("-t", "-o")):
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in with_value:
            skip = True
        elif not a.startswith("-"):
            out.append(a)
    return out


def _df(root):
    print("Filesystem           1K-blocks      Used Available Use% Mounted on")
    rows = [("ubi0:rootfs", root or "/"), ("tmpfs", os.path.join(root, "var") if root else "/var")]
    rows += [(dev, mp) for dev, mp, _ in read_table(root)] if root else []
    for dev, mp in rows:
        try:
            st = os.statvfs(mp)
            total = st.f_blocks * st.f_frsize // 1024
            avail = st.f_bavail * st.f_frsize // 1024
        except OSError:
            total = avail = 0
        used = total - avail
        pct = f"{(100 * used // total) if total else 0}%"
        print(f"{dev:<20} {total:>10} {used:>9} {avail:>9} {pct:>4} {mp}")
    return 0


def _mount(root, args):
    pos = _positional(args)
    if len(pos) < 2:
        print("Usage: mount [-t type] device dir", file=sys.stderr)
        return 1
    dev, mp = pos[0], pos[1]
    if not (_under_root(root, dev) and _under_root(root, mp)):
        print(f"mount: {mp}: permission denied (outside the simulated board)", file=sys.stderr)
        return 32
    if not os.path.isfile(dev):
        print(f"mount: {mp}: special device {dev} does not exist.", file=sys.stderr)
        return 32
    if not os.path.isdir(mp):
        print(f"mount: {mp}: mount point does not exist.", file=sys.stderr)
        return 32
    rows = read_table(root)
    if any(r[0] == dev or r[1] == mp for r in rows):
        print(f"mount: {mp}: {dev} already mounted or mount point busy.", file=sys.stderr)
        return 32
    rows.append([dev, mp, "exfat"])
    write_table(root, rows)
    return 0


def _umount(root, args):
    pos = _positional(args)
    if not pos:
        print("Usage: umount <target>", file=sys.stderr)
        return 1
    target = pos[0]
    rows = read_table(root)
    keep = [r for r in rows if target not in (r[0], r[1])]
    if len(keep) == len(rows):
        print(f"umount: {target}: not mounted.", file=sys.stderr)
        return 32
    write_table(root, keep)
    return 0


def _partitions(disk):
    return [n for n in range(1, 5) if os.path.exists(partition_path(disk, n))]


def _fdisk(root, args, script):
    pos = _positional(args)
    if "-l" in args:
        disks = pos or [os.path.join(root, "dev", d) for d in ("sda", "mmcblk0")]
        for disk in disks:
            if _under_root(root, disk) and os.path.isfile(disk):
                print(f"Disk {disk}: 29.72 GiB, 31914983424 bytes, 62333952 sectors")
                print("Device         Boot Start      End  Sectors  Size Id Type")
                for n in _partitions(disk):
                    print(f"{partition_path(disk, n)}       2048 62333951 62331904 29.7G  7 HPFS/NTFS/exFAT")
        return 0
    if not pos:
        print("Usage: fdisk [options] <disk>", file=sys.stderr)
        return 1
    disk = pos[0]
    if not _under_root(root, disk) or not os.path.isfile(disk):
        print(f"fdisk: cannot open {disk}: No such file or directory", file=sys.stderr)
        return 1
    print("Welcome to fdisk (simulated board).")
    parts = set(_partitions(disk))
    lines = script.split("\n")
    i = 0

    def next_line():
        nonlocal i
        if i < len(lines):
            i += 1
            return lines[i - 1].strip()
        return None

    while True:
        cmd = next_line()
        if cmd is None:
            print("Command (m for help): ")
            return 0  # end of input: quit without writing
        if cmd == "o":
            parts.clear()
            print("Created a new DOS disklabel.")
        elif cmd == "d":
            if not parts:
                print("No partition is defined yet!")
                continue
            if len(parts) == 1:
                n = next(iter(parts))
                print(f"Selected partition {n}")
            else:
                txt = next_line() or ""
                n = int(txt) if txt.isdigit() else -1
            if n in parts:
                parts.discard(n)
                print(f"Partition {n} has been deleted.")
            else:
                print(f"Value out of range.")
        elif cmd == "n":
            kind = next_line()
            txt = next_line() or ""
            n = int(txt) if txt.isdigit() else 1
            next_line()  # first sector (default)
            next_line()  # last sector (default)
            if kind == "p" and 1 <= n <= 4 and n not in parts:
                parts.add(n)
                print(f"Created a new partition {n} of type 'Linux' and of size 29.7 GiB.")
            else:
                print(f"Partition {n} cannot be created.")
        elif cmd == "w":
            for n in range(1, 5):
                p = partition_path(disk, n)
                if n in parts and not os.path.exists(p):
                    open(p, "w").close()
                elif n not in parts and os.path.exists(p):
                    os.remove(p)
            print("The partition table has been altered.")
            print("Syncing disks.")
            return 0
        elif cmd == "q":
            return 0
        elif cmd:
            print(f"{cmd}: unknown command")


def _mkfs(root, args):
    pos = _positional(args, with_value=("-n", "-L", "-s", "-b", "-c"))
    if not pos:
        print("Usage: mkfs.exfat <device>", file=sys.stderr)
        return 1
    dev = pos[0]
    if not _under_root(root, dev) or not os.path.isfile(dev):
        print(f"open failed : {dev}", file=sys.stderr)
        return 1
    if any(r[0] == dev for r in read_table(root)):
        print(f"{dev}: is mounted", file=sys.stderr)
        return 1
    with open(dev, "w") as f:
        f.write("exfat\n")
    print("exFAT format complete!")
    return 0


def read_stdin(tool, args):
    """The script fdisk is fed, read before anything else (recorded with the call)."""
    if tool == "fdisk" and "-l" not in args and not sys.stdin.isatty():
        return sys.stdin.read()
    return None


def answer(tool, args, root, stdin_text):
    """The exit status, or None when the tool is not one of these."""
    if tool not in TOOLS:
        return None
    if tool == "df":
        return _df(root)
    if tool in ("mount", "mount.exfat"):
        return _mount(root, args)
    if tool == "umount":
        return _umount(root, args)
    if tool == "fdisk":
        return _fdisk(root, args, stdin_text or "")
    return _mkfs(root, args)
