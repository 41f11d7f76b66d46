"""tamarin3: circuits, programs, gates and a CPU state-vector simulator."""
