wb_fuzz_target(s7plus LIBS wb_io_siemens_plus)
