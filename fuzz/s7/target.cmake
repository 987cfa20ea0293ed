wb_fuzz_target(s7 LIBS wb_io_siemens INTERNAL io/io-siemens)
