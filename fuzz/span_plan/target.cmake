wb_fuzz_target(span_plan LIBS wb_core)
