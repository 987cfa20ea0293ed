wb_fuzz_target(nbfx LIBS wb_wcf_nettcp)
