// What the neighbour search refuses, and how it says so: a cutoff, batch or
// structure it cannot search (std::invalid_argument), and lists, images,
// bins or lattice shifts too large to hold (TooLargeError, naming them and
// their size). Apart from the search because the geometry, the image grid
// and the search passes raise the same refusals with the same messages, and
// because the lower bounds that refuse a hopeless search before it starts
// are a reasoning of their own.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/batch.hpp"
#include "core/checked.hpp"
#include "core/neighbor_geometry.hpp"

namespace zentravolix::neighbor_detail {

inline constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Sizes that cannot be held end as an allocation failure that says what did
// not fit, never as a wrapped integer or a length error.

// The images of one structure: the record, its copy in the grid and its bin,
// read while binning. The grid numbers them with 32-bit indices.
inline constexpr HeldKind kImages{"periodic images", "images",
                                  sizeof(ImageRecord) + 3 * sizeof(double) + 4 * sizeof(int32_t) + sizeof(int64_t)};
inline constexpr HeldKind kImageBins{"neighbor search bins", "bins", sizeof(int32_t)};
inline constexpr HeldKind kCandidates{"neighbor candidates of one atom", "images", sizeof(int32_t)};
inline constexpr HeldKind kAtomIndices{"neighbor atom indices", "atoms", 0.0};

// Neighbour, vector, squared distance and, when kept, the shift.
inline HeldKind entries_kind(bool want_shifts) {
    return {"neighbor list", "entries",
            static_cast<double>(sizeof(int32_t) + 4 * sizeof(double)) + (want_shifts ? 3.0 * sizeof(int32_t) : 0.0)};
}

// Shifts and atom indices are 32-bit fields.
std::string int32_limit(std::string_view unit);

// A lattice shift that a 32-bit field cannot hold, of the atom at `atom` of
// the view: its position lies `cells` cells from its own.
[[noreturn]] void shift_too_large(int64_t atom, long double cells);

// A cutoff that is not finite and positive.
void check_cutoff(double cutoff);

// More entries than the memory budget holds; `at_least` when the counting
// pass stopped there.
[[noreturn]] void entries_beyond_memory(bool want_shifts, long double entries, bool at_least);

// What a structure's search would hold, bounded from below before anything
// is built, so that a cutoff far too large for its cell and atoms is refused
// at once rather than after passes over billions of images. Every point of
// space lies within rho of a lattice point, rho at most half the root of
// the summed squares of the cell's Gram-Schmidt lengths (|a|, the distance
// of b from the line of a, the height of c over the plane of a and b), and
// the Voronoi regions of the lattice points, each of volume V, tile space: a
// region R thus holds at least vol(R shrunk by rho) / V lattice points. The
// searched images of an atom are its lattice translates in the reach box
// (kept unpruned) and within the cutoff of some atom (kept pruned); every
// atom's row holds the images of every atom within the cutoff of its
// centre. Both regions are shrunk a little more for the rounding of
// distances.
void refuse_what_cannot_fit(const StructureGeometry& g, double cutoff, bool prune, bool want_shifts);

// Offsets that describe the arrays and finite positions, before any index or
// bin is computed from them; atom indices must fit the list's 32-bit fields.
void check_batch_for_search(const StructureBatch& batch);

// The same checks for structure s alone, so that a caller looping over the
// structures of a large batch does not test the whole batch each time.
void check_structure_for_search(const StructureBatch& batch, int64_t s);

}  // namespace zentravolix::neighbor_detail
