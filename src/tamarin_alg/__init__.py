"""tamarin_alg: quantum algorithms on the tamarin3 framework."""
