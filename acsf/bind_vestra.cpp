// Registration of this family's Python surface; not built yet.
#include "module/bindings.hpp"

namespace zentravolix {

void bind_vestra_calculator(py::module_&) {}
void bind_vestra_options(py::module_&) {}

}  // namespace zentravolix
