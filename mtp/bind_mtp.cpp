// Registration of this family's Python surface; not built yet.
#include "module/bindings.hpp"

namespace zentravolix {

void bind_mtp_calculator(py::module_&) {}
void bind_mtp_options(py::module_&) {}

}  // namespace zentravolix
