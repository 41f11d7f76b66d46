"""Recording helpers shared by the test files: they log the reads a call makes, in order."""


class Reads:
    """An indexable stand-in for a list, a qubit register or a row that logs each read into the
    shared `log`; taking its length or iterating over it logs nothing.

    Each read is logged as its key, or as (name, key) when the stand-in has a name. With
    `nested`, an item that is itself a list comes back as a stand-in of its own, named after
    the index it was read at (row 1 of "A" is "A1"), logging into the same log.
    """

    def __init__(self, values, log, *, name=None, nested=False):
        self.values, self.log, self.name, self.nested = list(values), log, name, nested

    def __len__(self):
        return len(self.values)

    def __iter__(self):
        return iter(self.values)

    def __getitem__(self, key):
        self.log.append(key if self.name is None else (self.name, key))
        value = self.values[key]
        if self.nested and isinstance(value, list):
            name = None if self.name is None else f"{self.name}{key}"
            return Reads(value, self.log, name=name, nested=True)
        return value


def watching(cls, names, log):
    """A subclass of cls that logs the name of each read of the attributes in `names`."""

    class Watched(cls):
        def __getattribute__(self, name):
            if name in names:
                log.append(name)
            return super().__getattribute__(name)

    return Watched
