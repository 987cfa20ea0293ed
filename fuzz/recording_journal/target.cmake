wb_fuzz_target(recording_journal LIBS wb_host)
