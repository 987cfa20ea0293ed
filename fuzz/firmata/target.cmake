wb_fuzz_target(firmata LIBS wb_io_firmata)
