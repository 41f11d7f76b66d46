"""tamarin_alg: quantum algorithms on the tamarin3 framework."""


def __getattr__(name):
    # One distribution installs both packages: the framework reads the version. Looked up on
    # first use only, so that importing a module of this package loads nothing else.
    if name == "__version__":
        from tamarin3 import __version__

        return __version__
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
