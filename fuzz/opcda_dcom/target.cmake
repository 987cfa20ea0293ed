wb_fuzz_target(opcda_dcom LIBS wb_io_opc_da)
