// Kept threads made ahead of a test that counts the threads of the process.
//
// Parallel work runs on kept threads (core/kept_threads.h), and a task started
// while no kept thread waits gets a new one, kept afterwards. How many a call
// makes depends on timing: a worker that ends before the last one is started is
// given that one too. A test that compares thread counts before and after a call
// first has enough threads kept: then the call starts none.
//
// Thread-safety: any thread.
#pragma once

#include <cstddef>

namespace kolvex::testkit {

// Runs `count` tasks that wait for each other on kept threads: when it returns,
// at least `count` kept threads exist and wait for a task.
void keep_waiting_threads(std::size_t count);

}  // namespace kolvex::testkit
