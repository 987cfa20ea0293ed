wb_fuzz_target(ioserial LIBS wb_io_ioserial INTERNAL io/io-ioserial)
