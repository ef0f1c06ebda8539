#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.hpp"

namespace zv = zentravolix;

struct SplitCase {
    int64_t n;
    int64_t threads;
};

// Shown in test output instead of a byte dump.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.n << " items on " << c.threads << " threads"; }

class StaticSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(StaticSplit, BlocksAreContiguousDisjointAndLargerFirst) {
    const auto [n, threads] = GetParam();
    int64_t next = 0;
    const int64_t q = n / threads;
    const int64_t r = n % threads;
    for (int64_t t = 0; t < threads; ++t) {
        const zv::StaticBlock block = zv::static_block(n, t, threads);
        EXPECT_EQ(block.begin, next) << "thread " << t;
        EXPECT_EQ(block.end - block.begin, t < r ? q + 1 : q) << "thread " << t;
        next = block.end;
    }
    EXPECT_EQ(next, n);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaticSplit,
                         ::testing::Values(SplitCase{0, 1}, SplitCase{0, 4}, SplitCase{1, 4}, SplitCase{7, 3},
                                           SplitCase{8, 8}, SplitCase{10, 4}, SplitCase{3, 8},
                                           SplitCase{1000003, 7}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) {
                             std::string name = "n";
                             name += std::to_string(info.param.n);
                             name += "_t";
                             name += std::to_string(info.param.threads);
                             return name;
                         });

TEST(StaticSplit, ThreeItemsOverTwoThreads) {
    EXPECT_EQ(zv::static_block(3, 0, 2).begin, 0);
    EXPECT_EQ(zv::static_block(3, 0, 2).end, 2);
    EXPECT_EQ(zv::static_block(3, 1, 2).begin, 2);
    EXPECT_EQ(zv::static_block(3, 1, 2).end, 3);
}

// One pass of n items: every item once, every thread number inside the
// team, every item counted.
void expect_every_item_once(int64_t n, int32_t threads, bool dynamic) {
    std::vector<std::atomic<int>> hits(n);
    std::atomic<bool> thread_in_team{true};
    zv::ComputeControl control;
    zv::parallel_for_static(n, threads, &control, {.count_completed = true, .dynamic = dynamic},
                            [&](int64_t item, int thread, int team) {
                                if (thread < 0 || thread >= team) {
                                    thread_in_team = false;
                                }
                                hits[item].fetch_add(1);
                            });
    for (int64_t i = 0; i < n; ++i) {
        EXPECT_EQ(hits[i].load(), 1) << "item " << i << " of " << n << ", threads " << threads << " dynamic "
                                     << dynamic;
    }
    EXPECT_TRUE(thread_in_team.load());
    EXPECT_EQ(control.completed(), n);
}

TEST(ParallelRegion, EveryItemOnceForAnyRequestedTeam) {
    // Both splits; the dynamic one's claims shrink with the items left, down
    // to single items, over a range long enough for many claims.
    for (bool dynamic : {false, true}) {
        for (int64_t n : {int64_t{1}, int64_t{37}, int64_t{10007}}) {
            for (int32_t threads : {1, 2, 3, 8, 0, -1}) {
                expect_every_item_once(n, threads, dynamic);
            }
        }
    }
}

TEST(ParallelRegion, SmallerGrantedTeamStillCoversAllItems) {
    // A nested region usually gets one thread; the split must follow it.
    const int64_t n = 20;
    std::vector<std::atomic<int>> hits(n);
    omp_set_max_active_levels(1);
#pragma omp parallel num_threads(2)
    {
#pragma omp single
        zv::parallel_for_static(n, 8, nullptr, {}, [&](int64_t item, int, int team) {
            EXPECT_EQ(team, 1);
            hits[item].fetch_add(1);
        });
    }
    for (int64_t i = 0; i < n; ++i) {
        EXPECT_EQ(hits[i].load(), 1);
    }
}

TEST(ParallelRegion, WorkerErrorIsRaisedByTheCallingThread) {
    for (int32_t threads : {1, 4}) {
        EXPECT_THROW(zv::parallel_for_static(100, threads, nullptr, {},
                                             [](int64_t item, int, int) {
                                                 if (item == 57) {
                                                     throw std::invalid_argument("bad item");
                                                 }
                                             }),
                     std::invalid_argument);
    }
}

TEST(ParallelRegion, CancelledBeforeTheRegionSkipsEverything) {
    zv::ComputeControl control;
    control.cancel();
    std::atomic<int> done{0};
    EXPECT_THROW(zv::parallel_for_static(10, 4, &control, {.count_completed = true},
                                         [&](int64_t, int, int) { done++; }),
                 zv::CancelledError);
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(control.completed(), 0);
}

TEST(ParallelRegion, SkipIsReportedEvenWhenTheFlagIsClearedAgain) {
    // A concurrent reset on a shared control clears the flag after a worker
    // already skipped; the call must still end cancelled.
    zv::ComputeControl control;
    std::vector<char> filled(8, 0);
    EXPECT_THROW(zv::parallel_for_static(8, 1, &control, {},
                                         [&](int64_t item, int, int) {
                                             filled[item] = 1;
                                             if (item == 2) {
                                                 control.cancel();
                                             }
                                             if (item == 3) {
                                                 control.reset(0);
                                             }
                                         }),
                 zv::CancelledError);
    EXPECT_EQ(filled[3], 0);
}

TEST(ParallelRegion, NoControlNeverCancels) {
    std::atomic<int> done{0};
    zv::parallel_for_static(16, 4, nullptr, {}, [&](int64_t, int, int) { done++; });
    EXPECT_EQ(done.load(), 16);
}

// -- passes inside one team of threads kept for a whole call ---------------------------------------------------------

TEST(CallTeam, EveryPassCoversEveryItemOnce) {
    // Many passes of one call, of both splits and of sizes from one item up,
    // on teams of 1, 2, 3 and 8 members (and the runtime's default).
    for (int32_t threads : {1, 2, 3, 8, 0}) {
        zv::run_with_call_team(threads, 1 << 20, [&] {
            for (bool dynamic : {false, true}) {
                for (int64_t n : {int64_t{1}, int64_t{2}, int64_t{37}, int64_t{10007}}) {
                    expect_every_item_once(n, threads, dynamic);
                }
            }
        });
    }
}

TEST(CallTeam, StaticBlocksKeepTheirItemsWhoeverRunsThem) {
    // A static pass hands block b (static_block(n, b, granted)) to the body
    // as its thread, whichever member runs it: per-thread sums keep the
    // grouping they would have in a region of their own.
    zv::run_with_call_team(4, 1 << 20, [&] {
        const int64_t n = 1001;
        std::vector<std::atomic<int>> block_of(n);
        std::atomic<int> granted_seen{0};
        zv::parallel_for_static(n, 4, nullptr, {}, [&](int64_t item, int thread, int granted) {
            block_of[item].store(thread);
            granted_seen.store(granted);
        });
        const int granted = granted_seen.load();
        ASSERT_GE(granted, 1);
        for (int64_t b = 0; b < granted; ++b) {
            const zv::StaticBlock block = zv::static_block(n, b, granted);
            for (int64_t i = block.begin; i < block.end; ++i) {
                EXPECT_EQ(block_of[i].load(), b) << "item " << i;
            }
        }
    });
}

TEST(CallTeam, PassesStartedInsideAPassRunOnTheirThread) {
    zv::run_with_call_team(4, 1 << 20, [&] {
        std::atomic<int> inner_items{0};
        std::atomic<bool> inner_alone{true};
        zv::parallel_for_static(64, 4, nullptr, {.dynamic = true}, [&](int64_t, int, int) {
            zv::parallel_for_static(10, 4, nullptr, {.dynamic = true}, [&](int64_t, int thread, int team) {
                if (thread != 0 || team != 1) {
                    inner_alone = false;
                }
                inner_items++;
            });
        });
        EXPECT_EQ(inner_items.load(), 640);
        EXPECT_TRUE(inner_alone.load());
        // A pass that runs on the calling thread alone (one item) leaves the
        // team free for the passes inside it.
        std::atomic<int> widest{0};
        zv::parallel_for_static(1, 4, nullptr, {}, [&](int64_t, int, int) {
            zv::parallel_for_static(4096, 4, nullptr, {.dynamic = true}, [&](int64_t, int, int team) {
                int seen = widest.load();
                while (team > seen && !widest.compare_exchange_weak(seen, team)) {
                }
            });
        });
        EXPECT_GE(widest.load(), 1);
        EXPECT_LE(widest.load(), 4);
    });
}

TEST(CallTeam, ErrorsAndCancelsOfAPassReachTheCaller) {
    for (int32_t threads : {1, 4}) {
        zv::run_with_call_team(threads, 1 << 20, [&] {
            EXPECT_THROW(zv::parallel_for_static(1000, threads, nullptr, {.dynamic = true},
                                                 [](int64_t item, int, int) {
                                                     if (item == 517) {
                                                         throw std::invalid_argument("bad item");
                                                     }
                                                 }),
                         std::invalid_argument);
            zv::ComputeControl control;
            std::atomic<int> after_cancel{0};
            EXPECT_THROW(zv::parallel_for_static(100000, threads, &control, {.count_completed = true, .dynamic = true},
                                                 [&](int64_t item, int, int) {
                                                     if (item == 10) {
                                                         control.cancel();
                                                     }
                                                     if (item > 50000) {
                                                         after_cancel++;
                                                     }
                                                 }),
                         zv::CancelledError);
            EXPECT_LT(control.completed(), 100000);
            // The team still serves the passes that follow.
            std::atomic<int> done{0};
            zv::parallel_for_static(500, threads, nullptr, {.dynamic = true}, [&](int64_t, int, int) { done++; });
            EXPECT_EQ(done.load(), 500);
        });
    }
    // An error of the call's own code, between passes, ends the team and is
    // raised after it.
    EXPECT_THROW(zv::run_with_call_team(4, 1 << 20, [] { throw std::runtime_error("between passes"); }),
                 std::runtime_error);
}

TEST(CallTeam, ManyShortPassesInARow) {
    // Thousands of passes of a few items: every one is handed out and
    // collected, with members asleep or spinning between them.
    zv::run_with_call_team(8, 1 << 20, [&] {
        int64_t total = 0;
        for (int pass = 0; pass < 3000; ++pass) {
            std::atomic<int64_t> sum{0};
            const int64_t n = 1 + pass % 17;
            zv::parallel_for_static(n, 8, nullptr, {.dynamic = pass % 2 == 0}, [&](int64_t item, int, int) {
                sum += item + 1;
            });
            EXPECT_EQ(sum.load(), n * (n + 1) / 2);
            total += sum.load();
        }
        EXPECT_GT(total, 0);
    });
}

// -- a process forked after threads have run ------------------------------------------------------------------------

// In the child: passes of both splits, alone and inside a call team, on the
// child's only thread, every item once, static blocks handed to the body as
// the members they belong to. Returns the first thing that went wrong.
std::string passes_in_a_forked_child() {
    const auto self = pthread_self();
    std::string failure;
    auto pass = [&](int64_t n, int32_t threads, bool dynamic) {
        std::vector<int> hits(n, 0);
        std::vector<int> block_of(n, -1);
        int seen_team = 0;
        bool on_other_thread = false;
        zv::parallel_for_static(n, threads, nullptr, {.dynamic = dynamic}, [&](int64_t item, int thread, int team) {
            on_other_thread |= pthread_equal(pthread_self(), self) == 0;
            hits[item] += 1;
            block_of[item] = thread;
            seen_team = team;
        });
        if (on_other_thread) {
            failure = "an item ran on another thread";
        }
        for (int64_t i = 0; i < n && failure.empty(); ++i) {
            if (hits[i] != 1) {
                failure = "item " + std::to_string(i) + " ran " + std::to_string(hits[i]) + " times";
            }
        }
        if (!dynamic && failure.empty()) {
            if (seen_team != threads) {
                failure = "a static pass saw a team of " + std::to_string(seen_team);
            }
            for (int64_t b = 0; b < seen_team && failure.empty(); ++b) {
                const zv::StaticBlock block = zv::static_block(n, b, seen_team);
                for (int64_t i = block.begin; i < block.end; ++i) {
                    if (block_of[i] != b) {
                        failure = "item " + std::to_string(i) + " ran as member " + std::to_string(block_of[i]);
                        break;
                    }
                }
            }
        }
    };
    for (bool dynamic : {false, true}) {
        pass(1001, 4, dynamic);
        zv::run_with_call_team(4, 1 << 20, [&] { pass(1001, 4, dynamic); });
    }
    return failure;
}

TEST(AfterFork, AChildOfAThreadedProcessRunsEveryPassOnItsOwnThread) {
    // Threads have run in this process, so the runtime holds a pool of them,
    // which fork() does not copy.
    std::atomic<int> done{0};
    zv::parallel_for_static(64, 4, nullptr, {}, [&](int64_t, int, int) { done++; });
    zv::run_with_call_team(4, 1 << 20, [&] {
        zv::parallel_for_static(64, 4, nullptr, {}, [&](int64_t, int, int) { done++; });
    });
    ASSERT_EQ(done.load(), 128);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_fds[0]);
        const std::string failure = passes_in_a_forked_child();
        const ssize_t written = write(pipe_fds[1], failure.data(), failure.size());
        _exit(written == static_cast<ssize_t>(failure.size()) && zv::threads_lost_to_fork() ? 0 : 1);
    }
    close(pipe_fds[1]);
    // A child that hangs is ended after 30 seconds.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) {
            usleep(10000);
        }
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    char buffer[256];
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    close(pipe_fds[0]);
    ASSERT_TRUE(ended) << "the child hung";
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent itself keeps its threads.
    EXPECT_FALSE(zv::threads_lost_to_fork());
}

// -- num_threads 0 under a nested OMP_NUM_THREADS list ---------------------------------------------------------------
//
// Run by CTest a second time with OMP_NUM_THREADS=4,2 (CMakeLists.txt); skipped elsewhere. Inside a region the
// runtime's maximum is the list's second entry, yet 0 stands for the first in every pass of a call.

TEST(NestedThreadList, ZeroMeansTheFirstLevelInEveryPassOfACall) {
    const char* list = std::getenv("OMP_NUM_THREADS");
    if (list == nullptr || std::string(list) != "4,2") {
        GTEST_SKIP() << "needs OMP_NUM_THREADS=4,2";
    }
    ASSERT_EQ(zv::resolve_thread_count(0), 4);
    for (bool dynamic : {false, true}) {
        std::atomic<int> widest{0};
        int inside = 0;
        zv::run_with_call_team(0, 1 << 20, [&] {
            inside = zv::resolve_thread_count(0);
            const zv::RegionOptions options{.dynamic = dynamic};
            for (int pass = 0; pass < 3; ++pass) {
                EXPECT_EQ(zv::threads_of_pass(4096, 0, options), 4) << "pass " << pass;
                zv::parallel_for_static(4096, 0, nullptr, options, [&](int64_t, int, int granted) {
                    int seen = widest.load();
                    while (granted > seen && !widest.compare_exchange_weak(seen, granted)) {
                    }
                });
            }
        });
        EXPECT_EQ(inside, 4) << (dynamic ? "dynamic" : "static");
        EXPECT_EQ(widest.load(), 4) << (dynamic ? "dynamic" : "static");
        // Once the call has ended, 0 is the runtime's maximum again.
        EXPECT_EQ(zv::resolve_thread_count(0), 4);
    }
}
