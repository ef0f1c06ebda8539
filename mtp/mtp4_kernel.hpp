// Per-atom evaluation of a compiled MTP-4 model: radial basis and radial
// functions of every neighbour pair, the basic moments, then the graph.
#pragma once

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/neighbors.hpp"
#include "core/control.hpp"
#include "mtp/mtp4_model.hpp"

namespace zentravolix {

// Writes basis_size values for a pair of species indices (ci centre, cj
// neighbour) at squared distance r2 > 0. Only RadialBasisVdwDamped reads the
// species ("RadialBasisVdwDamped params do not cover MTP-4 species").
void mtp4_radial_basis_values(const Mtp4RadialBasis& basis, int32_t ci, int32_t cj, double* values, double r2);

// The value of node `index` from the basic values and the values of the
// lower nodes it refers to, already in `node_values`: the kernel walks the
// nodes the outputs need in index order, so each is evaluated once per atom
// and every term finds its operands ready. Terms are summed in list order, a
// product term as value(a) * multiplicity * value(b).
double evaluate_moment_node(const NativeMtp4ModelData& model, int32_t index, const double* basic_values,
                       const double* node_values);

// The rows of the batch (one per atom, one column per output), counting
// finished structures in `control`. `species` maps atomic numbers to the
// model's species indices by position.
void mtp4_worker(const StructureBatch& batch, const std::vector<int32_t>& species, const NativeMtp4ModelData& model,
                 const NeighborList& list, int32_t num_threads, ComputeControl& control, double* rows);

}  // namespace zentravolix
