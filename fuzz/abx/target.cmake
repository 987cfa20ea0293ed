wb_fuzz_target(abx LIBS wb_io_abx INTERNAL io/io-abx)
