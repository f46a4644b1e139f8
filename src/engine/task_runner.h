// How a caller lends the library its threads. The library starts none: where
// work splits into independent tasks it hands them to a TaskRunner, which may
// run them on as many threads as it has. Every task computes the same values
// whichever thread runs it and however many run at once, so the results do
// not depend on the number of workers.
#pragma once

#include <cstdint>
#include <functional>

namespace tessaleon {

// body(task, worker) for one task; `worker` (< TaskRunner::workers) names the
// thread running it, so that a task can use that thread's scratch memory.
// Worker 0 is the thread that called run.
using TaskBody = std::function<void(int32_t task, int32_t worker)>;

struct TaskRunner {
    int32_t workers = 1;
    // Calls body for every task in [0, tasks), each exactly once, possibly
    // several at once, and returns when all have returned. Empty: one thread.
    std::function<void(int32_t tasks, const TaskBody& body)> run;
};

inline bool RunsInParallel(const TaskRunner* runner) {
    return runner != nullptr && runner->run && runner->workers > 1;
}

// The tasks on the runner's threads, or one after the other on this one.
// The body is handed over by reference, wrapped in a TaskBody small enough
// to be held without allocating, however much the body captures.
template <typename Body>
inline void RunTasks(const TaskRunner* runner, int32_t tasks, const Body& body) {
    if (RunsInParallel(runner)) {
        runner->run(tasks, TaskBody([&body](int32_t task, int32_t worker) { body(task, worker); }));
    } else {
        for (int32_t task = 0; task < tasks; ++task) body(task, 0);
    }
}

}  // namespace tessaleon
