// The road every compute entry follows: converted arrays become a batch view,
// the result is allocated and the control taken with the interpreter lock
// held; checks and numerical work run without it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/batch.hpp"
#include "core/calculator.hpp"
#include "core/checked.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"
#include "core/control.hpp"
#include "module/checked_caster.hpp"
#include "module/interpreter_lock.hpp"

namespace zentravolix {

namespace py = pybind11;

// Typed arrays converted to the declared dtype and C order; arrays that
// already match are used without a copy.
template <class T>
using InArray = py::array_t<T, py::array::c_style | py::array::forcecast>;
using Int32Array = InArray<int32_t>;
using Int64Array = InArray<int64_t>;
using DoubleArray = InArray<double>;

// Whether every value of the array `src` comes through the cast to int32
// unchanged, but for the fraction a float loses: a wider integer would wrap
// (2**32 + 1 would become 1) and a float beyond the range, or NaN, has no
// int32 value at all. Anything but an array is left to NumPy's conversion,
// which refuses a Python number out of range itself.
bool fits_int32(py::handle src);

// The argument list shared by every batch entry.
#define ZV_BATCH_ARGS \
    py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets")

ArrayShape shape_of(const py::array& array);

// The batch over private copies of the five arrays, taken while the
// interpreter lock is held: the checks and the kernels read memory no other
// Python thread can change during the call, so a caller rewriting its
// arrays meanwhile can change neither what was checked nor any index.
StructureBatch structure_batch_from_arrays(const Int32Array& numbers, const DoubleArray& positions,
                                           const DoubleArray& cells, const Int32Array& pbc,
                                           const Int64Array& offsets);

// A private copy of `count` values at `data`, owned by `storage`; never a
// null pointer, also for no values (as for an empty NumPy array).
template <class T>
const T* private_copy(const T* data, int64_t count, std::vector<T>& storage) {
    holding({"private copy of the batch arrays", "values", sizeof(T)}, static_cast<long double>(count),
            [&] { storage.resize(static_cast<std::size_t>(count) + 1); });
    if (count > 0) {
        std::memcpy(storage.data(), data, static_cast<std::size_t>(count) * sizeof(T));
    }
    return storage.data();
}

enum class ContentCheck { none, structure, periodic };

// Atoms below which one more member of a call's team of threads costs more
// than it saves (kernels of some tens of microseconds an atom).
inline constexpr int64_t kAtomsPerTeamMember = 16;

// One entry's variant of the common road.
struct EntrySpec {
    ContentCheck content = ContentCheck::none;
    // When set, every atomic number must be in this list.
    const std::vector<int32_t>* species = nullptr;
    // The species test runs after the family's parameter checks.
    bool species_after_parameters = false;
    // Calculators: mutex and closed flag.
    const CalculatorBase* calculator = nullptr;
    // Raise at once for a control cancelled before the call (instead of
    // clearing the flag by the reset).
    bool cancel_test_before_reset = false;
    // The call's thread count (0: the runtime's maximum), for its team of
    // threads and the zeroing of a large result.
    int32_t num_threads = 0;
    // The kernel writes every value of the result: the whole row of every
    // atom that belongs to a structure (or of every structure), so when the
    // structures cover all atoms the result is not zeroed first (one more
    // pass over memory the kernel's threads are about to write). A call that
    // fails or is cancelled never returns its result.
    bool kernel_fills_atom_rows = false;
};

// In a process forked after this module had started threads, calls run on
// one thread (core/parallel.hpp). The first call that asks for more than one
// says so, once, as a RuntimeWarning; where warnings are errors, that call
// raises it. Called with the interpreter lock held, before it is released.
void warn_if_threads_lost_to_fork(int32_t num_threads);

// Steps that run without the interpreter lock: calculator lock, content,
// species and parameter checks, progress reset, then the kernel. The
// mutex is released before the interpreter lock is taken back.
template <class Checks, class Run>
auto run_released(const EntrySpec& spec, const StructureBatch& batch, ComputeControl& control, Checks&& checks,
                  Run&& run) {
    warn_if_threads_lost_to_fork(spec.num_threads);
    return without_interpreter_lock([&] {
        std::unique_lock<std::mutex> lock;
        if (spec.calculator != nullptr) {
            lock = spec.calculator->acquire();
        }
        if (spec.content == ContentCheck::structure) {
            validate_structure_batch(batch);
        } else if (spec.content == ContentCheck::periodic) {
            validate_periodic_structure_batch(batch);
        }
        if (spec.species != nullptr && !spec.species_after_parameters) {
            check_batch_species(batch, *spec.species);
        }
        checks();
        if (spec.species != nullptr && spec.species_after_parameters) {
            check_batch_species(batch, *spec.species);
        }
        if (spec.cancel_test_before_reset) {
            throw_if_cancelled(&control);
        }
        control.reset(batch.n_structures);
        // One team of threads for every pass of the work, no larger than the
        // atoms can keep busy.
        const int64_t useful = batch.n_atoms / kAtomsPerTeamMember;
        if constexpr (std::is_void_v<decltype(run())>) {
            run_with_call_team(spec.num_threads, useful, run);
            throw_if_cancelled(&control);
        } else {
            std::optional<decltype(run())> result;
            run_with_call_team(spec.num_threads, useful, [&] { result.emplace(run()); });
            throw_if_cancelled(&control);
            return std::move(*result);
        }
    });
}

inline std::vector<py::ssize_t> to_shape(const std::vector<int64_t>& dims) {
    return std::vector<py::ssize_t>(dims.begin(), dims.end());
}

// A result of `shape` whose byte count or any stride cannot be addressed is
// refused as too large to hold (MemoryError), not NumPy's "array is too
// big"; a negative dimension is refused with NumPy's own ValueError. Both are
// raised before the array is built: the binding library forms every stride
// (item size times the later dimensions) in signed arithmetic, also when an
// earlier dimension is 0.
inline void require_result_bytes(const std::vector<int64_t>& shape, int64_t item_size) {
    for (int64_t dim : shape) {
        if (dim < 0) {
            throw std::invalid_argument("negative dimensions are not allowed");
        }
    }
    int64_t bytes = item_size;
    for (auto dim = shape.rbegin(); dim != shape.rend(); ++dim) {
        if (__builtin_mul_overflow(bytes, *dim, &bytes)) {
            // The values of the whole array; a stride alone can overflow
            // when an earlier dimension is 0.
            long double values = 1.0L;
            for (int64_t d : shape) {
                values *= static_cast<long double>(d);
            }
            long double widest_stride = 1.0L;
            for (auto later = shape.rbegin(); later != shape.rend() - 1; ++later) {
                widest_stride *= static_cast<long double>(*later);
            }
            throw_too_large({"result array", "values", static_cast<double>(item_size)},
                            std::max(values, widest_stride));
        }
    }
}

// The storage of a float64 result of `shape`, in values.
inline HeldKind result_kind() { return {"result array", "values", 8.0}; }
inline long double result_values(const std::vector<int64_t>& shape) {
    long double values = 1.0L;
    for (int64_t dim : shape) {
        values *= static_cast<long double>(dim);
    }
    return values;
}

// The refusals of a float64 result of `shape` before it is made: its bytes
// (require_result_bytes), then the memory it needs, "result array too large
// to hold: ..., limit ...". compute_gradients makes them for its rows in the
// same place, so that where compute is refused for its result's size it is
// refused the same way.
inline void require_result_memory(const std::vector<int64_t>& shape) {
    require_result_bytes(shape, static_cast<int64_t>(sizeof(double)));
    require_memory(result_kind(), result_values(shape));
}

// The float64 array of `shape`; an allocation that fails is refused as too
// large to hold, like every other storage, not with NumPy's own message.
inline py::array_t<double> new_result_array(const std::vector<int64_t>& shape) {
    try {
        return py::array_t<double>(to_shape(shape));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_MemoryError)) {
            throw;
        }
    }
    throw_too_large(result_kind(), result_values(shape));
}

// The usual float64 result: allocated (and zeroed, unless the kernel writes
// all of it) before the work, then filled in place by kernel(batch, control,
// data) without the interpreter lock.
template <class Checks, class Kernel>
py::array_t<double> compute_into_array(const EntrySpec& spec, const StructureBatch& batch,
                                       const ControlPtr& control_arg, const std::vector<int64_t>& shape,
                                       Checks&& checks, Kernel&& kernel) {
    require_result_memory(shape);
    py::array_t<double> result = new_result_array(shape);
    ControlPtr control = control_or_default(control_arg);
    double* data = result.mutable_data();
    const std::size_t count = static_cast<std::size_t>(result.size());
    run_released(spec, batch, *control, checks, [&] {
        // Runs after the checks: the offsets are known to be monotonic.
        const bool covered = batch.n_structures > 0 && batch.offsets[0] == 0 &&
                             batch.offsets[batch.n_structures] == batch.n_atoms;
        if (!(spec.kernel_fills_atom_rows && covered)) {
            zero_result(data, count, spec.num_threads);
        }
        kernel(batch, *control, data);
    });
    return result;
}

inline void no_checks() {}

}  // namespace zentravolix

namespace pybind11::detail {

// Atomic numbers and periodicity flags: an array whose values do not fit
// int32 is refused like any argument that cannot be converted (TypeError),
// instead of being cast to other values.
template <>
struct pyobject_caster<zentravolix::Int32Array> {
    using type = zentravolix::Int32Array;

    bool load(handle src, bool convert) {
        if (!convert && !type::check_(src)) {
            return false;
        }
        if (!zentravolix::fits_int32(src)) {
            return false;
        }
        value = type::ensure(src);
        return static_cast<bool>(value);
    }

    static handle cast(const handle& src, return_value_policy /* policy */, handle /* parent */) {
        return src.inc_ref();
    }
    PYBIND11_TYPE_CASTER(type, handle_type_name<type>::name);
};

}  // namespace pybind11::detail
