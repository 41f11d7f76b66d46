// tamarin3.core: the text drawing of a program or circuit (draw_qprog).
#include "convert.hpp"
#include "objects.hpp"

namespace tamarin::py3 {

void register_drawing(py::module_& m) {
  m.def("draw_qprog", [](py::handle prog) {
        ProgramView pv = program_of(prog, "draw_qprog");
        const std::uint64_t declared = py::isinstance<QProg>(prog) ? prog.cast<const QProg&>().declared : 0;
        return sim::draw(pv.ops, declared);
      }, py::arg("prog"), "A text drawing of a program or circuit (returned, not printed).");
}

}  // namespace tamarin::py3
