wb_fuzz_target(tls_pem LIBS wb_tls INTERNAL libs/wirebench-tls)
