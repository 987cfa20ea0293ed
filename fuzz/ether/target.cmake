wb_fuzz_target(ether LIBS wb_comm_ether INTERNAL comm/comm-ether)
