wb_fuzz_target(ws_frames LIBS wb_comm_ws INTERNAL comm/comm-ws)
