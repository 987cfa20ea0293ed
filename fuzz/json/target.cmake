wb_fuzz_target(json LIBS wb_core)
