wb_fuzz_target(ads LIBS wb_io_ads)
