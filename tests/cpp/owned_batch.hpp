// A structure batch that owns its arrays, for the C++ tests.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "core/batch.hpp"

namespace zv_test {

// A list's entry array as a plain vector, for comparisons.
template <class V>
std::vector<typename V::value_type> plain(const V& v) {
    return {v.begin(), v.end()};
}

struct OwnedArrays {
    std::vector<int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<int32_t> pbc;
    std::vector<int64_t> offsets{0};

    // Appends one fully periodic structure.
    void add(const std::array<double, 9>& cell, const std::vector<std::array<double, 3>>& atoms, int32_t number = 14) {
        cells.insert(cells.end(), cell.begin(), cell.end());
        pbc.insert(pbc.end(), {1, 1, 1});
        for (const auto& r : atoms) {
            numbers.push_back(number);
            positions.insert(positions.end(), r.begin(), r.end());
        }
        offsets.push_back(offsets.back() + static_cast<int64_t>(atoms.size()));
    }

    zentravolix::StructureBatch view() const {
        zentravolix::StructureBatch b;
        b.numbers = numbers.data();
        b.positions = positions.data();
        b.cells = cells.data();
        b.pbc = pbc.data();
        b.offsets = offsets.data();
        b.n_structures = static_cast<int64_t>(offsets.size()) - 1;
        b.n_atoms = static_cast<int64_t>(numbers.size());
        return b;
    }
};

inline std::array<double, 9> cubic(double side) { return {side, 0, 0, 0, side, 0, 0, 0, side}; }

// Cartesian position of fractional coordinates f in a cell whose rows are the lattice vectors.
inline std::array<double, 3> cartesian(const std::array<double, 9>& cell, const double (&f)[3]) {
    std::array<double, 3> r{};
    for (int d = 0; d < 3; ++d) {
        r[d] = (f[0] * cell[d] + f[1] * cell[3 + d]) + f[2] * cell[6 + d];
    }
    return r;
}

// n atoms at uniformly random fractional coordinates of the cell.
inline std::vector<std::array<double, 3>> random_atoms(const std::array<double, 9>& cell, int n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::array<double, 3>> atoms;
    for (int j = 0; j < n; ++j) {
        const double f[3] = {u(rng), u(rng), u(rng)};
        atoms.push_back(cartesian(cell, f));
    }
    return atoms;
}

}  // namespace zv_test
