wb_fuzz_target(opcua LIBS wb_io_opc_ua)
