// The bundled runtime stops an operation part-way when the abort callback asks
// it to (the callback the runtime is given looks at the interruption flag): an
// interrupted decode ends within a chunk of an operation's work, not once an
// operation is done that may take a good part of a second for a large model.
// One operation is computed, on one thread and on several, with a callback
// that asks to stop from the start, and with one that asks to stop only once it
// has been asked a number of times (a stop that arrives while the operation is
// under way: a few dozen for a product of thousands of small chunks, of which
// the threads ask at fewer than they take, the second for an attention of a few
// large ones): the graph ends aborted, and the output, filled with NaN before,
// is left partly unwritten. Asked never, the same operation writes all of its
// output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

namespace kolvex::embeddings {
namespace {

constexpr std::size_t CONTEXT_BYTES = std::size_t{64} << 20;

bool always_stop(void*) { return true; }
bool never_stop(void*) { return false; }

// stop_later answers true from its `stopping_call`th call on.
std::atomic<int> calls{0};
std::atomic<int> stopping_call{0};
bool stop_later(void*) {
  return calls.fetch_add(1, std::memory_order_relaxed) + 1 >= stopping_call.load(std::memory_order_relaxed);
}

enum class Operation { product, attention };

struct ContextFree {
  void operator()(ggml_context* context) const { ggml_free(context); }
};

// The output of `operation` over small constant inputs, the graph that
// computes it built in `context`.
ggml_tensor* build(ggml_context* context, Operation operation) {
  auto filled = [context](ggml_type type, std::int64_t n0, std::int64_t n1, std::int64_t n2) {
    ggml_tensor* tensor = ggml_new_tensor_3d(context, type, n0, n1, n2);
    for (std::int64_t i = 0; i < ggml_nelements(tensor); ++i) {
      if (type == GGML_TYPE_F16) {
        static_cast<ggml_fp16_t*>(tensor->data)[i] = ggml_fp32_to_fp16(0.01f);
      } else {
        static_cast<float*>(tensor->data)[i] = 0.01f;
      }
    }
    return tensor;
  };
  if (operation == Operation::product) {
    return ggml_mul_mat(context, filled(GGML_TYPE_F32, 256, 1024, 1), filled(GGML_TYPE_F32, 256, 1024, 1));
  }
  constexpr std::int64_t WIDTH = 64, ROWS = 512, HEADS = 2;
  return ggml_flash_attn_ext(context, filled(GGML_TYPE_F32, WIDTH, ROWS, HEADS),
                             filled(GGML_TYPE_F16, WIDTH, ROWS, HEADS), filled(GGML_TYPE_F16, WIDTH, ROWS, HEADS),
                             nullptr, 0.125f, 0.0f, 0.0f);
}

struct Outcome {
  ggml_status status;
  std::int64_t unwritten;  // output values still NaN
};

Outcome compute(Operation operation, int threads, ggml_abort_callback abort) {
  ggml_cpu_init();
  std::unique_ptr<ggml_context, ContextFree> context(ggml_init({CONTEXT_BYTES, nullptr, false}));
  ggml_tensor* output = build(context.get(), operation);
  float* values = static_cast<float*>(output->data);
  std::fill(values, values + ggml_nelements(output), std::numeric_limits<float>::quiet_NaN());
  ggml_cgraph* graph = ggml_new_graph(context.get());
  ggml_build_forward_expand(graph, output);
  ggml_cplan plan = ggml_graph_plan(graph, threads, nullptr);
  std::vector<std::uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  plan.abort_callback = abort;
  const ggml_status status = ggml_graph_compute(graph, &plan);
  const auto unwritten = std::count_if(values, values + ggml_nelements(output), [](float v) { return std::isnan(v); });
  return {status, unwritten};
}

TEST(DecodeAbort, AnAbortAskedForStopsAnOperationPartWay) {
  struct Case {
    Operation operation;
    int stopping_call;
  };
  for (const Case& c : {Case{Operation::product, 40}, Case{Operation::attention, 2}}) {
    const Operation operation = c.operation;
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << (operation == Operation::product ? "product" : "attention") << ", "
                                      << threads << " threads");
      const Outcome stopped = compute(operation, threads, always_stop);
      EXPECT_EQ(stopped.status, GGML_STATUS_ABORTED);
      EXPECT_GT(stopped.unwritten, 0);
      calls = 0;
      stopping_call = c.stopping_call;
      const Outcome stopped_later = compute(operation, threads, stop_later);
      EXPECT_EQ(stopped_later.status, GGML_STATUS_ABORTED);
      EXPECT_GT(stopped_later.unwritten, 0);
      const Outcome whole = compute(operation, threads, never_stop);
      EXPECT_EQ(whole.status, GGML_STATUS_SUCCESS);
      EXPECT_EQ(whole.unwritten, 0);
    }
  }
}

}  // namespace
}  // namespace kolvex::embeddings
