# Read from the installed distribution on first use.
__version__: str
