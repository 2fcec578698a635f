"""The cases of the rc file in the working directory that the programs
reading .ntprc share: a regular file of the user's that nobody else may
write is read; one the group or anybody may write, another user's, and a
link (even to a good file) are not."""

import os

# what, mode, owner (None: the user), a link?, read?
CASES = [
    ("own, mode 0644", 0o644, None, False, True),
    ("writable by the group", 0o664, None, False, False),
    ("writable by anybody", 0o646, None, False, False),
    ("another user's", 0o644, 65534, False, False),
    ("a link to an own file", None, None, True, False),
]


def place(directory, text, mode, owner, link, outside):
    """Makes directory/.ntprc for one case; a link points to a good file
    with the same text in the directory outside."""
    rc = os.path.join(directory, ".ntprc")
    if os.path.lexists(rc):
        os.unlink(rc)
    if link:
        target = os.path.join(outside, ".ntprc")
        with open(target, "w") as f:
            f.write(text)
        os.chmod(target, 0o644)
        os.symlink(target, rc)
        return rc
    with open(rc, "w") as f:
        f.write(text)
    os.chmod(rc, mode)
    if owner is not None:
        os.chown(rc, owner, owner)
    return rc
