wb_fuzz_target(opcda LIBS wb_io_opc_da)
