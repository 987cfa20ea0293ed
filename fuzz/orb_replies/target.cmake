wb_fuzz_target(orb_replies LIBS wb_io_orb)
