// Cost of a log call on the calling thread (formatting and queuing only; the
// writer drains to standard error, which the benchmark silences).
#include <benchmark/benchmark.h>

#include "common/runtime/logger.h"

static void BM_logger_printf(benchmark::State &state) {
    logger_set_stderr(0);
    logger_init("", 86400);
    int64_t i = 0;
    for (auto _ : state)
        logger_printf(LOGGER_INFO, "%s:%d: overrun %ld ns", "main", 52, static_cast<long>(++i));
    logger_release();
    logger_set_stderr(1);
}
BENCHMARK(BM_logger_printf);

static void start_logger(const benchmark::State &) {
    logger_set_stderr(0);
    logger_init("", 86400);
}

static void stop_logger(const benchmark::State &) {
    logger_release();
    logger_set_stderr(1);
}

static void BM_logger_printf_threads(benchmark::State &state) {
    for (auto _ : state)
        logger_printf(LOGGER_ERROR, "frame %d of thread %d", 1, state.thread_index());
}
BENCHMARK(BM_logger_printf_threads)->Threads(4)->Setup(start_logger)->Teardown(stop_logger);

BENCHMARK_MAIN();
