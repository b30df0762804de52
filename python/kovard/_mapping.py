"""Mapping access to the levels of a results database, as h5py users expect it:
``db["task"]``, ``task[0]``, ``run["TR"]``, ``analysis["v(out)"]``, the path form
``db["task/0/TR/v(out)"]``, ``keys()``, iteration over the keys, ``in`` and ``len``."""

import difflib

__all__ = ["Group", "close_names"]


def close_names(key, keys):
    """The keys that look like key, best first (names compared as text)."""
    texts = {str(k): k for k in keys}
    return [texts[t] for t in difflib.get_close_matches(str(key), list(texts), n=5, cutoff=0.5)]


class Group:
    """A level of the tree whose members are found by key.

    Subclasses give ``_members()`` (an ordered list of (key, member)), ``_where()``
    (how the level is named in messages), ``_kind`` (what a member is called) and
    may convert keys in ``_key(key)``."""

    _kind = "member"

    def _members(self):
        raise NotImplementedError

    def _where(self):
        raise NotImplementedError

    def _key(self, key):
        return key

    def keys(self):
        """The keys of the members in stored order (a repeated key once)."""
        return list(self._lookup_index())

    def values(self):
        return [self[k] for k in self.keys()]

    def items(self):
        return [(k, self[k]) for k in self.keys()]

    def get(self, key, default=None):
        try:
            return self[key]
        except KeyError:
            return default

    def __iter__(self):
        return iter(self.keys())

    def __len__(self):
        return len(self._lookup_index())

    def __contains__(self, key):
        try:
            self._find(key)
        except (KeyError, TypeError, ValueError):
            return False
        return True

    def __getitem__(self, key):
        return self._find(key)

    def _lookup_index(self):
        """{key: first member of that key}; the members of a level are read once, and
        so is this index."""
        index = self.__dict__.get("_member_index")
        if index is None:
            index = {}
            for k, member in self._members():
                index.setdefault(k, member)
            self._member_index = index
        return index

    def _lookup(self, key):
        """The first member of that key; KeyError otherwise."""
        converted = self._key(key)
        index = self._lookup_index()
        try:
            return index[converted]
        except (KeyError, TypeError):
            raise KeyError(key) from None

    def _find(self, key):
        try:
            return self._lookup(key)
        except KeyError:
            pass
        from ._reader import NotFoundError
        # The path form: the longest leading part that names a member (names may
        # hold "/" themselves), the rest looked up in that member.
        if isinstance(key, str) and "/" in key.strip("/"):
            parts = key.strip("/").split("/")
            for i in range(len(parts) - 1, 0, -1):
                try:
                    member = self._lookup("/".join(parts[:i]))
                except (KeyError, ValueError):
                    continue
                rest = "/".join(parts[i:])
                if not isinstance(member, Group):
                    raise NotFoundError(f"{member!r} has no members: {rest!r} cannot be looked up")
                return member[rest]
            key = parts[0]
        keys = self.keys()
        message = f"{self._where()} has no {self._kind} {key!r}"
        close = close_names(key, keys)
        if close:
            message += "; close: " + ", ".join(repr(k) for k in close)
        elif keys:
            shown = ", ".join(repr(k) for k in keys[:10]) + (", ..." if len(keys) > 10 else "")
            message += f"; it has {shown}"
        else:
            message += "; it has none"
        raise NotFoundError(message)
