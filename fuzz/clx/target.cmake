wb_fuzz_target(clx LIBS wb_io_clx INTERNAL io/io-clx)
