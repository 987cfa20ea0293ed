wb_fuzz_target(capture LIBS wb_io_capture INTERNAL io/io-capture)
