// Static splitting of items over OpenMP threads, with cancellation polling,
// progress counting and errors carried out of the parallel region.
#pragma once

#include <linux/futex.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "core/control.hpp"

namespace zentravolix {

namespace detail {
// What the runtime's maximum was on the call's own thread before its team of
// threads opened, while that team runs; 0 elsewhere. Inside a region the
// runtime answers with the next nesting level's count (the 2 of
// OMP_NUM_THREADS=4,2), which is not what the call asked for.
inline int& call_default_threads() noexcept {
    thread_local int count = 0;
    return count;
}
}  // namespace detail

// The count `num_threads` 0 stands for: the runtime's maximum as the call
// saw it when it started.
inline int default_thread_count() {
    const int during_call = detail::call_default_threads();
    return during_call > 0 ? during_call : std::max(1, omp_get_max_threads());
}

// `num_threads` of 1 or more is taken as it is, up to a few threads per
// processor (or the runtime's maximum, if that is more); anything else means
// the runtime's maximum. The cap matters: the runtime ends the whole process
// when it cannot create a thread it was asked for, and threads beyond the
// processors only wait for each other.
inline int resolve_thread_count(int32_t num_threads) {
    const int fallback = default_thread_count();
    if (num_threads < 1) {
        return fallback;
    }
    const int most = std::max({fallback, 4 * omp_get_num_procs(), 1});
    return std::min(static_cast<int>(num_threads), most);
}

// Threads and fork(). The runtime keeps the threads of its regions for the
// next one, and fork() copies none of them: in the child, the first region
// of more than one thread waits forever for threads that are not there. A
// process forked after this module has started threads (the flag is copied
// with its memory) therefore opens no region: the calling thread works
// through every member's share of each pass itself, in the order of the
// members, with the thread numbers and team size they would have had. Per-
// thread partial sums then group as they do with threads, so the values are
// the same bits. A process forked before threads started, such as the
// server of multiprocessing's "forkserver" method, keeps its threads, and so
// do its children.
namespace detail {
inline std::atomic<bool> threads_started_flag{false};
inline std::atomic<bool> lost_to_fork_flag{false};
}  // namespace detail

// Called before a region of more than one thread opens; the first call
// arranges for forked children to learn that threads existed.
void note_threads_starting() noexcept;

inline bool threads_lost_to_fork() noexcept {
    return detail::lost_to_fork_flag.load(std::memory_order_relaxed);
}

// True once in a process whose threads were lost to a fork, for the one
// notice that says so.
bool take_fork_notice() noexcept;

struct StaticBlock {
    int64_t begin = 0;
    int64_t end = 0;
};

// Thread t of T: the first n mod T threads take one item more.
inline StaticBlock static_block(int64_t n, int64_t t, int64_t T) {
    const int64_t q = n / T;
    const int64_t r = n % T;
    if (t < r) {
        return {t * (q + 1), t * (q + 1) + q + 1};
    }
    return {t * q + r, t * q + r + q};
}

// Keeps the first error any worker raised; rethrown by the calling thread
// once the region has ended, so no exception ever leaves a region.
class RegionErrors {
public:
    void capture() noexcept {
        if (!failed_.exchange(true, std::memory_order_acq_rel)) {
            error_ = std::current_exception();
        }
    }
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

private:
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
};

struct RegionOptions {
    // Add one to `completed` after every item (items are structures).
    bool count_completed = false;
    // Raise CancelledError after the region when an item was skipped or the
    // flag is set; off for callers that decide themselves.
    bool raise_on_cancel = true;
    // Smallest number of items worth a thread of its own: the team is cut to
    // n / min_items_per_thread threads (at least one), and a team of one runs
    // on the calling thread without opening a region. Small work thus never
    // pays for waking, and waiting on, threads that would have little to do.
    int64_t min_items_per_thread = 1;
    // Threads claim chunks of items from a shared cursor instead of fixed
    // blocks, so a thread the system has descheduled does not hold up the
    // others' work. Only for bodies whose items write disjoint outputs and do
    // not accumulate into per-thread state (the grouping of items per thread
    // then varies from run to run). In a call team a static pass's blocks
    // are claimed whole, so they keep their items whoever runs them.
    bool dynamic = false;
};

// Runs body(item, thread, team) for items 0..n-1, split in static blocks over
// the team actually granted (or claimed in chunks, see `dynamic`), as a job
// of the call's team when there is one (run_with_call_team), else in a
// region of its own. Each thread tests the control before each item and
// skips the rest of its work once it is cancelled; skips are recorded so the
// call raises CancelledError even if the flag was cleared in the meantime, and
// no caller ever reads a slot that was never filled. Returns true when any
// item was skipped.
namespace detail {

// Items per claim of the dynamic split: a quarter of an even share of what
// is left. The first claims are large, so the shared cursor is seldom
// touched; the last ones are single items, so a thread the system has slowed
// down holds little when the others run out of work. About 4 T ln(n / 4 T)
// claims in all.
inline int64_t dynamic_claim(int64_t remaining, int granted) {
    return std::max<int64_t>(1, remaining / (4 * static_cast<int64_t>(granted)));
}

// The threads of a region that have run out of items wait here, asleep,
// until the whole team has: they then reach the region's closing barrier
// together. The runtime's own barrier spins by default, and on a machine
// busier than its cores the spinning threads keep a late member (or the
// caller's thread) off a core for a whole scheduling slice.
class TeamRendezvous {
public:
    explicit TeamRendezvous(int team) : team_(team) {}
    void arrive_and_wait() noexcept {
        const int seen = arrived_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (seen == team_) {
            arrived_.notify_all();
            return;
        }
        int now = seen;
        while (now < team_) {
            arrived_.wait(now, std::memory_order_acquire);
            now = arrived_.load(std::memory_order_acquire);
        }
    }

private:
    const int team_;
    std::atomic<int> arrived_{0};
};

// A team of OpenMP threads kept together for the whole of one compute call
// (run_with_call_team). Each parallel_for_static of the call, made on the
// calling thread, becomes a job of the team instead of a region of its own:
// the calling thread hands the job to as many members as it can use, works
// on it itself and then waits only for the items already taken. A member
// that the system has not run yet takes nothing and holds nothing up; it
// is waited for once, when the call ends, not at every pass. Members wait
// for jobs asleep (after a short spin), so they leave their cores to other
// programs between passes.
class CallTeam {
public:
    static constexpr int kMaxMembers = 1024;

    explicit CallTeam(int members) : members_(members), slots_(static_cast<std::size_t>(members)) {}
    CallTeam(const CallTeam&) = delete;
    CallTeam& operator=(const CallTeam&) = delete;

    // Members 0 .. members()-1; read and set by the calling thread only.
    int members() const noexcept { return members_; }
    void set_members(int members) noexcept { members_ = members; }

    // A job as the team sees it: run(participant) works on it.
    struct Job {
        void (*run)(void* state, int participant) = nullptr;
        void* state = nullptr;
    };

    // Runs `job` on participants 0 .. participants-1 (0 is the calling
    // thread); returns once every participant that joined has left it.
    void run_job(const Job& job, int participants) noexcept {
        job_ = job;
        participants_.store(participants, std::memory_order_relaxed);
        closed_.store(false, std::memory_order_seq_cst);
        signal_members(participants);
        job.run(job.state, 0);
        // No member starts on the job from here on; those inside finish.
        closed_.store(true, std::memory_order_seq_cst);
        for (int i = 0; i < kSpins && inside_.load(std::memory_order_seq_cst) != 0; ++i) {
            pause();
        }
        if (inside_.load(std::memory_order_seq_cst) != 0) {
            caller_.sleep_while([&] { return inside_.load(std::memory_order_seq_cst) != 0; });
        }
    }

    // Members 1 .. members-1 serve jobs here until the call ends.
    void serve(int member) noexcept {
        Slot& slot = slots_[static_cast<std::size_t>(member)];
        uint32_t seen = 0;
        for (;;) {
            for (int i = 0; i < kSpins && slot.signal.load(std::memory_order_seq_cst) == seen; ++i) {
                pause();
            }
            slot.sleep_while([&] { return slot.signal.load(std::memory_order_seq_cst) == seen; });
            seen = slot.signal.load(std::memory_order_seq_cst);
            if (ending_.load(std::memory_order_acquire)) {
                return;
            }
            inside_.fetch_add(1, std::memory_order_seq_cst);
            if (!closed_.load(std::memory_order_seq_cst) &&
                member < participants_.load(std::memory_order_relaxed)) {
                job_.run(job_.state, member);
            }
            if (inside_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
                caller_.wake();
            }
        }
    }

    // Called by the calling thread once its work is done: every member
    // leaves serve().
    void end() noexcept {
        ending_.store(true, std::memory_order_release);
        signal_members(members_);
    }

private:
    // Spins this many times (about 50 microseconds) before sleeping: passes
    // that follow each other closely then cost no wake-up on a quiet machine.
    static constexpr int kSpins = 4000;

    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // A futex word with a flag that says whether anyone sleeps on it, so
    // that waking a thread that is still spinning costs no system call.
    struct alignas(64) Slot {
        std::atomic<uint32_t> signal{0};
        std::atomic<uint32_t> sleeping{0};

        // Sleeps until still_waiting() is false (checked after every wake).
        template <class Pred>
        void sleep_while(Pred&& still_waiting) noexcept {
            while (still_waiting()) {
                const uint32_t word = signal.load(std::memory_order_seq_cst);
                sleeping.store(1, std::memory_order_seq_cst);
                if (still_waiting()) {
                    futex_wait(&signal, word);
                }
                sleeping.store(0, std::memory_order_seq_cst);
            }
        }
        // After the state the sleeper tests has changed.
        void wake() noexcept {
            signal.fetch_add(1, std::memory_order_seq_cst);
            if (sleeping.load(std::memory_order_seq_cst) != 0) {
                futex_wake(&signal);
            }
        }
    };

    static void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) noexcept;
    static void futex_wake(std::atomic<uint32_t>* word) noexcept;

    void signal_members(int count) noexcept {
        for (int m = 1; m < count; ++m) {
            slots_[static_cast<std::size_t>(m)].wake();
        }
    }

    int members_;
    std::vector<Slot> slots_;
    Slot caller_;  // where the calling thread sleeps until a job is left
    Job job_;
    alignas(64) std::atomic<int> participants_{0};
    std::atomic<bool> closed_{true};
    std::atomic<bool> ending_{false};
    alignas(64) std::atomic<int32_t> inside_{0};
};

// The word of a std::atomic<uint32_t> is the plain 32-bit value the futex
// calls take.
inline void CallTeam::futex_wait(std::atomic<uint32_t>* word, uint32_t expected) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void CallTeam::futex_wake(std::atomic<uint32_t>* word) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The team of the call running on this thread, if any.
inline CallTeam*& current_call_team() noexcept {
    thread_local CallTeam* team = nullptr;
    return team;
}

// Set while this thread runs the items of a pass that runs on several
// threads: a pass started from inside one runs on this thread alone, as a
// nested region would.
inline bool& inside_items() noexcept {
    thread_local bool inside = false;
    return inside;
}

// The threads a pass of n items started here would run on (at most; a
// nested OpenMP region may be granted fewer).
inline int pass_team(int64_t n, int32_t num_threads, int64_t min_items_per_thread) {
    int team = resolve_thread_count(num_threads);
    const int64_t per_thread = std::max<int64_t>(min_items_per_thread, 1);
    const int64_t worth = std::max<int64_t>(n / per_thread, 1);
    if (worth < team) {
        team = static_cast<int>(worth);
    }
    CallTeam* call_team = current_call_team();
    if (inside_items()) {
        team = 1;
    } else if (call_team != nullptr) {
        team = std::min(team, call_team->members());
    }
    return team;
}

struct InsideItems {
    bool outer;
    InsideItems() : outer(inside_items()) { inside_items() = true; }
    ~InsideItems() { inside_items() = outer; }
    InsideItems(const InsideItems&) = delete;
    InsideItems& operator=(const InsideItems&) = delete;
};

// `control` is polled for the cancel flag; `counter`, when present, counts
// every finished item.
template <class Body>
bool run_static_region(int64_t n, int32_t num_threads, const ComputeControl* control, ComputeControl* counter,
                       const RegionOptions& options, Body&& body) {
    const int team = pass_team(n, num_threads, options.min_items_per_thread);
    CallTeam* call_team = current_call_team();
    RegionErrors errors;
    std::atomic<bool> skipped{false};
    // One item: false when the loop must stop.
    auto run_item = [&](int64_t item, int thread, int granted) {
        if (errors.failed()) {
            return false;
        }
        if (is_cancelled(control)) {
            skipped.store(true, std::memory_order_relaxed);
            return false;
        }
        try {
            body(item, thread, granted);
        } catch (...) {
            errors.capture();
            return false;
        }
        if (counter != nullptr) {
            counter->add_completed();
        }
        return true;
    };
    // The work of one member of a team of `granted`. A dynamic pass claims
    // chunks of items; a static one claims whole blocks, block b being
    // static_block(n, b, granted), and hands b to the body as its thread:
    // every block is done by one member, in order, whoever that is.
    std::atomic<int64_t> cursor{0};
    std::atomic<bool> stop{false};
    auto work = [&](int thread, int granted) {
        const InsideItems inside;
        if (options.dynamic) {
            while (!stop.load(std::memory_order_relaxed)) {
                int64_t begin = cursor.load(std::memory_order_relaxed);
                int64_t end = begin;
                do {
                    if (begin >= n) {
                        break;
                    }
                    end = std::min(n, begin + dynamic_claim(n - begin, granted));
                } while (!cursor.compare_exchange_weak(begin, end, std::memory_order_relaxed));
                if (begin >= n) {
                    break;
                }
                for (int64_t item = begin; item < end; ++item) {
                    if (!run_item(item, thread, granted)) {
                        stop.store(true, std::memory_order_relaxed);
                        break;
                    }
                }
            }
            return;
        }
        for (;;) {
            const int64_t b = cursor.fetch_add(1, std::memory_order_relaxed);
            if (b >= granted || stop.load(std::memory_order_relaxed)) {
                break;
            }
            const StaticBlock block = static_block(n, b, granted);
            for (int64_t item = block.begin; item < block.end; ++item) {
                if (!run_item(item, static_cast<int>(b), granted)) {
                    stop.store(true, std::memory_order_relaxed);
                    break;
                }
            }
        }
    };
    if (n > 0 && team == 1) {
        // On the calling thread alone: a pass started from one of its items
        // may still use the whole call team.
        for (int64_t item = 0; item < n; ++item) {
            if (!run_item(item, 0, 1)) {
                break;
            }
        }
    } else if (n > 0 && call_team != nullptr) {
        using Work = decltype(work);
        struct State {
            Work* member_work;
            int granted;
        } state{&work, team};
        call_team->run_job({[](void* p, int member) {
                                auto* st = static_cast<State*>(p);
                                (*st->member_work)(member, st->granted);
                            },
                            &state},
                           team);
    } else if (n > 0 && threads_lost_to_fork()) {
        // The team's members one after another (see threads_lost_to_fork).
        work(0, team);
    } else if (n > 0) {
        note_threads_starting();
        TeamRendezvous rendezvous(team);
#pragma omp parallel num_threads(team)
        {
            const int granted = omp_get_num_threads();
            if (options.dynamic) {
                work(omp_get_thread_num(), granted);
            } else {
                // Without a call team the blocks stay with their threads.
                const int thread = omp_get_thread_num();
                const InsideItems inside;
                const StaticBlock block = static_block(n, thread, granted);
                for (int64_t item = block.begin; item < block.end; ++item) {
                    if (!run_item(item, thread, granted)) {
                        break;
                    }
                }
            }
            // A team smaller than asked for (a nested region) has fewer
            // members to wait for.
            if (granted == team) {
                rendezvous.arrive_and_wait();
            }
        }
    }
    errors.rethrow();
    const bool any_skipped = skipped.load(std::memory_order_relaxed);
    if (options.raise_on_cancel && (any_skipped || is_cancelled(control))) {
        raise_cancelled_error();
    }
    return any_skipped;
}

}  // namespace detail

// The most threads a pass of n items started here with these options runs
// on: a caller whose items each use scratch of their thread's own counts it
// this many times.
inline int threads_of_pass(int64_t n, int32_t num_threads, const RegionOptions& options) {
    return detail::pass_team(n, num_threads, options.min_items_per_thread);
}

template <class Body>
bool parallel_for_static(int64_t n, int32_t num_threads, ComputeControl* control, RegionOptions options,
                         Body&& body) {
    return detail::run_static_region(n, num_threads, control, options.count_completed ? control : nullptr, options,
                                     std::forward<Body>(body));
}

// For callers that only read the control: nothing is counted.
template <class Body>
bool parallel_for_static(int64_t n, int32_t num_threads, const ComputeControl* control, RegionOptions options,
                         Body&& body) {
    return detail::run_static_region(n, num_threads, control, nullptr, options, std::forward<Body>(body));
}

// Without a control: never cancelled, nothing counted.
template <class Body>
bool parallel_for_static(int64_t n, int32_t num_threads, std::nullptr_t, RegionOptions options, Body&& body) {
    return detail::run_static_region(n, num_threads, nullptr, nullptr, options, std::forward<Body>(body));
}

// Runs fn() on the calling thread with a team of up to `num_threads` threads
// (resolved as for a pass) kept for all the passes fn makes; `useful`
// bounds the team by what the work can keep busy (the members it could give
// a fair share). fn's error is raised after the team has ended. Inside a
// pass, or with a team of one, fn simply runs.
//
// Work that could keep every processor busy runs on the whole team, in a
// region of one thread more than there are processors when the team is
// more than half of them. The runtime's own waits (when the team starts and
// ends, and its idle threads between calls) then sleep after a few spins
// instead of spinning for milliseconds, which it does only while it has no
// more threads than processors: spinning threads, and the members they
// wait for, compete for the cores with other programs and with each other,
// and a team as large as the machine then loses to a single thread as soon
// as a few cores are busy. Members from `team` on take no part in the work:
// they wait, asleep, at the end of the region. Smaller work, whose calls
// are too short to repay sleeping waits, has no call team: each pass opens
// its own short region with the runtime's quick waits, which a few busy
// cores do not turn into a loss (a pass or two a call).
template <class Fn>
void run_with_call_team(int32_t num_threads, int64_t useful, Fn&& fn) {
    if (useful < 2) {
        fn();  // also spares small calls the processor count (a system call)
        return;
    }
    const int processors = std::max(omp_get_num_procs(), 1);
    int team = resolve_thread_count(num_threads);
    if (useful < processors) {
        team = 1;
    } else if (useful < team) {
        team = static_cast<int>(useful);
    }
    team = std::min(team, detail::CallTeam::kMaxMembers);
    if (team <= 1 || detail::current_call_team() != nullptr || detail::inside_items() || omp_in_parallel()) {
        fn();
        return;
    }
    const int region = 2 * team > processors && team <= processors ? processors + 1 : team;
    detail::CallTeam call_team(team);
    std::exception_ptr error;
    const int call_default = default_thread_count();
    // The calling thread's part: fn() with this team as the call's, and the
    // runtime's maximum as it was outside the region.
    auto lead = [&] {
        detail::current_call_team() = &call_team;
        detail::call_default_threads() = call_default;
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        detail::call_default_threads() = 0;
        detail::current_call_team() = nullptr;
    };
    if (threads_lost_to_fork()) {
        // A team that no thread serves: the calling thread takes every job
        // whole, in its members' shares (see threads_lost_to_fork).
        lead();
    } else {
        note_threads_starting();
#pragma omp parallel num_threads(region)
        {
            const int working = std::min(omp_get_num_threads(), team);
            const int member = omp_get_thread_num();
            if (member == 0) {
                // Only the calling thread reads the size; the others serve
                // until it ends the team.
                call_team.set_members(working);
                lead();
                call_team.end();
            } else if (member < working) {
                call_team.serve(member);
            }
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

// A large result is zeroed by the call's threads, a block of 128 KiB at a
// time, at least four blocks a thread: the page faults of fresh memory, which
// cost as much as the zeroing itself, are then shared by all of them instead
// of taken by one or two. With a control, a cancel stops the zeroing of a
// result of gigabytes (a fraction of a second a gigabyte) with
// CancelledError.
inline void zero_result(double* data, std::size_t count, int32_t num_threads,
                        const ComputeControl* control = nullptr) {
    constexpr std::size_t kBlock = std::size_t{1} << 14;  // doubles
    const auto blocks = static_cast<int64_t>((count + kBlock - 1) / kBlock);
    parallel_for_static(blocks, num_threads, control,
                        RegionOptions{.raise_on_cancel = true, .min_items_per_thread = 4, .dynamic = true},
                        [&](int64_t b, int, int) {
                            const std::size_t begin = static_cast<std::size_t>(b) * kBlock;
                            std::memset(data + begin, 0, std::min(kBlock, count - begin) * sizeof(double));
                        });
}

}  // namespace zentravolix
