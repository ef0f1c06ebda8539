// Registration of this family's Python surface; not built yet.
#include "module/bindings.hpp"

namespace zentravolix {

void bind_atomic_composition(py::module_&) {}
void bind_sorted_distances(py::module_&) {}
void bind_expansion_neighbor_list(py::module_&) {}
void bind_spherical_expansion(py::module_&) {}
void bind_spherical_expansion_by_pair(py::module_&) {}

}  // namespace zentravolix
