wb_fuzz_target(valuelog LIBS wb_log)
